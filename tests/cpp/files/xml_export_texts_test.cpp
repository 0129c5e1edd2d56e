#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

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
#include "support/error_object_print.hpp"
#include "support/temporary_directory.hpp"

// What one export is made of: the object, and the texts of the file-info
// block that the exporter adds to it.
struct TextExport {
    std::shared_ptr<OXml::XmlSerializable> object;
    OXml::ExportOptions options{"lib_ostrel_link", "0.1", false};
    std::string comment;
};

// One kind of text the files hold: how an export carries it, where a refusal
// says it is, and how it is found again in the file read back.
struct TextPlace {
    const char* name;
    const char* where;
    std::function<TextExport(const std::string& text)> make;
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
    return dynamic_cast<const DataSet&>(*read.object);
}

const JobInfo& jobInfoOf(const OXml::ImportedFile& read)
{
    return datasetOf(read).getJobInfo();
}

// A text of the job information of a DC dataset.
TextPlace jobText(const char* name, const char* where, std::function<void(JobInfo&, const std::string&)> set,
                  std::function<std::string(const JobInfo&)> get)
{
    return {name, where,
            [set](const std::string& text) {
                JobInfo info = DatasetTest::jobNamed("job-1");
                set(info, text);
                return TextExport{dcDataset(std::move(info)), {}, ""};
            },
            [get](const OXml::ImportedFile& read) { return get(jobInfoOf(read)); }};
}

// A text of the hardware description of a measurement.
TextPlace hardwareText(const char* name, const char* where, std::function<std::string&(HardwareInfo&)> text)
{
    return {name, where,
            [text](const std::string& value) {
                auto measurement = std::make_shared<OXml::Measurement>();
                HardwareInfo info;
                info.paths.emplace_back();
                info.potentiostats.emplace_back();
                info.cards.emplace_back();
                text(info) = value;
                measurement->hardware_info = std::move(info);
                return TextExport{measurement, {}, ""};
            },
            [text](const OXml::ImportedFile& read) {
                HardwareInfo info = dynamic_cast<const OXml::Measurement&>(*read.object).hardware_info.value();
                return text(info);
            }};
}

template <class P>
const P& parametersOf(const JobInfo& info)
{
    return dynamic_cast<const SerializableParameterStruct<P>&>(*info.parameters);
}

