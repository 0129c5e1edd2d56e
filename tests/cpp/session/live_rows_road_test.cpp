// LIVE_DATA_ROWS events take one of two roads: read straight into rows, or
// parsed into a JSON document whose "data" is converted. Every frame below goes
// through a session on each road and must give the same rows, bit for bit, to
// a rows handler and to a DC job's listener, and the same lines on standard
// error and output.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "captured_streams.hpp"
#include "double_bits.hpp"
#include "fake_transport.hpp"
#include "support/allocation_probe.hpp"
#include "ostrel_link_json/events/livedatarowsreader.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/livedatafeatures.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace live_rows_road_test {

namespace {

using Rows = std::vector<std::vector<double>>;
// Each call's rows as the bits of their doubles, so that -0.0 and 0.0 differ.
using Bits = std::vector<std::vector<std::vector<std::uint64_t>>>;

// What one session made of a frame.
struct Outcome {
    Bits handlerRows;
    Bits listenerRows;
    std::string err;
    std::string out;

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << o.handlerRows.size() << " handler calls, " << o.listenerRows.size() << " listener calls, err \""
        << o.err << "\", out \"" << o.out << "\"";
}

// A session with a rows handler and a DC job's live-data features; with
// `document`, also a raw rows callback that has no rows reading, which sends
// every rows event down the road of a JSON document.
class Road {
public:
    explicit Road(bool document)
        : session(makeFakeSession(world)),
          features({[this](const DcLiveDataEvent& event) {
              if (event.kind == DcLiveDataEvent::ROWS) {
                  outcome.listenerRows.push_back(bitsOf(*event.rows));
              }
          }})
    {
        session->setEventHandler(OstrelLinkEventHandler::makeLiveDataRowsEventHandler(
            [this](const Rows& rows) { outcome.handlerRows.push_back(bitsOf(rows)); }));
        features.setEventHandlers(*session);
        if (document) {
            session->addEventHandler(EventTypeEnum::LIVE_DATA_ROWS,
                                     std::make_shared<LinkJsonSession::EventCallback>([](const boost::json::object&) {}));
        }
    }

    ~Road() { features.removeEventHandlers(*session); }

