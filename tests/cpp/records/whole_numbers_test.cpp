// A number is a number whether written with ".0" or not: every reader of a
// double takes the integer 1 as it takes 1.0, as JSON writers that drop ".0"
// write it. Every record with a double member, its integral doubles rewritten
// as integers, reads as the record read from the library's own writing.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include "json_common/complex.hpp"
#include "json_common/configuration/device/hardwareinfo.hpp"
#include "json_common/configuration/hardwaresettings.hpp"
#include "json_common/configuration/impedanceconfiguration.hpp"
#include "json_common/configuration/userpolynomial.hpp"
#include "json_common/job_parameters/calibrationparameters.hpp"
#include "json_common/job_parameters/controlparameters.hpp"
#include "json_common/job_parameters/dcparameters.hpp"
#include "json_common/job_parameters/eismultisineparameters.hpp"
#include "json_common/job_parameters/eisparameters.hpp"
#include "json_common/job_parameters/geisparameters.hpp"
#include "json_common/job_results/potentiostatresults.hpp"
#include "json_common/jobs/livedataheader.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedataroweis_json.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedatawaveseis_json.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;

namespace {

// These traits let sample recognise vectors, optionals and pairs by partial specialisation, so
// each is built from its element types.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// A record of T whose doubles are all whole, every list holding two entries and
// every optional member set, so that each double member is written.
template <class T>
T sample()
{
    // A double samples as 2.0, a whole value, so every double member written later has something
    // to rewrite.
    if constexpr (std::is_same_v<T, double>) {
        return 2.0;
    } else if constexpr (std::is_same_v<T, bool>) {
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        return T{3};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "a";
    } else if constexpr (std::is_enum_v<T>) {
        // Walks every described enumerator and keeps the last one visited.
        T last{};
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto e) { last = e.value; });
        return last;
    } else if constexpr (std::is_same_v<T, std::complex<double>>) {
        // A complex number with whole parts, -1 and 0.
        return {-1.0, 0.0};
    } else if constexpr (std::is_same_v<T, CalibrationSpectra>) {
        // These types get explicit whole-valued samples instead of the generic member walk at the
        // end.
        return {{10.0, {1.0, 0.0}}, {1000.0, {-4.0, 2.0}}};
    } else if constexpr (std::is_same_v<T, UserPolynomial>) {
        return UserPolynomial{{-1.0, 2.0}};
    } else if constexpr (std::is_same_v<T, ImpedanceConfiguration>) {
        return ImpedanceConfiguration{};
    } else if constexpr (std::is_same_v<T, HardwarePropertyValue>) {
        return HardwarePropertyValue(std::string("a"));
    } else if constexpr (IsVector<T>::value) {
        // Two entries, so a list is written with more than a single element.
        return {sample<typename T::value_type>(), sample<typename T::value_type>()};
    } else if constexpr (IsOptional<T>::value) {
        // An optional is always set, so its double members are written too.
        return sample<typename T::value_type>();
    } else if constexpr (IsPair<T>::value) {
        return {sample<typename T::first_type>(), sample<typename T::second_type>()};
    } else {
        // Any other type must be described. Each of its public members is set to the sample of the
        // member's own type, recursing until it reaches the kinds handled above.
        T record{};
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto member) {
            // decltype of record.*pointer is a reference type, so remove_cvref_t gives sample the
            // member's plain type.
            record.*member.pointer = sample<std::remove_cvref_t<decltype(record.*member.pointer)>>();
        });
        return record;
    }
}

