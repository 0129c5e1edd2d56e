/*
 * Checks how the impedance parameter records are written to and read from Boost.JSON with
 * value_from and value_to. The records cover EIS generate and table ranges, multisine generate and
 * table ranges, and GEIS generate and table ranges. A fixed set of records, built once, is written
 * to check key order and number kinds, and is read back to check round trips. The parameterized
 * suites take the written form of a record, change one member with rangeWith or topWith, and read
 * it again. In one suite the reader must return the default record; in the other it must raise a
 * given Boost.JSON error.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/named_case.hpp"

#include "json_common/job_parameters/eismultisineparameters.hpp"
#include "json_common/job_parameters/eisparameters.hpp"
#include "json_common/job_parameters/geisparameters.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JsonTest::keysOf;
using JsonTest::parse;
using JsonTest::raisedReading;
using JsonTest::roundTrip;
using Keys = std::vector<std::string>;

namespace {

// The aggregate order is frequency, amplitude, pre_duration, pre_waves, meas_duration, meas_waves,
// which matches the written order checked below. Both entries have a nonzero frequency and
// meas_waves, so a dropped or swapped member shows up as a round-trip mismatch.
const EisParametersFrequencyTableEntry entryA{1000, 0.01, 0.5, 2, 1.5, 3};
const EisParametersFrequencyTableEntry entryB{0.1, 0.02, 0, 0, 20, 1};

// Between them, the fixture records hold all three drift correction values (DC_ONLY, OFF, FULL),
// so every named value is written and read back at least once.
const EisParametersGenerate eisGenerate{0.1, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01, DriftCorrection::DC_ONLY};
// The negative bias checks that the sign survives the round trip. The two entries also check that
// the spectrum keeps its order.
const EisParametersFrequencyTable eisTable{-0.2, {entryA, entryB}, DriftCorrection::OFF};
const EisMultisineParametersGenerate multisineGenerate{0.1, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.01, 0.3, 4,
                                                       2, 8, 3, 1, false, DriftCorrection::FULL};
// The harmonics are {harmonic, weight} pairs, and the second one is index 1 in the key test. The
// wave flag is set to true, so the flag test can tell a written true apart from an absent flag.
const EisMultiSineTable multisineTable{0.1, 0.2, 1, 0.3, 4, 0.01, 10, {{1, 1.0}, {3, 0.5}}, true, std::nullopt};
const GeisVaParametersFrequencyTable geisTable{1e-3, 1e-5, 1e-2, {entryA}, DriftCorrection::FULL};
// The written form of this record has no drift_correction key, while geisTable writes one as its
// last key.
const GeisVaParametersGenerate geisGenerate{1e-3, 0.5, 1e5, 1000, 10, 5, 0.2, 1, 0.3, 4, 0.01, 1e-5, 1e-2,
                                            std::nullopt};

// EIS generate and GEIS generate ranges share this order. The multisine generate range uses its
// own order, with amplitude before meas_duration and four multisine keys at the end.
const Keys generateRangeKeys{"type",         "min_frequency", "max_frequency", "start_frequency",
                             "points_per_decade_upper",       "points_per_decade_lower",
                             "pre_duration", "pre_waves",     "meas_duration", "meas_waves", "amplitude"};

} // namespace

// Boost.JSON objects keep their insertion order, so keysOf shows the exact order in which each
// writer adds its members, at the top level and in nested ranges and entries.
TEST(ImpedanceParameters, KeyOrdersOfEveryRecord)
{
    auto jv = json::value_from(eisGenerate);
    EXPECT_EQ(keysOf(jv), (Keys{"bias", "frequency_range", "drift_correction"}));
    EXPECT_EQ(keysOf(jv.at("frequency_range")), generateRangeKeys);
    // The "type" member tells generate ranges from table ranges. Table ranges write "table" here,
    // as the serialized text in the next test shows.
    EXPECT_EQ(jv.at("frequency_range").at("type"), "generate");

    jv = json::value_from(eisTable);
    EXPECT_EQ(keysOf(jv), (Keys{"bias", "frequency_range", "drift_correction"}));
    EXPECT_EQ(keysOf(jv.at("frequency_range")), (Keys{"type", "spectrum"}));
    EXPECT_EQ(keysOf(jv.at("frequency_range").at("spectrum").at(0)),
              (Keys{"frequency", "amplitude", "pre_duration", "pre_waves", "meas_duration", "meas_waves"}));

    jv = json::value_from(multisineGenerate);
    EXPECT_EQ(keysOf(jv), (Keys{"bias", "frequency_range", "multisine_wave_in_result", "drift_correction"}));
    EXPECT_EQ(keysOf(jv.at("frequency_range")),
              (Keys{"type", "min_frequency", "max_frequency", "start_frequency", "points_per_decade_upper",
                    "points_per_decade_lower", "pre_duration", "pre_waves", "amplitude", "meas_duration",
                    "meas_waves", "multisine_pre_waves", "multisine_meas_waves", "multisine_decades",
                    "multisine_starting_harmonic"}));

    jv = json::value_from(multisineTable);
    EXPECT_EQ(keysOf(jv), (Keys{"bias", "frequency_range", "multisine_wave_in_result"}));
    EXPECT_EQ(keysOf(jv.at("frequency_range")), (Keys{"type", "fundamental_frequency", "pre_duration", "pre_waves",
                                                       "meas_duration", "meas_waves", "amplitude", "harmonics"}));
    EXPECT_EQ(keysOf(jv.at("frequency_range").at("harmonics").at(1)), (Keys{"harmonic", "weight"}));

    jv = json::value_from(geisGenerate);
    // GEIS records put the current amplitude limits at the top level, between bias and
    // frequency_range.
    EXPECT_EQ(keysOf(jv), (Keys{"bias", "minimum_current_amplitude", "maximum_current_amplitude", "frequency_range"}));
    EXPECT_EQ(keysOf(jv.at("frequency_range")), generateRangeKeys);

    jv = json::value_from(geisTable);
    EXPECT_EQ(keysOf(jv), (Keys{"bias", "minimum_current_amplitude", "maximum_current_amplitude", "frequency_range",
                                "drift_correction"}));
    EXPECT_EQ(keysOf(jv.at("frequency_range")), (Keys{"type", "spectrum"}));
}

// Boost.JSON writes doubles in exponent form, so 0E0 and 1E0 show that whole-valued fields are
// stored as doubles. The counts 2 and 3 are written as plain integers. A nullopt drift correction
// writes no key at all.
TEST(ImpedanceParameters, WritesNumbersAsDoublesAndCountsAsUnsigned)
{
    EXPECT_EQ(json::serialize(json::value_from(EisParametersFrequencyTable{0, {{1, 0, 0, 2, 0, 3}}, std::nullopt})),
              R"({"bias":0E0,"frequency_range":{"type":"table","spectrum":[{"frequency":1E0,"amplitude":0E0,)"
              R"("pre_duration":0E0,"pre_waves":2,"meas_duration":0E0,"meas_waves":3}]}})");
    // Even a default-built record writes its frequency as a double and its harmonic count as
    // uint64, so the JSON kinds do not depend on the values.
    const auto range = json::value_from(EisMultisineParametersGenerate{}).at("frequency_range");
    EXPECT_TRUE(range.at("min_frequency").is_double());
    EXPECT_TRUE(range.at("multisine_starting_harmonic").is_uint64());
    // An empty spectrum is still written as an empty array rather than left out.
    EXPECT_EQ(json::serialize(json::value_from(EisParametersFrequencyTable{})),
              R"({"bias":0E0,"frequency_range":{"type":"table","spectrum":[]}})");
}

TEST(ImpedanceParameters, EveryRecordRoundTripsWithAndWithoutItsOptionals)
{
    EXPECT_EQ(roundTrip(eisGenerate), eisGenerate);
    EXPECT_EQ(roundTrip(eisTable), eisTable);
    EXPECT_EQ(roundTrip(multisineGenerate), multisineGenerate);
    EXPECT_EQ(roundTrip(multisineTable), multisineTable);
    EXPECT_EQ(roundTrip(geisTable), geisTable);
    EXPECT_EQ(roundTrip(geisGenerate), geisGenerate);
    EXPECT_EQ(roundTrip(EisParametersFrequencyTable{}), EisParametersFrequencyTable{});

    // With both optionals cleared, only the two required keys are written, and reading them back
    // gives nullopt again rather than a default value.
    auto unset = multisineGenerate;
    unset.multisine_wave_in_result.reset();
    unset.drift_correction.reset();
    EXPECT_EQ(keysOf(json::value_from(unset)), (Keys{"bias", "frequency_range"}));
    EXPECT_EQ(roundTrip(unset), unset);
    // Setting the flag to false checks that false is written as a real value and is not treated
    // like an unset optional.
    auto set = multisineTable;
    set.multisine_wave_in_result = false;
    EXPECT_EQ(json::value_from(set).at("multisine_wave_in_result"), false);
    EXPECT_EQ(roundTrip(set), set);
}

// Each case carries a label and a thunk that returns whether reading its text gave the reader's
// default record.
struct DefaultCase {
    const char* name;
    std::function<bool()> read;
};

// Each case carries a label and a thunk that returns the error code raisedReading reports, which
// must equal expected.
struct RaisingCase {
    const char* name;
    std::function<boost::system::error_code()> read;
    boost::json::error expected;
};

namespace {

// Reads the text as R and tells whether it gave R's default record.
template <class R>
std::function<bool()> givesDefault(std::string text)
{
    // The text is captured by value, so the thunk still owns it when gtest runs the case long
    // after the temporary strings are gone.
    return [text] { return json::value_to<R>(parse(text)) == R{}; };
}

template <class R>
std::function<boost::system::error_code()> raises(std::string text)
{
    // Only builds the thunk. The text is not read until the test body calls it.
    return [text] { return raisedReading<R>(text); };
}

// The written form of a record with one member of "frequency_range" replaced
// (or removed, for an empty value).
template <class R>
std::string rangeWith(const R& record, std::string_view key, std::string_view value)
{
    auto jv = json::value_from(record);
    JsonTest::replaceMember(jv.at("frequency_range").as_object(), key, value);
    return json::serialize(jv);
}

// Same as rangeWith, but replaces or removes a top-level member of the written record.
template <class R>
std::string topWith(const R& record, std::string_view key, std::string_view value)
{
    auto jv = json::value_from(record);
    JsonTest::replaceMember(jv.as_object(), key, value);
    return json::serialize(jv);
}

// Moves minimum_current_amplitude from the top level into frequency_range. The GEIS generate
// reader does not find it at the top level, so it returns the default record.
std::string geisMinimumInsideRange()
{
    auto jv = json::value_from(geisGenerate);
    jv.as_object().erase("minimum_current_amplitude");
    jv.at("frequency_range").as_object()["minimum_current_amplitude"] = 1e-5;
    return json::serialize(jv);
}

class ImpedanceDefaultRecord : public testing::TestWithParam<DefaultCase> {};

class ImpedanceRaisingRead : public testing::TestWithParam<RaisingCase> {};

} // namespace

// Shape problems are not raised as errors: a missing key, a wrong JSON kind, or text where a
// number belongs all make the reader fall back to the whole default record.
TEST_P(ImpedanceDefaultRecord, MissingOrMistypedKeysGiveTheDefaultRecord)
{
    EXPECT_TRUE(GetParam().read());
}

// Dropping frequency_range also loses the valid drift_correction, because the whole record falls
// back to its default. A count given as text, "1", gives the default record, while a fractional
// count such as 2.5 raises an error in the other suite.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpedanceDefaultRecord,
    testing::Values(
        DefaultCase{"bias_as_text", givesDefault<EisParametersFrequencyTable>(topWith(eisTable, "bias", R"("0.1")"))},
        DefaultCase{"range_missing_drops_drift_correction",
                    givesDefault<EisParametersFrequencyTable>(topWith(eisTable, "frequency_range", ""))},
        DefaultCase{"generate_range_given_to_table_reader",
                    givesDefault<EisParametersFrequencyTable>(json::serialize(json::value_from(eisGenerate)))},
        DefaultCase{"generate_amplitude_missing", givesDefault<EisParametersGenerate>(
                                                      rangeWith(eisGenerate, "amplitude", ""))},
        DefaultCase{"generate_count_as_text",
                    givesDefault<EisParametersGenerate>(rangeWith(eisGenerate, "pre_waves", R"("1")"))},
        DefaultCase{"multisine_harmonic_missing_drops_optionals",
                    givesDefault<EisMultisineParametersGenerate>(
                        rangeWith(multisineGenerate, "multisine_starting_harmonic", ""))},
        DefaultCase{"multisine_table_harmonics_not_array",
                    givesDefault<EisMultiSineTable>(rangeWith(multisineTable, "harmonics", "{}"))},
        DefaultCase{"multisine_table_amplitude_missing",
                    givesDefault<EisMultiSineTable>(rangeWith(multisineTable, "amplitude", ""))},
        DefaultCase{"geis_table_maximum_missing", givesDefault<GeisVaParametersFrequencyTable>(
                                                      topWith(geisTable, "maximum_current_amplitude", ""))},
        DefaultCase{"geis_minimum_inside_range", givesDefault<GeisVaParametersGenerate>(geisMinimumInsideRange())},
        DefaultCase{"geis_generate_range_key_missing",
                    givesDefault<GeisVaParametersGenerate>(rangeWith(geisGenerate, "start_frequency", ""))}),
    CaseName());

// A number that is present but cannot become an exact unsigned count raises not_exact, a spectrum
// or harmonic entry with a missing key raises size_mismatch, and an entry of the wrong kind raises
// not_object or not_number.
TEST_P(ImpedanceRaisingRead, InexactCountsAndBadEntriesRaise)
{
    EXPECT_EQ(GetParam().read(), GetParam().expected);
}

// The hand-written table inputs leave out the range's "type" key, yet they still fail with the
// entry's own error code.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpedanceRaisingRead,
    testing::Values(
        RaisingCase{"not_object", raises<EisParametersGenerate>("[]"), json::error::not_object},
        RaisingCase{"entry_without_meas_waves",
                    raises<EisParametersFrequencyTable>(R"({"bias":0,"frequency_range":{"spectrum":[
                        {"frequency":1,"amplitude":1,"pre_duration":0,"pre_waves":1,"meas_duration":0}]}})"),
                    json::error::size_mismatch},
        RaisingCase{"entry_negative_pre_waves",
                    raises<EisParametersFrequencyTable>(R"({"bias":0,"frequency_range":{"spectrum":[
                        {"frequency":1,"amplitude":1,"pre_duration":0,"pre_waves":-1,"meas_duration":0,
                         "meas_waves":1}]}})"),
                    json::error::not_exact},
        RaisingCase{"entry_fractional_pre_waves",
                    raises<EisParametersFrequencyTable>(R"({"bias":0,"frequency_range":{"spectrum":[
                        {"frequency":1,"amplitude":1,"pre_duration":0,"pre_waves":1.5,"meas_duration":0,
                         "meas_waves":1}]}})"),
                    json::error::not_exact},
        RaisingCase{"entry_not_object", raises<EisParametersFrequencyTable>(
                                            R"({"bias":0,"frequency_range":{"spectrum":[1]}})"),
                    json::error::not_object},
        RaisingCase{"entry_text_frequency",
                    raises<GeisVaParametersFrequencyTable>(R"({"bias":0,"minimum_current_amplitude":0,
                        "maximum_current_amplitude":1,"frequency_range":{"spectrum":[{"frequency":"1","amplitude":1,
                        "pre_duration":0,"pre_waves":1,"meas_duration":0,"meas_waves":1}]}})"),
                    json::error::not_number},
        RaisingCase{"generate_fractional_points",
                    raises<EisParametersGenerate>(rangeWith(eisGenerate, "points_per_decade_lower", "2.5")),
                    json::error::not_exact},
        RaisingCase{"geis_generate_negative_meas_waves",
                    raises<GeisVaParametersGenerate>(rangeWith(geisGenerate, "meas_waves", "-4")),
                    json::error::not_exact},
        RaisingCase{"multisine_negative_decades",
                    raises<EisMultisineParametersGenerate>(rangeWith(multisineGenerate, "multisine_decades", "-1")),
                    json::error::not_exact},
        RaisingCase{"multisine_table_fractional_pre_waves",
                    raises<EisMultiSineTable>(rangeWith(multisineTable, "pre_waves", "0.5")), json::error::not_exact},
        RaisingCase{"harmonic_without_weight",
                    raises<EisMultiSineTable>(rangeWith(multisineTable, "harmonics", R"([{"harmonic":3}])")),
                    json::error::size_mismatch},
        RaisingCase{"harmonic_fractional",
                    raises<EisMultiSineTable>(rangeWith(multisineTable, "harmonics", R"([{"harmonic":1.5,"weight":1}])")),
                    json::error::not_exact}),
    CaseName());

// Whole-valued doubles such as 2.0 and 3.0 are accepted as counts, an unknown "extra" key in an
// entry is ignored, and drift correction is read by name. An empty spectrum or harmonics array is
// valid and leaves the other members as they were.
TEST(ImpedanceParameters, AcceptsLooseButExactNumbers)
{
    const auto table = json::value_to<EisParametersFrequencyTable>(parse(R"({"bias":0.1,"frequency_range":{
        "spectrum":[{"frequency":10,"amplitude":1,"pre_duration":0,"pre_waves":2.0,"meas_duration":0,
        "meas_waves":1,"extra":true}]},"drift_correction":"DC_ONLY"})"));
    EXPECT_EQ(table.bias, 0.1);
    ASSERT_EQ(table.spectrum.size(), 1u);
    EXPECT_EQ(table.spectrum[0].pre_waves, 2u);
    EXPECT_EQ(table.drift_correction, DriftCorrection::DC_ONLY);
    EXPECT_TRUE(json::value_to<EisParametersFrequencyTable>(parse(R"({"bias":0,"frequency_range":{"spectrum":[]}})"))
                    .spectrum.empty());

    EXPECT_EQ(json::value_to<EisMultisineParametersGenerate>(
                  parse(rangeWith(multisineGenerate, "multisine_decades", "3.0")))
                  .multisine_decades,
              3u);
    const auto harmonics =
        json::value_to<EisMultiSineTable>(parse(rangeWith(multisineTable, "harmonics", "[]")));
    EXPECT_TRUE(harmonics.harmonics.empty());
    EXPECT_EQ(harmonics.multisine_wave_in_result, true);
}

// Only a JSON boolean at the top level sets the flag. The number 0, the text "false", and a flag
// placed inside frequency_range all give nullopt.
TEST(ImpedanceParameters, WaveFlagIsReadOnlyAsATopLevelBoolean)
{
    const auto flagOf = [](std::string text) {
        return json::value_to<EisMultiSineTable>(parse(text)).multisine_wave_in_result;
    };
    EXPECT_EQ(flagOf(topWith(multisineTable, "multisine_wave_in_result", "false")), false);
    EXPECT_EQ(flagOf(topWith(multisineTable, "multisine_wave_in_result", "0")), std::nullopt);
    EXPECT_EQ(flagOf(topWith(multisineTable, "multisine_wave_in_result", R"("false")")), std::nullopt);
    auto inRange = multisineTable;
    // The flag is cleared first, so the only flag in the text is the one inside the range.
    inRange.multisine_wave_in_result.reset();
    EXPECT_EQ(flagOf(rangeWith(inRange, "multisine_wave_in_result", "true")), std::nullopt);
}

// Reading needs an exact uppercase name. Lowercase text, a number, or an absent key all give
// nullopt.
TEST(DriftCorrection, ReadsExactNamesAndWritesUnknownValuesAsFull)
{
    const auto read = [](const char* text) { return readOptionalDriftCorrection(parse(text).as_object()); };
    EXPECT_EQ(read(R"({"drift_correction":"FULL"})"), DriftCorrection::FULL);
    EXPECT_EQ(read(R"({"drift_correction":"OFF"})"), DriftCorrection::OFF);
    EXPECT_EQ(read(R"({"drift_correction":"full"})"), std::nullopt);
    EXPECT_EQ(read(R"({"drift_correction":1})"), std::nullopt);
    EXPECT_EQ(read("{}"), std::nullopt);

    json::object object{{"drift_correction", "OFF"}};
    // 7 is not one of the named enum values, and the writer falls back to "FULL" for it. It also
    // overwrites the existing "OFF".
    writeOptionalDriftCorrection(object, static_cast<DriftCorrection>(7));
    EXPECT_EQ(object.at("drift_correction"), "FULL");
    writeOptionalDriftCorrection(object, DriftCorrection::DC_ONLY);
    EXPECT_EQ(object.at("drift_correction"), "DC_ONLY");
    // Writing nullopt leaves the existing key in place, so the object still has exactly one
    // member.
    writeOptionalDriftCorrection(object, std::nullopt);
    EXPECT_EQ(object.size(), 1u);
}