    Outcome take(const std::string& frame)
    {
        outcome = {};
        CapturedStreams streams;
        session->dispatchIncommingJson(frame);
        outcome.err = streams.err.str();
        outcome.out = streams.out.str();
        return outcome;
    }

private:
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session;
    DcMeasurementJobFeatures features;
    Outcome outcome;
};

std::string event(const std::string& body)
{
    return R"({"type":"EVENT","event":)" + body + "}";
}

std::string rowsEvent(const std::string& data)
{
    return event(R"({"type":"LIVE_DATA_ROWS","data":)" + data + "}");
}

std::string shortest(double value)
{
    return boost::json::serialize(boost::json::value(value));
}

// Ten rows of time, potential and current as the workstation writes them.
std::string tenRows()
{
    std::string data = "[";
    for (int row = 0; row < 10; ++row) {
        const double potential = -0.5 + 1e-4 * row + 1e-7 * std::sin(row);
        data += (row == 0 ? "[" : ",[") + shortest(1e-3 * row) + "," + shortest(potential) + "," +
                shortest(potential / 1000.0 + 1e-6) + "]";
    }
    return rowsEvent(data + "]");
}

// More than the direct road takes at once: about 1.4 MB. Times of whole
// milliseconds, written as integers: the table is built each time the test
// program starts, and a shortest double text of each row would cost more
// than the rest of the start together.
std::string hugeEvent()
{
    std::string data = "[";
    data.reserve(1'600'000);
    char number[16];
    for (int row = 0; row < 60000; ++row) {
        const auto end = std::to_chars(std::begin(number), std::end(number), row).ptr;
        data += row == 0 ? "[" : ",[";
        data.append(number, end);
        data += "e-3,-0.4998999158529016]";
    }
    return rowsEvent(data + "]");
}

std::string nested(int depth)
{
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

} // namespace

struct FrameCase {
    const char* name;
    std::string frame;
    // Read straight into rows, without a JSON document.
    bool direct;
};

namespace {

class LiveRowsRoads : public testing::TestWithParam<FrameCase> {};

TEST_P(LiveRowsRoads, GiveTheSameRowsOrTheSameError)
{
    const auto& c = GetParam();
    Road direct(false);
    Road document(true);
    EXPECT_EQ(direct.take(c.frame), document.take(c.frame));
    LiveDataRowsReader reader;
    EXPECT_EQ(reader.read(c.frame), c.direct);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LiveRowsRoads,
    testing::Values(
        // Ordinary frames.
        FrameCase{"ten_rows_of_full_precision", tenRows(), true},
        FrameCase{"two_rows", rowsEvent("[[1.0,2.0],[3,4]]"), true},
        FrameCase{"no_rows", rowsEvent("[]"), true},
        FrameCase{"one_empty_row", rowsEvent("[[]]"), true},
        FrameCase{"rows_of_unequal_length", rowsEvent("[[1],[2,3,4],[]]"), true},
        FrameCase{"members_in_another_order", R"({"event":{"data":[[1,2]],"type":"LIVE_DATA_ROWS"},"type":"EVENT"})",
                  true},
        FrameCase{"white_space_everywhere",
                  " {\t\"type\" : \"EVENT\" ,\n\"event\" : { \"type\" : \"LIVE_DATA_ROWS\" , \"data\" : [ [ 1 ,\r2 ] ] } } ",
                  true},
        FrameCase{"members_with_escapes",
                  event(R"({"type":"LIVE_DATA_ROWS","data":[[1]],"job_id":"job-1","seq":12,"ok":true,"none":null,)"
                        R"("extra":{"a":[1,{"b":[2.5e3,"\u00e9"]}]},"name":"é"})"),
                  false},
        FrameCase{"members_the_reader_passes_over",
                  event(R"({"type":"LIVE_DATA_ROWS","data":[[1]],"job_id":"job-é","seq":-0,"ok":false,"none":null,)"
                        R"("extra":{"a":[1,{"b":[2.5e3,""]}]}})"),
                  true},
        FrameCase{"members_beside_the_event",
                  R"({"type":"EVENT","id":"x","n":[1,{"m":null}],"event":{"type":"LIVE_DATA_ROWS","data":[[1]]}})",
                  true},
        // Every number form.
        FrameCase{"integers", rowsEvent("[[0,7,-7,123456789,-9223372036854775808,9223372036854775807]]"), true},
        FrameCase{"negative_zero_integer_reads_as_zero", rowsEvent("[[-0]]"), true},
        FrameCase{"negative_zeros_with_fraction_or_exponent", rowsEvent("[[-0.0,-0e0,-0E-5,0e0,0.0]]"), true},
        FrameCase{"exponents", rowsEvent("[[1E5,1e+5,1e-5,1.5E+300,-2.5e-300,12e0]]"), true},
        FrameCase{"seventeen_digits",
                  rowsEvent("[[0.1,0.30000000000000004,-0.49989991585290156,-0.0004988999158529016,"
                            "1.2345678901234567e-05,0.009000000000000001]]"),
                  true},
        FrameCase{"nineteen_significant_digits", rowsEvent("[[0.1234567890123456789,-9.999999999999999999e-7]]"),
                  true},
        FrameCase{"leading_zeros_are_not_significant", rowsEvent("[[0.0000000000000000000001234567890123456789]]"),
                  true},
        FrameCase{"twenty_significant_digits", rowsEvent("[[0.30000000000000000004,0.99999999999999999999]]"), false},
        FrameCase{"halfway_between_two_doubles",
                  rowsEvent("[[1.00000000000000011102230246251565404236316680908203125]]"), false},
        FrameCase{"integers_beyond_64_bits", rowsEvent("[[18446744073709551616,-9223372036854775809]]"), false},
        FrameCase{"integer_of_thirty_digits", rowsEvent("[[123456789012345678901234567890]]"), false},
        FrameCase{"integers_beyond_doubles_exact_range",
                  rowsEvent("[[9007199254740993,1000000000000000001,9223372036854775807]]"), true},
        // The limits of a double.
        FrameCase{"subnormals", rowsEvent("[[4.9e-324,2.2250738585072011e-308,-5e-324]]"), true},
        FrameCase{"below_half_the_smallest_subnormal", rowsEvent("[[2.4703282292062327e-324,1e-400]]"), true},
        FrameCase{"largest_finite", rowsEvent("[[1.7976931348623157e308,-1.7976931348623157e308]]"), true},
        FrameCase{"rounding_to_the_largest_finite", rowsEvent("[[1.7976931348623158e308]]"), true},
        FrameCase{"overflow_to_infinity", rowsEvent("[[1e400,-1e400,1.7976931348623159e308]]"), false},
        FrameCase{"literals", rowsEvent("[[NaN,Infinity,-Infinity]]"), false},
        // Text the general parser reads and the direct road leaves to it.
        FrameCase{"comment", R"({"type":"EVENT",/* c */"event":{"type":"LIVE_DATA_ROWS","data":[[1]]}} // c)", false},
        FrameCase{"trailing_commas", R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[1,2],],},})", false},
        FrameCase{"data_twice", event(R"({"type":"LIVE_DATA_ROWS","data":[[1]],"data":[[2]]})"), false},
        FrameCase{"type_twice", R"({"type":"EVENT","type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[1]]}})",
                  false},
        FrameCase{"event_twice",
                  R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[1]]},"event":{"type":"LIVE_DATA_ROWS","data":[[2]]}})",
                  false},
        FrameCase{"escaped_key", event(R"({"typ\u0065":"LIVE_DATA_ROWS","data":[[1]]})"), false},
        FrameCase{"escaped_type", event(R"({"type":"LIVE_DATA_\u0052OWS","data":[[1]]})"), false},
        FrameCase{"deeply_nested_member", event(R"({"type":"LIVE_DATA_ROWS","data":[[1]],"x":)" + nested(12) + "}"),
                  false},
        FrameCase{"larger_than_the_direct_road_takes", hugeEvent(), false},
        // Malformed and hostile frames.
        FrameCase{"nested_beyond_the_limit", event(R"({"type":"LIVE_DATA_ROWS","data":[[1]],"x":)" + nested(40) + "}"),
                  false},
        FrameCase{"truncated", R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[1,2]])", false},
        FrameCase{"text_after_the_message", rowsEvent("[[1,2]]") + "x", false},
        FrameCase{"second_message_after_the_first", rowsEvent("[[1,2]]") + "{}", false},
        FrameCase{"nul_after_the_message", rowsEvent("[[1,2]]") + std::string(1, '\0'), false},
        FrameCase{"white_space_after_the_message", rowsEvent("[[1,2]]") + " \t\r\n", true},
        FrameCase{"form_feed_after_the_message", rowsEvent("[[1,2]]") + "\f", false},
        FrameCase{"closing_bracket_of_another_kind", R"({"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[1,2]]]})",
                  false},
        FrameCase{"missing_comma", rowsEvent("[[1 2]]"), false},
        FrameCase{"double_comma", rowsEvent("[[1,,2]]"), false},
        FrameCase{"leading_zero", rowsEvent("[[01]]"), false},
        FrameCase{"point_without_digits", rowsEvent("[[1.,.5]]"), false},
        FrameCase{"plus_sign", rowsEvent("[[+1]]"), false},
        FrameCase{"lone_minus", rowsEvent("[[-]]"), false},
        FrameCase{"exponent_without_digits", rowsEvent("[[1e+]]"), false},
        FrameCase{"two_points", rowsEvent("[[1.5.5]]"), false},
        FrameCase{"hexadecimal", rowsEvent("[[0x10]]"), false},
        FrameCase{"unquoted_key", event(R"({"type":"LIVE_DATA_ROWS",data:[[1]]})"), false},
        FrameCase{"misspelt_literal_in_a_member", event(R"({"type":"LIVE_DATA_ROWS","data":[[1]],"x":tru})"), false},
        FrameCase{"invalid_utf8_in_a_member", event("{\"type\":\"LIVE_DATA_ROWS\",\"data\":[[1]],\"x\":\"\xC3\"}"),
                  false},
        FrameCase{"surrogate_in_utf8", event("{\"type\":\"LIVE_DATA_ROWS\",\"data\":[[1]],\"x\":\"\xED\xA0\x80\"}"),
                  false},
        FrameCase{"invalid_utf8_outside_strings", rowsEvent("[[1]]") + "\xA0", false},
        FrameCase{"control_character_in_a_string",
                  event(std::string(R"({"type":"LIVE_DATA_ROWS","data":[[1]],"x":"a)") + '\x01' + "b\"}"), false},
        FrameCase{"lone_surrogate_escape", event(R"({"type":"LIVE_DATA_ROWS","data":[[1]],"x":"\ud800"})"), false},
        // Rows the conversion refuses, and messages that hold no rows.
        FrameCase{"number_as_text", rowsEvent(R"([["1"]])"), false},
        FrameCase{"booleans_and_null", rowsEvent("[[true,null]]"), false},
        FrameCase{"rows_not_arrays", rowsEvent("[1,2]"), false},
        FrameCase{"rows_nested_too_deep", rowsEvent("[[[1]]]"), false},
        FrameCase{"data_an_object", rowsEvent(R"({"0":[1.0]})"), false},
        FrameCase{"data_null", rowsEvent("null"), false},
        FrameCase{"without_data", event(R"({"type":"LIVE_DATA_ROWS"})"), false},
        FrameCase{"lower_case_event_type", event(R"({"type":"live_data_rows","data":[[1]]})"), false},
        FrameCase{"another_event_type", event(R"({"type":"LIVE_DATA_ROWS_","data":[[1]]})"), false},
        FrameCase{"event_type_a_number", event(R"({"type":7,"data":[[1]]})"), false},
        FrameCase{"reply_holding_rows", R"({"type":"REPLY","event":{"type":"LIVE_DATA_ROWS","data":[[1]]}})", false},
        FrameCase{"message_type_a_number", R"({"type":5,"event":{"type":"LIVE_DATA_ROWS","data":[[1]]}})", false},
        FrameCase{"event_an_array", R"({"type":"EVENT","event":[{"type":"LIVE_DATA_ROWS","data":[[1]]}]})", false},
        FrameCase{"message_an_array", "[" + rowsEvent("[[1]]") + "]", false},
        FrameCase{"message_a_string", R"("LIVE_DATA_ROWS")", false},
        FrameCase{"without_event", R"({"type":"EVENT","LIVE_DATA_ROWS":1})", false}),
    CaseName());