// The value with every double that holds a whole number within 64 bits written
// as an integer ("2.0" as "2"), and how many were.
json::value wholeDoublesAsIntegers(const json::value& jv, int& rewritten)
{
    // Only doubles are rewritten; integers and the other scalars fall through and are returned
    // unchanged at the end.
    if (const double* number = jv.if_double()) {
        // A double is rewritten only when it is finite, whole, within [-2^63, 2^63) so that the
        // int64 cast is defined, and not -0.0, whose sign an integer 0 would lose. For example,
        // 2.0 becomes 2, while 2.5, 1e300 and -0.0 stay doubles.
        if (std::isfinite(*number) && std::trunc(*number) == *number && *number >= -0x1p63 && *number < 0x1p63 &&
            !(*number == 0 && std::signbit(*number))) {
            ++rewritten;
            return static_cast<std::int64_t>(*number);
        }
        return jv;
    }
    if (const auto* array = jv.if_array()) {
        json::array result;
        for (const auto& element : *array) {
            // Arrays and objects are rebuilt element by element, so doubles nested at any depth
            // are rewritten and counted.
            result.push_back(wholeDoublesAsIntegers(element, rewritten));
        }
        return result;
    }
    if (const auto* object = jv.if_object()) {
        json::object result;
        for (const auto& [key, value] : *object) {
            // json::object keeps insertion order, so the rebuilt object has its keys in the same
            // order as the original.
            result[key] = wholeDoublesAsIntegers(value, rewritten);
        }
        return result;
    }
    return jv;
}

} // namespace

struct WholeNumbersCase {
    const char* name;
    // The record's JSON, as the library writes it or as the workstation sends it.
    std::function<json::value()> written;
    // The record read from a JSON value, written as a text to be compared.
    std::function<std::string(const json::value&)> read;
};

class WholeNumbers : public testing::TestWithParam<WholeNumbersCase> {};

TEST_P(WholeNumbers, ReadAsTheSameDoubles)
{
    // At least one whole double must be found; otherwise the case would compare a text with itself
    // and prove nothing.
    const json::value written = GetParam().written();
    int rewritten = 0;
    const json::value integers = wholeDoublesAsIntegers(written, rewritten);
    ASSERT_GT(rewritten, 0) << "no whole double in " << json::serialize(written);
    std::string fromDoubles;
    // Both readings must succeed before they are compared, so a reader that refuses an integer
    // where it wants a double fails here and shows the JSON it refused.
    ASSERT_NO_THROW(fromDoubles = GetParam().read(written)) << json::serialize(written);
    std::string fromIntegers;
    ASSERT_NO_THROW(fromIntegers = GetParam().read(integers)) << json::serialize(integers);
    // Comparing the serialised texts compares the doubles each reading produced: 2 read into a
    // double must write out the same as 2.0 did.
    EXPECT_EQ(fromIntegers, fromDoubles) << json::serialize(integers);
}

namespace {

// A record that the library writes and reads: its sample as written, read back
// and written again.
template <class R>
WholeNumbersCase record(const char* name)
{
    // The library writes the sample. Each reading converts it to R and back to JSON, so a double
    // that came in as an integer is written out again and compared as text.
    return WholeNumbersCase{name, [] { return json::value_from(sample<R>()); },
                            [](const json::value& jv) { return json::serialize(json::value_from(json::value_to<R>(jv))); }};
}

// A record the library only reads, from a JSON text, shown by `show`.
template <class R>
WholeNumbersCase readOnly(const char* name, const char* text, std::function<std::string(const R&)> show)
{
    // The text is parsed only when the case runs, and show picks out the double members to
    // compare, since these records are only read.
    return WholeNumbersCase{name, [text] { return JsonTest::parse(text); },
                            [show](const json::value& jv) { return show(json::value_to<R>(jv)); }};
}

// Writes nested double lists as text so the read-only cases can compare them.
std::string listsOf(const std::vector<std::vector<double>>& lists)
{
    return json::serialize(json::value_from(lists));
}

} // namespace

