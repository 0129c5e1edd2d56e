#include "joblist_filter.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "json_common/protocol/jsoncodec.hpp"

namespace json = boost::json;

namespace {

// The events of the parser, built into values where they are kept.
class JobListFilter {
public:
    // The limits of the general parser's own handler, so that the same texts are refused.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    explicit JobListFilter(const std::map<std::string, std::string>& requests) : requests(requests)
    {
        for (const auto& [request, jobId] : requests) {
            if (std::ranges::find(wanted, jobId) == wanted.end()) {
                wanted.push_back(jobId);
            }
        }
    }

    std::optional<FilteredJobList> result()
    {
        if (type != "REPLY" || !requestId) {
            return std::nullopt;
        }
        json::object reply;
        reply.reserve(members.size());
        for (auto& [key, value] : members) {
            reply.emplace(key, std::move(value));
        }
        return FilteredJobList{std::move(reply), std::move(*requestId)};
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
    bool on_number_part(json::string_view, json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) { return begin(false, ec); }
    bool on_array_begin(json::error_code& ec) { return begin(true, ec); }
    bool on_object_end(std::size_t n, json::error_code&) { return end(false, n); }
    bool on_array_end(std::size_t n, json::error_code&) { return end(true, n); }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&)
    {
        if (frames.back() != Frame::SKIPPED) {
            text.append(s.data(), s.size());
        }
        return true;
    }

    bool on_key(json::string_view s, std::size_t, json::error_code& ec)
    {
        if (frames.back() == Frame::SKIPPED) {
            return true;
        }
        text.append(s.data(), s.size());
        const bool kept = key(ec);
        text.clear();
        return kept;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code& ec)
    {
        if (frames.empty()) {
            return refuse(ec);
        }
        if (frames.back() != Frame::SKIPPED && frames.back() != Frame::JOBS) {
            text.append(s.data(), s.size());
        }
        return true;
    }

    bool on_string(json::string_view s, std::size_t, json::error_code& ec)
    {
        if (frames.empty()) {
            return refuse(ec);
        }
        if (frames.back() == Frame::SKIPPED || frames.back() == Frame::JOBS) {
            return true;
        }
        text.append(s.data(), s.size());
        const bool kept = scalar(ec, [&] { stack.push_string(text); }, &text);
        text.clear();
        return kept;
    }

    bool on_int64(std::int64_t i, json::string_view, json::error_code& ec)
    {
        return scalar(ec, [&] { stack.push_int64(i); });
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec)
    {
        return scalar(ec, [&] { stack.push_uint64(u); });
    }
    bool on_double(double d, json::string_view, json::error_code& ec)
    {
        return scalar(ec, [&] { stack.push_double(d); });
    }
    bool on_bool(bool b, json::error_code& ec)
    {
        return scalar(ec, [&] { stack.push_bool(b); });
    }
    bool on_null(json::error_code& ec)
    {
        return scalar(ec, [&] { stack.push_null(); });
    }

private:
    // What an open container is to the filter.
    enum class Frame : unsigned char {
        // The reply itself.
        TOP,
        // Built into the stack: a top-level member's value, or within an element built.
        BUILT,
        // A top-level "jobs" array: its elements are kept or passed over.
        JOBS,
        // An object element of "jobs", built until its "job_id" tells whether it is kept.
        ELEMENT,
        // Passed over.
        SKIPPED,
    };
    // Whether the element being read is kept.
    enum class Element : unsigned char { UNDECIDED, KEPT, PASSED_OVER };

    static bool refuse(json::error_code& ec)
    {
        // Any error: the text then goes to the general parser.
        ec = json::error::extra_data;
        return false;
    }

    bool begin(bool isArray, json::error_code& ec)
    {
        if (frames.empty()) {
            if (isArray) {
                return refuse(ec);
            }
            frames.push_back(Frame::TOP);
            return true;
        }
        switch (frames.back()) {
        case Frame::TOP:
            if (isArray && memberKey == "jobs") {
                jobs = json::array();
                found.assign(wanted.size(), false);
                frames.push_back(Frame::JOBS);
            } else {
                stack.reset();
                frames.push_back(Frame::BUILT);
            }
            return true;
        case Frame::JOBS:
            if (isArray || std::ranges::find(found, false) == found.end()) {
                frames.push_back(Frame::SKIPPED);
            } else {
                stack.reset();
                element = Element::UNDECIDED;
                elementJobIds = 0;
                valueIsJobId = false;
                frames.push_back(Frame::ELEMENT);
            }
            return true;
        case Frame::ELEMENT:
            // A "job_id" that is no text belongs to no job asked for.
            if (std::exchange(valueIsJobId, false) && element == Element::UNDECIDED) {
                element = Element::PASSED_OVER;
            }
            frames.push_back(element == Element::PASSED_OVER ? Frame::SKIPPED : Frame::BUILT);
            return true;
        case Frame::BUILT:
            frames.push_back(Frame::BUILT);
            return true;
        case Frame::SKIPPED:
            frames.push_back(Frame::SKIPPED);
            return true;
        }
        return refuse(ec);
    }

