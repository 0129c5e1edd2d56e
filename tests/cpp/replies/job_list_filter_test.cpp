// A wait's job list reply is built with only the entries of the jobs waited
// for. Every text below is read both ways: what the filter builds must be the
// whole reply with, of "jobs", only the first entry of each job asked for, and
// where it refuses a text the general parser reads it (and refuses what it
// refuses too).
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <map>
#include <string>

#include <boost/json.hpp>

#include "json_common/protocol/jsoncodec.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_reply.hpp"
#include "ostrel_link_json/jobs/common/joblist_filter.hpp"
#include "replies/job_list_kept.hpp"
#include "support/error_object_print.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;
using Requests = std::map<std::string, std::string>;

// One wait, for job job-12345 under request req-1; it is the default for every case.
const Requests oneWait{{"req-1", "job-12345"}};

// A reply to the request "req-1" whose "jobs" is `jobs`.
std::string listing(const std::string& jobs)
{
    // The prefix fixes type, request_id and status ahead of jobs, so in most cases only the jobs
    // array varies.
    return R"({"type":"REPLY","request_id":"req-1","status":"SUCCESS","jobs":)" + jobs + "}";
}

std::string entry(const std::string& jobId, const std::string& status = "FINISHED")
{
    // A full entry with a nested object, an array and a null inside parameters, so the filter must
    // step over every JSON kind within an element; besides job_id, status is the only member a
    // case changes.
    return R"({"job_id":")" + jobId + R"(","status":")" + status + R"(","status_detail":"RUN_TO_COMPLETION",)" +
           R"("type":"cv","job_meta":{"a":"b"},"error":{"number":0,"code":"NONE","message":"no error occoured",)" +
           R"("message_parameters":[]},"parameters":{"start_value":0.1,"scan_rate":[1,2,{"x":null}]}})";
}

std::string nested(int depth)
{
    // For depth 2 this gives "[[1]]". The cases below show that depth 29 in another entry is read
    // and depth 31 is refused.
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

} // namespace

// One text, whether the filter is expected to build a reply from it, and the waits it filters for.
struct FilterCase {
    const char* name;
    std::string text;
    // Built by the filter; otherwise left to the general parser.
    bool filtered;
    // Maps each request id to the job it waits for; two requests may wait for the same job.
    Requests requests = oneWait;
};