const TextPlace textPlaces[] = {
    {"file_comment", "<comment>", [](const std::string& text) { return TextExport{dcDataset({}), {}, text}; },
     [](const OXml::ImportedFile& read) { return read.file_info.comment; }, false},
    {"generator", "<generator>",
     [](const std::string& text) { return TextExport{dcDataset({}), {text, "0.1", false}, ""}; },
     [](const OXml::ImportedFile& read) { return read.file_info.generator; }, false},
    {"generator_version", "<generator-version>",
     [](const std::string& text) { return TextExport{dcDataset({}), {"lib_ostrel_link", text, true}, ""}; },
     [](const OXml::ImportedFile& read) { return read.file_info.generator_version; }, false},
    jobText(
        "job_id", "<job-id>", [](JobInfo& info, const std::string& text) { info.job_id = text; },
        [](const JobInfo& info) { return info.job_id; }),
    jobText(
        "created", "<created>", [](JobInfo& info, const std::string& text) { info.created = text; },
        [](const JobInfo& info) { return info.created; }),
    jobText(
        "ended", "<ended>", [](JobInfo& info, const std::string& text) { info.ended = text; },
        [](const JobInfo& info) { return info.ended; }),
    jobText(
        "job_type", "<type>", [](JobInfo& info, const std::string& text) { info.type = text; },
        [](const JobInfo& info) { return info.type; }),
    jobText(
        "meta_name", "'name' attribute of <entry>",
        [](JobInfo& info, const std::string& text) { info.job_meta = {{text, "cell 7"}}; },
        [](const JobInfo& info) { return info.job_meta.empty() ? "(none)" : info.job_meta.begin()->first; }),
    jobText(
        "meta_value", "'value' attribute of <entry>",
        [](JobInfo& info, const std::string& text) { info.job_meta = {{"note", text}}; },
        [](const JobInfo& info) { return info.job_meta.at("note"); }),
    jobText(
        "error_message", "<message> in <last-error>",
        [](JobInfo& info, const std::string& text) { info.error = ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, text); },
        [](const JobInfo& info) { return info.error.message; }),
    jobText(
        "error_parameter", "<parameter>",
        [](JobInfo& info, const std::string& text) {
            info.error = ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, "failed: {0}", text);
        },
        [](const JobInfo& info) { return std::get<std::string>(info.error.message_parameters.at(0)); }),
    jobText(
        "stop_condition", "<for_dimension>",
        [](JobInfo& info, const std::string& text) {
            info.stop_conditions = {std::make_shared<MaxStopCondition>(MaxLimitStopConditionParameters{text, 1.5})};
        },
        [](const JobInfo& info) {
            return std::string(info.stop_conditions.at(0)->getParameterObject().at("for_dimension").as_string());
        }),
    jobText(
        "parameter_record", "<resource_id>",
        [](JobInfo& info, const std::string& text) {
            WaveFileParameters record;
            record.resource_id = text;
            info.type = "wave_file";
            info.parameters = std::make_shared<SerializableParameterStruct<WaveFileParameters>>(record);
        },
        [](const JobInfo& info) { return parametersOf<WaveFileParameters>(info).resource_id; }),
    jobText(
        "parameter_record_of_its_own_form", "<key>",
        [](JobInfo& info, const std::string& text) {
            SetHardwarePropertyParameters record{"YLD:1", text, true};
            info.type = "set_hardware_property";
            info.parameters = std::make_shared<SerializableParameterStruct<SetHardwarePropertyParameters>>(record);
        },
        [](const JobInfo& info) { return parametersOf<SetHardwarePropertyParameters>(info).key; }),
    {"section_job_type", "'job-type' attribute of <section>",
     [](const std::string& text) {
         auto dataset = dcDataset(DatasetTest::jobNamed("job-1"));
         DatasetInfo first = dataset->getInfo();
         first.num_rows = 1;
         DatasetInfo second = first;
         second.job_type = text;
         dataset->getIncludedDatasets() = {first, second};
         return TextExport{dataset, {}, ""};
     },
     [](const OXml::ImportedFile& read) { return datasetOf(read).getIncludedDatasets().at(1).job_type; }},
    {"dataset_job_type", "'job-type' attribute of <dataset>",
     [](const std::string& text) {
         LiveDataHeader header(text, "CV", {{"t", "s", ""}});
         auto dataset = std::make_shared<DcDataset>(header, JobInfo(), std::vector<DcDataset::Track>{{0, 1}});
         return TextExport{dataset, {}, ""};
     },
     [](const OXml::ImportedFile& read) {
         return dynamic_cast<const DcDataset&>(*read.object).getHeader().measurement_type;
     }},
    {"column_unit", "'unit' attribute of <column>",
     [](const std::string& text) {
         LiveDataHeader header("Ramp", "RAMP", {{"t", text, ""}, {"E", "V", ""}});
         auto dataset = std::make_shared<DcDataset>(header, JobInfo(), std::vector<DcDataset::Track>{{0, 1}, {2, 3}});
         return TextExport{dataset, {}, ""};
     },
     [](const OXml::ImportedFile& read) {
         return dynamic_cast<const DcDataset&>(*read.object).getHeader().columns.at(0).unit;
     }},
    {"impedance_column_dimension", "'name' attribute of <column>",
     [](const std::string& text) {
         using namespace DatasetTest;
         LiveDataHeaderEis header = sampleHeader();
         header.impedances[0].columns[1].dimension = text;
         const SampleRows rows{{1000, 100}, {0, 0.5}, {0, 1}, {2, 1}, {{1, 2}, {3}}, {{4, 5}, {6}}};
         return TextExport{std::make_shared<EisDataset>(sampleDataset(rows, 0.25, header)), {}, ""};
     },
     [](const OXml::ImportedFile& read) {
         return dynamic_cast<const EisDataset&>(*read.object).getHeader().impedances.at(0).columns.at(1).dimension;
     }},
    hardwareText("workstation_serial_number", "'serial_number' attribute of <workstation>",
                 [](HardwareInfo& info) -> std::string& { return info.workstation.serial_number; }),
    hardwareText("path_source", "'source' attribute of <path>",
                 [](HardwareInfo& info) -> std::string& { return info.paths[0].source; }),
    hardwareText("potentiostat_identifier", "'identifier' attribute of <potentiostat>",
                 [](HardwareInfo& info) -> std::string& { return info.potentiostats[0].identifier; }),
    hardwareText("card_name", "'name' attribute of <card>",
                 [](HardwareInfo& info) -> std::string& { return info.cards[0].name; }),
};

