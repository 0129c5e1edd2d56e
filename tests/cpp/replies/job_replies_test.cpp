// Readers of the job replies and of the header of a job's result.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_reply.hpp"
#include "ostrel_link_json/jobs/jobnames.hpp"
#include "ostrel_link_json/jobs/jobparameterfactory.hpp"
#include "ostrel_link_json/mev/datasets/jobresultheader.hpp"
#include "reply_rows.hpp"
#include "support/allocation_probe.hpp"
#include "support/other_programs_jobs.hpp"

namespace json = boost::json;
using namespace ReplyRows;

namespace {

// Builds a job result resource around the parsed `header` text, which is held as a shared const
// JSON value. The id and type are always the same, so rows that use it differ only in sub-type and
// header.
ResourceInfo resultWithHeader(ResourceSubTypeEnum subType, std::string_view header)
{
    ResourceInfo result;
    result.resource_id = "result-1";
    result.type = ResourceTypeEnum::JOB_RESULT;
    result.sub_type = subType;
    result.header = std::make_shared<const json::value>(JsonTest::parse(header));
    return result;
}

// Writes an AC result header for job-55555 with `numberOfRows` inserted unquoted, so a row can
// give 2, "2", -1, 2.5 or 1e20. `pathDimensions` becomes the dimension list of the single path
// "voltage", which has one unit "V". For example, impedanceHeader("2", R"(["dc", "gain"])") gives
// a path with 2 dimensions and 1 unit.
std::string impedanceHeader(std::string_view numberOfRows, std::string_view pathDimensions = R"(["dc"])")
{
    return std::string(R"({"job_info": {"job_id": "job-55555"}, "number_of_rows": )") + std::string(numberOfRows) +
           R"(, "job_data_header": {
            "measurement_type": "Impedance", "measurement_type_short": "EIS",
            "meta": {"dimensions": ["frequency"], "units": ["Hz"]}, "impedances": [], "async_paths": [],
            "paths": [{"name": "voltage", "uri": "U", "dimensions": )" +
           std::string(pathDimensions) + R"(, "units": ["V"]}], "potentiostats": []}})";
}

// Reads the header as a result of sub-type `subType` and keeps only what errorOf gives of that
// reading, so a row of the conversion table can state just the error it expects.
ErrorObject headerError(ResourceSubTypeEnum subType, std::string_view header)
{
    return errorOf(readJobResultHeader(resultWithHeader(subType, header)));
}

} // namespace

// One reading of a result header. The sub-type chooses which header kind a successful reading must
// produce.
struct ResultHeaderCase {
    const char* name;
    ResourceSubTypeEnum subType;
    const char* header;
    // The rows of an impedance result, or the error expected.
    std::expected<std::uint64_t, ErrorObject> expected;
};

class ResultHeader : public testing::TestWithParam<ResultHeaderCase> {};

// A reading must succeed exactly when `expected` holds a value. It then needs job-55555, and for
// DC the short type "CV"; for AC it needs a row count equal to that value.
TEST_P(ResultHeader, NeedsTheJobInformationAndTheDataHeaderOfADataset)
{
    const auto& c = GetParam();
    const auto header = readJobResultHeader(resultWithHeader(c.subType, c.header));

    // The printed error shows which failure came back when only a success was expected.
    ASSERT_EQ(header.has_value(), c.expected.has_value()) << testing::PrintToString(errorOf(header));
    if (!header) {
        EXPECT_EQ(header.error(), c.expected.error());
        return;
    }
    EXPECT_EQ(header->jobInfo.job_id, "job-55555");
    // A DC row's expected value is never compared. The "dc" row gives 0 only to mark the reading
    // as a success.
    if (c.subType == ResourceSubTypeEnum::DATASET_DC) {
        ASSERT_TRUE(std::holds_alternative<DcResultHeader>(header->data));
        EXPECT_EQ(std::get<DcResultHeader>(header->data).columns.measurement_type_short, "CV");
    } else {
        ASSERT_TRUE(std::holds_alternative<EisResultHeader>(header->data));
        // The "impedance_rows_text" row expects 0 here: a row count written as the text "2" is
        // read as zero rows, not as an error.
        EXPECT_EQ(std::get<EisResultHeader>(header->data).numberOfRows, *c.expected);
    }
}

namespace {

// A complete DC header with short type "CV" and a "columns" description of two dimensions and two
// units. Several variants below are made from it by withMember.
const char* const dcHeader = R"({"job_info": {"job_id": "job-55555", "status": "FINISHED"},
    "job_data_header": {"measurement_type": "Cyclic Voltammetry", "measurement_type_short": "CV",
                        "columns": {"dimensions": ["time", "potential"], "units": ["s", "V"]}}})";