namespace {

class JobListFilterRoads : public testing::TestWithParam<FilterCase> {};

// Each text goes through both the filter and the general parser, so their answers can be compared.
TEST_P(JobListFilterRoads, BuildTheReplyWithTheEntriesAskedForOrLeaveItToTheGeneralParser)
{
    const auto& c = GetParam();
    boost::system::error_code ec;
    // The general parser reads every text, but its error is checked only after the filter has
    // built a reply, because a text the filter declines may be either read or refused.
    const json::value whole = parseIncomingJson(c.text, ec);
    const auto filtered = filterJobList(c.text, c.requests);
    // Whether the filter builds a reply or declines must match the case. A decline ends the case,
    // because the text is then left to the general parser alone.
    ASSERT_EQ(filtered.has_value(), c.filtered);
    if (!filtered) {
        return;
    }
    // The filter must never accept a text that the general parser refuses.
    ASSERT_FALSE(ec) << "the general parser refuses a text the filter read";
    // A text the filter accepts is a reply object, which as_object requires.
    const json::object& reply = whole.as_object();
    // Serialised, so that NaN, -0.0 and the order of the members count.
    EXPECT_EQ(serializeOutgoingJson(filtered->reply), serializeOutgoingJson(JobListKept::keptOf(reply, c.requests)));
    // The request id the filter reports must be the one in the text itself.
    EXPECT_EQ(filtered->requestId, reply.at("request_id").as_string());
    for (const auto& [request, jobId] : c.requests) {
        // Each job asked for is looked up in both replies. Presence, readability, status and error
        // must agree, and when neither reply yields the job, the two errors must be equal.
        const auto fromWhole = readJobListEntry(reply, jobId);
        const auto fromFiltered = readJobListEntry(filtered->reply, jobId);
        ASSERT_EQ(fromFiltered.has_value(), fromWhole.has_value());
        if (fromWhole) {
            EXPECT_EQ(fromFiltered->entry.has_value(), fromWhole->entry.has_value()) << jobId;
            EXPECT_EQ(fromFiltered->unreadable, fromWhole->unreadable) << jobId;
            if (fromWhole->entry) {
                EXPECT_EQ(fromFiltered->entry->status, fromWhole->entry->status);
                EXPECT_EQ(fromFiltered->entry->error, fromWhole->entry->error);
            }
        } else {
            EXPECT_EQ(fromFiltered.error(), fromWhole.error());
        }
    }
}

// In two_waits_of_two_jobs, job-22222 appears twice and only its first entry, FINISHED, is kept. A
// duplicate job_id is accepted when it follows the wanted entry, but when the duplicate comes
// before that entry the text is left to the general parser. Duplicate top-level keys are also left
// to the general parser, even when one of them is spelt with an escape. Every text the general
// parser refuses is declined by the filter, including malformed text in entries that are not asked
// for. Non-objects, other requests and events are declined as well.
INSTANTIATE_TEST_SUITE_P(
    Texts, JobListFilterRoads,
    testing::Values(
        // Where the entry is, and what else "jobs" holds.
        FilterCase{"entry_last_of_three", listing("[" + entry("job-1") + "," + entry("job-2") + "," +
                                                  entry("job-12345") + "]"),
                   true},
        FilterCase{"entry_first", listing("[" + entry("job-12345") + "," + entry("job-2") + "]"), true},
        FilterCase{"entry_absent", listing("[" + entry("job-1") + "," + entry("job-2") + "]"), true},
        FilterCase{"empty_list", listing("[]"), true},
        FilterCase{"entry_twice_the_first_counts",
                   listing("[" + entry("job-12345", "RUNNING") + "," + entry("job-12345", "FINISHED") + "]"), true},
        FilterCase{"job_id_after_the_other_members",
                   listing(R"([{"status":"RUNNING","parameters":{"a":[1,2]},"job_id":"job-1"},)"
                           R"({"status":"FAILED","parameters":{"a":[3]},"error":{"number":262145,"code":"QUEUE_FULL",)"
                           R"("message":"full"},"job_id":"job-12345"}])"),
                   true},
        FilterCase{"elements_that_are_not_objects",
                   listing(R"([7,"job-12345",null,true,["job-12345"],{},)" + entry("job-12345") + "]"), true},
        FilterCase{"job_id_that_is_not_a_text",
                   listing(R"([{"job_id":12345},{"job_id":{"job_id":"job-12345"}},{"job_id":["job-12345"]},)"
                           R"({"job_id":null,"status":"FAILED"},)" +
                           entry("job-12345") + "]"),
                   true},
        FilterCase{"job_id_deeper_in_an_element",
                   listing(R"([{"x":{"job_id":"job-12345"},"status":"RUNNING"},)" + entry("job-12345") + "]"), true},
        FilterCase{"entry_without_a_status", listing(R"([{"job_id":"job-12345"}])"), true},
        FilterCase{"entry_that_cannot_be_read",
                   listing(R"([{"job_id":"job-12345","status":"FINISHED","job_meta":{"a":1}}])"), true},
        FilterCase{"two_waits_of_two_jobs",
                   listing("[" + entry("job-1") + "," + entry("job-22222") + "," + entry("job-12345") + "," +
                           entry("job-22222", "RUNNING") + "]"),
                   true, Requests{{"req-1", "job-12345"}, {"req-2", "job-22222"}}},
        FilterCase{"two_waits_of_one_job", listing("[" + entry("job-1") + "," + entry("job-12345") + "]"), true,
                   Requests{{"req-1", "job-12345"}, {"req-2", "job-12345"}}},
        // The rest of the reply.
        FilterCase{"failed_reply",
                   R"({"type":"REPLY","request_id":"req-1","status":"FAILED","error":{"number":262145,)"
                   R"("code":"QUEUE_FULL","message":"full"}})",
                   true},
        FilterCase{"jobs_an_object", listing(R"({"job_id":"job-12345","status":"FINISHED"})"), true},
        FilterCase{"without_jobs", R"({"type":"REPLY","request_id":"req-1","status":"SUCCESS"})", true},
        FilterCase{"members_in_another_order",
                   R"({"jobs":[)" + entry("job-12345") + R"(],"status":"SUCCESS","request_id":"req-1","x":[1,{"y":2}],)"
                   R"("type":"REPLY"})",
                   true},
        FilterCase{"status_not_a_text", R"({"type":"REPLY","request_id":"req-1","status":1,"jobs":[]})", true},
        // Every form the general parser reads.
        FilterCase{"escapes_in_keys_and_texts",
                   R"({"typ\u0065":"REPLY","request_id":"req-\u0031","status":"SUCCESS","jo\u0062s":[)"
                   R"({"job\u005fid":"job-1","name":"a\"b\\c\nd\u00e9\ud83d\ude00"},)"
                   R"({"job_id":"job-1234\u0035","status":"FINISHED","note":"\/\b\f\r\t"}]})",
                   true},
        FilterCase{"numbers_of_every_form",
                   listing(R"([{"job_id":"job-1","n":[0,-0,-0.0,1e400,-1e400,18446744073709551616,)"
                           R"(-9223372036854775809,123456789012345678901234567890,1.5e-320,NaN,Infinity,-Infinity]},)"
                           R"({"job_id":"job-12345","status":"FINISHED","n":[-0,NaN,1e400,18446744073709551615]}])"),
                   true},
        FilterCase{"comments_and_trailing_commas",
                   R"({"type":"REPLY", // c
                       "request_id":"req-1",/* c */"status":"SUCCESS","jobs":[{"job_id":"job-1",},)"
                   R"({"job_id":"job-12345","status":"FINISHED",/* c */},],})",
                   true},
        FilterCase{"nested_to_the_limit_in_another_entry",
                   listing(R"([{"job_id":"job-1","deep":)" + nested(29) + "}," + entry("job-12345") + "]"), true},
        FilterCase{"white_space_everywhere",
                   " \t\n{ \"type\" : \"REPLY\" , \"request_id\" : \"req-1\" ,\r\n\"jobs\" : [ " + entry("job-12345") +
                       " ] } \n",
                   true},
        FilterCase{"job_id_twice_after_the_entry",
                   listing("[" + entry("job-12345") + R"(,{"job_id":"job-1","job_id":"job-12345"}])"), true},
        FilterCase{"empty_key_and_empty_id", listing(R"([{"":1,"job_id":""},)" + entry("job-12345") + "]"), true},
        // Texts the general parser reads and the filter leaves to it.
        FilterCase{"jobs_twice",
                   R"({"type":"REPLY","request_id":"req-1","jobs":[],"jobs":[)" + entry("job-12345") + "]}", false},
        FilterCase{"status_twice", R"({"type":"REPLY","request_id":"req-1","status":"FAILED","status":"SUCCESS",)"
                                   R"("jobs":[]})",
                   false},
        FilterCase{"escaped_key_given_twice",
                   R"({"type":"REPLY","request_id":"req-1","jobs":[],"jo\u0062s":[]})", false},
        FilterCase{"job_id_twice_in_an_element_before_the_entry",
                   listing(R"([{"job_id":"job-12345","job_id":"job-1"},)" + entry("job-12345") + "]"), false},
        FilterCase{"another_request", R"({"type":"REPLY","request_id":"req-9","jobs":[]})", false},
        FilterCase{"request_id_not_a_text", R"({"type":"REPLY","request_id":1,"jobs":[]})", false},
        FilterCase{"without_request_id", R"({"type":"REPLY","jobs":[]})", false},
        FilterCase{"an_event", R"({"type":"EVENT","request_id":"req-1","event":{"type":"LIVE_DATA_FINISHED"}})",
                   false},
        FilterCase{"without_type", R"({"request_id":"req-1","jobs":[]})", false},
        FilterCase{"type_lower_case", R"({"type":"reply","request_id":"req-1","jobs":[]})", false},
        FilterCase{"an_array", "[" + listing("[]") + "]", false},
        FilterCase{"a_text_alone", R"("REPLY")", false},
        FilterCase{"a_number_alone", "1", false},
        FilterCase{"null_alone", "null", false},
        FilterCase{"a_text_before_the_reply", R"("jobs")" + listing("[]"), false},
        // Texts the general parser refuses.
        FilterCase{"nested_beyond_the_limit_in_another_entry",
                   listing(R"([{"job_id":"job-1","deep":)" + nested(31) + "}," + entry("job-12345") + "]"), false},
        FilterCase{"invalid_utf8_in_another_entry",
                   listing("[{\"job_id\":\"job-1\",\"x\":\"\xC3\"}," + entry("job-12345") + "]"), false},
        FilterCase{"lone_surrogate_in_another_entry",
                   listing(R"([{"job_id":"job-1","x":"\ud800"},)" + entry("job-12345") + "]"), false},
        FilterCase{"control_character_in_another_entry",
                   listing(std::string(R"([{"job_id":"job-1","x":"a)") + '\x01' + R"("},)" + entry("job-12345") + "]"),
                   false},
        FilterCase{"invalid_escape_in_another_entry",
                   listing(R"([{"job_id":"job-1","x":"\q"},)" + entry("job-12345") + "]"), false},
        FilterCase{"leading_zero_in_another_entry",
                   listing(R"([{"job_id":"job-1","x":01},)" + entry("job-12345") + "]"), false},
        FilterCase{"misspelt_literal_after_the_entry", listing("[" + entry("job-12345") + R"(,{"x":nul}])"), false},
        FilterCase{"truncated", listing("[" + entry("job-12345")), false},
        FilterCase{"text_after_the_message", listing("[]") + "x", false},
        FilterCase{"second_message_after_the_first", listing("[]") + "{}", false},
        FilterCase{"empty", "", false}),
    CaseName());

} // namespace
