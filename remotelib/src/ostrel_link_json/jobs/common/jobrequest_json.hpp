#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "json_common/jobs/joboptions.hpp"

// {"do": doPath, "job": {"type", "parameters", "stop_conditions", "job_meta"}}
// followed at the top level by the options that are set. Every member of "job"
// is present, also when empty.
boost::json::object makeJobRequestObject(std::string_view doPath, const std::string& type,
                                         const boost::json::object& parameters,
                                         const boost::json::array& stopConditions,
                                         const boost::json::object& jobMeta, const JobOptions& options);
