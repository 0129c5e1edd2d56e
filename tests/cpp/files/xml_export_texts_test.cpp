/*
 * Checks how the exporter writes texts at twenty-two places in its files: file-info fields, job
 * information, parameter records, section and header texts, and hardware descriptions. Each
 * TextPlace pairs a maker, which builds an export with the text at one spot, with a reader, which
 * finds the text again in an imported file, so one table feeds three suites. Texts that XML 1.0
 * cannot hold must come out as base64 under an encoding mark and read back byte for byte. Legal
 * but awkward texts must be written as they are and survive both indented and compact printing. A
 * last suite exports records that have an XML form of their own alone, and looks for a NUL's
 * base64 in them.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <tinyxml2.h>

#include "datasets/dataset_values.hpp"
#include "datasets/eis_fixture.hpp"
#include "json_common/job_parameters/calibrationparameters.hpp"
#include "json_common/job_parameters/controlparameters.hpp"
#include "json_common/job_parameters/dcparameters.hpp"
#include "ostrel_link_json/jobs/calibration/calibrationparameters_xml.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/control/controlparameters_xml.hpp"
#include "ostrel_link_json/jobs/dc/dcparameters_xml.hpp"
#include "ostrel_link_json/jobs/parameter_object_json.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/xml/oxmlfile.hpp"
#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "json_common/protocol/base64.hpp"
#include "support/error_object_print.hpp"
#include "support/temporary_directory.hpp"
#include "xml_characters.hpp"

// What one export is made of: the object, and the texts of the file-info
// block that the exporter adds to it.
struct TextExport {
    // A dataset or a measurement, whichever the place builds.
    std::shared_ptr<OXml::XmlSerializable> object;
    // Default generator name and version; the generator places replace one of these, and the
    // round-trip suite switches compact printing between its runs.
    OXml::ExportOptions options{"lib_ostrel_link", "0.1", false};
    // Reaches only the two standalone exports, which write it into the file-info block.
    std::string comment;
};

// Where a text stands in a file: the text of an element of that name, or the
// attribute of that name of such an element.
struct TextSpot {
    const char* element;
    // Null means the element's own text; when set, the base64 mark is looked for in an attribute
    // of this name followed by "-encoding".
    const char* attribute = nullptr;
};

// One kind of text the files hold: how an export carries it, where it stands,
// and how it is found again in the file read back.
struct TextPlace {
    // Becomes the first part of every case name built from this place.
    const char* name;
    TextSpot spot;
    // Builds a fresh export that holds the given text at the spot.
    std::function<TextExport(const std::string& text)> make;
    // Some readers throw, through dynamic_cast, at() or value(), when the imported structure lacks
    // what they expect, and that fails the case.
    std::function<std::string(const OXml::ImportedFile& read)> textOf;
    // False for the texts of the file-info block, which only a standalone document has.
    bool inPayload = true;
};

namespace {

using MaxStopCondition = StopCondition<MaxLimitStopConditionParameters, &StopConditionTypes::max>;

std::shared_ptr<DcDataset> dcDataset(JobInfo jobInfo)
{
    return std::make_shared<DcDataset>(LiveDataHeader("Cyclic Voltammetry", "CV", {{"t", "s", ""}, {"E", "V", ""}}),
                                       std::move(jobInfo), std::vector<DcDataset::Track>{{0, 1}, {0.5, -0.5}});
}

const DataSet& datasetOf(const OXml::ImportedFile& read)
{
    // Reference cast: a read that yields no DataSet throws std::bad_cast instead of going on with
    // a wrong object.
    return dynamic_cast<const DataSet&>(*read.object);
}

const JobInfo& jobInfoOf(const OXml::ImportedFile& read)
{
    return datasetOf(read).getJobInfo();
}

// A text of the job information of a DC dataset.
TextPlace jobText(const char* name, TextSpot spot, std::function<void(JobInfo&, const std::string&)> set,
                  std::function<std::string(const JobInfo&)> get)
{
    // The setter and getter are copied into the lambdas, so the place stays valid after jobText
    // returns.
    return {name, spot,
            [set](const std::string& text) {
                // A named job is the base; set changes only the field under test.
                JobInfo info = DatasetTest::jobNamed("job-1");
                set(info, text);
                return TextExport{dcDataset(std::move(info)), {}, ""};
            },
            [get](const OXml::ImportedFile& read) { return get(jobInfoOf(read)); }};
}

// A text of the hardware description of a measurement.
TextPlace hardwareText(const char* name, TextSpot spot, std::function<std::string&(HardwareInfo&)> text)
{
    // One path, one potentiostat and one card are added first, so that the accessors' index 0 is
    // valid both on export and after reading back.
    return {name, spot,
            [text](const std::string& value) {
                auto measurement = std::make_shared<OXml::Measurement>();
                HardwareInfo info;
                info.paths.emplace_back();
                info.potentiostats.emplace_back();
                info.cards.emplace_back();
                // The accessor returns a reference, so the same function writes the text here and
                // reads it after import.
                text(info) = value;
                measurement->hardware_info = std::move(info);
                return TextExport{measurement, {}, ""};
            },
            [text](const OXml::ImportedFile& read) {
                // value() throws if the imported measurement holds no hardware info.
                HardwareInfo info = dynamic_cast<const OXml::Measurement&>(*read.object).hardware_info.value();
                return text(info);
            }};
}

template <class P>
const P& parametersOf(const JobInfo& info)
{
    // The parameters come back wrapped, and the cast throws std::bad_cast if they were read as
    // another record type.
    return dynamic_cast<const SerializableParameterStruct<P>&>(*info.parameters);
}

// The three file-info places pass false for inPayload; every other place keeps the default. The
// meta_name reader returns "(none)" for an empty map, so a lost entry shows up as a mismatch
// rather than as a dereference of begin() on an empty map.
const TextPlace textPlaces[] = {
    {"file_comment", {"comment"}, [](const std::string& text) { return TextExport{dcDataset({}), {}, text}; },
     [](const OXml::ImportedFile& read) { return read.file_info.comment; }, false},
    {"generator", {"generator"},
     [](const std::string& text) { return TextExport{dcDataset({}), {text, "0.1", false}, ""}; },
     [](const OXml::ImportedFile& read) { return read.file_info.generator; }, false},
    {"generator_version", {"generator-version"},
     [](const std::string& text) { return TextExport{dcDataset({}), {"lib_ostrel_link", text, true}, ""}; },
     [](const OXml::ImportedFile& read) { return read.file_info.generator_version; }, false},
    jobText(
        "job_id", {"job-id"}, [](JobInfo& info, const std::string& text) { info.job_id = text; },
        [](const JobInfo& info) { return info.job_id; }),
    jobText(
        "created", {"created"}, [](JobInfo& info, const std::string& text) { info.created = text; },
        [](const JobInfo& info) { return info.created; }),
    jobText(
        "ended", {"ended"}, [](JobInfo& info, const std::string& text) { info.ended = text; },
        [](const JobInfo& info) { return info.ended; }),
    jobText(
        "job_type", {"type"}, [](JobInfo& info, const std::string& text) { info.type = text; },
        [](const JobInfo& info) { return info.type; }),
    jobText(
        "meta_name", {"entry", "name"},
        [](JobInfo& info, const std::string& text) { info.job_meta = {{text, "cell 7"}}; },
        [](const JobInfo& info) { return info.job_meta.empty() ? "(none)" : info.job_meta.begin()->first; }),
    jobText(
        "meta_value", {"entry", "value"},
        [](JobInfo& info, const std::string& text) { info.job_meta = {{"note", text}}; },
        [](const JobInfo& info) { return info.job_meta.at("note"); }),
    jobText(
        "error_message", {"message"},
        [](JobInfo& info, const std::string& text) { info.error = ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, text); },
        [](const JobInfo& info) { return info.error.message; }),
    jobText(
        "error_parameter", {"parameter"},
        [](JobInfo& info, const std::string& text) {
            // The text goes in as the message's first parameter, not into its pattern; std::get
            // throws if that parameter comes back as something other than a string.
            info.error = ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, "failed: {0}", text);
        },
        [](const JobInfo& info) { return std::get<std::string>(info.error.message_parameters.at(0)); }),
    jobText(
        "stop_condition", {"for_dimension"},
        [](JobInfo& info, const std::string& text) {
            // A maximum-limit stop condition whose for_dimension holds the text.
            info.stop_conditions = {std::make_shared<MaxStopCondition>(MaxLimitStopConditionParameters{text, 1.5})};
        },
        [](const JobInfo& info) {
            // Reads the dimension back from the condition's JSON parameter object; as_string
            // throws if the value is not a JSON string.
            return std::string(info.stop_conditions.at(0)->getParameterObject().at("for_dimension").as_string());
        }),
    jobText(
        "parameter_record", {"resource_id"},
        [](JobInfo& info, const std::string& text) {
            WaveFileParameters record;
            record.resource_id = text;
            // The job type is set to go with the WaveFileParameters record, whose resource_id
            // holds the text.
            info.type = "wave_file";
            info.parameters = std::make_shared<SerializableParameterStruct<WaveFileParameters>>(record);
        },
        [](const JobInfo& info) { return parametersOf<WaveFileParameters>(info).resource_id; }),
    jobText(
        "parameter_record_of_its_own_form", {"key"},
        [](JobInfo& info, const std::string& text) {
            // The text is the key, the record's second field, which the reader checks; the other
            // two fields stay fixed.
            SetHardwarePropertyParameters record{"YLD:1", text, true};
            info.type = "set_hardware_property";
            info.parameters = std::make_shared<SerializableParameterStruct<SetHardwarePropertyParameters>>(record);
        },
        [](const JobInfo& info) { return parametersOf<SetHardwarePropertyParameters>(info).key; }),
    {"section_job_type", {"section", "job-type"},
     [](const std::string& text) {
         // Two sections of one row each add up to the dataset's two rows, as included sections
         // must; only the second section's job type carries the text.
         auto dataset = dcDataset(DatasetTest::jobNamed("job-1"));
         DatasetInfo first = dataset->getInfo();
         first.num_rows = 1;
         DatasetInfo second = first;
         second.job_type = text;
         dataset->getIncludedDatasets() = {first, second};
         return TextExport{dataset, {}, ""};
     },
     [](const OXml::ImportedFile& read) { return datasetOf(read).getIncludedDatasets().at(1).job_type; }},
    {"dataset_job_type", {"dataset", "job-type"},
     [](const std::string& text) {
         // The header's first text is read back as measurement_type and sits in the file under
         // dataset/job-type.
         LiveDataHeader header(text, "CV", {{"t", "s", ""}});
         auto dataset = std::make_shared<DcDataset>(header, JobInfo(), std::vector<DcDataset::Track>{{0, 1}});
         return TextExport{dataset, {}, ""};
     },
     [](const OXml::ImportedFile& read) {
         return dynamic_cast<const DcDataset&>(*read.object).getHeader().measurement_type;
     }},
    {"column_unit", {"column", "unit"},
     [](const std::string& text) {
         // The text is the unit of the first column, t.
         LiveDataHeader header("Ramp", "RAMP", {{"t", text, ""}, {"E", "V", ""}});
         auto dataset = std::make_shared<DcDataset>(header, JobInfo(), std::vector<DcDataset::Track>{{0, 1}, {2, 3}});
         return TextExport{dataset, {}, ""};
     },
     [](const OXml::ImportedFile& read) {
         return dynamic_cast<const DcDataset&>(*read.object).getHeader().columns.at(0).unit;
     }},
    {"impedance_column_dimension", {"column", "name"},
     [](const std::string& text) {
         using namespace DatasetTest;
         LiveDataHeaderEis header = sampleHeader();
         // The second column of the sample header's first impedance gets the text as its
         // dimension; the rest of the dataset comes from the shared sample helpers.
         header.impedances[0].columns[1].dimension = text;
         const SampleRows rows{{1000, 100}, {0, 0.5}, {0, 1}, {2, 1}, {{1, 2}, {3}}, {{4, 5}, {6}}};
         return TextExport{std::make_shared<EisDataset>(sampleDataset(rows, 0.25, header)), {}, ""};
     },
     [](const OXml::ImportedFile& read) {
         return dynamic_cast<const EisDataset&>(*read.object).getHeader().impedances.at(0).columns.at(1).dimension;
     }},
    hardwareText("workstation_serial_number", {"workstation", "serial_number"},
                 [](HardwareInfo& info) -> std::string& { return info.workstation.serial_number; }),
    hardwareText("path_source", {"path", "source"},
                 [](HardwareInfo& info) -> std::string& { return info.paths[0].source; }),
    hardwareText("potentiostat_identifier", {"potentiostat", "identifier"},
                 [](HardwareInfo& info) -> std::string& { return info.potentiostats[0].identifier; }),
    hardwareText("card_name", {"card", "name"},
                 [](HardwareInfo& info) -> std::string& { return info.cards[0].name; }),
};

// The three ways out of the exporter, each with what it gave: a text, or the
// error.
struct Outcomes {
    // Each expected holds either the written text or the error; the save gives only an
    // ErrorObject, which is default on success.
    std::expected<std::string, ErrorObject> plain;
    std::expected<std::string, ErrorObject> standalone;
    ErrorObject saved;
};

Outcomes exportAllWays(const TextExport& made, const std::filesystem::path& path)
{
    const OXml::OXmlExporter exporter(made.options);
    // Braced initialization runs the three exports in list order, so the save to path comes last;
    // the comment reaches only the two standalone exports.
    return {exporter.serialize(*made.object), exporter.serializeAsFileStandalone(*made.object, made.comment),
            exporter.saveAsFileStandalone(*made.object, path, made.comment)};
}

std::string fileContent(const std::filesystem::path& path)
{
    // Binary mode keeps every byte as written; a file that cannot be opened yields an empty
    // string.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Whether an element at the spot, in the element's tree, holds the encoded
// text under the base64 mark.
bool holdsMarkedBase64(const tinyxml2::XMLElement& element, const TextSpot& spot, const std::string& encoded)
{
    // Depth-first: this element is tested first, then each child's subtree, stopping at the first
    // match. For the spot {"entry", "value"}, an entry element must carry value set to the encoded
    // text together with value-encoding="base64".
    if (std::string_view(element.Name()) == spot.element) {
        const char* text = spot.attribute != nullptr ? element.Attribute(spot.attribute) : element.GetText();
        const char* mark = spot.attribute != nullptr
                               ? element.Attribute((std::string(spot.attribute) + "-encoding").c_str())
                               : element.Attribute("encoding");
        // Both attributes or texts must be present: the right text without the mark, or the mark
        // over other text, does not count.
        if (text != nullptr && mark != nullptr && text == encoded && std::string_view(mark) == "base64") {
            return true;
        }
    }
    // The search goes on past a non-matching element of the spot's name, so a later sibling can
    // still match.
    for (const auto* child = element.FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        if (holdsMarkedBase64(*child, spot, encoded)) {
            return true;
        }
    }
    return false;
}

// The length is given so the string keeps all three bytes; built from the literal alone it would
// stop at the NUL and be just "a".
const std::string nul("a\0b", 3);

} // namespace

// Case name, the place the text goes to, and a text that XML 1.0 cannot hold.
struct UnwritableTextCase {
    std::string name;
    TextPlace place;
    std::string text;
};

namespace {

// What XML 1.0 has no form for, which every reader refuses: a NUL, the other
// C0 controls but tab, line feed and carriage return (a word processor's
// vertical tab and form feed among them), U+FFFE, U+FFFF, surrogates, and
// bytes that are not UTF-8.
const std::pair<const char*, std::string> unwritableTexts[] = {
    {"vertical_tab", "a\vb"},
    {"form_feeds_only", "\f\f"},
    {"escape", "\x1b[1mbold"},
    {"start_of_heading", "\x01"},
    {"u_fffe", "a\xEF\xBF\xBE"},
    {"u_ffff", "\xEF\xBF\xBF" "b"},
    {"lone_surrogate", "a\xED\xA0\x80" "b"},
    {"byte_not_utf8", "caf\xE9"},
    {"overlong_nul", "a\xC0\x80"},
    {"overlong_slash", "\xE0\x80\xAF"},
    {"beyond_u_10ffff", "\xF4\x90\x80\x80"},
    {"cut_at_the_end", "\xE2\x82"},
    {"with_line_ends_and_blanks", " a\r\n\vb\t "},
};

// Every place with a NUL and with one of the others in turn.
std::vector<UnwritableTextCase> unwritableTextCases()
{
    // Each place gets a NUL case and one other unwritable text, taken in turn and wrapping around:
    // with 13 texts and 22 places, the fourteenth place, parameter_record_of_its_own_form, gets
    // vertical_tab again, and the 44 names stay distinct.
    std::vector<UnwritableTextCase> cases;
    std::size_t next = 0;
    for (const TextPlace& place : textPlaces) {
        cases.push_back({std::string(place.name) + "_nul", place, nul});
        const auto& [variant, text] = unwritableTexts[next++ % std::size(unwritableTexts)];
        cases.push_back({std::string(place.name) + "_" + variant, place, text});
    }
    return cases;
}

} // namespace

class XmlExportOfUnwritableTexts : public testing::TestWithParam<UnwritableTextCase> {};

// A text XML cannot hold is written by every way of exporting as the base64 of
// its bytes under a mark, in a file of XML characters only, and reads back
// byte for byte from memory, from the file and as a plain element.
TEST_P(XmlExportOfUnwritableTexts, AreWrittenAsBase64AndReadBack)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const auto path = directory.path / "texts.xml";
    // Every export must succeed with the unwritable text rather than refuse it.
    const auto outcomes = exportAllWays(c.place.make(c.text), path);
    ASSERT_TRUE(outcomes.plain.has_value()) << outcomes.plain.error().getMessageFormatted();
    ASSERT_TRUE(outcomes.standalone.has_value()) << outcomes.standalone.error().getMessageFormatted();
    ASSERT_EQ(outcomes.saved, ErrorObject{}) << outcomes.saved.getMessageFormatted();
    const std::string file = fileContent(path);
    // The plain text, the standalone text and the saved file's bytes must each be free of anything
    // XML 1.0 has no form for.
    for (const std::string* text : {&*outcomes.plain, &*outcomes.standalone, &file}) {
        EXPECT_EQ(xml10CharacterFault(*text), std::nullopt) << *text;
    }
    tinyxml2::XMLDocument document;
    // tinyxml2 must parse the standalone text before its tree is searched for the mark.
    ASSERT_EQ(document.Parse(outcomes.standalone->c_str()), tinyxml2::XML_SUCCESS);
    // The expected base64 is computed from the original bytes, so the element must hold exactly
    // that encoding.
    EXPECT_TRUE(holdsMarkedBase64(*document.RootElement(), c.place.spot, Base64::encode(c.text)))
        << *outcomes.standalone;

    const OXml::OXmlImporter importer;
    // Both standalone reads carry the file-info block, so they serve the file-info places as well.
    std::vector<std::expected<OXml::ImportedFile, ErrorObject>> reads{importer.importFromMemory(*outcomes.standalone),
                                                                      importer.importFromFile(path)};
    // The plain text has no file-info block, so only payload places are also read from it; its
    // object is wrapped with a default file info so that textOf can take it.
    if (c.place.inPayload) {
        const auto element = importer.deserialize(*outcomes.plain);
        ASSERT_TRUE(element.has_value()) << element.error().getMessageFormatted();
        reads.push_back(OXml::ImportedFile{*element, {}});
    }
    for (const auto& read : reads) {
        ASSERT_TRUE(read.has_value()) << read.error().getMessageFormatted();
        // Equality byte for byte, including NULs and bytes that are not UTF-8.
        EXPECT_EQ(c.place.textOf(*read), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlExportOfUnwritableTexts, testing::ValuesIn(unwritableTextCases()), CaseName());

struct TextRoundTripCase {
    std::string name;
    TextPlace place;
    std::string text;
};

namespace {

// Line ends that XML's line-end rule would turn into LF, tabs, blanks that a
// reader could take for indentation, markup, and the end of a CDATA section.
const std::pair<const char*, const char*> awkwardTexts[] = {
    {"cr_lf", "line 1\r\nline 2"},
    {"cr", "line 1\rline 2"},
    {"lf", "line 1\nline 2"},
    {"tab", "a\tb"},
    {"leading", "  a"},
    {"trailing", "a  "},
    {"blanks_only", "   "},
    {"one_blank", " "},
    {"line_ends_only", "\r\n\t\r"},
    {"markup", "<a href=\"x\">&amp;'</a>"},
    {"cdata_end", "a]]>b<c>]]]>"},
    // Astral characters (U+1F600, U+1FFFE, U+10FFFF), NEL, LINE SEPARATOR and DEL, which XML 1.0 keeps as they are.
    {"allowed_rarities", "\xF0\x9F\x98\x80 \xF0\x9F\xBF\xBE \xF4\x8F\xBF\xBF \xC2\x85 \xE2\x80\xA8 \x7F"},
};

// Every place is crossed with every awkward text: 22 places times 12 texts gives 264 cases, each
// named place_variant.
std::vector<TextRoundTripCase> textRoundTripCases()
{
    std::vector<TextRoundTripCase> cases;
    for (const TextPlace& place : textPlaces) {
        for (const auto& [variant, text] : awkwardTexts) {
            cases.push_back({std::string(place.name) + "_" + variant, place, text});
        }
    }
    return cases;
}

} // namespace

class XmlExportTextRoundTrip : public testing::TestWithParam<TextRoundTripCase> {};

// Every text the exporter writes reads back exactly, from memory and from the
// file, printed indented or compact; one that XML can hold is written as it is.
TEST_P(XmlExportTextRoundTrip, ReadsBackExactly)
{
    const auto& c = GetParam();
    // Copied out of the case so that compact printing can be switched on it between the two runs.
    TextExport made = c.place.make(c.text);
    const OXml::OXmlImporter importer;
    for (const bool compact : {false, true}) {
        made.options.compact_xml = compact;
        // A new directory for each run, so the compact run never reads the indented run's file.
        const TemporaryDirectory directory;
        const auto path = directory.path / "texts.xml";
        const auto outcomes = exportAllWays(made, path);
        // The plain export is not checked here; only the standalone text and the saved file are
        // read back.
        ASSERT_TRUE(outcomes.standalone.has_value()) << outcomes.standalone.error().getMessageFormatted();
        ASSERT_EQ(outcomes.saved, ErrorObject{}) << outcomes.saved.getMessageFormatted();
        // XML has forms for all of these: they are written as they are, as they always were.
        EXPECT_EQ(outcomes.standalone->find("encoding=\"base64\""), std::string::npos) << *outcomes.standalone;
        // Both reads go into one braced list and are checked alike.
        for (const auto& imported : {importer.importFromMemory(*outcomes.standalone), importer.importFromFile(path)}) {
            ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
            // The printing mode is named so that a failure shows which run lost the text.
            EXPECT_EQ(c.place.textOf(*imported), c.text) << (compact ? "compact" : "indented");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlExportTextRoundTrip, testing::ValuesIn(textRoundTripCases()), CaseName());

struct RecordTextCase {
    const char* name;
    TextSpot spot;
    std::shared_ptr<OXml::XmlSerializable> record;
};

namespace {

// Both the type and the path list come from the case, so a NUL can sit in either.
std::shared_ptr<OXml::XmlSerializable> calibration(std::string type, std::vector<std::string> paths)
{
    CalibrateParametersString record;
    record.calibration_type = std::move(type);
    record.paths = std::move(paths);
    return std::make_shared<SerializableParameterStruct<CalibrateParametersString>>(record);
}

std::shared_ptr<OXml::XmlSerializable> fileInfo(std::string generator)
{
    // File info on its own, with only the generator set.
    auto info = std::make_shared<OXml::OstrelFileInfo>();
    info->generator = std::move(generator);
    return info;
}

} // namespace

class XmlExportOfRecordTexts : public testing::TestWithParam<RecordTextCase> {};

// The records with an XML form of their own, exported alone, write a NUL as
// base64 under its mark too.
TEST_P(XmlExportOfRecordTexts, ANulIsWrittenAsBase64)
{
    const RecordTextCase& c = GetParam();
    // The record is serialized alone, with no dataset or file around it.
    const auto written = OXml::OXmlExporter().serialize(*c.record);
    ASSERT_TRUE(written.has_value()) << written.error().getMessageFormatted();
    EXPECT_EQ(xml10CharacterFault(*written), std::nullopt) << *written;
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(written->c_str()), tinyxml2::XML_SUCCESS);
    // Only the NUL text is tried, and its base64 must appear at the case's spot.
    EXPECT_TRUE(holdsMarkedBase64(*document.RootElement(), c.spot, Base64::encode(nul))) << *written;
}

// For calibration_path, the first path element holds "p" with no mark, so the search must go on to
// the second, which holds the NUL.
INSTANTIATE_TEST_SUITE_P(Cases, XmlExportOfRecordTexts,
                         testing::Values(RecordTextCase{"calibration_type", {"calibration_type"}, calibration(nul, {})},
                                         RecordTextCase{"calibration_path", {"path"}, calibration("kir", {"p", nul})},
                                         RecordTextCase{"file_info", {"generator"}, fileInfo(nul)}),
                         CaseName());