// The reader keeps its rows' memory from event to event: rows of one shape
// must not leak into the next event of another.
TEST(LiveRowsRoads, EventsOfChangingShapeFollowEachOtherOnOneSession)
{
    const std::vector<std::string> frames{rowsEvent("[[1,2,3],[4,5,6],[7,8,9]]"), rowsEvent("[[1]]"),
                                          rowsEvent("[[0.5,0.25],[],[1e-3]]"), rowsEvent("[[1,2]"),
                                          rowsEvent("[]"), tenRows(), rowsEvent("[[2]]")};
    Road direct(false);
    Road document(true);
    for (const auto& frame : frames) {
        EXPECT_EQ(direct.take(frame), document.take(frame)) << frame;
    }
}

// What the reader keeps after a text is bounded by that text: its rows' own
// memory, at most as much again, and a parser and copy of a few times the text,
// beyond a fixed allowance, whatever events came before.
constexpr std::size_t KEPT_ALLOWANCE = std::size_t{1} << 20;

std::string rowOf(std::size_t values, const char* value)
{
    std::string row = "[";
    for (std::size_t i = 0; i < values; ++i) {
        row += (i == 0 ? "" : ",") + std::string(value);
    }
    return row + "]";
}

// `empty` empty rows, then one row of `values` ones.
std::string emptyRowsThenALongOne(std::size_t empty, std::size_t values)
{
    std::string data = "[";
    for (std::size_t i = 0; i < empty; ++i) {
        data += "[],";
    }
    return rowsEvent(data + rowOf(values, "1") + "]");
}