// The three ways out of the exporter, each with what it gave: a text, or the
// error; saving also tells whether a file is there afterwards.
struct Outcomes {
    std::expected<std::string, ErrorObject> plain;
    std::expected<std::string, ErrorObject> standalone;
    ErrorObject saved;
    bool fileWritten = false;
};

Outcomes exportAllWays(const TextExport& made, const std::filesystem::path& path)
{
    const OXml::OXmlExporter exporter(made.options);
    Outcomes outcomes{exporter.serialize(*made.object), exporter.serializeAsFileStandalone(*made.object, made.comment),
                      exporter.saveAsFileStandalone(*made.object, path, made.comment)};
    outcomes.fileWritten = std::filesystem::exists(path);
    return outcomes;
}

const std::string nul("a\0b", 3);

} // namespace

class XmlExportOfTexts : public testing::TestWithParam<TextPlace> {};

// XML has no form for a NUL: a text holding one is refused by every way of
// exporting, with the text and where it is named, and no file is left.
TEST_P(XmlExportOfTexts, ANulIsRefusedAndNoFileIsWritten)
{
    const TextPlace& place = GetParam();
    const TemporaryDirectory directory;
    const auto outcomes = exportAllWays(place.make(nul), directory.path / "refused.xml");
    std::vector<ErrorObject> errors{outcomes.saved};
    ASSERT_FALSE(outcomes.standalone.has_value());
    errors.push_back(outcomes.standalone.error());
    if (place.inPayload) {
        ASSERT_FALSE(outcomes.plain.has_value());
        errors.push_back(outcomes.plain.error());
    } else {
        EXPECT_TRUE(outcomes.plain.has_value()) << "the plain element has no file-info block";
    }
    for (const ErrorObject& error : errors) {
        EXPECT_EQ(error.code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID) << error.getMessageFormatted();
        const std::string message = firstTextParameter(error);
        EXPECT_NE(message.find("\"a\\0b\""), std::string::npos) << message;
        EXPECT_NE(message.find(place.where), std::string::npos) << message;
    }
    EXPECT_FALSE(outcomes.fileWritten);
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlExportOfTexts, testing::ValuesIn(textPlaces), CaseName());

struct UnwritableTextCase {
    std::string name;
    TextPlace place;
    std::string text;
    // The text as the error shows it, and what it names of the first character XML cannot hold.
    std::string shown;
    std::string named;
};

