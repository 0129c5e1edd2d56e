/*
 * Checks the table of error code names and how an ErrorObject converts to and from JSON. Reading
 * accepts an object whose number and code agree and whose message is a string. Any other shape,
 * type or disagreement reads as a fixed UNKNOWN_ERR fallback instead of failing. Writing emits the
 * keys in a fixed order and reads back to an equal record.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;

namespace {

// Uses the throwing value_to, so each read case below must yield a record, the fallback included,
// rather than an exception.
ErrorObject readError(std::string_view text)
{
    return json::value_to<ErrorObject>(JsonTest::parse(text));
}

// What every rejected input reads as: code UNKNOWN_ERR, its standard text and no parameters.
const ErrorObject fallback{ErrorCodeEnum::UNKNOWN_ERR, "an unknown error occured"};

} // namespace

// The table has 76 entries, and each value is strictly greater than the one before.
// errorCodeFromName matches only the exact name, so a lower-case name or a trailing space gives
// UNKNOWN_ERR.
TEST(ErrorCodeTable, HoldsEveryEnumeratorInValueOrder)
{
    const auto table = errorCodeNameTable();
    ASSERT_EQ(table.size(), 76u);
    EXPECT_EQ(table.front().name, "NONE");
    EXPECT_EQ(table.back().name, "UNKNOWN_ERR");
    EXPECT_EQ(static_cast<std::uint64_t>(table.back().value), 195948557u);
    for (std::size_t i = 1; i < table.size(); ++i) {
        EXPECT_LT(table[i - 1].value, table[i].value) << table[i].name;
    }
    EXPECT_EQ(errorCodeFromName("OPERATION_TIMED_OUT"), ErrorCodeEnum::OPERATION_TIMED_OUT);
    EXPECT_EQ(errorCodeFromName("operation_timed_out"), ErrorCodeEnum::UNKNOWN_ERR);
    EXPECT_EQ(errorCodeFromName("OPERATION_TIMED_OUT "), ErrorCodeEnum::UNKNOWN_ERR);
}

TEST(ErrorObject, DefaultIsSuccess)
{
    const ErrorObject error;
    EXPECT_EQ(error.code, ErrorCodeEnum::NONE);
    EXPECT_EQ(error.message, "no error occoured");
    EXPECT_TRUE(error.message_parameters.empty());
    EXPECT_EQ(defaultErrorObject(), error);
}

// Each argument after the message becomes one parameter, in order and chosen by type. bool is
// alternative 0, double 1, the int -2 alternative 2 and 3u alternative 3. A literal, a std::string
// and a std::string_view are all alternative 4.
TEST(ErrorObject, ConstructorTurnsArgumentsIntoParametersInOrder)
{
    const std::string text = "x";
    const ErrorObject error(ErrorCodeEnum::INVALID_PARAMETER, "m", true, 1.5, -2, 3u, "c", text,
                            std::string_view("v"));
    ASSERT_EQ(error.message_parameters.size(), 7u);
    EXPECT_EQ(error.message_parameters[0].index(), 0u);
    EXPECT_EQ(error.message_parameters[1].index(), 1u);
    EXPECT_EQ(error.message_parameters[2].index(), 2u);
    EXPECT_EQ(error.message_parameters[3].index(), 3u);
    for (std::size_t i = 4; i < 7; ++i) {
        EXPECT_EQ(error.message_parameters[i].index(), 4u);
    }
}

struct ReadCase {
    const char* name;
    const char* json;
    ErrorObject expected;
};

class ErrorObjectReader : public testing::TestWithParam<ReadCase> {};

TEST_P(ErrorObjectReader, Reads)
{
    EXPECT_EQ(readError(GetParam().json), GetParam().expected);
}

// number must equal the named code's value exactly. 4103.0 is accepted, while a fraction, a
// negative value, 1e30, text or an absent number gives the fallback. An unknown name keeps its own
// message only when number is the value of UNKNOWN_ERR. A message_parameters that is not an array
// is ignored. A null, array or object element inside it rejects the whole record.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorObjectReader,
    testing::Values(
        ReadCase{"plain", R"({"number":4103,"code":"OPERATION_TIMED_OUT","message":"operation timed out"})",
                 ErrorObject(ErrorCodeEnum::OPERATION_TIMED_OUT, "operation timed out")},
        ReadCase{"missing_message", R"({"number":4103,"code":"OPERATION_TIMED_OUT"})", fallback},
        ReadCase{"message_not_string", R"({"number":4103,"code":"OPERATION_TIMED_OUT","message":1})", fallback},
        ReadCase{"number_and_code_disagree", R"({"number":4096,"code":"ALREADY_CONNECTED","message":"m"})",
                 fallback},
        ReadCase{"number_as_exact_double", R"({"number":4103.0,"code":"OPERATION_TIMED_OUT","message":"m"})",
                 ErrorObject(ErrorCodeEnum::OPERATION_TIMED_OUT, "m")},
        ReadCase{"number_with_fraction", R"({"number":4103.5,"code":"OPERATION_TIMED_OUT","message":"m"})",
                 fallback},
        ReadCase{"negative_number", R"({"number":-1,"code":"OPERATION_TIMED_OUT","message":"m"})", fallback},
        ReadCase{"number_out_of_range", R"({"number":1e30,"code":"OPERATION_TIMED_OUT","message":"m"})", fallback},
        ReadCase{"number_as_text", R"({"number":"4103","code":"OPERATION_TIMED_OUT","message":"m"})", fallback},
        ReadCase{"missing_number", R"({"code":"OPERATION_TIMED_OUT","message":"m"})", fallback},
        ReadCase{"code_not_string", R"({"number":4103,"code":4103,"message":"m"})", fallback},
        ReadCase{"unknown_name_with_its_number", R"({"number":195948557,"code":"NOT_A_CODE","message":"mine"})",
                 ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, "mine")},
        ReadCase{"code_case_differs", R"({"number":4103,"code":"Operation_Timed_Out","message":"m"})", fallback},
        ReadCase{"parameters_of_every_kind",
                 R"({"number":0,"code":"NONE","message":"m",
                     "message_parameters":[true,-1,18446744073709551615,1.5,"s"]})",
                 ErrorObject(ErrorCodeEnum::NONE, "m", true, std::int64_t{-1}, std::uint64_t{18446744073709551615u},
                             1.5, "s")},
        ReadCase{"parameter_null", R"({"number":0,"code":"NONE","message":"m","message_parameters":[1,null]})",
                 fallback},
        ReadCase{"parameter_array", R"({"number":0,"code":"NONE","message":"m","message_parameters":[[1]]})",
                 fallback},
        ReadCase{"parameter_object", R"({"number":0,"code":"NONE","message":"m","message_parameters":[{}]})",
                 fallback},
        ReadCase{"parameters_not_array_ignored", R"({"number":0,"code":"NONE","message":"m","message_parameters":5})",
                 ErrorObject(ErrorCodeEnum::NONE, "m")},
        ReadCase{"string", R"("OPERATION_TIMED_OUT")", fallback}, ReadCase{"array", R"([4103])", fallback},
        ReadCase{"null", "null", fallback}),
    CaseName());

// Each parameter keeps its kind in the array: 2.5 is written as 2.5E0, -7 as a signed integer and
// 7 as an unsigned one.
TEST(ErrorObjectWriter, WritesKeysInOrderAndReadsBack)
{
    const ErrorObject error(ErrorCodeEnum::ID_NOT_FOUND, "could not find {0} with {1} '{2}'", "job", true, 2.5,
                            std::int64_t{-7}, std::uint64_t{7});
    const auto jv = json::value_from(error);
    EXPECT_EQ(JsonTest::keysOf(jv), (std::vector<std::string>{"number", "code", "message", "message_parameters"}));
    EXPECT_EQ(json::serialize(jv),
              R"({"number":16400,"code":"ID_NOT_FOUND","message":"could not find {0} with {1} '{2}'",)"
              R"("message_parameters":["job",true,2.5E0,-7,7]})");
    EXPECT_EQ(json::value_to<ErrorObject>(jv), error);
}

// Every table entry is written with its own name as code and reads back to an equal record.
TEST(ErrorObjectWriter, EveryCodeOfTheTableRoundTrips)
{
    for (const auto& entry : errorCodeNameTable()) {
        const ErrorObject error(entry.value, "text");
        const auto jv = json::value_from(error);
        EXPECT_EQ(jv.at("code").as_string(), entry.name);
        EXPECT_EQ(json::value_to<ErrorObject>(jv), error) << entry.name;
    }
}

// A value missing from the table is still written as its own number, with UNKNOWN_ERR as the code
// name.
TEST(ErrorObjectWriter, CodeOutsideTheTableKeepsItsNumber)
{
    const ErrorObject error(static_cast<ErrorCodeEnum>(0x1234), "m");
    const auto jv = json::value_from(error);
    EXPECT_EQ(jv.at("number").as_uint64(), 0x1234u);
    EXPECT_EQ(jv.at("code").as_string(), "UNKNOWN_ERR");
}