// Job parameter records: each one is sampled, written, rewritten and then read both ways.
INSTANTIATE_TEST_SUITE_P(
    JobParameters, WholeNumbers,
    testing::Values(record<EisParametersGenerate>("eis"), record<EisParametersFrequencyTable>("eis_table"),
                    record<EisMultisineParametersGenerate>("eis_multisine"),
                    record<EisMultiSineTable>("eis_multisine_table"), record<GeisVaParametersGenerate>("geis_va"),
                    record<GeisVaParametersFrequencyTable>("geis_va_table"), record<AcCvParameters>("ac_cv"),
                    record<CvParameters>("cv"), record<FastCyclingParameters>("fast_cycling"),
                    record<DpvParameters>("dpv"), record<NpvParameters>("npv"), record<OcvParameters>("ocv"),
                    record<PogaParameters>("poga"), record<RampParameters>("ramp"),
                    record<SteadyStairsParameters>("steady_stairs"), record<SwvParameters>("swv"),
                    record<WaveParameters>("wave"), record<WaveFileParameters>("wave_file"),
                    record<SwitchOnParameters>("switch_on"), record<SwitchOnQuickParameters>("switch_on_quick"),
                    record<BeepParameters>("beep"), record<SleepParameters>("sleep"),
                    record<SetBiasParameters>("set_bias"), record<SetCableOptionsParameters>("set_cable_options"),
                    record<MeasureIntegralParameters>("measure_integral"),
                    record<SetHardwareSettingsParameters>("set_hardware_settings")),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    StopConditions, WholeNumbers,
    testing::Values(record<InRangeStopConditionParameters>("in_range"),
                    record<IntegratingLimitStopConditionParameters>("integrating_limit"),
                    record<MaxLimitStopConditionParameters>("max_limit"),
                    record<MinLimitStopConditionParameters>("min_limit"),
                    record<MinMaxLimitStopConditionParameters>("min_max_limit"),
                    record<StabilityToleranceLimitStopConditionParameters>("stability_tolerance_limit")),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    Results, WholeNumbers,
    testing::Values(record<SwitchOnInfo>("switch_on_info"), record<PotentiostatState>("potentiostat_state"),
                    record<HardwareInfo>("hardware_info"), record<HardwareSettings>("hardware_settings"),
                    record<CalibrationSpectra>("calibration_spectra"),
                    record<UserPolynomial>("user_polynomial")),
    CaseName());

// These records are only read, so each case starts from a text whose doubles are whole, such as
// -1.0 and 1000.0.
INSTANTIATE_TEST_SUITE_P(
    LiveData, WholeNumbers,
    testing::Values(
        readOnly<LiveDataHeaderEis>(
            "impedance_data_header",
            R"({"measurement_type": "EIS", "measurement_type_short": "EIS",
                "meta": {"dimensions": ["frequency"], "units": ["Hz"]}, "impedances": [], "async_paths": [],
                "paths": [{"name": "voltage", "uri": "U", "dimensions": ["dc"], "units": ["V"],
                           "polynomial": [-1.0, 2.0]}],
                "potentiostats": [{"uri": "P", "dimensions": ["dc"], "units": ["V"], "polynomial": [0.0, 1.0]}]})",
            [](const LiveDataHeaderEis& header) {
                // The two polynomials are the members compared for this header.
                return json::serialize(json::value_from(header.paths[0].polynomial)) +
                       json::serialize(json::value_from(header.potentiostats[0].polynomial));
            }),
        readOnly<LiveDataRowEis>(
            "impedance_row",
            R"({"impedances": [[1.0, 2.0]], "paths": [[3.0]], "paths_waves": [[4.0, -5.0]], "async_paths": [[6.0]],
                "potentiostats": [[7.0]], "meta": [1000.0, 8.0]})",
            [](const LiveDataRowEis& row) {
                // Every list of the row is compared, along with meta, whose 1000.0 and 8.0 both
                // become integers.
                return listsOf(row.impedances) + listsOf(row.paths) + listsOf(row.paths_waves) +
                       listsOf(row.async_paths) + listsOf(row.potentiostats) + json::serialize(json::value_from(row.meta));
            }),
        readOnly<LiveDataWavesEis>("wave_preview", R"({"offset": 0, "full_wave_size": 2, "paths_waves": [[1.0, -2.0]]})",
                                   [](const LiveDataWavesEis& waves) { return listsOf(waves.paths_waves); })),
    CaseName());