    bool end(bool isArray, std::size_t n)
    {
        const Frame frame = frames.back();
        frames.pop_back();
        switch (frame) {
        case Frame::TOP:
        case Frame::SKIPPED:
            return true;
        case Frame::BUILT:
            if (isArray) {
                stack.push_array(n);
            } else {
                stack.push_object(n);
            }
            if (frames.back() == Frame::TOP) {
                members.emplace_back(std::move(memberKey), stack.release());
            }
            return true;
        case Frame::JOBS:
            members.emplace_back(std::move(memberKey), std::move(jobs));
            return true;
        case Frame::ELEMENT:
            if (element == Element::KEPT) {
                stack.push_object(n);
                jobs.emplace_back(stack.release());
            } else {
                stack.reset();
            }
            return true;
        }
        return true;
    }

    // `text` holds the key.
    bool key(json::error_code& ec)
    {
        switch (frames.back()) {
        case Frame::TOP:
            if (!memberKeys.insert(text).second) {
                return refuse(ec);
            }
            memberKey = text;
            return true;
        case Frame::ELEMENT:
            // Which of two "job_id" the general parser keeps is its own affair.
            if (text == "job_id") {
                if (++elementJobIds > 1) {
                    return refuse(ec);
                }
                valueIsJobId = true;
            }
            if (element != Element::PASSED_OVER) {
                stack.push_key(text);
            }
            return true;
        case Frame::BUILT:
            stack.push_key(text);
            return true;
        case Frame::JOBS:
        case Frame::SKIPPED:
            return true;
        }
        return true;
    }

    // A value that is no container; `string` is its text when it is one.
    template <class Push>
    bool scalar(json::error_code& ec, Push push, const std::string* string = nullptr)
    {
        // A value alone is no reply.
        if (frames.empty()) {
            return refuse(ec);
        }
        switch (frames.back()) {
        case Frame::TOP:
            if (memberKey == "type") {
                if (string == nullptr || *string != "REPLY") {
                    return refuse(ec);
                }
                type = *string;
            } else if (memberKey == "request_id") {
                if (string == nullptr || !requests.contains(*string)) {
                    return refuse(ec);
                }
                requestId = *string;
            }
            stack.reset();
            push();
            members.emplace_back(std::move(memberKey), stack.release());
            return true;
        case Frame::ELEMENT:
            if (std::exchange(valueIsJobId, false) && element == Element::UNDECIDED) {
                element = Element::PASSED_OVER;
                for (std::size_t i = 0; string != nullptr && i < wanted.size(); ++i) {
                    if (!found[i] && wanted[i] == *string) {
                        found[i] = true;
                        element = Element::KEPT;
                    }
                }
            }
            if (element != Element::PASSED_OVER) {
                push();
            }
            return true;
        case Frame::BUILT:
            push();
            return true;
        case Frame::JOBS:
        case Frame::SKIPPED:
            return true;
        }
        return true;
    }

    const std::map<std::string, std::string>& requests;
    // The ids of the jobs asked for, and which of them the current "jobs" array has given.
    std::vector<std::string> wanted;
    std::vector<bool> found;

    std::vector<Frame> frames;
    // A key or string read in parts.
    std::string text;
    // The top-level members read, in order, and the key of the one being read.
    std::vector<std::pair<std::string, json::value>> members;
    std::set<std::string, std::less<>> memberKeys;
    std::string memberKey;
    std::optional<std::string> type;
    std::optional<std::string> requestId;
    // Builds a top-level member's value or an element, one at a time.
    json::value_stack stack;
    // The elements kept of the current "jobs" array.
    json::array jobs;
    Element element = Element::UNDECIDED;
    int elementJobIds = 0;
    // The element's next value is its "job_id".
    bool valueIsJobId = false;
};

} // namespace

std::optional<FilteredJobList> filterJobList(std::string_view text, const std::map<std::string, std::string>& requests)
{
    json::basic_parser<JobListFilter> parser(incomingJsonOptions(), requests);
    json::error_code ec;
    const std::size_t read = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || read != text.size()) {
        return std::nullopt;
    }
    return parser.handler().result();
}
