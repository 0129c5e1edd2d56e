/*
 * Checks how calibration parameter records are written to and read from JSON through boost::json's
 * value_from and value_to conversions. The calibrate and set-data writers are compared against
 * expected JSON text. The spectra writer and reader run under two numeric locales chosen by a
 * NumericLocale parameter; SetUp installs the comma locale through CommaNumericLocale and skips
 * the test where it cannot be activated. Reader cases name either the spectra expected or the
 * exception raised, and the test body tells exceptions apart by catch clause.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "json_common/job_parameters/calibrationparameters.hpp"
#include "support/comma_locale.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JsonTest::parse;

namespace {

// Serialises a record through its value_from conversion, giving compact text with members in the
// order the writer inserted them.
std::string written(const auto& record)
{
    return json::serialize(json::value_from(record));
}

// The JSON text with the writer's member order, for comparing whole texts.
std::string compact(std::string_view text)
{
    return json::serialize(parse(text));
}

// Runs each case once with the "C" numeric locale and once with one whose
// decimal separator is a comma, as a script may set it.
enum class NumericLocale { C, COMMA };

// gtest prints the locale parameter through this in failure messages.
void PrintTo(NumericLocale locale, std::ostream* os)
{
    *os << (locale == NumericLocale::C ? "C" : "comma");
}

// Gives the suffix of each SpectraWriter test name.
std::string localeName(const testing::TestParamInfo<NumericLocale>& info)
{
    return info.param == NumericLocale::C ? "c_locale" : "comma_locale";
}

} // namespace

// The second check compares raw text, so it also pins the order of the four keys; an all-default
// record still writes every key, empty ones as "" and [].
TEST(CalibrateParametersWriter, WritesTheFourKeysInOrderEmptyOnesIncluded)
{
    EXPECT_EQ(written(CalibrateParametersString{"kiro_gain", "KIRO:1", {3, 5}, {"MAIN:1:POT:U", "KIRO:1:KIRO_I"}}),
              compact(R"({"calibration_type":"kiro_gain","calibration_path":"KIRO:1","indexes":[3,5],
                          "paths":["MAIN:1:POT:U","KIRO:1:KIRO_I"]})"));
    EXPECT_EQ(written(CalibrateParametersString{}),
              R"({"calibration_type":"","calibration_path":"","indexes":[],"paths":[]})");
}

struct SetDataCase {
    const char* name;
    const char* dataType;
    // The expected "data" object.
    const char* data;
};

class SetCalibrationDataWriter : public testing::TestWithParam<SetDataCase> {};

// Every value member is filled; only the one the data type names is sent.
TEST_P(SetCalibrationDataWriter, SendsOnlyTheValueItsDataTypeNames)
{
    const auto& c = GetParam();
    // All four value members are filled, and indexes include 18446744073709551615 to show the
    // largest unsigned value written as a plain integer.
    SetCalibrationDataParameters record{"filter", "KIRO:1:KIRO_U", {0, 18446744073709551615u}, c.dataType, 2.5,
                                        {1.0, -0.5}, {{1000.0, {1.0, -2.0}}, {0.5, {0.25, 0.0}}}, "text"};
    EXPECT_EQ(written(record), compact(std::string(R"({"calibration_type":"filter","calibration_path":"KIRO:1:KIRO_U",
                                                      "indexes":[0,18446744073709551615],"data":)") +
                                       c.data + "}"));
}

// Only the exact lower-case names float, float_vector, spectra and string add a "value"; "Float",
// "" and "bytes" write the type alone. Order is compared, so the spectra text must list 0.5 before
// 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetCalibrationDataWriter,
    testing::Values(SetDataCase{"float", "float", R"({"type":"float","value":2.5})"},
                    SetDataCase{"float_vector", "float_vector", R"({"type":"float_vector","value":[1.0,-0.5]})"},
                    SetDataCase{"spectra", "spectra",
                                R"({"type":"spectra","value":{
                                    "5.000000000000000e-01":{"real":0.25,"imag":0.0},
                                    "1.000000000000000e+03":{"real":1.0,"imag":-2.0}}})"},
                    SetDataCase{"string", "string", R"({"type":"string","value":"text"})"},
                    SetDataCase{"capital_float", "Float", R"({"type":"Float"})"},
                    SetDataCase{"empty", "", R"({"type":""})"},
                    SetDataCase{"unknown", "bytes", R"({"type":"bytes"})"}),
    CaseName());

// A default record with type "spectra" writes "value" as an empty object rather than leaving it
// out.
TEST(SetCalibrationDataWriter, EmptySpectraAreAnEmptyObject)
{
    SetCalibrationDataParameters record;
    record.data_type = "spectra";
    EXPECT_EQ(written(record),
              R"({"calibration_type":"","calibration_path":"","indexes":[],"data":{"type":"spectra","value":{}}})");
}

// Keeps the comma locale alive for the whole test when the parameter asks for it; the optional
// stays empty for the C run.
class SpectraWriter : public testing::TestWithParam<NumericLocale> {
protected:
    void SetUp() override
    {
        if (GetParam() == NumericLocale::COMMA) {
            commaLocale.emplace();
            if (!commaLocale->active()) {
                GTEST_SKIP() << commaLocale->skipReason;
            }
        }
    }

    std::optional<CommaNumericLocale> commaLocale;
};

TEST_P(SpectraWriter, KeysAreTheFrequencyInScientificNotationByAscendingFrequency)
{
    // Frequencies given out of order come back as ascending keys with sixteen significant digits,
    // so 1e100 gets a three-digit exponent.
    const CalibrationSpectra spectra{{1000.0, {1.0, 0.0}}, {0.5, {2.0, 3.0}}, {0.1, {0.0, -1.5}}, {1e100, {4, 5}}};
    EXPECT_EQ(JsonTest::keysOf(json::value_from(spectra)),
              (std::vector<std::string>{"1.000000000000000e-01", "5.000000000000000e-01", "1.000000000000000e+03",
                                        "1.000000000000000e+100"}));
    // Raw text: doubles are serialised as "2E0", and under the comma locale the key must still use
    // a decimal point.
    EXPECT_EQ(json::serialize(json::value_from(CalibrationSpectra{{0.5, {2.0, 3.0}}})),
              R"({"5.000000000000000e-01":{"real":2E0,"imag":3E0}})");
}

// Frequencies that agree in sixteen significant digits share one member: it keeps
// the place of the first and takes the value of the higher frequency.
TEST_P(SpectraWriter, FrequenciesThatPrintAlikeShareOneMember)
{
    // The next double above 1000.0; at sixteen significant digits it prints the same key as
    // 1000.0.
    const double above = std::nextafter(1000.0, 2000.0);
    const CalibrationSpectra spectra{{0.5, {1, 0}}, {1000.0, {2, 0}}, {above, {3, 0}}, {2000.0, {4, 0}}};
    const auto jv = json::value_from(spectra);
    EXPECT_EQ(JsonTest::keysOf(jv), (std::vector<std::string>{"5.000000000000000e-01", "1.000000000000000e+03",
                                                              "2.000000000000000e+03"}));
    // 3.0 is the value of above, the higher of the two frequencies sharing the key.
    EXPECT_EQ(jv.at("1.000000000000000e+03").at("real").as_double(), 3.0);

    // Read back, the frequency keeps sixteen significant digits.
    const auto back = json::value_to<CalibrationSpectra>(jv);
    // Read back, the shared key yields exactly 1000.0, so above is not recovered.
    EXPECT_EQ(back, (CalibrationSpectra{{0.5, {1, 0}}, {1000.0, {3, 0}}, {2000.0, {4, 0}}}));
    const auto alone = json::value_to<CalibrationSpectra>(json::value_from(CalibrationSpectra{{above, {5, 6}}}));
    EXPECT_EQ(alone, (CalibrationSpectra{{1000.0, {5, 6}}}));
}

INSTANTIATE_TEST_SUITE_P(Locales, SpectraWriter, testing::Values(NumericLocale::C, NumericLocale::COMMA), localeName);

struct SpectraReadCase {
    const char* name;
    const char* json;
    // The spectra read, or none when reading raises.
    std::optional<CalibrationSpectra> spectra;
    // What is raised: "json" for the JSON library's conversion error with `code`,
    // "invalid_argument" or "out_of_range" with the standard conversion's message.
    const char* raised = "";
    json::error code = {};
};

// Same locale handling as SpectraWriter, with the locale as the second element of the tuple
// parameter.
class SpectraReader : public testing::TestWithParam<std::tuple<SpectraReadCase, NumericLocale>> {
protected:
    void SetUp() override
    {
        if (std::get<1>(GetParam()) == NumericLocale::COMMA) {
            commaLocale.emplace();
            if (!commaLocale->active()) {
                GTEST_SKIP() << commaLocale->skipReason;
            }
        }
    }

    std::optional<CommaNumericLocale> commaLocale;
};

// When nothing is raised, the case must carry spectra, or ASSERT_TRUE fails; each catch clause
// checks that the case names that kind of exception, along with its error code or its std::stod
// message.
TEST_P(SpectraReader, ReadsEveryKeyAsAFrequencyOrRaises)
{
    const auto& c = std::get<0>(GetParam());
    const auto jv = parse(c.json);
    const std::string raised = c.raised;
    try {
        const auto spectra = json::value_to<CalibrationSpectra>(jv);
        ASSERT_TRUE(c.spectra.has_value()) << "nothing raised";
        EXPECT_EQ(spectra, *c.spectra);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(raised, "json") << e.what();
        EXPECT_EQ(e.code(), c.code);
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(raised, "invalid_argument");
        EXPECT_STREQ(e.what(), "invalid stod argument");
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(raised, "out_of_range");
        EXPECT_STREQ(e.what(), "stod argument out of range");
    }
}

namespace {

SpectraReadCase reads(const char* name, const char* json, CalibrationSpectra spectra)
{
    return {name, json, std::move(spectra)};
}

SpectraReadCase raises(const char* name, const char* json, const char* raised, json::error code = {})
{
    return {name, json, std::nullopt, raised, code};
}

const double infinity = std::numeric_limits<double>::infinity();

} // namespace

// " 1000 Hz" reads as 1000 and "\t2.5e-1x" as 0.25, so leading white space and trailing text are
// skipped; "1,5" reads as 1 in both locales. "-inf" is accepted, but "nan", "" and "abc" raise
// invalid_argument, and 1e400 or 1e-400 raise out_of_range. A value needs both real and imag, or
// size_mismatch is raised.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpectraReader,
    testing::Combine(
        testing::Values(
            reads("empty", "{}", {}),
            reads("written_keys", R"({"1.000000000000000e+03":{"real":1.5,"imag":-2.5},
                                      "5.000000000000000e-01":{"real":0.0,"imag":1e-3}})",
                  {{0.5, {0.0, 1e-3}}, {1000.0, {1.5, -2.5}}}),
            reads("later_key_of_the_same_frequency_wins", R"({"1e3":{"real":1.0,"imag":0.0},
                                                             "1000":{"real":2.0,"imag":0.0}})",
                  {{1000.0, {2.0, 0.0}}}),
            reads("white_space_and_unit", R"({" 1000 Hz":{"real":1.0,"imag":0.0},"\t2.5e-1x":{"real":3.0,"imag":4.0}})",
                  {{0.25, {3.0, 4.0}}, {1000.0, {1.0, 0.0}}}),
            reads("decimal_point_not_comma", R"({"1,5":{"real":1.0,"imag":0.0}})", {{1.0, {1.0, 0.0}}}),
            reads("infinity", R"({"-inf":{"real":1.0,"imag":0.0}})", {{-infinity, {1.0, 0.0}}}),
            reads("integers", R"({"1000":{"real":1,"imag":0}})", {{1000.0, {1.0, 0.0}}}),
            raises("not_a_number", R"({"abc":{"real":1.0,"imag":0.0}})", "invalid_argument"),
            raises("empty_key", R"({"":{"real":1.0,"imag":0.0}})", "invalid_argument"),
            raises("nan_key", R"({"1000":{"real":1.0,"imag":0.0},"nan":{"real":1.0,"imag":0.0}})",
                   "invalid_argument"),
            raises("too_large", R"({"1e400":{"real":1.0,"imag":0.0}})", "out_of_range"),
            raises("too_small", R"({"1e-400":{"real":1.0,"imag":0.0}})", "out_of_range"),
            raises("imag_missing", R"({"1000":{"real":1.0}})", "json", json::error::size_mismatch),
            raises("value_not_object", R"({"1000":[1.0,0.0]})", "json", json::error::not_object),
            raises("array", "[]", "json", json::error::not_object)),
        testing::Values(NumericLocale::C, NumericLocale::COMMA)),
    [](const auto& info) {
        // The test name joins the case name and the locale, e.g. "nan_key_comma_locale".
        return std::string(std::get<0>(info.param).name) + "_" +
               (std::get<1>(info.param) == NumericLocale::C ? "c_locale" : "comma_locale");
    });
