/*
 * Exercises the XML exporter and importer end to end. Small DC and EIS datasets and measurements
 * are serialized, compact or indented, then parsed with tinyxml2 and checked element by element,
 * or read back through the importer and compared field by field. The helpers in the anonymous
 * namespaces build fresh fixtures on each call, an exporter with fixed generator options, and a
 * scoped TZ setting. The parameterized suites cover file-version parsing, the errors the
 * measurement reader records, and the round trip of header texts that carry line breaks or
 * characters XML 1.0 has no form for. Tests that write files use a temporary directory. A TimeZone
 * guard must be alive during every call whose result depends on the local zone.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "datasets/dataset_values.hpp"
#include "datasets/eis_fixture.hpp"
#include "jobparams/xmltext.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/error_object_print.hpp"
#include "support/temporary_directory.hpp"
#include "xml_characters.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace xml_files_test {

using namespace std::chrono_literals;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Builds a new DC dataset on each call, with a time column in seconds, a potential column in
// volts, job "dc-1" and two tracks built from {0, 1} and {0.5, -0.5}. Because each call gives a
// fresh object, a read-back dataset can be compared against an untouched copy.
std::shared_ptr<DcDataset> dcDataset()
{
    return std::make_shared<DcDataset>(LiveDataHeader("Cyclic Voltammetry", "CV", {{"t", "s", ""}, {"E", "V", ""}}),
                                       DatasetTest::jobNamed("dc-1"),
                                       std::vector<DcDataset::Track>{{0, 1}, {0.5, -0.5}});
}

// The rows and the 0.25 are passed to the shared sampleDataset helper as they stand. The voltage
// path's waves of a fresh copy serve as the reference in the read-back test.
std::shared_ptr<EisDataset> eisDataset()
{
    using namespace DatasetTest;
    const SampleRows rows{{1000, 100}, {0, 0.5}, {0, 1}, {2, 1}, {{1, 2}, {3}}, {{4, 5}, {6}}};
    return std::make_shared<EisDataset>(sampleDataset(rows, 0.25, sampleHeader(), jobNamed("eis-1")));
}

// An object without an XML form: it stores no element.
struct NoXmlForm : OXml::XmlSerializable {
    // Writing nothing into the context is what the exporter has to detect: the test below expects
    // RESOURCE_CONTENT_INVALID from the plain, standalone and saved forms.
    void serialize(OXml::XmlWriteContext&) const override {}
};

// Fixes the generator name and version to the values the file-info assertions expect. With compact
// true the document prints on one line. With false it is indented by four spaces per level and
// broken into lines, as PrintsCompactOrIndentedByFourSpaces pins down.
OXml::OXmlExporter exporter(bool compact = true)
{
    OXml::OXmlExporter made;
    made.setOptions(OXml::ExportOptions{"lib_ostrel_link", "0.1", compact});
    return made;
}

// Lists direct child elements in document order and skips text and comments, so a test can check
// both which children appear and their order. An element without children gives an empty vector.
std::vector<std::string> childNames(const XMLElement& element)
{
    std::vector<std::string> names;
    for (const XMLElement* child = element.FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        names.emplace_back(child->Name());
    }
    return names;
}

// Sets the process's time zone for the object's lifetime.
class TimeZone {
public:
    // Keeps the current TZ before overwriting it, then calls tzset so that local-time conversions
    // use the new zone at once. When TZ was unset, previous stays empty rather than holding an
    // empty string, so that the destructor can unset it again.
    explicit TimeZone(const char* zone)
    {
        if (const char* was = std::getenv("TZ")) {
            previous = was;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back exactly the earlier state, a value or an unset variable, and calls tzset again so
    // that later tests see the zone they started with.
    ~TimeZone()
    {
        if (previous) {
            ::setenv("TZ", previous->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would run the restore a second time when it is destroyed, possibly after another
    // guard has set a different zone.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> previous;
};

} // namespace

// The standalone form wraps the payload in a root named after the payload itself. The file-info
// block is the root's first child and the serialized object its second, so for a measurement both
// the root and the payload are named ostrel-measurement.
TEST(XmlStandaloneDocument, HasDeclarationFileInfoAndPayload)
{
    OXml::Measurement measurement;
    measurement.datasets = {dcDataset()};
    const auto text = exporter().serializeAsFileStandalone(measurement, "first run");
    ASSERT_TRUE(text.has_value()) << text.error().getMessageFormatted();
    // The declaration is followed directly by the root, with no line break, because the exporter
    // is compact.
    EXPECT_TRUE(text->starts_with(R"(<?xml version="1.0" encoding="utf-8" standalone="yes"?><ostrel-measurement>)"))
        << *text;

    XMLDocument document;
    const XMLElement* root = parseRoot(document, *text);
    EXPECT_STREQ(root->Name(), "ostrel-measurement");
    EXPECT_EQ(root->FirstAttribute(), nullptr);
    EXPECT_EQ(childNames(*root), (std::vector<std::string>{"ostrel-fileinfo", "ostrel-measurement"}));
    const XMLElement* block = root->FirstChildElement("ostrel-fileinfo");
    EXPECT_EQ(childNames(*block), (std::vector<std::string>{"type", "file-version", "creation-timestamp", "generator",
                                                            "generator-version", "comment"}));
    EXPECT_STREQ(block->FirstChildElement("type")->GetText(), "ostrel-measurement");
    EXPECT_STREQ(block->FirstChildElement("file-version")->GetText(), "4");
    // The timestamp depends on the clock, so only its shape is checked: seconds precision,
    // optionally followed by six fractional digits.
    EXPECT_TRUE(std::regex_match(block->FirstChildElement("creation-timestamp")->GetText(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
    EXPECT_STREQ(block->FirstChildElement("generator")->GetText(), "lib_ostrel_link");
    EXPECT_STREQ(block->FirstChildElement("generator-version")->GetText(), "0.1");
    EXPECT_STREQ(block->FirstChildElement("comment")->GetText(), "first run");
    // hardware_info was left unset, so the inner measurement holds only the one dataset element.
    EXPECT_EQ(childNames(*root->LastChildElement()), (std::vector<std::string>{"dataset"}));

    // A single dataset: the root is a "dataset" without attributes around the payload that has its type.
    const auto single = exporter().serializeAsFileStandalone(*dcDataset(), "");
    ASSERT_TRUE(single.has_value());
    XMLDocument singleDocument;
    const XMLElement* singleRoot = parseRoot(singleDocument, *single);
    EXPECT_STREQ(singleRoot->Name(), "dataset");
    EXPECT_EQ(singleRoot->FirstAttribute(), nullptr);
    EXPECT_EQ(childNames(*singleRoot), (std::vector<std::string>{"ostrel-fileinfo", "dataset"}));
    // The payload keeps its type attribute, DC here, while the wrapper root carries none.
    EXPECT_STREQ(singleRoot->LastChildElement()->Attribute("type"), "DC");
    EXPECT_STREQ(singleRoot->FirstChildElement()->FirstChildElement("type")->GetText(), "dataset");
    // An empty comment argument gives a comment element without text, so GetText returns null
    // rather than an empty string.
    EXPECT_EQ(singleRoot->FirstChildElement()->FirstChildElement("comment")->GetText(), nullptr);
}

// A default-constructed HardwareInfo is still written whole: the workstation with all its
// attributes, and empty paths, potentiostats and cards.
TEST(XmlStandaloneDocument, PrintsCompactOrIndentedByFourSpaces)
{
    OXml::Measurement measurement;
    measurement.hardware_info = HardwareInfo{};
    // Every workstation attribute is written even when empty, and mode is written as NORMAL. The
    // element closes itself because it has no children.
    const char* workstation = R"(<workstation protocol_version="0" serial_number="" model_name="" firmware_version="" )"
                              R"(firmware_build_id="" cpu_card_uuid="" system_mac="" system_name="" mode="NORMAL"/>)";
    EXPECT_EQ(exporter(true).serialize(measurement),
              std::string("<ostrel-measurement><hardware-info>") + workstation +
                  "<paths/><potentiostats/><cards/></hardware-info></ostrel-measurement>");
    // Indented output puts four spaces per nesting level and ends with a newline after the root's
    // end tag. Compact output has neither.
    EXPECT_EQ(exporter(false).serialize(measurement), std::string("<ostrel-measurement>\n"
                                                                  "    <hardware-info>\n"
                                                                  "        ") +
                                                          workstation +
                                                          "\n"
                                                          "        <paths/>\n"
                                                          "        <potentiostats/>\n"
                                                          "        <cards/>\n"
                                                          "    </hardware-info>\n"
                                                          "</ostrel-measurement>\n");
    // Without hardware info or datasets the measurement root has no children and closes itself.
    EXPECT_EQ(exporter(true).serialize(OXml::Measurement{}), "<ostrel-measurement/>");
}

TEST(XmlStandaloneDocument, CreationTimestampInLocalTime)
{
    // 2026-03-01 09:05:07 UTC as a sys_time, so each expected text can be worked out by hand.
    const auto morning = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 5min + 7s;
    {
        // Under UTC0 local time equals UTC, so the text repeats the sys_time fields. The guard
        // ends with the block, so the second guard below starts from the restored TZ.
        const TimeZone utc("UTC0");
        EXPECT_EQ(OXml::creationTimestampText(morning), "2026-03-01T09:05:07");
        // The fraction is printed only when it is nonzero, always as six digits: 250 us gives
        // .000250.
        EXPECT_EQ(OXml::creationTimestampText(morning + 250us), "2026-03-01T09:05:07.000250");
        // 999999 us plus 800 ns gives .999999 rather than the next second, so the fraction is cut
        // to whole microseconds, not rounded.
        EXPECT_EQ(OXml::creationTimestampText(morning + 999999us + 800ns), "2026-03-01T09:05:07.999999");
    }
    // XST-2 is a POSIX zone two hours ahead of UTC. 09:05:07 plus 15 h is 00:05:07 UTC on March 2,
    // which reads as 02:05:07 local time.
    const TimeZone east("XST-2");
    EXPECT_EQ(OXml::creationTimestampText(morning + 15h), "2026-03-02T02:05:07");
}

struct FileVersionCase {
    const char* name;
    const char* block;
    // The file_version expected after reading. Zero covers every text that does not read as a
    // positive number.
    std::uint64_t version;
};

class FileInfoVersion : public testing::TestWithParam<FileVersionCase> {};

TEST_P(FileInfoVersion, ReadsARoundedPositiveNumberOrZero)
{
    XMLDocument document;
    const auto info = OXml::readFileInfoElement(*parseRoot(document, GetParam().block));
    EXPECT_EQ(info.file_version, GetParam().version);
}

// 3.5 rounds up to 4, and trailing text after the number is ignored. A leading space, a negative
// value, zero, letters or a missing element each give 0. Newer versions such as 5 are read as they
// are, because refusing them is the importer's job. 1e30 is held at the largest uint64 rather than
// wrapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileInfoVersion,
    testing::Values(FileVersionCase{"whole", "<i><file-version>4</file-version></i>", 4},
                    FileVersionCase{"half_rounds_up", "<i><file-version>3.5</file-version></i>", 4},
                    FileVersionCase{"trailing_text", "<i><file-version>4abc</file-version></i>", 4},
                    FileVersionCase{"leading_space", "<i><file-version> 4</file-version></i>", 0},
                    FileVersionCase{"negative", "<i><file-version>-1</file-version></i>", 0},
                    FileVersionCase{"zero", "<i><file-version>0</file-version></i>", 0},
                    FileVersionCase{"letters", "<i><file-version>abc</file-version></i>", 0},
                    FileVersionCase{"missing", "<i><type>dataset</type></i>", 0},
                    FileVersionCase{"newer", "<i><file-version>5</file-version></i>", 5},
                    FileVersionCase{"beyond_64_bits", "<i><file-version>1e30</file-version></i>",
                                    std::numeric_limits<std::uint64_t>::max()}),
    CaseName());

// Children are matched by name, not by position. The root's attributes and unknown children such
// as other are ignored, and an absent child leaves its field empty, as creation_timestamp is here.
TEST(XmlFileInfo, ReadsChildrenInAnyOrderAndWritesEmptyTextsAsEmptyElements)
{
    XMLDocument document;
    const auto info = OXml::readFileInfoElement(*parseRoot(
        document, "<block x=\"1\"><comment>c</comment><other/><generator>g</generator><type>t</type></block>"));
    EXPECT_EQ(info.type + "|" + info.generator + "|" + info.comment + "|" + info.creation_timestamp, "t|g|c|");

    // Empty generator-version and comment texts are written as self-closing elements rather than
    // left out, so the written block keeps all six children in their fixed order.
    const OXml::OstrelFileInfo written("dataset", 4, "2026-01-01T00:00:00", "gen", "", "");
    XMLDocument target;
    XMLElement* element = serializedElement(written, target);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(compactText(*element), "<ostrel-fileinfo><type>dataset</type><file-version>4</file-version>"
                                     "<creation-timestamp>2026-01-01T00:00:00</creation-timestamp>"
                                     "<generator>gen</generator><generator-version/><comment/></ostrel-fileinfo>");
}

TEST(XmlMeasurement, ReadsBackEmptyAndWithHardwareAndBothDatasetKinds)
{
    const OXml::OXmlImporter importer;
    // Even an empty measurement comes back with its block, type ostrel-measurement and version 4,
    // and with no datasets and no hardware info.
    const auto empty = importer.importFromMemory(*exporter().serializeAsFileStandalone(OXml::Measurement{}, ""));
    ASSERT_TRUE(empty.has_value()) << empty.error().getMessageFormatted();
    const auto emptyMeasurement = std::dynamic_pointer_cast<OXml::Measurement>(empty->object);
    ASSERT_NE(emptyMeasurement, nullptr);
    EXPECT_TRUE(emptyMeasurement->datasets.empty());
    EXPECT_FALSE(emptyMeasurement->hardware_info);
    EXPECT_EQ(empty->file_info.type, "ostrel-measurement");
    EXPECT_EQ(empty->file_info.file_version, 4u);

    OXml::Measurement measurement;
    HardwareInfo hardware;
    hardware.workstation.serial_number = "SN-1";
    hardware.cards = {CardInfo{"KIR", "K", "1", "2", "3"}};
    measurement.hardware_info = hardware;
    measurement.datasets = {dcDataset(), eisDataset()};
    // The indented form is used here, so the importer is also shown to read across the whitespace
    // between elements.
    const auto read = importer.importFromMemory(*exporter(false).serializeAsFileStandalone(measurement, "c"));
    ASSERT_TRUE(read.has_value()) << read.error().getMessageFormatted();
    const auto full = std::dynamic_pointer_cast<OXml::Measurement>(read->object);
    ASSERT_NE(full, nullptr);
    // HardwareInfo equality covers the serial number and the one card, so every field written is
    // read back.
    EXPECT_EQ(full->hardware_info, hardware);
    ASSERT_EQ(full->datasets.size(), 2u);
    // Datasets come back in the order they were written, DC then EIS, each as its concrete type.
    const auto dc = std::dynamic_pointer_cast<DcDataset>(full->datasets[0]);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->getTracks(), dcDataset()->getTracks());
    const auto eis = std::dynamic_pointer_cast<EisDataset>(full->datasets[1]);
    ASSERT_NE(eis, nullptr);
    EXPECT_EQ(eis->getJobInfo().job_id, "eis-1");
    EXPECT_EQ(eis->getPathData("voltage").getWaves(), eisDataset()->getPathData("voltage").getWaves());
    EXPECT_EQ(read->file_info.comment, "c");
}

namespace {

using ::PrintTo;

// The measurement reader with a dataset reader that gives nothing for the
// second dataset, recording nothing.
std::shared_ptr<DataSet> failingSecond(const XMLElement& element, OXml::XmlReadContext& context)
{
    // Only the element with id "1" fails. It returns null without recording any error, so the
    // message the test expects is the one the measurement reader records itself, naming index 1.
    if (std::string_view(element.Attribute("id")) == "1") {
        return nullptr;
    }
    return OXml::readDatasetElement(element, context);
}

// Serializes the DC fixture as a plain element and inserts an id attribute right after "<dataset
// ", which is 9 characters. The id lets failingSecond tell the elements apart.
std::string dcElementText(const char* id)
{
    std::string text = *exporter().serialize(*dcDataset());
    return text.replace(text.find("<dataset "), 9, std::string("<dataset id=\"") + id + "\" ");
}

struct DispatchCase {
    const char* name;
    // The root passed straight to readMeasurementElement, without a file-info block.
    std::string measurement;
    // The first text parameter of the error the context holds afterwards.
    std::string error;
};

} // namespace

class XmlMeasurementFailure : public testing::TestWithParam<DispatchCase> {};

TEST_P(XmlMeasurementFailure, RecordsOneMessage)
{
    XMLDocument document;
    OXml::XmlReadContext context;
    // failingSecond stands in for the dataset reader, so dispatch and recording can be checked
    // without changing the real reader.
    const auto read = OXml::readMeasurementElement(*parseRoot(document, GetParam().measurement), context,
                                                   &failingSecond);
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(firstTextParameter(context.takeError()), GetParam().error);
}

// Type names are case sensitive: "ac" is refused, and the message lists the two known names. With
// three DC elements whose second gives null, the reader reports "#1" itself. An empty DC dataset
// shows that an error the dataset reader recorded is kept rather than replaced by the measurement
// reader's. Hardware info without cards is reported as unreadable.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlMeasurementFailure,
    testing::Values(
        DispatchCase{"lower_case_type",
                     R"(<ostrel-measurement><dataset id="0" type="ac"/></ostrel-measurement>)",
                     R"(<dataset type="ac"> is not a known dataset type (expected "AC" or "DC"))"},
        DispatchCase{"no_type", R"(<ostrel-measurement><dataset id="0"/></ostrel-measurement>)",
                     "<dataset> is missing its required 'type' attribute"},
        DispatchCase{"second_fails_unrecorded",
                     "<ostrel-measurement>" + dcElementText("0") + dcElementText("1") + dcElementText("2") +
                         "</ostrel-measurement>",
                     "<dataset> #1 could not be parsed"},
        DispatchCase{"reader_error_stands",
                     R"(<ostrel-measurement><dataset id="0" type="DC"/></ostrel-measurement>)",
                     "DC <dataset> is missing its <data-structure> element"},
        DispatchCase{"hardware_info_unreadable",
                     "<ostrel-measurement><hardware-info><workstation/><paths/><potentiostats/></hardware-info>" +
                         dcElementText("0") + "</ostrel-measurement>",
                     "<hardware-info> is present but could not be parsed"}),
    CaseName());

TEST(XmlExporter, ObjectWithoutAnElementGivesAnErrorAndNoFile)
{
    const TemporaryDirectory directory;
    const auto path = directory.path / "none.xml";
    const NoXmlForm object;
    const auto plain = exporter().serialize(object);
    const auto standalone = exporter().serializeAsFileStandalone(object, "");
    const ErrorObject saved = exporter().saveAsFileStandalone(object, path, "");
    // Each of the three entry points gives the same code and the same message.
    for (const ErrorObject& error : {plain.error(), standalone.error(), saved}) {
        EXPECT_EQ(error.code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID);
        EXPECT_EQ(firstTextParameter(error), "the object has no XML form: it writes no element");
    }
    // The save fails before any file is created, so nothing is left behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(XmlExporter, SavesUnderDirectoriesThatDoNotExistYet)
{
    const TemporaryDirectory directory;
    // Neither a nor b exists yet, so the save has to create both directories before it writes.
    const auto path = directory.path / "a" / "b" / "measurement.xml";
    OXml::Measurement measurement;
    measurement.datasets = {dcDataset()};
    // A default ErrorObject stands for success.
    ASSERT_EQ(exporter(false).saveAsFileStandalone(measurement, path, "saved"), ErrorObject{});
    const auto read = OXml::OXmlImporter().importFromFile(path);
    ASSERT_TRUE(read.has_value()) << read.error().getMessageFormatted();
    EXPECT_EQ(read->file_info.comment, "saved");
    // The document is printed straight into the file, indented as the options say.
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
                                 "<ostrel-measurement>\n    <ostrel-fileinfo>\n"
                                 "        <type>ostrel-measurement</type>\n"))
        << text;
}

TEST(XmlExporter, ParentThatIsARegularFileCannotBeOpened)
{
    const TemporaryDirectory directory;
    // The 0xFF byte makes the path invalid UTF-8. In the error it is expected as U+FFFD, the UTF-8
    // replacement character.
    const auto plain = directory.path / "plain\xff";
    // A regular file under this name makes every path below it impossible to open, and the system
    // reports ENOTDIR, whose text is "Not a directory".
    std::ofstream(plain).put('x');
    const ErrorObject error = exporter().saveAsFileStandalone(OXml::Measurement{}, plain / "m.xml", "");
    EXPECT_EQ(error.code, ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED) << error.getMessageFormatted();
    ASSERT_EQ(error.message_parameters.size(), 2u);
    // The path's invalid UTF-8 byte is replaced, so that the error reads as text.
    EXPECT_EQ(std::get<std::string>(error.message_parameters[0]),
              (directory.path / "plain\xEF\xBF\xBD" / "m.xml").string());
    // The system's reason follows what failed.
    EXPECT_EQ(std::get<std::string>(error.message_parameters[1]),
              "could not open the file for writing: Not a directory");

    // A directory to create below the regular file: the file cannot be opened there, for the same reason.
    const ErrorObject deeper = exporter().saveAsFileStandalone(OXml::Measurement{}, plain / "sub" / "m.xml", "");
    // Creating sub below a regular file fails the same way, yet the code reported is still the
    // open failure, with the same system reason.
    EXPECT_EQ(deeper.code, ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED) << deeper.getMessageFormatted();
    ASSERT_EQ(deeper.message_parameters.size(), 2u);
    EXPECT_EQ(std::get<std::string>(deeper.message_parameters[1]),
              "could not open the file for writing: Not a directory");
}

namespace {

// One text of a dataset's columns, set to a given value when the dataset is
// made and looked up in a dataset read back.
struct ColumnText {
    // Prefix of the case names built from this entry.
    const char* name;
    // Builds a fresh dataset with the given text placed in one header field.
    std::function<std::shared_ptr<DataSet>(const std::string& text)> make;
    // Reads the same field from an imported dataset, for comparison with the text put in.
    std::function<std::string(const DataSet& read)> textOf;
};

// A reference dynamic_cast throws std::bad_cast when the import produced another kind of dataset,
// which fails the test.
const DcDataset& asDc(const DataSet& dataset)
{
    return dynamic_cast<const DcDataset&>(dataset);
}

const EisDataset& asEis(const DataSet& dataset)
{
    return dynamic_cast<const EisDataset&>(dataset);
}

// Applies a pointer to a string member of ColumnHeader to column 1, the E column. The same pointer
// writes the text before the dataset is built and reads it after import.
ColumnText dcText(const char* name, std::string ColumnHeader::*member)
{
    return {name,
            [member](const std::string& text) {
                LiveDataHeader header("Cyclic Voltammetry", "CV", {{"t", "s", ""}, {"E", "V", "MAIN:1:POT"}});
                header.columns[1].*member = text;
                return std::make_shared<DcDataset>(header, DatasetTest::jobNamed("dc-1"),
                                                   std::vector<DcDataset::Track>{{0, 1}, {0.5, -0.5}});
            },
            [member](const DataSet& read) { return asDc(read).getHeader().columns.at(1).*member; }};
}

// The accessor returns a reference into the header. The same lambda therefore writes the value
// into a sample header before the dataset is built and reads it from a copy of the imported
// header.
ColumnText eisText(const char* name, std::function<std::string&(LiveDataHeaderEis&)> text)
{
    return {name,
            [text](const std::string& value) {
                using namespace DatasetTest;
                LiveDataHeaderEis header = sampleHeader();
                text(header) = value;
                const SampleRows rows{{1000, 100}, {0, 0.5}, {0, 1}, {2, 1}, {{1, 2}, {3}}, {{4, 5}, {6}}};
                return std::make_shared<EisDataset>(sampleDataset(rows, 0.25, header, jobNamed("eis-1")));
            },
            [text](const DataSet& read) {
                LiveDataHeaderEis header = asEis(read).getHeader();
                return text(header);
            }};
}

// Ten fields in all. Three are columns of a DC header. Seven are EIS texts, reached through meta
// columns, path columns, paths, impedances, async paths and potentiostats.
const ColumnText columnTexts[] = {
    dcText("dc_dimension", &ColumnHeader::dimension),
    dcText("dc_unit", &ColumnHeader::unit),
    dcText("dc_urn", &ColumnHeader::urn),
    eisText("ac_meta_dimension", [](LiveDataHeaderEis& h) -> std::string& { return h.columns[1].dimension; }),
    eisText("ac_meta_unit", [](LiveDataHeaderEis& h) -> std::string& { return h.columns[0].unit; }),
    eisText("ac_path_column_dimension",
            [](LiveDataHeaderEis& h) -> std::string& { return h.paths[0].columns[1].dimension; }),
    eisText("ac_path_urn", [](LiveDataHeaderEis& h) -> std::string& { return h.paths[1].uri; }),
    eisText("ac_impedance_urn", [](LiveDataHeaderEis& h) -> std::string& { return h.impedances[0].denominator; }),
    eisText("ac_async_path_urn", [](LiveDataHeaderEis& h) -> std::string& { return h.async_paths[0].uri; }),
    eisText("ac_potentiostat_urn", [](LiveDataHeaderEis& h) -> std::string& { return h.potentiostats[0].uri; }),
};

// Line breaks, and what XML has no form for, which a header line of the
// table holds otherwise than the column's own element.
const std::pair<const char*, std::string_view> lineBreaks[] = {
    {"lf", "\n"}, {"cr_lf", "\r\n"}, {"cr", "\r"}, {"nul", std::string_view("\0", 1)}, {"vertical_tab", "\v"},
    {"u_fffe", "\xEF\xBF\xBE"}, {"byte_not_utf8", "\xFF"}};

} // namespace

struct ColumnTextCase {
    std::string name;
    ColumnText column;
    // "a", then the break or character, then "b", so that the character sits inside the text
    // rather than at its edge.
    std::string text;
};

class XmlExportOfColumnTexts : public testing::TestWithParam<ColumnTextCase> {};

// A file the exporter writes reads back whole: a line break is carried as a
// character reference, what XML has no form for as base64, and the table's
// header lines hold neither, so that every reader takes the file.
TEST_P(XmlExportOfColumnTexts, ReadsBackWhole)
{
    const auto& c = GetParam();
    const std::shared_ptr<DataSet> dataset = c.column.make(c.text);
    const TemporaryDirectory directory;
    const auto path = directory.path / "dataset.xml";
    // One dataset gives three outputs: a compact plain element kept as the reference, an indented
    // standalone text, and a compact file on disk.
    const auto plain = exporter().serialize(*dataset);
    const auto standalone = exporter(false).serializeAsFileStandalone(*dataset, "");
    const ErrorObject saved = exporter().saveAsFileStandalone(*dataset, path, "");
    ASSERT_TRUE(plain.has_value()) << plain.error().getMessageFormatted();
    ASSERT_TRUE(standalone.has_value()) << standalone.error().getMessageFormatted();
    ASSERT_EQ(saved, ErrorObject{});
    // The standalone text must pass the XML 1.0 character check; on failure the text is printed.
    EXPECT_EQ(xml10CharacterFault(*standalone), std::nullopt) << *standalone;
    const OXml::OXmlImporter importer;
    // Importing from memory and importing from the file must both give the text back unchanged.
    for (const auto& imported : {importer.importFromMemory(*standalone), importer.importFromFile(path)}) {
        ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
        const auto& read = dynamic_cast<const DataSet&>(*imported->object);
        EXPECT_EQ(c.column.textOf(read), c.text);
        // What reads back writes the same element again: every text and value came back.
        EXPECT_EQ(exporter().serialize(read), plain);
    }
}

namespace {

// The cross product of 10 fields and 7 characters gives 70 cases, each named field_break, such as
// dc_unit_cr_lf.
std::vector<ColumnTextCase> columnTextCases()
{
    std::vector<ColumnTextCase> cases;
    for (const ColumnText& column : columnTexts) {
        for (const auto& [breakName, lineBreak] : lineBreaks) {
            cases.push_back({std::string(column.name) + "_" + breakName, column, "a" + std::string(lineBreak) + "b"});
        }
    }
    return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, XmlExportOfColumnTexts, testing::ValuesIn(columnTextCases()), CaseName());

} // namespace xml_files_test
