// A copy of a value holding texts that runs out of memory, wherever in it that
// happens, throws std::bad_alloc and leaves its source as it was: it never
// destroys a part it did not build (a crash ends the program).
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "json_common/configuration/settings.hpp"
#include "json_common/job_parameters/controlparameters.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "support/allocation_probe.hpp"

namespace {

// Texts beyond the short-string buffer, so that copying each allocates.
const std::string longText(40, 't');

const ErrorObject errorWithTexts = ErrorFactory::makeError<ErrorCodeEnum::FILE_COULD_NOT_BE_OPENED>(longText, longText);

SettingsSet settingsWithTexts()
{
    SettingsSet settings;
    settings["name"].assignString(longText);
    settings["level"].assignInt(2);
    settings["other"].assignString(longText);
    settings["other"].setUpdateFailureReason(errorWithTexts);
    return settings;
}

// The sources, made before any test runs.
const ErrorParameter parameterWithText{longText};
const std::vector<ErrorObject> errorsWithTexts(3, errorWithTexts);
const HardwarePropertyValue propertyWithText{longText};
const SettingsSet settings = settingsWithTexts();

} // namespace

struct CopyCase {
    const char* name;
    // Copies its source and tells whether the copy equals it.
    std::function<bool()> copy;
};

class FailedCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(FailedCopy, ThrowsAndLeavesTheSourceWhole)
{
    const auto& c = GetParam();
    // What a first call sets up once is not counted.
    ASSERT_TRUE(c.copy());
    std::size_t allocations = 0;
    {
        const AllocationFailure counting(0);
        ASSERT_TRUE(c.copy());
        allocations = counting.allocations();
    }
    ASSERT_GT(allocations, 0u);
    for (std::size_t failing = 1; failing <= allocations; ++failing) {
        bool thrown = false;
        try {
            const AllocationFailure failure(failing);
            c.copy();
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown) << "with allocation " << failing << " failing";
    }
    EXPECT_TRUE(c.copy());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedCopy,
    testing::Values(
        CopyCase{"error_parameter",
                 [] {
                     const ErrorParameter copy(parameterWithText);
                     return copy == parameterWithText;
                 }},
        CopyCase{"error_object",
                 [] {
                     const ErrorObject copy(errorWithTexts);
                     return copy == errorWithTexts;
                 }},
        CopyCase{"error_objects",
                 [] {
                     const std::vector<ErrorObject> copy(errorsWithTexts);
                     return copy == errorsWithTexts;
                 }},
        CopyCase{"hardware_property_value",
                 [] {
                     const HardwarePropertyValue copy(propertyWithText);
                     return copy == propertyWithText;
                 }},
        CopyCase{"settings",
                 [] {
                     SettingsSet copy(settings);
                     return copy["name"].getStringValue() == longText &&
                            copy["other"].getUpdateFailureReason() == errorWithTexts;
                 }}),
    CaseName());
