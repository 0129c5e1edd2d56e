/*
 * Checks how the DC job parameter records convert to and from Boost.JSON values. For writing, it
 * checks key order, numbers written as doubles and repetition counts written as unsigned integers.
 * For reading, it checks that integers fill number fields, that exact doubles fill counts, and
 * that extra keys and any key order are accepted. A parameterized suite passes each malformed text
 * through the non-throwing json::try_value_to and checks the first error reported and its source
 * location. Every record must also come back equal after a trip through serializeOutgoingJson.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <boost/json.hpp>

#include "json_common/job_parameters/dcparameters.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JsonTest::keysOf;
using JsonTest::parse;

namespace {

// Uses the non-throwing try_value_to, so a failed read comes back as an error code here rather
// than as the exception that RaisingFormThrowsTheConversionError expects.
template <class R>
boost::system::error_code readError(std::string_view text)
{
    const auto result = json::try_value_to<R>(parse(text));
    return result ? boost::system::error_code{} : result.error();
}

// A WaveParameters object that reads without error. repetitions is written as 3.0, so reading it
// also checks that an exact double is accepted as a count. waveWith and waveWithout build each
// failing case from this text.
const char* const waveJson = R"({"output_data_rate":10,"value_rate":100,"repetitions":3.0,"current_range":0.01,
                                 "values":[1,2.5],"bias":0.5})";

} // namespace

// Written keys follow each record's member order. AcCvParameters is checked only for its last key,
// and FastCyclingParameters and SteadyStairsParameters only for their key counts, 11 and 9.
TEST(DcParameters, KeyOrderFollowsTheMemberList)
{
    using Keys = std::vector<std::string>;
    EXPECT_EQ(keysOf(json::value_from(DpvParameters{})),
              (Keys{"output_data_rate", "current_range", "start_value", "step_value", "pulse_value", "invert_pulse",
                    "end_value", "step_time", "pulse_time"}));
    EXPECT_EQ(keysOf(json::value_from(NpvParameters{})),
              (Keys{"output_data_rate", "current_range", "base_value", "start_value", "step_value", "end_value",
                    "step_time", "pulse_time"}));
    EXPECT_EQ(keysOf(json::value_from(RampParameters{})),
              (Keys{"output_data_rate", "current_range", "start_value", "end_value", "scan_rate", "step_height",
                    "autorange"}));
    EXPECT_EQ(keysOf(json::value_from(SwvParameters{})),
              (Keys{"output_data_rate", "current_range", "start_value", "step_value", "amplitude", "end_value",
                    "period"}));
    EXPECT_EQ(keysOf(json::value_from(CvParameters{})),
              (Keys{"start_value", "first_vertex", "second_vertex", "end_value", "scan_rate", "output_data_rate",
                    "num_cycles", "autorange", "current_range", "turn_limit_check", "upper_turn_boundary",
                    "lower_turn_boundary", "step_height", "ir_drop"}));
    EXPECT_EQ(keysOf(json::value_from(AcCvParameters{})).back(), "ac_frequency");
    EXPECT_EQ(keysOf(json::value_from(FastCyclingParameters{})).size(), 11u);
    EXPECT_EQ(keysOf(json::value_from(OcvParameters{})), (Keys{"duration", "output_data_rate"}));
    EXPECT_EQ(keysOf(json::value_from(PogaParameters{})),
              (Keys{"bias", "duration", "output_data_rate", "autorange", "current_range"}));
    EXPECT_EQ(keysOf(json::value_from(SteadyStairsParameters{})).size(), 9u);
    EXPECT_EQ(keysOf(json::value_from(WaveFileParameters{})),
              (Keys{"output_data_rate", "value_rate", "repetitions", "current_range", "resource_id", "bias"}));
}

// Every number field is written as a double, so a default 0 serializes as 0E0, while repetitions
// stays an unsigned integer. num_cycles is a number field, so 2.5 is kept as 2.5.
TEST(DcParameters, WritesNumbersAsDoublesAndCountsAsUnsigned)
{
    WaveParameters wave;
    wave.values = {1.0, 2.0};
    const auto jv = json::value_from(wave);
    EXPECT_EQ(json::serialize(jv),
              R"({"output_data_rate":0E0,"value_rate":0E0,"repetitions":1,"current_range":0E0,)"
              R"("values":[1E0,2E0],"bias":0E0})");
    EXPECT_TRUE(jv.at("repetitions").is_uint64());

    CvParameters cv;
    cv.num_cycles = 2.5;
    EXPECT_EQ(json::value_from(cv).at("num_cycles").as_double(), 2.5);
}

// Reading back a default CvParameters must give an equal record, which ties the writer's defaults
// to the reader.
TEST(DcParameters, DefaultsAreZeroExceptRepetitions)
{
    EXPECT_EQ(WaveParameters{}.repetitions, 1u);
    EXPECT_EQ(WaveFileParameters{}.repetitions, 1u);
    EXPECT_EQ(json::value_to<CvParameters>(json::value_from(CvParameters{})), CvParameters{});
}

// JSON integers such as 10 and -1 fill double members, and the 3.0 in waveJson reads as the count
// 3.
TEST(DcParameters, ReadsIntegersAsNumbersAndExactDoublesAsCounts)
{
    const auto cv = json::value_to<CvParameters>(parse(R"({"start_value":0,"first_vertex":1,"second_vertex":-1,
        "end_value":0,"scan_rate":0.1,"output_data_rate":10,"num_cycles":2,"autorange":true,"current_range":0.01,
        "turn_limit_check":false,"upper_turn_boundary":0,"lower_turn_boundary":0,"step_height":0,"ir_drop":0})"));
    EXPECT_EQ(cv.num_cycles, 2.0);
    EXPECT_EQ(cv.second_vertex, -1.0);
    EXPECT_TRUE(cv.autorange);

    const auto wave = json::value_to<WaveParameters>(parse(waveJson));
    EXPECT_EQ(wave.repetitions, 3u);
    EXPECT_EQ(wave.values, (std::vector<double>{1.0, 2.5}));
    EXPECT_EQ(wave.bias, 0.5);
}

// Ten keys in a shuffled order for a record that writes nine. The read still succeeds, and each
// value lands in its own member whatever its position.
TEST(DcParameters, ExtraKeysAndKeyOrderDoNotMatter)
{
    const auto stairs = json::value_to<SteadyStairsParameters>(parse(R"({"ir_drop":5,"current_range":1,
        "autorange":false,"output_data_rate":2,"stability_tolerance":3,"hold_time":4,"step_height":5,
        "step_time":6,"end_value":7,"start_value":8})"));
    EXPECT_EQ(stairs.start_value, 8.0);
    EXPECT_EQ(stairs.current_range, 1.0);
}

// One failing read. name becomes the test's name through CaseName, read runs the conversion inside
// the test, and expected is the Boost.JSON error that read must return.
struct ReadFailure {
    const char* name;
    std::function<boost::system::error_code()> read;
    boost::json::error expected;
};

class DcParametersReadFailure : public testing::TestWithParam<ReadFailure> {};

// has_location requires the error code to carry a source location as well as the right value.
TEST_P(DcParametersReadFailure, ReportsTheFirstFailingMember)
{
    const auto ec = GetParam().read();
    EXPECT_EQ(ec, GetParam().expected) << ec.message();
    EXPECT_TRUE(ec.has_location());
}

namespace {

// Sets key to the parsed value, replacing the member or adding it.
std::string waveWith(std::string_view key, std::string_view value)
{
    auto jv = parse(waveJson);
    jv.as_object()[key] = parse(value);
    return json::serialize(jv);
}

std::string waveWithout(std::initializer_list<std::string_view> keys)
{
    auto jv = parse(waveJson);
    for (const auto key : keys) {
        jv.as_object().erase(key);
    }
    return json::serialize(jv);
}

// Captures the text by value, so the conversion runs when each test runs, not when the suite is
// instantiated.
template <class R>
std::function<boost::system::error_code()> reading(std::string text)
{
    return [text] { return readError<R>(text); };
}

} // namespace

// Members are read in member order and the first failure is reported. In
// first_failing_member_wins, bias is also missing, yet the not_number from value_rate wins. A
// count must be an exact non-negative integer, so 3.5 and -1 both give not_exact. An array, a
// string or null in place of the record gives not_object.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcParametersReadFailure,
    testing::Values(
        ReadFailure{"count_with_fraction", reading<WaveParameters>(waveWith("repetitions", "3.5")),
                    json::error::not_exact},
        ReadFailure{"negative_count", reading<WaveParameters>(waveWith("repetitions", "-1")), json::error::not_exact},
        ReadFailure{"count_as_text", reading<WaveParameters>(waveWith("repetitions", R"("3")")),
                    json::error::not_number},
        ReadFailure{"missing_member", reading<WaveParameters>(waveWithout({"bias"})), json::error::size_mismatch},
        // value_rate precedes bias in the member list, so its failure wins.
        ReadFailure{"first_failing_member_wins", reading<WaveParameters>(R"({"output_data_rate":1,
                    "value_rate":"x","repetitions":1,"current_range":1,"values":[]})"),
                    json::error::not_number},
        ReadFailure{"missing_member_before_bad_member",
                    reading<WaveParameters>(waveWithout({"value_rate", "bias"})), json::error::size_mismatch},
        ReadFailure{"array_instead_of_object", reading<CvParameters>("[]"), json::error::not_object},
        ReadFailure{"string_instead_of_object", reading<CvParameters>(R"("cv")"), json::error::not_object},
        ReadFailure{"null_instead_of_object", reading<CvParameters>("null"), json::error::not_object},
        ReadFailure{"flag_as_number", reading<PogaParameters>(R"({"bias":0,"duration":1,"output_data_rate":1,
                    "autorange":1,"current_range":1})"),
                    json::error::not_bool},
        ReadFailure{"values_not_array", reading<WaveParameters>(waveWith("values", "1.0")), json::error::not_array},
        ReadFailure{"values_element_not_number", reading<WaveParameters>(waveWith("values", R"([0.0,"x"])")),
                    json::error::not_number},
        ReadFailure{"text_not_string", reading<WaveFileParameters>(R"({"output_data_rate":1,"value_rate":1,
                    "repetitions":1,"current_range":1,"resource_id":5,"bias":0})"),
                    json::error::not_string}),
    CaseName());

// The raising value_to throws a boost::system::system_error carrying the same code that
// try_value_to returns for the same text.
TEST(DcParameters, RaisingFormThrowsTheConversionError)
{
    try {
        json::value_to<WaveParameters>(parse(waveWith("repetitions", "3.5")));
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), json::error::not_exact);
    }
}

namespace {

template <class R>
void expectRoundTrip(const R& record)
{
    const auto text = serializeOutgoingJson(json::value_from(record));
    EXPECT_EQ(json::value_to<R>(parse(text)), record) << text;
}

} // namespace

// Arguments fill members in declaration order. Values such as 1.0 / 3.0 and 1e-6 require the
// written text to keep each double exactly.
TEST(DcParameters, EveryRecordRoundTrips)
{
    expectRoundTrip(CvParameters{0.1, 0.2, -0.3, 0.4, 0.05, 10, 2.5, true, 1e-3, true, 1e-4, -1e-4, 1e-3, 12.5});
    expectRoundTrip(AcCvParameters{0.1, 0.2, -0.3, 0.4, 0.05, 10, 0.5, false, 1e-3, true, 1e-4, -1e-4, 1e-3, 0.01,
                                   1000});
    expectRoundTrip(DpvParameters{0.1, 0.01, 0.05, 0.9, 0.2, 0.05, true, 20, 1e-6});
    expectRoundTrip(FastCyclingParameters{0.5, -0.5, 0, 1, 100, 10, true, 1e-3, true, 1e-3, -1e-3});
    expectRoundTrip(NpvParameters{0, 0.1, 0.01, 0.9, 0.2, 0.05, 20, 1e-6});
    expectRoundTrip(OcvParameters{60, 1});
    expectRoundTrip(PogaParameters{0.3, 60, 5, true, 1e-2});
    expectRoundTrip(RampParameters{0, 1, 0.1, 1e-3, 10, true, 1e-3});
    expectRoundTrip(SteadyStairsParameters{0, 1, 10, 0.1, 2, 1e-6, 5, false, 1e-3});
    expectRoundTrip(SwvParameters{0, 0.01, 0.05, 1, 0.1, 20, 1e-6});
    expectRoundTrip(WaveParameters{100, 1000, 7, 1e-3, {0.1, 0.2, 1.0 / 3.0}, 0.05});
    expectRoundTrip(WaveFileParameters{100, 1000, 2, 1e-3, "res-1", -0.05});
}