// Wraps a JSON_MALFORMED error with `what` as its text in std::unexpected, so it can fill a row's
// `expected`. contentInvalid does the same with RESOURCE_CONTENT_INVALID.
std::unexpected<ErrorObject> malformed(std::string_view what)
{
    return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(what));
}

// The two headers differ only in how the row count is written: the number 2, or the string "2".
const std::string givenRows = impedanceHeader("2");
const std::string textRows = impedanceHeader(R"("2")");
// A column description whose lists differ in length.
const std::string unevenPath = impedanceHeader("2", R"(["dc", "gain"])");
// A first path that is a number.
const std::string pathNotAnObject = [] {
    // Inserts "0, " just after `"paths": [`, so the array starts with the number 0 and the voltage
    // path moves to index 1. The expected error therefore names paths[0].
    std::string header = impedanceHeader("2");
    const std::string paths = R"("paths": [)";
    return header.insert(header.find(paths) + paths.size(), "0, ");
}();
// "columns" has an empty "urns" list next to two dimensions and two units, so its lists are 2, 2
// and 0 long, as the expected message states.
const char* const unevenDcHeader = R"({"job_info": {"job_id": "job-55555"},
    "job_data_header": {"measurement_type": "Cyclic Voltammetry", "measurement_type_short": "CV",
                        "columns": {"dimensions": ["time", "potential"], "units": ["s", "V"], "urns": []}}})";

// The result header `header` with a member of its "job_data_header" replaced, or left out when `value` is empty.
std::string withMember(std::string_view header, std::string_view member, std::string_view value)
{
    // Works on parsed JSON rather than on text, so only the one member changes and the rest of the
    // header stays as written. as_object throws on a header or "job_data_header" that is not an
    // object, which is why it is only given givenRows and dcHeader.
    json::value changed = JsonTest::parse(header);
    json::object& dataHeader = changed.as_object()["job_data_header"].as_object();
    // An empty `value` means the member is removed; withoutMember relies on this.
    if (value.empty()) {
        dataHeader.erase(member);
    } else {
        dataHeader[member] = JsonTest::parse(value);
    }
    return json::serialize(changed);
}

std::string withoutMember(std::string_view header, std::string_view member)
{
    return withMember(header, member, "");
}

std::unexpected<ErrorObject> contentInvalid(std::string_view what)
{
    return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::RESOURCE_CONTENT_INVALID>(what));
}

// Each variant removes or replaces one member of a valid header. metaAsArray, for example, makes
// "meta" [], and its row expects "the data header has no object 'meta'".
const std::string withoutAsyncPaths = withoutMember(givenRows, "async_paths");
const std::string impedanceWithoutShortType = withoutMember(givenRows, "measurement_type_short");
const std::string metaAsArray = withMember(givenRows, "meta", "[]");
const std::string metaWithoutLists = withMember(givenRows, "meta", "{}");
const std::string dcWithoutShortType = withoutMember(dcHeader, "measurement_type_short");
const std::string dcWithoutColumns = withoutMember(dcHeader, "columns");
const std::string columnsWithoutUnits = withMember(dcHeader, "columns", R"({"dimensions": []})");

} // namespace

