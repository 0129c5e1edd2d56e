/*
 * Tests the importer's refusals and its reads. Each case builds a standalone file from a small DC
 * dataset or an empty measurement, alters the text with replaced, and compares the exact
 * ErrorObject returned by importFromMemory, importFromFile, deserialize or readFileInfo: code,
 * format and parameters. Checks made before parsing are covered one by one: elements with more
 * than 64 attributes, end tags that hold more than their name, and numeric character references
 * that are not well formed. Each expected line number is counted from the altered text itself.
 * Further tests cover the supported version range, file names with invalid UTF-8, reading the
 * file-info block from the file's head, a name swapped during reads, and UTF-8 repair.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "datasets/dataset_values.hpp"
#include "datasets/dataset_xml.hpp"
#include "json_common/job_parameters/dcparameters.hpp"
#include "json_common/protocol/utf8text.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/error_object_print.hpp"
#include "support/temporary_directory.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace xml_importer_test {

namespace {

using DatasetTest::replaced;
using Parameters = std::vector<ErrorParameter>;

DcDataset dcDataset()
{
    // One column and one track of three values under job ramp-1. The compact standalone form of
    // this dataset contains the literal tags the cases search for, such as <dataset type="DC",
    // <comment/> and </dataset></dataset>.
    return DcDataset(LiveDataHeader("Ramp", "RA", {{"t", "s", ""}}), DatasetTest::jobNamed("ramp-1"), {{0, 1, 2}});
}

// Gives the compact standalone text. If the export fails it records a nonfatal expectation failure
// and returns an empty string, so the failure shows in the test instead of value() throwing.
std::string standalone(const OXml::XmlSerializable& object)
{
    OXml::OXmlExporter exporter;
    exporter.setOptions(OXml::ExportOptions{"lib_ostrel_link", "0.1", true});
    const auto text = exporter.serializeAsFileStandalone(object, "");
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// Default export options and no file-info block; an empty string when the export fails.
std::string plainElement(const OXml::XmlSerializable& object)
{
    return OXml::OXmlExporter().serialize(object).value_or("");
}

std::string measurementFile()
{
    return standalone(OXml::Measurement{});
}

std::string datasetFile()
{
    return standalone(dcDataset());
}

// Binary mode, so that bytes such as \r\n and 0xFF reach the file unchanged. The temporary stream
// flushes and closes at the end of the statement, before the file is read.
void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Builds the expected error field by field, so that each comparison checks code, format and
// parameters exactly.
ErrorObject error(ErrorCodeEnum code, const char* format, Parameters parameters)
{
    ErrorObject made(code, format);
    made.message_parameters = std::move(parameters);
    return made;
}

ErrorObject contentInvalid(std::string message)
{
    // The message is the only parameter of the generic content-invalid format.
    return error(ErrorCodeEnum::RESOURCE_CONTENT_INVALID, "resource content invalid: {0}", {std::move(message)});
}

ErrorObject versionNotSupported(std::string source, std::uint64_t version)
{
    // The supported range text "1..4" is one of the expected parameters, so any version outside
    // it, zero included, gives this error.
    return error(ErrorCodeEnum::FILE_VERSION_NOT_SUPPORTED,
                 "file '{0}' has format version {1} which is not supported (supported: {2})",
                 {std::move(source), version, std::string("1..4")});
}

} // namespace

struct ImportCase {
    const char* name;
    std::string text;
    ErrorObject expected;
};

// A one-line file with a byte 0xFF, all ASCII before it.
ImportCase notUtf8Case(const char* name, std::string text)
{
    const std::size_t offset = text.find('\xff');
    return {name, std::move(text),
            contentInvalid("malformed XML: line 1, column " + std::to_string(offset + 1) + " (offset " +
                           std::to_string(offset) + "): 0xFF is not UTF-8, the encoding the document declares")};
}

class XmlImportFailure : public testing::TestWithParam<ImportCase> {};

TEST_P(XmlImportFailure, ReportsTheFirstFailingCheck)
{
    const auto imported = OXml::OXmlImporter().importFromMemory(GetParam().text);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error(), GetParam().expected) << imported.error().getMessageFormatted();
}

// empty_text expects tinyxml2's own error text. root_not_the_declared_type changes both type and
// version, and only the type mismatch is reported. A CvParameters record exports as <parameters>,
// which is refused as an unknown type of "xml file". no_payload renames the inner dataset to set,
// so the wrapper root holds no payload. An empty data-structure gives the DC reader's recorded
// message unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlImportFailure,
    testing::Values(
        ImportCase{"empty_text", "",
                   contentInvalid("malformed XML: Error=XML_ERROR_EMPTY_DOCUMENT ErrorID=13 (0xd) Line number=0")},
        ImportCase{"no_root", "<?xml version=\"1.0\"?><!-- only a comment -->",
                   contentInvalid("document has no root element")},
        ImportCase{"plain_element", plainElement(dcDataset()),
                   contentInvalid("no <ostrel-fileinfo> element found, not a standalone Ostrel XML file")},
        // The root is checked against the declared type before the version.
        ImportCase{"root_not_the_declared_type",
                   replaced(replaced(measurementFile(), "<type>ostrel-measurement</type>", "<type>dataset</type>"),
                            "<file-version>4</file-version>", "<file-version>5</file-version>"),
                   contentInvalid("root element <ostrel-measurement> does not match the declared type 'dataset'")},
        ImportCase{"newer_version", replaced(datasetFile(), "<file-version>4</file-version>",
                                             "<file-version>5</file-version>"),
                   versionNotSupported("<memory>", 5)},
        ImportCase{"version_zero", replaced(datasetFile(), "<file-version>4</file-version>",
                                            "<file-version>0</file-version>"),
                   versionNotSupported("<memory>", 0)},
        ImportCase{"version_missing", replaced(datasetFile(), "<file-version>4</file-version>", ""),
                   versionNotSupported("<memory>", 0)},
        ImportCase{"parameter_record", standalone(SerializableParameterStruct<CvParameters>(CvParameters{})),
                   error(ErrorCodeEnum::TYPE_NAME_UNKNOWN, "{0} of type name {1} unknown",
                         {std::string("xml file"), std::string("parameters")})},
        ImportCase{"no_payload",
                   replaced(replaced(datasetFile(), "<dataset type=\"DC\"", "<set type=\"DC\""),
                            "</dataset></dataset>", "</set></dataset>"),
                   contentInvalid("no <dataset> payload element inside the file")},
        ImportCase{"recorded_error_passed_through",
                   replaced(replaced(datasetFile(), "<data-structure>", "<data-structure/><x>"),
                            "</data-structure>", "</x>"),
                   contentInvalid("DC <dataset> declares no <column> in its <data-structure>")},
        notUtf8Case("invalid_utf8_in_a_quoted_type",
                    replaced(datasetFile(), "<dataset type=\"DC\"", "<dataset type=\"D\xff\""))),
    CaseName());

TEST(XmlImporter, ReadsAStandaloneDatasetWhateverTheBlocksPlace)
{
    const std::string text = datasetFile();
    // The block moved behind the payload, with a comment before both.
    const std::size_t blockStart = text.find("<ostrel-fileinfo>");
    // blockEnd points just past the closing tag, so the substring is the whole block.
    const std::size_t blockEnd = text.find("</ostrel-fileinfo>") + std::string("</ostrel-fileinfo>").size();
    std::string moved = text;
    const std::string block = moved.substr(blockStart, blockEnd - blockStart);
    moved.erase(blockStart, blockEnd - blockStart);
    // The block is put back after the payload's end tag, just before the root closes.
    moved = replaced(moved, "</dataset></dataset>", "</dataset>" + block + "</dataset>");
    // Only the root's start tag has no attributes, so only it matches, and the comment lands
    // before both the payload and the moved block.
    moved = replaced(moved, "<dataset>", "<dataset><!-- c -->");

    for (const std::string& document : {text, moved}) {
        const auto imported = OXml::OXmlImporter().importFromMemory(document);
        ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
        const auto dc = std::dynamic_pointer_cast<DcDataset>(imported->object);
        ASSERT_NE(dc, nullptr);
        EXPECT_EQ(dc->getTracks(), dcDataset().getTracks());
        EXPECT_EQ(imported->file_info.type, "dataset");
    }
}

TEST(XmlImporter, DeserializesPlainElements)
{
    const OXml::OXmlImporter importer;
    const auto dataset = importer.deserialize(plainElement(dcDataset()));
    ASSERT_TRUE(dataset.has_value()) << dataset.error().getMessageFormatted();
    // Without a file-info block, deserialize picks the object's kind from the element's own name
    // and type.
    EXPECT_NE(std::dynamic_pointer_cast<DcDataset>(*dataset), nullptr);

    // A standalone measurement read as a plain element: its root holds neither
    // <hardware-info> nor <dataset>, so the measurement is empty.
    OXml::Measurement measurement;
    measurement.datasets = {std::make_shared<DcDataset>(dcDataset())};
    const auto read = importer.deserialize(standalone(measurement));
    ASSERT_TRUE(read.has_value()) << read.error().getMessageFormatted();
    const auto empty = std::dynamic_pointer_cast<OXml::Measurement>(*read);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->datasets.empty());

    // deserialize names its source "xml element", where importFromMemory says "xml file".
    EXPECT_EQ(importer.deserialize("<parameters/>").error(),
              error(ErrorCodeEnum::TYPE_NAME_UNKNOWN, "{0} of type name {1} unknown",
                    {std::string("xml element"), std::string("parameters")}));
    // A bare DC element gets as far as the DC reader, whose recorded error is returned unchanged.
    EXPECT_EQ(importer.deserialize("<dataset type=\"DC\"/>").error(),
              contentInvalid("DC <dataset> is missing its <data-structure> element"));
}

namespace {

// ` a0="value" a1="value" ...`, `count` attributes.
std::string attributes(std::size_t count, std::string_view value = "", char quote = '"')
{
    // The names a0, a1 and so on are all distinct, so the parser finds no duplicates. For example,
    // count 2 with the defaults gives ` a0="" a1=""`.
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += " a" + std::to_string(i) + "=" + quote + std::string(value) + quote;
    }
    return text;
}

// The inner <dataset type="DC" job-type-short=... job-type=...> with `extra` attributes more.
std::string datasetFileWithAttributes(std::size_t extra, std::string_view value = "", char quote = '"')
{
    // The extra attributes follow type, ahead of the element's other attributes.
    return replaced(datasetFile(), "<dataset type=\"DC\"", "<dataset type=\"DC\"" + attributes(extra, value, quote));
}

std::string crowdedError(std::string_view name, const std::string& text, std::string_view opening)
{
    const auto line = std::ranges::count(text.substr(0, text.find(opening)), '\n') + 1;
    return "<" + std::string(name) + "> on line " + std::to_string(line) +
           " has more than 64 attributes, far more than any element of these files";
}

} // namespace

struct AttributeCountCase {
    const char* name;
    std::string text;
    // Whether the element of the most attributes has more than 64.
    bool refused;
};

class XmlImportAttributeCount : public testing::TestWithParam<AttributeCountCase> {};

// The parser's time grows with the square of an element's attributes: an
// element of more than any of these files has is refused before parsing. Quoted
// texts outside start tags are no attributes.
TEST_P(XmlImportAttributeCount, RefusesAnElementOfMoreThan64)
{
    const auto& c = GetParam();
    const auto imported = OXml::OXmlImporter().importFromMemory(c.text);
    if (c.refused) {
        ASSERT_FALSE(imported.has_value());
        // The refused element is always the inner dataset, so its start tag locates the line.
        EXPECT_EQ(imported.error(), contentInvalid(crowdedError("dataset", c.text, "<dataset type=\"DC\"")));
    } else {
        EXPECT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
    }
}

// 61 extra attributes plus the element's three make exactly 64, which is accepted; 62 make 65,
// which is refused whatever the quotes or line breaks between attributes. Quoted texts in a
// comment, a CDATA section, the declaration or element text add no attributes. Values that hold
// the other quote and angle brackets still count as one attribute each, so 30 such attributes pass
// and 62 are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlImportAttributeCount,
    testing::Values(
        // The element has three attributes of its own.
        AttributeCountCase{"64", datasetFileWithAttributes(61), false},
        AttributeCountCase{"65", datasetFileWithAttributes(62), true},
        AttributeCountCase{"65_in_single_quotes", datasetFileWithAttributes(62, "", '\''), true},
        AttributeCountCase{"65_over_lines", replaced(datasetFileWithAttributes(62), " a0=", "\n a0=\r\n"), true},
        AttributeCountCase{"quotes_in_a_comment",
                           replaced(datasetFile(), "<ostrel-fileinfo>",
                                    "<!--" + attributes(100) + "--><ostrel-fileinfo>"),
                           false},
        AttributeCountCase{"quotes_in_a_cdata_section",
                           replaced(datasetFile(), "<comment/>",
                                    "<comment><![CDATA[<x" + attributes(100) + ">]]></comment>"),
                           false},
        AttributeCountCase{"quotes_in_a_declaration",
                           replaced(datasetFile(), "?>", attributes(100) + "?>"), false},
        AttributeCountCase{"quotes_in_element_text",
                           replaced(datasetFile(), "<comment/>", "<comment>" + attributes(100) + "</comment>"), false},
        AttributeCountCase{"quotes_and_brackets_in_attribute_values", datasetFileWithAttributes(30, "'>'<x a=''"),
                           false},
        AttributeCountCase{"65_after_quotes_and_brackets_in_attribute_values",
                           datasetFileWithAttributes(62, "'>'<x a=''"), true}),
    CaseName());

namespace {

std::string endTagError(std::string_view name, const std::string& text, std::string_view tag)
{
    // Line counting as in crowdedError, up to the start of the refused end tag.
    const auto line = std::ranges::count(text.substr(0, text.find(tag)), '\n') + 1;
    return "</" + std::string(name) + "> on line " + std::to_string(line) +
           " holds more than its name, which XML does not allow in an end tag";
}

// The written file with its last end tag replaced.
std::string lastEndTagReplaced(std::string_view endTag)
{
    // rfind finds the root's closing tag, the last one in the compact file.
    std::string file = datasetFile();
    const std::size_t last = file.rfind("</dataset>");
    return file.replace(last, std::string_view("</dataset>").size(), endTag);
}

} // namespace

struct EndTagCase {
    const char* name;
    std::string text;
    // The name of the end tag refused and how it starts in the text; empty when the text imports.
    std::string refusedName;
    std::string refusedTag;
};

class XmlImportEndTag : public testing::TestWithParam<EndTagCase> {};

// The parser reads attributes on an end tag too, each checked against those
// before it: an end tag is refused before parsing unless it holds only its name
// and white space, and the check reads it as the parser does, so that no quoted
// text in it hides a later start tag.
TEST_P(XmlImportEndTag, HoldsOnlyItsNameAndWhiteSpace)
{
    const auto& c = GetParam();
    const auto imported = OXml::OXmlImporter().importFromMemory(c.text);
    // An empty refusedTag means the text must import.
    if (c.refusedTag.empty()) {
        EXPECT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
    } else {
        ASSERT_FALSE(imported.has_value());
        EXPECT_EQ(imported.error(), contentInvalid(endTagError(c.refusedName, c.text, c.refusedTag)));
    }
}

// White space after the name, or before the slash, is accepted. An attribute, a slash before the
// bracket, or an attribute after white space before the slash is refused. In the last case the
// quoted `"><!--"` inside </x ...> would otherwise open a comment that hides the crowded <y, so
// the end tag of x is reported first.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlImportEndTag,
    testing::Values(
        EndTagCase{"white_space_after_the_name", lastEndTagReplaced("</dataset \r\n\t>"), "", ""},
        // The parser reads white space before the slash, not after it.
        EndTagCase{"white_space_before_the_slash", lastEndTagReplaced("< /dataset>"), "", ""},
        EndTagCase{"one_attribute", lastEndTagReplaced("</dataset a=\"\">"), "dataset", "</dataset a="},
        EndTagCase{"attributes_on_the_last_end_tag", lastEndTagReplaced("</dataset" + attributes(100) + ">"),
                   "dataset", "</dataset a0="},
        EndTagCase{"attribute_after_white_space_before_the_slash", lastEndTagReplaced("< /dataset a=\"\">"),
                   "dataset", "< /dataset a="},
        EndTagCase{"slash_before_the_bracket", lastEndTagReplaced("</dataset/>"), "dataset", "</dataset/>"},
        EndTagCase{"quoted_markup_before_a_crowded_element",
                   replaced(datasetFile(), "</ostrel-fileinfo>",
                            "</ostrel-fileinfo><x></x v=\"><!--\"><y" + attributes(100) + "/><!-- -->"),
                   "x", "</x v="}),
    CaseName());

TEST(XmlImporter, RefusesAnEndTagOfMoreThanItsNameInEveryReading)
{
    const OXml::OXmlImporter importer;
    const std::string element = "<dataset type=\"DC\"></dataset a=\"\">";
    // For deserialize the line is counted in the element text alone.
    EXPECT_EQ(importer.deserialize(element).error(), contentInvalid(endTagError("dataset", element, "</dataset")));

    const TemporaryDirectory directory;
    const auto path = directory.path / "file.xml";
    const std::string file = replaced(datasetFile(), "</type>", "</type a=\"\">");
    writeFile(path, file);
    // readFileInfo runs the same check on the file's head and counts lines from the start of the
    // file.
    EXPECT_EQ(importer.readFileInfo(path).error(), contentInvalid(endTagError("type", file, "</type")));
}

TEST(XmlImporter, RefusesAnElementOfMoreThan64AttributesInEveryReading)
{
    const OXml::OXmlImporter importer;
    // type plus 64 extra attributes makes 65, one over the limit, for deserialize.
    const std::string element = "<dataset type=\"DC\"" + attributes(64) + "/>";
    EXPECT_EQ(importer.deserialize(element).error(), contentInvalid(crowdedError("dataset", element, "<dataset")));

    const TemporaryDirectory directory;
    const auto path = directory.path / "file.xml";
    // 65 attributes on the file-info block refuse the file in readFileInfo as well.
    const std::string file = replaced(datasetFile(), "<ostrel-fileinfo>", "<ostrel-fileinfo" + attributes(65) + ">");
    writeFile(path, file);
    EXPECT_EQ(importer.readFileInfo(path).error(),
              contentInvalid(crowdedError("ostrel-fileinfo", file, "<ostrel-fileinfo")));
}

namespace {

std::string withComment(std::string_view text)
{
    // Replaces the block's empty comment, so file_info.comment shows how the text was resolved.
    return replaced(datasetFile(), "<comment/>", "<comment>" + std::string(text) + "</comment>");
}

std::string referenceError(const std::string& text, std::string_view reference)
{
    // Line counting as in the other error helpers, up to where the refused reference starts.
    const auto line = std::ranges::count(text.substr(0, text.find(reference)), '\n') + 1;
    return "the character reference on line " + std::to_string(line) +
           " is not well formed, which XML writes as \"&#\" and decimal digits or \"&#x\" and hexadecimal digits, "
           "then \";\"";
}

} // namespace

struct ReferenceCase {
    const char* name;
    std::string text;
    // The comment the file gives; empty when the file is refused.
    std::string comment;
    // How the refused reference starts in the text.
    std::string refused;
};

class XmlImportCharacterReference : public testing::TestWithParam<ReferenceCase> {};

// From each "&#" in a text or an attribute value the parser searches for the
// next ";" through the rest of that text, so that many of them take time in
// the square of its length: a numeric character reference that is not well
// formed is refused before parsing, wherever the parser would resolve it. A
// lone "&" costs the parser nothing and is read as it is.
TEST_P(XmlImportCharacterReference, IsRefusedUnlessWellFormed)
{
    const auto& c = GetParam();
    const auto imported = OXml::OXmlImporter().importFromMemory(c.text);
    if (c.refused.empty()) {
        // An empty refused means the file must import and the comment must read as given.
        ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
        EXPECT_EQ(imported->file_info.comment, c.comment);
    } else {
        ASSERT_FALSE(imported.has_value());
        EXPECT_EQ(imported.error(), contentInvalid(referenceError(c.text, c.refused)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlImportCharacterReference,
    testing::Values(
        ReferenceCase{"decimal", withComment("&#65;&#0066;"), "AB", ""},
        ReferenceCase{"hexadecimal", withComment("&#x41;&#x00042;&#x4a;&#x4A;"), "ABJJ", ""},
        ReferenceCase{"lone_ampersands", withComment("R&D & &amp &;"), "R&D & &amp &;", ""},
        ReferenceCase{"in_a_comment", replaced(datasetFile(), "<comment/>", "<comment/><!-- &# &#x; -->"), "", ""},
        ReferenceCase{"in_a_cdata_section", withComment("<![CDATA[&#&#x;]]>"), "&#&#x;", ""},
        ReferenceCase{"in_a_declaration", replaced(datasetFile(), "?>", " &#?>"), "", ""},
        ReferenceCase{"in_a_document_type",
                      replaced(datasetFile(), "<dataset>", "<!DOCTYPE dataset [&#]><dataset>"), "", ""},
        ReferenceCase{"without_semicolon", withComment("a &#65 b"), "", "&#65"},
        ReferenceCase{"at_the_end_of_the_text", withComment("&#65"), "", "&#65"},
        ReferenceCase{"without_digits", withComment("&#;"), "", "&#;"},
        ReferenceCase{"hexadecimal_without_digits", withComment("&#x;"), "", "&#x;"},
        ReferenceCase{"capital_x", withComment("&#X41;"), "", "&#X41;"},
        ReferenceCase{"letter_among_decimal_digits", withComment("&#6a;"), "", "&#6a;"},
        ReferenceCase{"many_without_semicolon", withComment(DatasetTest::repeated("&#", 1000)), "", "&#"},
        ReferenceCase{"after_well_formed_ones_on_a_later_line", withComment("&#65;\n&#x42;\r\n&#"), "",
                      "&#</comment>"},
        ReferenceCase{"in_an_attribute_value", replaced(datasetFile(), "job-type=\"Ramp\"", "job-type=\"R&#amp\""),
                      "", "&#amp"},
        ReferenceCase{"in_a_single_quoted_attribute_value",
                      replaced(datasetFile(), "job-type=\"Ramp\"", "job-type='R&#x'"), "", "&#x'"},
        ReferenceCase{"in_text_before_the_file_info",
                      replaced(datasetFile(), "<ostrel-fileinfo>", "&#<ostrel-fileinfo>"), "", "&#<"}),
    CaseName());

TEST(XmlImporter, RefusesAMalformedCharacterReferenceInEveryReading)
{
    const OXml::OXmlImporter importer;
    const std::string element = "<dataset type=\"DC\">&#</dataset>";
    // deserialize applies the same check to a single element.
    EXPECT_EQ(importer.deserialize(element).error(), contentInvalid(referenceError(element, "&#")));

    const TemporaryDirectory directory;
    const auto path = directory.path / "file.xml";
    const std::string file = replaced(datasetFile(), "<type>dataset</type>", "<type>data&#set</type>");
    writeFile(path, file);
    // readFileInfo refuses a bad reference inside the block itself.
    EXPECT_EQ(importer.readFileInfo(path).error(), contentInvalid(referenceError(file, "&#")));
}

TEST(XmlImporter, ReadsFilesAndNamesThemInErrors)
{
    const TemporaryDirectory directory;
    const auto path = directory.path / "file.xml";
    // Errors for files name the path given, where errors for memory name "<memory>".
    writeFile(path, replaced(datasetFile(), "<file-version>4</file-version>", "<file-version>9</file-version>"));
    const OXml::OXmlImporter importer;
    EXPECT_EQ(importer.importFromFile(path).error(), versionNotSupported(path.string(), 9));

    // The 0xFE byte in the name appears in the error as U+FFFD, so the message stays valid UTF-8.
    const auto empty = directory.path / "empty\xfe.xml";
    writeFile(empty, "");
    EXPECT_EQ(importer.importFromFile(empty).error(),
              error(ErrorCodeEnum::FILE_IS_EMPTY, "file is empty: '{0}'",
                    {(directory.path / "empty\xEF\xBF\xBD.xml").string()}));
    EXPECT_EQ(importer.importFromFile(directory.path / "missing.xml").error(),
              error(ErrorCodeEnum::FILE_NOT_FOUND, "file not found: '{0}'",
                    {(directory.path / "missing.xml").string()}));
    // A folder given as the file is one, which cannot be opened as a file.
    EXPECT_EQ(importer.readFileInfo(directory.path).error().code, ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED);
}

// While another process keeps swapping the name between two files of
// different lengths, each reading gives one file's block whole: it opens the
// name once and reads what it opened to its end, never one file by another's
// size.
TEST(XmlImporter, ReadsWhatItOpenedWhileTheNameIsSwapped)
{
    const TemporaryDirectory directory;
    const auto path = directory.path / "file.xml";
    const auto other = directory.path / "other.xml";
    // The 100000-character comment makes the two files differ widely in length, so a reading that
    // used one file's size for the other's bytes would not give a complete block.
    const std::string otherComment(100000, 'o');
    writeFile(path, datasetFile());
    writeFile(other, replaced(datasetFile(), "<comment/>", "<comment>" + otherComment + "</comment>"));

    // In a child process that ends after 10 s, so that a reading that waits fails the test instead of holding it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        std::atomic<bool> done = false;
        std::thread swapper([&] {
            while (!done) {
                ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
            }
        });
        const OXml::OXmlImporter importer;
        bool wrong = false;
        // At most 5 s of readings, which a sanitizer's runtime slows many times over: the alarm is for a reading that waits.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (int reading = 0; reading < 2000 && !wrong && std::chrono::steady_clock::now() < until; ++reading) {
            const auto read = importer.readFileInfo(path);
            // A failed read, or a comment that belongs to neither file, counts as wrong and stops
            // the loop.
            wrong = !read || (read->comment != "" && read->comment != otherComment);
        }
        done = true;
        swapper.join();
        // _Exit skips destructors and exit handlers inherited from the parent, including the test
        // framework's, so the child reports only its exit code.
        std::_Exit(wrong ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by a signal means the 10 s alarm fired while a reading waited.
    EXPECT_FALSE(WIFSIGNALED(status)) << "a reading waited";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reading gave neither file's block";
}

TEST(XmlImporter, ReadsTheFileInfoBlockFromTheFilesHead)
{
    const TemporaryDirectory directory;
    const OXml::OXmlImporter importer;
    // A version that the import refuses is returned as it is.
    const auto unsupported = directory.path / "v0.xml";
    writeFile(unsupported, replaced(datasetFile(), "<file-version>4</file-version>", "<file-version>0</file-version>"));
    const auto block = importer.readFileInfo(unsupported);
    ASSERT_TRUE(block.has_value()) << block.error().getMessageFormatted();
    EXPECT_EQ(block->type, "dataset");
    // readFileInfo gives version 0 as it stands; only the import refuses it.
    EXPECT_EQ(block->file_version, 0u);

    const std::string text = datasetFile();
    const std::string opening = "<ostrel-fileinfo>";
    const std::string closing = "</ostrel-fileinfo>";
    const std::size_t at = text.find(opening);
    // An XML comment before the block, such that the block's closing tag ends
    // exactly at byte 65,536 (shift 0), or its opening tag begins there
    // (shift 65536 - at - 1, one byte past the first 65,536).
    const auto padded = [&](std::size_t end) {
        // fill counts the spaces of a comment whose seven delimiter characters, <!-- and -->,
        // together with the spaces, move the end of the closing tag to `end`.
        const std::size_t fill = end - text.find(closing) - closing.size() - 7;
        return replaced(text, opening, "<!--" + std::string(fill, ' ') + "-->" + opening);
    };
    const std::string endingAtTheBound = padded(65536);
    ASSERT_EQ(endingAtTheBound.find(closing) + closing.size(), 65536u);
    const std::size_t blockLength = text.find(closing) + closing.size() - at;
    // Padding by blockLength + 1 past the bound starts the block at byte 65537, as asserted below.
    const std::string startingBeyond = padded(65536 + blockLength + 1);
    ASSERT_EQ(startingBeyond.find(opening), 65537u);

    // A comment that takes the block's closing tag to begin at `begin`.
    const auto commentTaking = [&](std::size_t begin) {
        const std::string empty = "<comment/>";
        // <comment/> is 10 bytes and <comment></comment> is 19, so the closing tag moves 9 + fill
        // bytes to land exactly at begin.
        const std::size_t fill = begin - text.find(closing) + empty.size() - std::string("<comment></comment>").size();
        return replaced(text, empty, "<comment>" + std::string(fill, 'c') + "</comment>");
    };
    // Beyond the first 64 KiB the file is searched a piece of 1 MiB at a time.
    const std::size_t pieceBound = 65536 + (1u << 20);
    // The closing tag starts five bytes before the bound of the pieces, so its 18 bytes are split
    // between two pieces.
    const std::string straddling = commentTaking(pieceBound - 5);
    ASSERT_EQ(straddling.find(closing), pieceBound - 5);

    struct Head {
        const char* name;
        std::string bytes;
        std::optional<ErrorObject> refusal;
    };
    // Heads whose block ends beyond the first 64 KiB are still read, even past a 3 MiB comment and
    // across or just after a piece bound. A block that starts beyond 65536 bytes is refused, and
    // so is a block cut before its closing tag, whether the cut falls before the bound or past it.
    const Head heads[] = {
        {"ending at the bound", endingAtTheBound, std::nullopt},
        // The writer puts the block first, but its comment may take it past any bound.
        {"ending one byte beyond", padded(65537), std::nullopt},
        {"ending far beyond", replaced(text, "<comment/>", "<comment>" + std::string(3 << 20, 'c') + "</comment>"),
         std::nullopt},
        {"closing across a bound of the pieces searched", straddling, std::nullopt},
        {"closing right after a bound of the pieces searched", commentTaking(pieceBound), std::nullopt},
        {"starting beyond the bound", startingBeyond,
         contentInvalid("no <ostrel-fileinfo> element within the first 65536 bytes, not a standalone Ostrel XML "
                        "file")},
        {"cut in the block", text.substr(0, text.find(closing) + closing.size() - 1),
         contentInvalid("the <ostrel-fileinfo> element does not end before the end of the file, not a standalone "
                        "Ostrel XML file")},
        {"cut in the block beyond the bound", straddling.substr(0, pieceBound + 2),
         contentInvalid("the <ostrel-fileinfo> element does not end before the end of the file, not a standalone "
                        "Ostrel XML file")},
    };
    for (const Head& head : heads) {
        const auto path = directory.path / "head.xml";
        // Each head is written to the same path, replacing the one before.
        writeFile(path, head.bytes);
        const auto read = importer.readFileInfo(path);
        if (!head.refusal) {
            ASSERT_TRUE(read.has_value()) << head.name << ": " << read.error().getMessageFormatted();
            EXPECT_EQ(read->file_version, 4u) << head.name;
        } else {
            ASSERT_FALSE(read.has_value()) << head.name;
            EXPECT_EQ(read.error(), *head.refusal) << head.name;
        }
    }
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::string text;
};

class ValidUtf8Text : public testing::TestWithParam<Utf8Case> {};

TEST_P(ValidUtf8Text, ReplacesEachInvalidSequenceOnce)
{
    EXPECT_EQ(validUtf8Text(GetParam().bytes), GetParam().text);
}

// Each maximal invalid subpart becomes one replacement character. A truncated sequence counts
// once, whether it sits at the end or in the middle. Overlong, surrogate and above-U+10FFFF
// sequences have no valid prefix, so each of their bytes is replaced, giving 2, 3 and 4
// replacements.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidUtf8Text,
    testing::Values(Utf8Case{"ascii", "/tmp/a b.xml", "/tmp/a b.xml"},
                    Utf8Case{"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9B\xA0",
                             "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9B\xA0"},
                    Utf8Case{"lone_continuation", "a\x80z", "a\xEF\xBF\xBDz"},
                    Utf8Case{"truncated_at_the_end", "a\xE2\x82", "a\xEF\xBF\xBD"},
                    Utf8Case{"truncated_in_the_middle", "\xE2\x82z", "\xEF\xBF\xBDz"},
                    Utf8Case{"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Utf8Case{"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Utf8Case{"beyond_u10ffff", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Utf8Case{"latin1_byte", "caf\xe9.xml", "caf\xEF\xBF\xBD.xml"}),
    CaseName());

TEST(XmlImporter, ExpandsNoDeclaredEntitiesAndLimitsTheDepth)
{
    const std::string text = datasetFile();
    // A declared entity is neither expanded nor refused: &big; stays literal text, while &#65;
    // resolves to A.
    const std::string withEntity =
        replaced(replaced(text, "<dataset>", R"(<!DOCTYPE dataset [<!ENTITY big "xxxxxxxx">]><dataset>)"),
                 "<comment/>", "<comment>&big;&#65;</comment>");
    const auto imported = OXml::OXmlImporter().importFromMemory(withEntity);
    ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
    EXPECT_EQ(imported->file_info.comment, "&big;A");

    // 1000 nested dataset elements that are never closed exceed tinyxml2's element depth limit,
    // and the error reported is the depth error.
    std::string deep;
    for (int i = 0; i < 1000; ++i) {
        deep += "<dataset>";
    }
    const auto refused = OXml::OXmlImporter().importFromMemory(deep);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::get<std::string>(refused.error().message_parameters.at(0))
                    .starts_with("malformed XML: Error=XML_ELEMENT_DEPTH_EXCEEDED"))
        << refused.error().getMessageFormatted();
}

} // namespace xml_importer_test