std::string manyShortRows(std::size_t rows)
{
    std::string data = "[";
    for (std::size_t i = 0; i < rows; ++i) {
        data += (i == 0 ? "[1]" : ",[1]");
    }
    return rowsEvent(data + "]");
}

std::vector<std::string> longRowMovingDown()
{
    std::vector<std::string> events;
    for (std::size_t k = 0; k < 40; ++k) {
        events.push_back(emptyRowsThenALongOne(k, 40'000));
    }
    return events;
}

std::vector<std::string> oneLargeEventThenSmallOnes(const std::string& large)
{
    std::vector<std::string> events{large};
    for (int i = 0; i < 5; ++i) {
        events.push_back(tenRows());
    }
    return events;
}

std::vector<std::string> largeAndSmallInTurn()
{
    std::vector<std::string> events;
    for (std::size_t k = 0; k < 10; ++k) {
        events.push_back(emptyRowsThenALongOne(k, 100'000));
        events.push_back(rowsEvent("[[1,2,3]]"));
    }
    return events;
}

} // namespace

struct KeptMemoryCase {
    const char* name;
    std::function<std::vector<std::string>()> events;
};

namespace {

std::size_t rowsBytes(const Rows& rows)
{
    std::size_t bytes = 0;
    for (const auto& row : rows) {
        bytes += sizeof(row) + row.size() * sizeof(double);
    }
    return bytes;
}

class LiveRowsReaderMemory : public testing::TestWithParam<KeptMemoryCase> {};

TEST_P(LiveRowsReaderMemory, KeepsNoMoreThanTheLastEventNeeds)
{
    // Made first, so that only the reader's memory is counted below.
    const std::vector<std::string> events = GetParam().events();
    const std::size_t before = liveHeapBytes();
    LiveDataRowsReader reader;
    for (std::size_t i = 0; i < events.size(); ++i) {
        ASSERT_TRUE(reader.read(events[i])) << "event " << i;
        const std::size_t kept = liveHeapBytes() - before;
        const std::size_t bound = 3 * rowsBytes(reader.rows()) + 32 * events[i].size() + KEPT_ALLOWANCE;
        EXPECT_LE(kept, bound) << "after event " << i << " of " << events[i].size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LiveRowsReaderMemory,
    testing::Values(KeptMemoryCase{"a_long_row_one_place_further_each_event", longRowMovingDown},
                    KeptMemoryCase{"many_rows_then_few",
                                   [] { return oneLargeEventThenSmallOnes(manyShortRows(100'000)); }},
                    KeptMemoryCase{"one_long_row_then_short_ones",
                                   [] { return oneLargeEventThenSmallOnes(rowsEvent("[" + rowOf(200'000, "0.5") + "]")); }},
                    KeptMemoryCase{"large_and_small_in_turn", largeAndSmallInTurn}),
    CaseName());

} // namespace

} // namespace live_rows_road_test