// The rows point at the c_str() of the namespace-scope strings defined above in this file. Those
// strings are constructed first and outlive the rows. "not_a_dataset" pairs a valid DC header with
// the DEFAULT sub-type to reach the dataset type check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultHeader,
    testing::Values(
        ResultHeaderCase{"dc", ResourceSubTypeEnum::DATASET_DC, dcHeader, 0},
        ResultHeaderCase{"impedance_with_rows", ResourceSubTypeEnum::DATASET_AC, givenRows.c_str(), 2},
        ResultHeaderCase{"impedance_rows_text", ResourceSubTypeEnum::DATASET_AC, textRows.c_str(), 0},
        ResultHeaderCase{"header_null", ResourceSubTypeEnum::DATASET_DC, "null",
                         malformed("result data header is not an object")},
        ResultHeaderCase{"header_array", ResourceSubTypeEnum::DATASET_AC, "[]",
                         malformed("result data header is not an object")},
        ResultHeaderCase{"without_data_header", ResourceSubTypeEnum::DATASET_DC, R"({"job_info": {}})",
                         malformed("result data header cannot be parsed")},
        ResultHeaderCase{"data_header_array", ResourceSubTypeEnum::DATASET_DC, R"({"job_info": {}, "job_data_header": []})",
                         malformed("result data header cannot be parsed")},
        ResultHeaderCase{"job_info_text", ResourceSubTypeEnum::DATASET_DC, R"({"job_info": "x", "job_data_header": {}})",
                         malformed("result data header cannot be parsed")},
        ResultHeaderCase{"not_a_dataset", ResourceSubTypeEnum::DEFAULT, dcHeader,
                         malformed("unknown or mismatching dataset type")},
        ResultHeaderCase{"dc_columns_without_urns_for_them", ResourceSubTypeEnum::DATASET_DC, unevenDcHeader,
                         contentInvalid("the column description 'columns' lists 2 dimensions, 2 units and 0 urns: its "
                                        "lists differ in length")},
        ResultHeaderCase{"impedance_path_with_a_unit_short", ResourceSubTypeEnum::DATASET_AC, unevenPath.c_str(),
                         contentInvalid("the column description 'paths[0]' lists 2 dimensions and 1 units: its lists "
                                        "differ in length")},
        ResultHeaderCase{"impedance_path_not_an_object", ResourceSubTypeEnum::DATASET_AC, pathNotAnObject.c_str(),
                         contentInvalid("the column description 'paths[0]' is not an object")},
        ResultHeaderCase{"impedance_without_async_paths", ResourceSubTypeEnum::DATASET_AC,
                         withoutAsyncPaths.c_str(),
                         contentInvalid("the data header has no array 'async_paths'")},
        ResultHeaderCase{"impedance_without_short_type", ResourceSubTypeEnum::DATASET_AC,
                         impedanceWithoutShortType.c_str(),
                         contentInvalid("the data header has no text 'measurement_type_short'")},
        ResultHeaderCase{"impedance_meta_as_array", ResourceSubTypeEnum::DATASET_AC,
                         metaAsArray.c_str(),
                         contentInvalid("the data header has no object 'meta'")},
        ResultHeaderCase{"impedance_meta_without_lists", ResourceSubTypeEnum::DATASET_AC, metaWithoutLists.c_str(),
                         contentInvalid("the column description 'meta' has no array 'dimensions'")},
        ResultHeaderCase{"dc_without_short_type", ResourceSubTypeEnum::DATASET_DC,
                         dcWithoutShortType.c_str(),
                         contentInvalid("the data header has no text 'measurement_type_short'")},
        ResultHeaderCase{"dc_without_columns", ResourceSubTypeEnum::DATASET_DC, dcWithoutColumns.c_str(),
                         contentInvalid("the data header has no object 'columns'")},
        ResultHeaderCase{"dc_columns_without_units", ResourceSubTypeEnum::DATASET_DC, columnsWithoutUnits.c_str(),
                         contentInvalid("the column description 'columns' has no array 'units'")}),
    CaseName());

// Without a header pointer, the reading gives the same error as a header that is JSON null.
TEST(ResultHeaderReader, WithoutAHeaderIsNotAnObject)
{
    ResourceInfo result;
    result.sub_type = ResourceSubTypeEnum::DATASET_DC;
    EXPECT_EQ(readJobResultHeader(result).error(), malformed("result data header is not an object").error());
}

// `read` runs one reader and returns its error. `why` is the text the JSON_MALFORMED error must
// carry as its parameter.
struct ConversionCase {
    const char* name;
    std::function<ErrorObject()> read;
    const char* why;
};

class ConversionError : public testing::TestWithParam<ConversionCase> {};

