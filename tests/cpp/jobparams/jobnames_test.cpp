/*
 * Checks the text of JobNames constants against the names used on the wire. It covers names whose
 * constants are spelled differently and names that carry a shared byte prefix before a slash. It
 * also checks that staticNameText gives one lasting object per constant.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <string_view>

#include "ostrel_link_json/jobs/jobnames.hpp"

// One table row: name labels the generated test, constant is the value under test, and wireName is
// the text it must equal byte for byte.
struct NameCase {
    const char* name;
    const char* constant;
    std::string_view wireName;
};

class JobNameText : public testing::TestWithParam<NameCase> {};

// The names whose constants do not spell them, and the prefixed service names.
TEST_P(JobNameText, IsTheWireName)
{
    // Wrapping the constant in a string_view makes the comparison one of content, not of pointer
    // identity.
    EXPECT_EQ(std::string_view(GetParam().constant), GetParam().wireName);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobNameText,
    testing::Values(
        NameCase{"steady_stairs", JobNames::STEADYSTAIRS_JOB_NAME, "steady_stairs"},
        NameCase{"get_date_time", JobNames::GET_DATETIME_NAME, "get_date_time"},
        NameCase{"set_date_time", JobNames::SET_DATETIME_NAME, "set_date_time"},
        NameCase{"eis", JobNames::EIS_GENERATE_JOB_NAME, "eis"},
        NameCase{"eis_multisine", JobNames::EIS_MULTISINE_GENERATE_JOB_NAME, "eis_multisine"},
        NameCase{"geis_va", JobNames::GEIS_VA_GENERATE_JOB_NAME, "geis_va"},
        NameCase{"get_calibration_data", JobNames::GET_CALIBRATION_DATA_JOB_NAME,
                 "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/get_calibration_data"},
        NameCase{"set_calibration_data", JobNames::SET_CALIBRATION_DATA_JOB_NAME,
                 "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/set_calibration_data"},
        NameCase{"get_filter_usage_matrix", JobNames::GET_FILTER_USAGE_MATRIX_JOB_NAME,
                 "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/get_filter_usage_matrix"},
        NameCase{"get_mesh_json_file", JobNames::GET_MESH_JSON_FILE_JOB_NAME,
                 "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/get_mesh_json_file"},
        NameCase{"set_mesh_json_file", JobNames::SET_MESH_JSON_FILE_JOB_NAME,
                 "\xF0\x9F\x9B\xA0\xEF\xB8\x8F/set_mesh_json_file"}),
    CaseName());

TEST(JobNames, StaticTextIsOneObjectPerConstant)
{
    const auto& first = staticNameText<&JobNames::CV_JOB_NAME>();
    EXPECT_EQ(first, "cv");
    // Two calls with the same constant pointer must return the same address, so the text lives in
    // one static object per template argument.
    EXPECT_EQ(&first, &staticNameText<&JobNames::CV_JOB_NAME>());
    // A different constant pointer is a different template argument and must give a separate
    // object.
    EXPECT_NE(&first, &staticNameText<&JobNames::NPV_JOB_NAME>());
}
