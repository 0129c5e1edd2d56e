#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <fmt/format.h>

#include "json_common/protocol/errorformatter.hpp"

using ErrorFormatters::defaultErrorFormatter;
using ErrorFormatters::formatWithParameters;

namespace {

std::string render(std::string message, std::vector<ErrorParameter> parameters)
{
    ErrorObject error;
    error.message = std::move(message);
    error.message_parameters = std::move(parameters);
    return defaultErrorFormatter.format(error);
}

} // namespace

struct FormatCase {
    const char* name;
    const char* message;
    std::vector<ErrorParameter> parameters;
    const char* expected;
};

class ErrorFormatter : public testing::TestWithParam<FormatCase> {};

TEST_P(ErrorFormatter, Renders)
{
    EXPECT_EQ(render(GetParam().message, GetParam().parameters), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorFormatter,
    testing::Values(
        FormatCase{"no_parameters_untouched", "a {0} {{ }", {}, "a {0} {{ }"},
        FormatCase{"three_strings", "could not find {0} with {1} '{2}'", {"job", "job_id", "abc"},
                   "could not find job with job_id 'abc'"},
        FormatCase{"automatic_indexing", "{} and {}", {std::int64_t{1}, std::uint64_t{2}}, "1 and 2"},
        FormatCase{"escapes", "{{{0}}}", {true}, "{true}"},
        FormatCase{"reordered", "{1}{0}", {"a", "b"}, "ba"},
        FormatCase{"six_parameters", "{0}{1}{2}{3}{4}{5}", {"a", "b", "c", "d", "e", "f"}, "abcdef"},
        FormatCase{"seven_parameters", "a {0} b", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0},
                   "Error: Too many parameters (7 > 6). Format string: 'a {0} b'"},
        FormatCase{"double_shortest", "{0} {1} {2} {3}", {0.1, 1e20, 1e-4, 1e5}, "0.1 1e+20 1e-04 1e+05"},
        FormatCase{"double_spec", "{0:.3f}", {2.5}, "2.500"},
        FormatCase{"bool_as_integer", "{0:d}", {true}, "1"},
        FormatCase{"width_and_fill", "[{0:*>5}]", {"ab"}, "[***ab]"},
        FormatCase{"integer_hex", "{0:x}", {std::uint64_t{255}}, "ff"},
        FormatCase{"signed_negative", "{0}", {std::int64_t{-42}}, "-42"},
        FormatCase{"bool_plain", "{0} {1}", {true, false}, "true false"}),
    CaseName());

TEST(ErrorFormatter, LargeDoublesUseTheShortestForm)
{
    // Whichever of fixed and scientific notation is shorter.
    EXPECT_EQ(render("{0}", {1e16}), "1e+16");
    EXPECT_EQ(render("{0}", {123456.789}), "123456.789");
}

struct BadFormatCase {
    const char* name;
    const char* message;
    std::vector<ErrorParameter> parameters;
};

class ErrorFormatterFailure : public testing::TestWithParam<BadFormatCase> {};

TEST_P(ErrorFormatterFailure, Throws)
{
    EXPECT_THROW(formatWithParameters(GetParam().message, GetParam().parameters), fmt::format_error);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorFormatterFailure,
                         testing::Values(BadFormatCase{"index_beyond_parameters", "{1}", {"a"}},
                                         BadFormatCase{"unclosed", "{0", {"a"}},
                                         BadFormatCase{"string_with_float_spec", "{0:.3f}", {"a"}},
                                         BadFormatCase{"double_with_integer_spec", "{0:d}", {2.5}},
                                         BadFormatCase{"stray_closing_brace", "a } b", {"a"}}),
                         CaseName());