// A record of a reply, or of a result's header, that cannot be converted is an
// error of the reply, named, not an exception.
TEST_P(ConversionError, IsMalformedNamingWhatCannotBeRead)
{
    ErrorObject read;
    // The read is done inside ASSERT_NO_THROW, so a conversion failure that escapes as an
    // exception fails the test. The assignment keeps the error for the comparison below.
    ASSERT_NO_THROW(read = GetParam().read());
    // The expected error is built from the code, the format "json malformed: {0}" and `why`. A
    // matching code alone does not pass.
    EXPECT_EQ(read, ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}", GetParam().why));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionError,
    testing::Values(
        ConversionCase{"negative_row_count", [] { return headerError(ResourceSubTypeEnum::DATASET_AC, impedanceHeader("-1")); },
                       R"(the result data header's "number_of_rows" cannot be read: not exact)"},
        ConversionCase{"fractional_row_count",
                       [] { return headerError(ResourceSubTypeEnum::DATASET_AC, impedanceHeader("2.5")); },
                       R"(the result data header's "number_of_rows" cannot be read: not exact)"},
        ConversionCase{"row_count_beyond_64_bits",
                       [] { return headerError(ResourceSubTypeEnum::DATASET_AC, impedanceHeader("1e20")); },
                       R"(the result data header's "number_of_rows" cannot be read: not exact)"},
        ConversionCase{"impedance_header_entry",
                       [] { return headerError(ResourceSubTypeEnum::DATASET_AC, impedanceHeader("2", "[7]")); },
                       R"(the result data header's "job_data_header" cannot be read: value is not a string)"},
        ConversionCase{"dc_header_column",
                       [] {
                           // A DC column with the dimension 1 fails the same way as the impedance
                           // path above, with the same message.
                           return headerError(ResourceSubTypeEnum::DATASET_DC, R"({"job_info": {"job_id": "job-55555"},
                               "job_data_header": {"measurement_type": "CV", "measurement_type_short": "CV",
                                                   "columns": {"dimensions": [1], "units": ["s"]}}})");
                       },
                       R"(the result data header's "job_data_header" cannot be read: value is not a string)"},
        ConversionCase{"stored_job_information",
                       [] {
                           // A "job_meta" value that is a number, 3, is named down to its member,
                           // within "the result data header's" job information.
                           return headerError(ResourceSubTypeEnum::DATASET_DC, R"({"job_data_header": {},
                               "job_info": {"job_id": "job-55555", "job_meta": {"sample": 3}}})");
                       },
                       R"(the result data header's "job_info" member "job_meta" cannot be read: value is not a string)"},
        ConversionCase{"job_information",
                       [] {
                           // The same kind of failing "job_meta" (false), read from a job info
                           // reply, is named as "the reply's" instead.
                           return errorOf(readJobInfoReply(replyWith(R"({"job_info": {"job_id": "job-55555",
                               "job_meta": {"sample": false}}})"),
                                                           "job-55555"));
                       },
                       R"(the reply's "job_info" member "job_meta" cannot be read: value is not a string)"}),
    CaseName());

class ListedEntry : public testing::TestWithParam<ListedEntryCase> {};

// The list gives every job the workstation lists: an entry the library cannot
// read whole (a job another program started, one the workstation knows
// without a start) is given without the member it cannot read, as a start
// reply's job information is.
TEST_P(ListedEntry, IsGivenWithoutTheMemberItCannotRead)
{
    // The case's entry goes first and a readable RUNNING job-55556 follows. Every case must then
    // give both entries, in order, with the first as job-55555 FINISHED.
    const auto listed = readJobListReply(replyWith(R"({"jobs": [)" + GetParam().entry +
                                                   R"(, {"job_id": "job-55556", "status": "RUNNING"}]})"));
    ASSERT_TRUE(listed.has_value()) << testing::PrintToString(listed.error());
    ASSERT_EQ(listed->size(), 2u);
    const JobInfo& entry = listed->front();
    EXPECT_EQ(entry.job_id, "job-55555");
    EXPECT_EQ(entry.status, JobStatusEnum::FINISHED);
    GetParam().check(entry);
    EXPECT_EQ(listed->back().job_id, "job-55556");
    EXPECT_EQ(listed->back().status, JobStatusEnum::RUNNING);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListedEntry, testing::ValuesIn(listedEntries()), CaseName());

struct MemoryCase {
    const char* name;
    // Reads job information that holds `entry`: "whole", or what it gave instead.
    std::function<std::string(const boost::json::object& entry)> read;
};

class JobInformationOutOfMemory : public testing::TestWithParam<MemoryCase> {};

