#pragma once

#include <memory>
#include <vector>

#include "jobinfo.hpp"

namespace tinyxml2 {
class XMLElement;
} // namespace tinyxml2

// The <job-info> element of the XML dataset format, with its <options> and
// <last-error> children, and a <left-out> child for each part that the job
// information it was written from had left out. The writers append to the
// parent. The readers never fail: a missing or unusable piece gives an empty
// text, null parameters, a skipped entry, a false option or the unknown error,
// and what a reader passes over is noted in the record's left_out. Exceptions
// of the parameter and stop-condition builders pass through.

void appendJobInfoElement(const JobInfo& jobInfo, tinyxml2::XMLElement& parent);
// Both flags, always.
void appendJobOptionsElement(const JobOptions& options, tinyxml2::XMLElement& parent);
// The raw format string with typed parameters, so that the error reads back equal.
void appendLastErrorElement(const ErrorObject& error, tinyxml2::XMLElement& parent);

JobInfo jobInfoFromXml(const tinyxml2::XMLElement& element);
ErrorObject lastErrorFromXml(const tinyxml2::XMLElement& element);
std::vector<std::shared_ptr<AbstractStopCondition>> stopConditionsFromXml(const tinyxml2::XMLElement& element,
                                                                          std::vector<LeftOutPart>& leftOut);
