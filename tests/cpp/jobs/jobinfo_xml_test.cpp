/*
 * Checks the XML form of the job record: appendJobInfoElement writes one <job-info> under a given
 * element and jobInfoFromXml builds a record back from one. Most tests write with written, flatten
 * with compactText and read with readBack, so each case crosses both directions as a file would.
 * Reading does not fail on bad input: texts naming nothing, unknown types and unconvertible values
 * fall back to defaults or are skipped. Each part the reader skips, and each part the written
 * record had left out, is kept in left_out with its member name. Number texts are checked also
 * under a comma decimal locale when one can be set.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <tinyxml2.h>

#include "jobparams/xmltext.hpp"
#include "json_common/job_parameters/dcparameters.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_xml.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "ostrel_link_json/jobs/parameter_object_json.hpp"
#include "support/comma_locale.hpp"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

using MaxStopCondition = StopCondition<MaxLimitStopConditionParameters, &StopConditionTypes::max>;
using InRangeStopCondition = StopCondition<InRangeStopConditionParameters, &StopConditionTypes::in_range>;

// A parameter record that has no XML form: it stores no element.
struct ParametersWithoutXmlForm : MeasurementParameters {
    // With an empty serialize the writer gets nothing to put under <parameters>, which the shape
    // test expects to leave that element out.
    void serialize(OXml::XmlWriteContext&) const override {}
};

// Writes the job info into a <section> of a new document; returns its <job-info>.
const XMLElement& written(XMLDocument& document, const JobInfo& info)
{
    // The section is only a parent for the writer to append to; the expectation below holds only
    // if the writer adds exactly one child to it.
    XMLElement* section = document.NewElement("section");
    document.InsertEndChild(section);
    appendJobInfoElement(info, *section);
    EXPECT_EQ(section->FirstChildElement(), section->LastChildElement()) << "one <job-info> appended";
    // The reference points into document, so the caller's document must outlive every use of it.
    return *section->FirstChildElement("job-info");
}

// Lists only the direct child elements in document order; text and attributes are not listed, so
// two documents differing only in text give the same names.
std::vector<std::string> childNames(const XMLElement& element)
{
    std::vector<std::string> names;
    for (const XMLElement* child = element.FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        names.emplace_back(child->Name());
    }
    return names;
}

JobInfo readBack(const std::string& text)
{
    XMLDocument document;
    // parseRoot fills the local document and jobInfoFromXml reads its root element; the document
    // lives only for this call.
    return jobInfoFromXml(*parseRoot(document, text));
}

JobInfo completeJobInfo()
{
    // Every field gets a value other than its default, so a round trip that dropped or swapped any
    // of them would show.
    CvParameters cv;
    cv.start_value = 0.1;
    cv.first_vertex = -1.25;
    cv.scan_rate = 1e-3;
    cv.autorange = true;
    // The meta value holds the characters XML must escape, ended is left empty, and the error
    // carries one parameter of each kind, among them the largest unsigned value and an empty
    // string, so both the filled message and the typed parameters are tested.
    JobInfo info("job-7", JobStatusEnum::FAILED, JobStatusDetailEnum::SAFETY_LIMIT_OCCURRED, "2026-01-02T03:04:05",
                 "2026-01-02T03:04:06", "", {{"sample", "A<1>&\"b\""}, {"operator", "kim"}},
                 ErrorObject(ErrorCodeEnum::PARAMETER_VALUE_TOO_HIGH, "{0} {1} {2} {3} {4} {5}", true, 0.1,
                             std::int64_t{-42}, std::numeric_limits<std::uint64_t>::max(), std::string(), "last"),
                 "cv", std::make_shared<SerializableParameterStruct<CvParameters>>(cv),
                 {std::make_shared<MaxStopCondition>(MaxLimitStopConditionParameters{"voltage", 1.5}),
                  std::make_shared<InRangeStopCondition>(InRangeStopConditionParameters{"current", -0.5, 2e-7})},
                 JobOptions{true, false});
    return info;
}

// Compares field by field because parameters is a pointer; the typed parameters are compared by
// each caller that needs them.
void expectSameJobInfo(const JobInfo& read, const JobInfo& expected)
{
    EXPECT_EQ(read.job_id, expected.job_id);
    EXPECT_EQ(read.status, expected.status);
    EXPECT_EQ(read.status_detail, expected.status_detail);
    // The four texts are joined with bars so one failure shows them side by side, and an empty
    // text still keeps its place between two bars.
    EXPECT_EQ(read.created + "|" + read.started + "|" + read.ended + "|" + read.type,
              expected.created + "|" + expected.started + "|" + expected.ended + "|" + expected.type);
    EXPECT_EQ(read.job_meta, expected.job_meta);
    EXPECT_EQ(read.error, expected.error);
    EXPECT_EQ(read.options.bypass_queue, expected.options.bypass_queue);
    EXPECT_EQ(read.options.discard_result_data, expected.options.discard_result_data);
    // ASSERT stops the test here so the loop below never indexes past the shorter list.
    ASSERT_EQ(read.stop_conditions.size(), expected.stop_conditions.size());
    for (std::size_t i = 0; i < read.stop_conditions.size(); ++i) {
        // Stop conditions are matched by position, so the reader must keep the written order.
        EXPECT_EQ(read.stop_conditions[i]->getType(), expected.stop_conditions[i]->getType());
        EXPECT_EQ(read.stop_conditions[i]->getParameterObject(), expected.stop_conditions[i]->getParameterObject());
    }
}

} // namespace

// Found by the test framework beside the record it prints.
inline void PrintTo(const LeftOutPart& part, std::ostream* os)
{
    *os << part.member << ": " << part.description;
}

TEST(JobInfoXml, WritesEveryFieldAndReadsItBack)
{
    const JobInfo info = completeJobInfo();
    XMLDocument document;
    const XMLElement& element = written(document, info);
    // The child order is fixed: parameters and stop conditions follow type, message and last-error
    // come last, and no left-out is written when the record left nothing out.
    EXPECT_EQ(childNames(element),
              (std::vector<std::string>{"job-id", "status", "status-detail", "created", "started", "ended", "type",
                                        "parameters", "stop-conditions", "meta", "options", "message",
                                        "last-error"}));
    EXPECT_STREQ(element.FirstChildElement("status")->GetText(), "FAILED");
    EXPECT_STREQ(element.FirstChildElement("status-detail")->GetText(), "SAFETY_LIMIT_OCCURRED");
    // message is the format string filled with its parameters; the empty string parameter leaves
    // two spaces between the unsigned value and "last".
    EXPECT_STREQ(element.FirstChildElement("message")->GetText(), "true 0.1 -42 18446744073709551615  last");
    // last-error keeps the format string unfilled and each parameter with its type; the double is
    // written with enough digits to read back as the same value, here 0.10000000000000001 for 0.1.
    EXPECT_EQ(compactText(*element.FirstChildElement("last-error")),
              "<last-error><number>16388</number><code>PARAMETER_VALUE_TOO_HIGH</code>"
              "<message>{0} {1} {2} {3} {4} {5}</message><message-parameters>"
              "<parameter type=\"bool\">true</parameter>"
              "<parameter type=\"double\">0.10000000000000001</parameter>"
              "<parameter type=\"int\">-42</parameter>"
              "<parameter type=\"uint\">18446744073709551615</parameter>"
              "<parameter type=\"string\"/>"
              "<parameter type=\"string\">last</parameter>"
              "</message-parameters></last-error>");

    // The round trip reads from the flattened text rather than the element, so what is checked is
    // what a file would hold.
    const std::string text = compactText(element);
    const JobInfo read = readBack(text);
    expectSameJobInfo(read, info);
    EXPECT_EQ(read.left_out, std::vector<LeftOutPart>());
    // The typed parameters come back through the job parameter factory.
    const auto parameters = std::dynamic_pointer_cast<SerializableParameterStruct<CvParameters>>(read.parameters);
    ASSERT_NE(parameters, nullptr);
    EXPECT_EQ(parameters->parameterRecord(),
              std::dynamic_pointer_cast<SerializableParameterStruct<CvParameters>>(info.parameters)->parameterRecord());

    // Under a comma decimal locale the writer must still give the same text and the reader must
    // still take it; when no such locale can be set these checks are passed over.
    const CommaNumericLocale commaLocale;
    if (commaLocale.active()) {
        XMLDocument again;
        EXPECT_EQ(compactText(written(again, info)), text) << "with a comma locale";
        expectSameJobInfo(readBack(text), info);
    }
}

// One record per instance: the label for the case and the parameters to write, which are either
// null or have no XML form.
struct WrittenShapeCase {
    const char* name;
    std::shared_ptr<MeasurementParameters> parameters;
};

class JobInfoXmlShape : public testing::TestWithParam<WrittenShapeCase> {};

// Stop conditions, meta data and both options are always written; parameters only when they have a form.
TEST_P(JobInfoXmlShape, WritesNoParametersWithoutAnXmlForm)
{
    // A default record except for type and parameters, so everything else written is in its
    // default form.
    JobInfo info;
    info.type = "get_hardware_info";
    info.parameters = GetParam().parameters;
    XMLDocument document;
    const XMLElement& element = written(document, info);
    // parameters is absent in both cases, while stop-conditions and meta are written even though
    // empty.
    EXPECT_EQ(childNames(element),
              (std::vector<std::string>{"job-id", "status", "status-detail", "created", "started", "ended", "type",
                                        "stop-conditions", "meta", "options", "message", "last-error"}));
    EXPECT_EQ(compactText(*element.FirstChildElement("options")),
              "<options><option name=\"bypass_queue\" value=\"false\"/>"
              "<option name=\"discard_result_data\" value=\"false\"/></options>");
    EXPECT_TRUE(element.FirstChildElement("stop-conditions")->NoChildren());
    EXPECT_TRUE(element.FirstChildElement("meta")->NoChildren());
    // A default error still writes a message text.
    EXPECT_STREQ(element.FirstChildElement("message")->GetText(), "no error occoured");
    EXPECT_STREQ(element.FirstChildElement("status-detail")->GetText(), "FAILED_TO_CREATE");
}

INSTANTIATE_TEST_SUITE_P(Cases, JobInfoXmlShape,
                         testing::Values(WrittenShapeCase{"null_parameters", nullptr},
                                         WrittenShapeCase{"record_without_xml_form",
                                                          std::make_shared<ParametersWithoutXmlForm>()}),
                         CaseName());

// Its message is the format string as it came, with its parameters; its last error keeps the format string.
TEST(JobInfoXml, WritesAMalformedFormatStringAsItCame)
{
    // An unclosed brace, an index past the one parameter, and a format spec that cannot be filled.
    for (const char* format : {"broken {0", "{7} of one", "{0:%Q}"}) {
        JobInfo info;
        info.error = ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, format, 1.5);
        XMLDocument document;
        const XMLElement* element = nullptr;
        // The writer must not throw on a format it cannot fill; element stays null if it did,
        // which the ASSERT below catches.
        EXPECT_NO_THROW(element = &written(document, info)) << format;
        ASSERT_NE(element, nullptr);
        // When filling fails the message is the format followed by its parameters, here "
        // (parameters: 1.5)".
        EXPECT_EQ(std::string(element->FirstChildElement("message")->GetText()),
                  std::string(format) + " (parameters: 1.5)");
        // The last-error message holds the format string alone, so the parameters are not written
        // twice into it.
        EXPECT_STREQ(element->FirstChildElement("last-error")->FirstChildElement("message")->GetText(), format);
    }
}

// Each case gives XML a reader must take without failing and a check of the record it yields.
struct ReadCase {
    const char* name;
    std::string xml;
    std::function<void(const JobInfo&)> check;
};

class JobInfoXmlReading : public testing::TestWithParam<ReadCase> {};

TEST_P(JobInfoXmlReading, FallsBackInsteadOfFailing)
{
    // An exception from readBack would fail the case, so every case also shows the reader does not
    // throw on its input.
    GetParam().check(readBack(GetParam().xml));
}

namespace {

// Wraps a fragment in a small <job-info> with an id, so a case states only its last-error.
std::string withLastError(const std::string& lastError)
{
    return "<job-info><job-id>j</job-id>" + lastError + "</job-info>";
}

// Reads back a last-error whose code is NONE and returns only its typed parameters, so each
// parameter case compares a plain vector.
std::vector<ErrorParameter> parametersOf(const std::string& parameters)
{
    return readBack(withLastError("<last-error><code>NONE</code><message-parameters>" + parameters +
                                  "</message-parameters></last-error>"))
        .error.message_parameters;
}

// What the reader yields when a last-error is missing or has no code.
const ErrorObject unknownError = ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>();

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, JobInfoXmlReading,
    testing::Values(
        ReadCase{"empty_element", "<job-info/>",
                 [](const JobInfo& info) {
                     // A bare element gives the default record except for the error, which becomes
                     // UNKNOWN_ERR rather than the default no-error object.
                     EXPECT_EQ(info.job_id, "");
                     EXPECT_EQ(info.status, JobStatusEnum::UNKNOWN);
                     EXPECT_EQ(info.status_detail, JobStatusDetailEnum::FAILED_TO_CREATE);
                     EXPECT_EQ(info.error, unknownError);
                     EXPECT_EQ(info.parameters, nullptr);
                     EXPECT_FALSE(info.options.bypass_queue || info.options.discard_result_data);
                 }},
        ReadCase{"unknown_status_texts", "<job-info><status>finished</status><status-detail/></job-info>",
                 [](const JobInfo& info) {
                     // Status texts must match the enumerator names with case kept: "finished"
                     // matches nothing, and an empty detail keeps the default.
                     EXPECT_EQ(info.status, JobStatusEnum::UNKNOWN);
                     EXPECT_EQ(info.status_detail, JobStatusDetailEnum::FAILED_TO_CREATE);
                 }},
        ReadCase{"children_in_any_order", "<job-info><x/><status-detail>CONNECTION_LOSS</status-detail>"
                                          "<status>RUNNING</status><job-id>id</job-id></job-info>",
                 [](const JobInfo& info) {
                     // Children are found by name, not by position, and the unknown child x is
                     // passed over.
                     EXPECT_EQ(info.job_id, "id");
                     EXPECT_EQ(info.status, JobStatusEnum::RUNNING);
                     EXPECT_EQ(info.status_detail, JobStatusDetailEnum::CONNECTION_LOSS);
                 }},
        ReadCase{"meta_duplicates_keep_the_first",
                 R"(<job-info><meta><entry name="a" value="1"/><entry name="a" value="2"/><entry name="b"/>
                    <entry value="3"/><entry name="" value="4"/></meta></job-info>)",
                 [](const JobInfo& info) {
                     // The first value of a repeated name is kept; entries lacking name or value
                     // are dropped, while an empty name still counts, so "a" keeps 1, b and the
                     // nameless 3 go, and "" keeps 4.
                     EXPECT_EQ(info.job_meta, (std::map<std::string, std::string>{{"", "4"}, {"a", "1"}}));
                 }},
        ReadCase{"marked_texts_decoded",
                 R"(<job-info><job-id encoding="base64">am9iCzE=</job-id><meta>)"
                 R"(<entry name="bm8AdGU=" name-encoding="base64" value="Y2VsbAs3" value-encoding="base64"/></meta>)"
                 R"(<last-error><code>NONE</code><message encoding="base64">G1sxbQ==</message><message-parameters>)"
                 R"(<parameter type="string" encoding="base64">YQBi</parameter></message-parameters></last-error>)"
                 R"(</job-info>)",
                 [](const JobInfo& info) {
                     // Marked texts are decoded for the id, meta names and values, and the
                     // last-error message and string parameters; the results may hold control
                     // characters and zero bytes that plain XML text cannot carry.
                     EXPECT_EQ(info.job_id, "job\v1");
                     const std::map<std::string, std::string> meta{{std::string("no\0te", 5), "cell\v7"}};
                     EXPECT_EQ(info.job_meta, meta);
                     EXPECT_EQ(info.error, ErrorObject(ErrorCodeEnum::NONE, "\x1b[1m", std::string("a\0b", 3)));
                 }},
        // Another writer's or a hand's: a mark of another encoding, a text
        // that is no base64 or not in its one form, a mark without its text.
        ReadCase{"marks_that_do_not_decode_keep_the_text",
                 R"(<job-info><job-id encoding="base64">not base64!</job-id><created encoding="hex">00</created>)"
                 R"(<started encoding="base64">YQ</started><ended encoding="BASE64">YQ==</ended><meta>)"
                 R"(<entry name="a" value="YR==" value-encoding="base64"/><entry name="b" value-encoding="base64"/>)"
                 R"(</meta></job-info>)",
                 [](const JobInfo& info) {
                     // A mark counts only as "base64" in lower case with text that decodes in its
                     // one form; otherwise the raw text is kept as it stands.
                     EXPECT_EQ(info.job_id + "|" + info.created + "|" + info.started + "|" + info.ended,
                               "not base64!|00|YQ|YQ==");
                     // An entry marked for base64 but with no value is dropped like any entry
                     // lacking its value.
                     EXPECT_EQ(info.job_meta, (std::map<std::string, std::string>{{"a", "YR=="}}));
                 }},
        ReadCase{"option_duplicates_keep_the_last",
                 R"(<job-info><options><option name="bypass_queue" value="true"/>
                    <option name="bypass_queue" value="false"/><option name="discard_result_data" value="true"/>
                    </options></job-info>)",
                 [](const JobInfo& info) {
                     // A later option of a name overrides an earlier one.
                     EXPECT_FALSE(info.options.bypass_queue);
                     EXPECT_TRUE(info.options.discard_result_data);
                 }},
        ReadCase{"non_boolean_and_unknown_options_skipped",
                 R"(<job-info><options><option name="bypass_queue" value="true"/>
                    <option name="bypass_queue" value="yes"/><option name="discard_result_data"/>
                    <option value="true"/><option name="queue" value="true"/></options></job-info>)",
                 [](const JobInfo& info) {
                     // Only the values "true" and "false" count; a non-boolean value, a missing
                     // name or value, or an unknown name leaves the option as set before, so
                     // bypass_queue keeps the earlier true.
                     EXPECT_TRUE(info.options.bypass_queue);
                     EXPECT_FALSE(info.options.discard_result_data);
                 }},
        ReadCase{"parameters_without_content", "<job-info><type>cv</type><parameters>  </parameters></job-info>",
                 [](const JobInfo& info) { EXPECT_EQ(info.parameters, nullptr); }},
        ReadCase{"parameters_of_an_unknown_type",
                 "<job-info><type>no_such_job</type><parameters><scan_rate>1</scan_rate></parameters></job-info>",
                 [](const JobInfo& info) { EXPECT_EQ(info.parameters, nullptr); }},
        ReadCase{"parameters_without_type", "<job-info><parameters><scan_rate>1</scan_rate></parameters></job-info>",
                 [](const JobInfo& info) { EXPECT_EQ(info.parameters, nullptr); }},
        ReadCase{"typed_parameters",
                 "<job-info><type>cv</type><parameters><scan_rate>0.25</scan_rate></parameters></job-info>",
                 [](const JobInfo& info) {
                     // Parameters are rebuilt only when type names a known job and the element has
                     // content; white space alone, an unknown type or no type all give null.
                     const auto cv =
                         std::dynamic_pointer_cast<SerializableParameterStruct<CvParameters>>(info.parameters);
                     ASSERT_NE(cv, nullptr);
                     EXPECT_EQ(cv->parameterRecord().scan_rate, 0.25);
                 }},
        ReadCase{"unusable_stop_conditions_skipped",
                 R"(<job-info><stop-conditions>
                    <stop-condition><type>max</type></stop-condition>
                    <stop-condition><type/><parameters/></stop-condition>
                    <stop-condition><type>maximum</type><parameters/></stop-condition>
                    <stop-condition><parameters/></stop-condition>
                    <stop-condition><type>min</type><parameters><minimum>-2</minimum></parameters></stop-condition>
                    </stop-conditions></job-info>)",
                 [](const JobInfo& info) {
                     // Of the five, only the min condition has both a known type and parameters:
                     // the others lack parameters, have an empty or unknown type, or have no type.
                     ASSERT_EQ(info.stop_conditions.size(), 1u);
                     EXPECT_EQ(info.stop_conditions[0]->getType(), "min");
                     // A field missing from the XML takes its default, so for_dimension comes back
                     // empty and the minimum reads as a double.
                     EXPECT_EQ(info.stop_conditions[0]->getParameterObject(),
                               boost::json::parse(R"({"for_dimension":"","minimum":-2.0})"));
                 }},
        ReadCase{"unknown_code_keeps_message_and_parameters",
                 withLastError("<last-error><number>7</number><code>NO_SUCH_CODE</code><message>m {0}</message>"
                               "<message-parameters><parameter type=\"int\">3</parameter></message-parameters>"
                               "</last-error>"),
                 [](const JobInfo& info) {
                     // An unknown code becomes UNKNOWN_ERR but keeps message and parameters; the
                     // number child is not used for the code.
                     EXPECT_EQ(info.error, ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, "m {0}", std::int64_t{3}));
                 }},
        ReadCase{"code_is_read_not_number",
                 withLastError("<last-error><number>0</number><code>FILE_IS_EMPTY</code></last-error>"),
                 [](const JobInfo& info) { EXPECT_EQ(info.error, ErrorObject(ErrorCodeEnum::FILE_IS_EMPTY, "")); }},
        ReadCase{"code_without_text", withLastError("<last-error><code/><message>m</message></last-error>"),
                 [](const JobInfo& info) { EXPECT_EQ(info.error, ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, "m")); }},
        ReadCase{"last_error_without_code",
                 withLastError("<last-error><number>0</number><message>kept?</message></last-error>"),
                 [](const JobInfo& info) { EXPECT_EQ(info.error, unknownError); }}),
    CaseName());

// One reading case: the XML and the left_out entries expected from it, in order.
struct LeftOutCase {
    const char* name;
    std::string xml;
    std::vector<LeftOutPart> expected;
};

class JobInfoXmlPassingOver : public testing::TestWithParam<LeftOutCase> {};

// What the reader passes over, the record names, as it names what the record
// the file was written from had left out.
TEST_P(JobInfoXmlPassingOver, NotesEachPartItLeavesOut)
{
    // Each entry names its member and says which element was passed over and why; list items are
    // counted from 0, so the power condition is item 1.
    EXPECT_EQ(readBack(GetParam().xml).left_out, GetParam().expected);
}

// The last case shows a <left-out> from a file is taken back as it stands, with its member from
// the attribute, while one without a member is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobInfoXmlPassingOver,
    testing::Values(
        LeftOutCase{"stop_conditions_it_cannot_take",
                    R"(<job-info><stop-conditions>
                       <stop-condition><type>max</type></stop-condition>
                       <stop-condition><type>power</type><parameters><maximum>5</maximum></parameters></stop-condition>
                       <stop-condition><type>min</type><parameters><minimum>-2</minimum></parameters></stop-condition>
                       </stop-conditions></job-info>)",
                    {{"stop_conditions", "<stop-condition>[0] lacks its <type> or its <parameters>"},
                     {"stop_conditions",
                      R"(<stop-condition>[1] is of the type "power", which this library has no class for)"}}},
        LeftOutCase{"parameters_it_cannot_take",
                    "<job-info><type>power_scan</type><parameters><scan_rate>1</scan_rate></parameters></job-info>",
                    {{"parameters",
                      R"(<parameters> is of the job type "power_scan", whose parameters this library cannot read from XML)"}}},
        LeftOutCase{"parameters_without_type",
                    "<job-info><parameters><scan_rate>1</scan_rate></parameters></job-info>",
                    {{"parameters", "<parameters> comes without the <type> of its job"}}},
        LeftOutCase{"status_texts_naming_nothing",
                    "<job-info><status>finished</status><status-detail>STOPPED</status-detail></job-info>",
                    {{"status", R"(<status> names none of its values: "finished")"},
                     {"status_detail", R"(<status-detail> names none of its values: "STOPPED")"}}},
        LeftOutCase{"meta_entries_and_options_it_cannot_take",
                    R"(<job-info><meta><entry name="a" value="1"/><entry name="a" value="2"/><entry name="b"/></meta>
                       <options><option name="bypass_queue" value="yes"/></options></job-info>)",
                    {{"job_meta", R"(<meta> <entry>[1] repeats the name "a": its value is left out)"},
                     {"job_meta", "<meta> <entry>[2] lacks its name or its value"},
                     {"options", "<options> <option>[0] lacks its name or a boolean value"}}},
        LeftOutCase{"parts_its_writer_had_left_out",
                    R"(<job-info><left-out member="stop_conditions">member "stop_conditions[1]" is of the type )"
                    R"("power", which this library has no class for</left-out><left-out>no member</left-out></job-info>)",
                    {{"stop_conditions",
                      R"(member "stop_conditions[1]" is of the type "power", which this library has no class for)"}}}),
    CaseName());

// A record that left out a part keeps it so through a file: a job built again
// from the file's record knows what it would run without.
TEST(JobInfoXml, WritesWhatTheRecordLeftOutAndReadsItBack)
{
    JobInfo info = completeJobInfo();
    // The descriptions hold quotes and XML special characters, so they must be escaped when
    // written and come back equal.
    info.left_out = {{"stop_conditions", R"(member "stop_conditions[2]" is of the type "power", which this library )"
                                         R"(has no class for)"},
                     {"job_id", "member \"job_id\" is not a text: <&>"}};
    XMLDocument document;
    const XMLElement& element = written(document, info);
    // left-out entries are written after every other child.
    EXPECT_EQ(childNames(element).back(), "left-out");
    const JobInfo read = readBack(compactText(element));
    expectSameJobInfo(read, info);
    // They come back in the order the record held them.
    EXPECT_EQ(read.left_out, info.left_out);
}

struct ParameterCase {
    const char* name;
    std::string xml;
    std::vector<ErrorParameter> expected;
};

class LastErrorParameters : public testing::TestWithParam<ParameterCase> {};

TEST_P(LastErrorParameters, SkipsWhatDoesNotConvertAndKeepsEmptyStrings)
{
    // Parameters that do not convert are dropped, so the kept ones close up and the expected
    // vector lists only those.
    EXPECT_EQ(parametersOf(GetParam().xml), GetParam().expected);
}

// in_place_index<4> picks the alternative these cases use for strings; integers take a 0x or 0X
// prefix, doubles take leading white space and inf, and a missing or unknown type or an unreadable
// text drops the parameter.
INSTANTIATE_TEST_SUITE_P(
    Cases, LastErrorParameters,
    testing::Values(
        // A string without text is the empty string, so the later parameters keep their placeholders.
        ParameterCase{"empty_string_kept",
                      R"(<parameter type="string"/><parameter type="string">b</parameter>)",
                      {ErrorParameter(std::in_place_index<4>, ""), ErrorParameter(std::in_place_index<4>, "b")}},
        ParameterCase{"string_keeps_white_space", R"(<parameter type="string"> a </parameter>)",
                      {ErrorParameter(std::in_place_index<4>, " a ")}},
        ParameterCase{"largest_unsigned", R"(<parameter type="uint">18446744073709551615</parameter>)",
                      {ErrorParameter(std::numeric_limits<std::uint64_t>::max())}},
        ParameterCase{"hexadecimal_integers",
                      R"(<parameter type="uint">0x10</parameter><parameter type="int">0X1f</parameter>)",
                      {ErrorParameter(std::uint64_t{16}), ErrorParameter(std::int64_t{31})}},
        ParameterCase{"doubles_with_c_rules",
                      R"(<parameter type="double">2.5e-3</parameter><parameter type="double"> -inf</parameter>)",
                      {ErrorParameter(2.5e-3), ErrorParameter(-std::numeric_limits<double>::infinity())}},
        ParameterCase{"bools", R"(<parameter type="bool">false</parameter><parameter type="bool">true</parameter>)",
                      {ErrorParameter(false), ErrorParameter(true)}},
        ParameterCase{"unconvertible_skipped",
                      R"(<parameter type="bool">maybe</parameter><parameter type="double">x</parameter>
                         <parameter type="int">ten</parameter><parameter type="uint"/><parameter>1</parameter>
                         <parameter type="float">1</parameter><parameter type="int">5</parameter>)",
                      {ErrorParameter(std::int64_t{5})}}),
    CaseName());

TEST(JobInfoXml, ReadsDoubleParametersWithTheCRulesUnderACommaLocale)
{
    const CommaNumericLocale commaLocale;
    // Without a comma locale this test has nothing to show, so it is skipped with the helper's
    // reason.
    if (!commaLocale.active()) {
        GTEST_SKIP() << commaLocale.skipReason;
    }
    // Read by the C rules, "1,5" stops at the comma and gives 1.0, rather than being skipped or
    // read as 1.5.
    EXPECT_EQ(parametersOf(R"(<parameter type="double">0.125</parameter><parameter type="double">1,5</parameter>)"),
              (std::vector<ErrorParameter>{ErrorParameter(0.125), ErrorParameter(1.0)}));
}