namespace {

// The number of "job_meta" members in the large entry. shown() calls the entry whole only at this
// exact count.
constexpr std::size_t metaEntries = 10000;

// Job information whose "job_meta" takes more memory read than as JSON.
const boost::json::object& largeEntry()
{
    // Built on the first call of largeEntry, which the test makes before any AllocationProbe
    // exists. Building the 10000-member object is then never limited, and it is built only once
    // for all cases.
    static const boost::json::object entry = [] {
        boost::json::object meta;
        for (std::size_t i = 0; i < metaEntries; ++i) {
            meta[std::to_string(i)] = "v";
        }
        return boost::json::object{{"job_id", "job-55555"}, {"status", "FINISHED"}, {"job_meta", std::move(meta)}};
    }();
    return entry;
}

std::string shown(const JobInfo& read)
{
    // Only all 10000 meta members count as "whole". Any other count is shown with its number, for
    // example "0 meta entries", so a shortened read fails the comparison.
    return read.job_meta.size() == metaEntries ? "whole" : std::to_string(read.job_meta.size()) + " meta entries";
}

std::string shown(const std::expected<JobInfo, ErrorObject>& read)
{
    // An error is printed rather than treated as success, so a reading reported as malformed fails
    // against "whole" with its text shown.
    if (!read) {
        return testing::PrintToString(read.error());
    }
    return shown(*read);
}

} // namespace

// Memory that runs out while job information is read goes to the caller, who
// gives OUT_OF_MEMORY: the information is never given short of the member
// whose reading ran out of it, nor called malformed. Tried at every limit on
// the memory the reading may take, in steps of 64 KiB.
TEST_P(JobInformationOutOfMemory, GoesToTheCaller)
{
    const auto& entry = largeEntry();
    // Counts the limits at which std::bad_alloc reached the test. At least one is required, which
    // shows the limits really cut into the reading.
    int raised = 0;
    // Limits run from 262144 bytes (256 KiB) to 4194304 bytes (4 MiB) in steps of 65536: 3840/64 +
    // 1 = 61 tries per case.
    for (std::size_t limit = 256 << 10; limit <= 4 << 20; limit += 64 << 10) {
        std::string outcome;
        try {
            // The probe's scope covers only the read, so the comparison and the next limit run
            // outside it.
            const AllocationProbe probe(limit);
            outcome = GetParam().read(entry);
        } catch (const std::bad_alloc&) {
            ++raised;
            continue;
        }
        EXPECT_EQ(outcome, "whole") << "with " << limit << " bytes";
    }
    EXPECT_GT(raised, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobInformationOutOfMemory,
    testing::Values(
        MemoryCase{"job_list",
                   [](const boost::json::object& entry) {
                       // Each case wraps the entry in a SUCCESS reply of the shape its reader
                       // takes. For the list, the first and only entry is shown.
                       const auto read = readJobListReply({{"status", "SUCCESS"}, {"jobs", boost::json::array{entry}}});
                       return read ? shown(read->front()) : testing::PrintToString(read.error());
                   }},
        MemoryCase{"job_list_entry",
                   [](const boost::json::object& entry) {
                       const auto read =
                           readJobListEntry({{"status", "SUCCESS"}, {"jobs", boost::json::array{entry}}}, "job-55555");
                       // An entry the reader reports as unreadable is printed, so it never equals
                       // "whole".
                       if (read && read->unreadable) {
                           return testing::PrintToString(*read->unreadable);
                       }
                       // A missing entry is shown as a default JobInfo, not as the large entry.
                       return read ? shown(read->entry.value_or(JobInfo())) : testing::PrintToString(read.error());
                   }},
        MemoryCase{"job_info",
                   [](const boost::json::object& entry) {
                       return shown(readJobInfoReply({{"status", "SUCCESS"}, {"job_info", entry}}, "job-55555"));
                   }},
        MemoryCase{"start_reply",
                   [](const boost::json::object& entry) {
                       const auto read = readJobStartReply({{"status", "SUCCESS"}, {"job_info", entry}});
                       // The start reply's JobInfo is optional. An empty one is shown as a default
                       // JobInfo, and an error as its JSON.
                       return read ? shown(read->value_or(JobInfo())) : boost::json::serialize(read.error());
                   }},
        MemoryCase{"result_header",
                   [](const boost::json::object& entry) { return shown(readResultJobInfo(entry)); }}),
    CaseName());