namespace {

// What XML 1.0 has no form for, which every reader refuses: C0 controls other
// than tab, line feed and carriage return (a word processor's vertical tab and
// form feed among them), U+FFFE, U+FFFF, surrogates, and bytes that are not UTF-8.
const UnwritableTextCase unwritableTexts[] = {
    {"vertical_tab", {}, "a\vb", "a\\u000Bb", "character U+000B"},
    {"form_feeds_only", {}, "\f\f", "\\u000C\\u000C", "character U+000C"},
    {"escape", {}, "\x1b[1mbold", "\\u001B[1mbold", "character U+001B"},
    {"start_of_heading", {}, "\x01", "\\u0001", "character U+0001"},
    {"u_fffe", {}, "a\xEF\xBF\xBE", "a\\uFFFE", "character U+FFFE"},
    {"u_ffff", {}, "\xEF\xBF\xBF" "b", "\\uFFFFb", "character U+FFFF"},
    {"lone_surrogate", {}, "a\xED\xA0\x80" "b", "a\\uD800b", "character U+D800"},
    {"byte_not_utf8", {}, "caf\xE9", "caf\\xE9", "byte 0xE9, which begins no UTF-8 character"},
    {"overlong_nul", {}, "a\xC0\x80", "a\\xC0\\x80", "byte 0xC0, which begins no UTF-8 character"},
    {"overlong_slash", {}, "\xE0\x80\xAF", "\\xE0\\x80\\xAF", "byte 0xE0, which begins no UTF-8 character"},
    {"beyond_u_10ffff", {}, "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "byte 0xF4, which begins no UTF-8 character"},
    {"cut_at_the_end", {}, "\xE2\x82", "\\xE2\\x82", "byte 0xE2, which begins no UTF-8 character"},
};

std::vector<UnwritableTextCase> unwritableTextCases()
{
    std::vector<UnwritableTextCase> cases;
    std::size_t next = 0;
    for (const TextPlace& place : textPlaces) {
        UnwritableTextCase c = unwritableTexts[next++ % std::size(unwritableTexts)];
        c.name = std::string(place.name) + "_" + c.name;
        c.place = place;
        cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace

class XmlExportOfUnwritableTexts : public testing::TestWithParam<UnwritableTextCase> {};

// A text XML cannot hold is refused by every way of exporting, with the text,
// where it is and its first such character named, and no file is left.
TEST_P(XmlExportOfUnwritableTexts, AreRefusedAndNoFileIsWritten)
{
    const auto& c = GetParam();
    const TemporaryDirectory directory;
    const auto outcomes = exportAllWays(c.place.make(c.text), directory.path / "refused.xml");
    std::vector<ErrorObject> errors{outcomes.saved};
    ASSERT_FALSE(outcomes.standalone.has_value()) << *outcomes.standalone;
    errors.push_back(outcomes.standalone.error());
    if (c.place.inPayload) {
        ASSERT_FALSE(outcomes.plain.has_value()) << *outcomes.plain;
        errors.push_back(outcomes.plain.error());
    }
    for (const ErrorObject& error : errors) {
        EXPECT_EQ(error.code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID) << error.getMessageFormatted();
        const std::string message = firstTextParameter(error);
        EXPECT_NE(message.find("\"" + c.shown + "\": XML has no form for its " + c.named), std::string::npos)
            << message;
        EXPECT_NE(message.find(c.place.where), std::string::npos) << message;
    }
    EXPECT_FALSE(outcomes.fileWritten);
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
// file, printed indented or compact.
TEST_P(XmlExportTextRoundTrip, ReadsBackExactly)
{
    const auto& c = GetParam();
    TextExport made = c.place.make(c.text);
    const OXml::OXmlImporter importer;
    for (const bool compact : {false, true}) {
        made.options.compact_xml = compact;
        const TemporaryDirectory directory;
        const auto path = directory.path / "texts.xml";
        const auto outcomes = exportAllWays(made, path);
        ASSERT_TRUE(outcomes.standalone.has_value()) << outcomes.standalone.error().getMessageFormatted();
        ASSERT_EQ(outcomes.saved, ErrorObject{}) << outcomes.saved.getMessageFormatted();
        for (const auto& imported : {importer.importFromMemory(*outcomes.standalone), importer.importFromFile(path)}) {
            ASSERT_TRUE(imported.has_value()) << imported.error().getMessageFormatted();
            EXPECT_EQ(c.place.textOf(*imported), c.text) << (compact ? "compact" : "indented");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlExportTextRoundTrip, testing::ValuesIn(textRoundTripCases()), CaseName());

struct RecordTextCase {
    const char* name;
    const char* where;
    std::shared_ptr<OXml::XmlSerializable> record;
};

namespace {

std::shared_ptr<OXml::XmlSerializable> calibration(std::string type, std::vector<std::string> paths)
{
    CalibrateParametersString record;
    record.calibration_type = std::move(type);
    record.paths = std::move(paths);
    return std::make_shared<SerializableParameterStruct<CalibrateParametersString>>(record);
}

std::shared_ptr<OXml::XmlSerializable> fileInfo(std::string generator)
{
    auto info = std::make_shared<OXml::OstrelFileInfo>();
    info->generator = std::move(generator);
    return info;
}

} // namespace

class XmlExportOfRecordTexts : public testing::TestWithParam<RecordTextCase> {};

// The records with an XML form of their own, exported alone, refuse a NUL too.
TEST_P(XmlExportOfRecordTexts, ANulIsRefused)
{
    const RecordTextCase& c = GetParam();
    const auto written = OXml::OXmlExporter().serialize(*c.record);
    ASSERT_FALSE(written.has_value()) << *written;
    EXPECT_EQ(written.error().code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID);
    const std::string message = firstTextParameter(written.error());
    EXPECT_NE(message.find("\"a\\0b\""), std::string::npos) << message;
    EXPECT_NE(message.find(c.where), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlExportOfRecordTexts,
                         testing::Values(RecordTextCase{"calibration_type", "<calibration_type>", calibration(nul, {})},
                                         RecordTextCase{"calibration_path", "<path>", calibration("kir", {"p", nul})},
                                         RecordTextCase{"file_info", "<generator>", fileInfo(nul)}),
                         CaseName());
