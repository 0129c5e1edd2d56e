#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "json_common/protocol/errorformatter.hpp"
#include "support/thread_cpu_clock.hpp"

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
        FormatCase{"seven_parameters_as_they_came", "a {0} b", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, "g"},
                   "a {0} b (parameters: 1, 2, 3, 4, 5, 6, \"g\")"},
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

// What a message from the workstation makes us render is bounded: a larger width
// or precision, or a longer text, gives the message unformatted.
struct BoundCase {
    const char* name;
    std::string message;
    std::vector<ErrorParameter> parameters;
    bool unformatted;
    std::size_t renderedSize = 0;
};

class ErrorFormatterBounds : public testing::TestWithParam<BoundCase> {};

TEST_P(ErrorFormatterBounds, GiveTheUnformattedTextBeyondThem)
{
    const auto& c = GetParam();
    const std::string text = render(c.message, c.parameters);
    if (c.unformatted) {
        EXPECT_EQ(text, c.message);
    } else {
        EXPECT_EQ(text.size(), c.renderedSize);
    }
}

namespace {

std::string repeated(const std::string& piece, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorFormatterBounds,
    testing::Values(BoundCase{"width_at_the_bound", "[{0:>1024}]", {"a"}, false, 1026},
                    BoundCase{"width_beyond", "[{0:>1000000000}]", {"a"}, true},
                    BoundCase{"zero_padded_width_beyond", "{0:01025}", {std::int64_t{7}}, true},
                    BoundCase{"precision_beyond", "{0:.1000000000f}", {2.5}, true},
                    BoundCase{"string_precision_beyond", "{0:.2000}", {"abc"}, true},
                    BoundCase{"digit_fill_and_small_width", "{0:9>5}", {"a"}, false, 5},
                    BoundCase{"text_at_the_bound", repeated("{0:>1024}", 64), {"a"}, false, 64 * 1024},
                    BoundCase{"text_beyond", repeated("{0:>1024}", 64) + "{0}", {"a"}, true},
                    BoundCase{"several_parameters_beyond", repeated("{0:>1000}{1:>1000}{2:.1000}", 40),
                              {"a", std::int64_t{1}, 0.5}, true},
                    // A text its parameters cannot fill, shown with its parameters after it: "{1} (parameters: "…")".
                    BoundCase{"parameters_after_the_text_at_the_bound", "{1}", {std::string(65'516, 'x')}, false,
                              64 * 1024},
                    BoundCase{"parameters_after_the_text_beyond", "{1}", {std::string(65'517, 'x')}, true},
                    BoundCase{"many_parameters_after_the_text_beyond", "{0}", std::vector<ErrorParameter>(20'000, 0.5),
                              true}),
    CaseName());

namespace {

// The shortest of three renderings, in processor time, of a message that is given back unformatted.
std::chrono::nanoseconds fastestRender(const std::string& message, const std::vector<ErrorParameter>& parameters)
{
    auto fastest = std::chrono::nanoseconds::max();
    for (int run = 0; run < 3; ++run) {
        const auto started = ThreadCpuClock::now();
        const std::string text = render(message, parameters);
        fastest = std::min(fastest, ThreadCpuClock::now() - started);
        EXPECT_EQ(text, message);
    }
    return fastest;
}

} // namespace

// Rendering stops at the bound: a placeholder repeated over a long message, with a
// long parameter, costs in proportion to the message, not to the parameter's size
// for every placeholder.
TEST(ErrorFormatterBounds, RepeatedLongParameterCostsInProportionToTheMessage)
{
    constexpr std::size_t count = std::size_t{1} << 17;
    const std::vector<ErrorParameter> parameters{std::string(count, 'x')};
    const std::string placeholders = repeated("{0}", count);
    const std::string plain(placeholders.size(), 'y');

    const auto plainTime = fastestRender(plain, parameters);
    const auto placeholderTime = fastestRender(placeholders, parameters);

    // Reading a placeholder costs more than copying three characters, but by a
    // constant factor; rendering the parameter at each one costs `count` times more.
    EXPECT_LT(placeholderTime, plainTime * 100)
        << placeholderTime.count() << " ns against " << plainTime.count() << " ns";
}

namespace {

// The shortest of three formattings, in processor time, of an error with
// `count` parameters after a text they cannot fill, given back without them.
std::chrono::nanoseconds fastestFormatOfParameters(std::size_t count)
{
    ErrorObject error(ErrorCodeEnum::QUEUE_FULL, "{0}");
    error.message_parameters.assign(count, std::int64_t{123456});
    auto fastest = std::chrono::nanoseconds::max();
    for (int run = 0; run < 3; ++run) {
        const auto started = ThreadCpuClock::now();
        const std::string text = defaultErrorFormatter.format(error);
        fastest = std::min(fastest, ThreadCpuClock::now() - started);
        EXPECT_EQ(text, "{0}");
    }
    return fastest;
}

} // namespace

// Parameters shown after a text they cannot fill stop at the bound: many
// more of them than reach it cost no more.
TEST(ErrorFormatterBounds, ParametersAfterTheTextCostInProportionToTheBound)
{
    // About 8,000 reach the bound.
    const auto reachingTime = fastestFormatOfParameters(10'000);
    const auto manyTime = fastestFormatOfParameters(1'000'000);

    // A hundred times as many; rendering them all costs a hundred times more.
    EXPECT_LT(manyTime, reachingTime * 10) << manyTime.count() << " ns against " << reachingTime.count() << " ns";
}

struct BadFormatCase {
    const char* name;
    std::string message;
    std::vector<ErrorParameter> parameters;
};

class ErrorFormatterFailure : public testing::TestWithParam<BadFormatCase> {};

TEST_P(ErrorFormatterFailure, Throws)
{
    EXPECT_THROW(formatWithParameters(GetParam().message, GetParam().parameters), fmt::format_error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorFormatterFailure,
    testing::Values(BadFormatCase{"index_beyond_parameters", "{1}", {"a"}},
                    BadFormatCase{"unclosed", "{0", {"a"}},
                    BadFormatCase{"string_with_float_spec", "{0:.3f}", {"a"}},
                    BadFormatCase{"double_with_integer_spec", "{0:d}", {2.5}},
                    BadFormatCase{"stray_closing_brace", "a } b", {"a"}},
                    // Beyond the bound the rest is still read, though not rendered.
                    BadFormatCase{"index_beyond_the_bound", repeated("{0:>1024}", 65) + "{1}", {"a"}},
                    BadFormatCase{"spec_beyond_the_bound", repeated("{0:>1024}", 65) + "{0:d}", {"a"}}),
    CaseName());

// A text that its parameters cannot fill (a workstation's text with braces of
// its own, a placeholder beyond its parameters, automatic placeholders beside
// numbered ones) is shown as it came, with its parameters after it: formatting
// an error never fails, so that a failure handler can always print it.
struct AsItCameCase {
    const char* name;
    std::string message;
    std::vector<ErrorParameter> parameters;
    const char* expected;
};

class ErrorFormatterAsItCame : public testing::TestWithParam<AsItCameCase> {};

TEST_P(ErrorFormatterAsItCame, ShowsTheTextWithItsParameters)
{
    const auto& c = GetParam();
    ErrorObject error(ErrorCodeEnum::QUEUE_FULL, c.message);
    error.message_parameters = c.parameters;

    EXPECT_EQ(render(c.message, c.parameters), c.expected);
    EXPECT_EQ(error.getMessageFormatted(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorFormatterAsItCame,
    testing::Values(
        AsItCameCase{"braces_beside_a_placeholder", R"(value {"min": 0} expected for {0})", {"x"},
                     R"(value {"min": 0} expected for {0} (parameters: "x"))"},
        AsItCameCase{"placeholder_beyond_the_parameters", "{0} of {2}", {"a", "b"},
                     R"({0} of {2} (parameters: "a", "b"))"},
        AsItCameCase{"automatic_beside_numbered", "resource {} is locked, the resource '{1}' ({2}) is left",
                     {"R1", "name", "id-7"},
                     R"(resource {} is locked, the resource '{1}' ({2}) is left (parameters: "R1", "name", "id-7"))"},
        AsItCameCase{"spec_that_does_not_fit", "{0:d}", {2.5}, "{0:d} (parameters: 2.5)"},
        AsItCameCase{"unclosed", "{0", {true}, "{0 (parameters: true)"},
        AsItCameCase{"character_that_is_no_text", "{0:c}", {std::int64_t{200}}, "{0:c} (parameters: 200)"},
        AsItCameCase{"every_kind", "{5}",
                     {false, 0.1, std::int64_t{-7}, std::uint64_t{9223372036854775808u}, "t \"q\""},
                     R"({5} (parameters: false, 0.1, -7, 9223372036854775808, "t "q""))"}),
    CaseName());

namespace {

// A text of the pieces format strings are made of, and parameters of every kind.
struct RandomError {
    std::string message;
    std::vector<ErrorParameter> parameters;
};

RandomError randomError(std::mt19937_64& random)
{
    static const std::vector<std::string> pieces = {"{", "}", "{{", "}}", "{0}", "{1}", "{5}", "{6}", "{}", ":",
                                                    "d", ".3f", ">4", "x", " ", "{0:", "{:}", "{0:s}", "{1:x}"};
    RandomError error;
    const std::size_t length = random() % 8;
    for (std::size_t i = 0; i < length; ++i) {
        error.message += pieces[random() % pieces.size()];
    }
    const std::size_t count = random() % 5;
    for (std::size_t i = 0; i < count; ++i) {
        switch (random() % 5) {
        case 0:
            error.parameters.emplace_back(std::in_place_index<0>, random() % 2 == 0);
            break;
        case 1:
            error.parameters.emplace_back(std::in_place_index<1>, 2.5);
            break;
        case 2:
            error.parameters.emplace_back(std::in_place_index<2>, std::int64_t{-3});
            break;
        case 3:
            error.parameters.emplace_back(std::in_place_index<3>, std::uint64_t{4});
            break;
        default:
            error.parameters.emplace_back(std::in_place_index<4>, "p");
            break;
        }
    }
    return error;
}

} // namespace

// Over many made-up texts: every one formats, either filled in by its
// parameters or shown as it came followed by them.
TEST(ErrorFormatterAsItCame, NoTextFailsToFormat)
{
    std::mt19937_64 random(93);
    std::size_t shownAsItCame = 0;
    for (int round = 0; round < 20'000; ++round) {
        const RandomError made = randomError(random);
        std::string text;
        ASSERT_NO_THROW(text = render(made.message, made.parameters)) << made.message;
        bool formats = true;
        try {
            formatWithParameters(made.message, made.parameters);
        } catch (const fmt::format_error&) {
            formats = false;
        }
        if (!formats) {
            ++shownAsItCame;
            EXPECT_TRUE(text.starts_with(made.message + " (parameters: ")) << made.message << " gave " << text;
        }
    }
    // The texts reach both roads.
    EXPECT_GT(shownAsItCame, 1'000u);
    EXPECT_LT(shownAsItCame, 19'000u);
}
