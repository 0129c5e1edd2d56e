#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "json_common/jobs/livedataheader.hpp"
#include "json_common/protocol/errorobject.hpp"
#include "json_common/resources/resource.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"

class DataSet;
class EisDataset;

// What the header of a job's result resource says about its data.
struct DcResultHeader {
    LiveDataHeader columns;
};

struct EisResultHeader {
    LiveDataHeaderEis columns;
    // The header's "number_of_rows"; 0 when it has none, which counts the rows
    // the payload holds.
    std::uint64_t numberOfRows = 0;
};

struct JobResultHeader {
    // The job information stored with the result, not the job's own.
    JobInfo jobInfo;
    std::variant<DcResultHeader, EisResultHeader> data;
};

// Reads the header of a DATASET_DC or DATASET_AC result resource: JSON_MALFORMED
// "result data header is not an object", "result data header cannot be parsed"
// without a "job_info" and a "job_data_header" object, "unknown or mismatching
// dataset type" for any other sub-type; RESOURCE_CONTENT_INVALID naming a column
// description whose lists differ in length or an impedance header's entry that
// is not an object; JSON_MALFORMED naming the job information's member, the
// column header or the row count that cannot be read.
std::expected<JobResultHeader, ErrorObject> readJobResultHeader(const ResourceInfo& result);

// The parts of a result's header as the fetch and the .mev importer read them:
// the stored job information ("job_info"), JSON_MALFORMED naming the member it
// cannot read; the column description ("job_data_header") of a DC or impedance
// result, RESOURCE_CONTENT_INVALID naming a description whose lists differ in
// length or an impedance header's entry that is not an object, JSON_MALFORMED
// for one that cannot be read.
std::expected<JobInfo, ErrorObject> readResultJobInfo(const boost::json::object& jobInfo);
std::expected<LiveDataHeader, ErrorObject> readDcResultColumns(const boost::json::value& dataHeader);
std::expected<LiveDataHeaderEis, ErrorObject> readEisResultColumns(const boost::json::value& dataHeader);

// The impedance result decoded from a payload, when it holds its payload whole,
// or RESOURCE_CONTENT_INVALID naming what is wrong: a payload that falls short
// of what its header declares holds values the workstation never sent, and one
// that holds more has rows or waves that its header does not tell; one whose
// rows had to be guessed (protocol version 1 to 9, synchronous paths, no
// "number_of_rows") or whose sizes were cut has rows or waves left out. A
// result fetched and one imported from a snapshot are checked alike.
std::expected<std::shared_ptr<DataSet>, ErrorObject> resultHeldAsDeclared(std::shared_ptr<EisDataset> result,
                                                                          std::uint64_t protocolVersion);
