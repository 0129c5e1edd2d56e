#pragma once

// Job information that this library's record cannot take whole, as the job
// list of a workstation holds it for a job that another program started, or
// one written by another protocol version: the readers that take such a job
// without the member they cannot read (the job list, a snapshot's job
// information) are tested with the same entries. Tests only.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "ostrel_link_json/jobs/jobnames.hpp"
#include "ostrel_link_json/jobs/jobparameterfactory.hpp"

struct ListedEntryCase {
    std::string name;
    // Job information of job "job-55555", status FINISHED.
    std::string entry;
    // What the entry is read as, in the members the case looks at.
    std::function<void(const JobInfo&)> check;
};

// Every job type whose parameters the library reads, listed with parameters of
// which every member is left out (the impedance records take defaults for them).
inline std::vector<ListedEntryCase> listedEntries()
{
    std::vector<ListedEntryCase> cases;
    for (const char* type :
         {JobNames::EIS_GENERATE_JOB_NAME, JobNames::EIS_TABLE_JOB_NAME, JobNames::EIS_MULTISINE_GENERATE_JOB_NAME,
          JobNames::EIS_MULTISINE_TABLE_JOB_NAME, JobNames::GEIS_VA_GENERATE_JOB_NAME, JobNames::GEIS_VA_TABLE_JOB_NAME,
          JobNames::CV_JOB_NAME, JobNames::AC_CV_JOB_NAME, JobNames::DPV_JOB_NAME, JobNames::FAST_CYCLING_JOB_NAME,
          JobNames::NPV_JOB_NAME, JobNames::OCV_JOB_NAME, JobNames::POGA_JOB_NAME, JobNames::RAMP_JOB_NAME,
          JobNames::STEADYSTAIRS_JOB_NAME, JobNames::SWV_JOB_NAME, JobNames::WAVE_JOB_NAME,
          JobNames::WAVE_FILE_JOB_NAME, JobNames::SLEEP_JOB_NAME, JobNames::BEEP_JOB_NAME,
          JobNames::GET_ADC_STATE_JOB_NAME, JobNames::GET_POTENTIOSTAT_STATE_JOB_NAME,
          JobNames::MEASURE_INTEGRAL_JOB_NAME, JobNames::SET_ACTIVE_CURRENT_RANGES_JOB_NAME,
          JobNames::SET_VOLTAGE_RANGE_JOB_NAME, JobNames::SET_ACTIVE_GAINS_JOB_NAME, JobNames::SET_BIAS_JOB_NAME,
          JobNames::SET_CABLE_OPTIONS_JOB_NAME, JobNames::SET_FIRMWARE_UPDATE_JOB_NAME,
          JobNames::SET_HARDWARE_PROPERTY_JOB_NAME, JobNames::SET_HARDWARE_SETTINGS_JOB_NAME,
          JobNames::SET_LED_COLOR_JOB_NAME, JobNames::SWITCH_OFF_JOB_NAME, JobNames::SWITCH_ON_QUICK_JOB_NAME,
          JobNames::SWITCH_ON_JOB_NAME}) {
        EXPECT_NE(JobParameterFactory::getInstance().find(type), nullptr) << type;
        cases.push_back({std::string(type) + "_parameters_without_members",
                         R"({"job_id": "job-55555", "status": "FINISHED", "type": ")" + std::string(type) +
                             R"(", "parameters": {}, "job_meta": {"sample": "A1"}})",
                         [type = std::string(type)](const JobInfo& entry) {
                             EXPECT_EQ(entry.type, type);
                             EXPECT_EQ(entry.job_meta, (std::map<std::string, std::string>{{"sample", "A1"}}));
                         }});
    }
    cases.push_back({"parameters_without_a_member",
                     R"({"job_id": "job-55555", "status": "FINISHED", "type": "ocv", "parameters": {"duration": 1}})",
                     [](const JobInfo& entry) {
                         EXPECT_EQ(entry.type, "ocv");
                         EXPECT_EQ(entry.parameters, nullptr);
                     }});
    cases.push_back({"meta_value_not_a_text",
                     R"({"job_id": "job-55555", "status": "FINISHED", "type": "ocv",
                         "parameters": {"duration": 1, "output_data_rate": 2}, "job_meta": {"sample": [1]}})",
                     [](const JobInfo& entry) {
                         EXPECT_TRUE(entry.job_meta.empty());
                         EXPECT_NE(entry.parameters, nullptr);
                     }});
    cases.push_back({"stop_condition_without_members",
                     R"({"job_id": "job-55555", "status": "FINISHED", "created": "2025-01-01T00:00:00",
                         "stop_conditions": [{"type": "max", "parameters": {}}]})",
                     [](const JobInfo& entry) {
                         EXPECT_TRUE(entry.stop_conditions.empty());
                         EXPECT_EQ(entry.created, "2025-01-01T00:00:00");
                     }});
    return cases;
}

