/*
 * Turns a result resource's JSON header into its stored job information and a DC or impedance
 * column description, and checks a decoded impedance dataset against what its header declares.
 * readJobResultHeader requires an object with "job_info" and an object "job_data_header", reads
 * the job information first, then picks the column reader by the resource's sub-type. Both column
 * readers share readColumns, which takes a fault text found before conversion. Each fault becomes
 * an ErrorObject, either JSON_MALFORMED or RESOURCE_CONTENT_INVALID; running out of memory is the
 * one failure still thrown.
 */
#include "jobresultheader.hpp"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"

namespace json = boost::json;

namespace {

ErrorObject malformed(std::string_view what)
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(what);
}

ErrorObject contentInvalid(std::string_view what)
{
    return ErrorFactory::makeError<ErrorCodeEnum::RESOURCE_CONTENT_INVALID>(what);
}

// Builds the message around the quoted member name: member "job_info" and fault "x" read as the
// result data header's "job_info" x.
ErrorObject unreadable(std::string_view member, std::string_view fault)
{
    return malformed("the result data header's \"" + std::string(member) + "\" " + std::string(fault));
}

// The column header read from "job_data_header", once it describes its columns whole.
template <class Columns>
std::expected<Columns, ErrorObject> readColumns(const json::value& dataHeader, std::optional<std::string> malformed)
{
    // A description already found faulty gives RESOURCE_CONTENT_INVALID, and no conversion is
    // tried.
    if (malformed) {
        return std::unexpected(contentInvalid(*malformed));
    }
    try {
        return json::value_to<Columns>(dataHeader);
    } catch (const std::bad_alloc&) {
        // Allocation failure goes on to the caller as an exception rather than being reported as
        // an unreadable header.
        throw;
    } catch (const std::exception& failure) {
        // Any other conversion exception becomes JSON_MALFORMED, with the failure described after
        // "cannot be read: ".
        return std::unexpected(unreadable("job_data_header", "cannot be read: " + describeConversionFailure(failure)));
    }
}

} // namespace

std::expected<JobInfo, ErrorObject> readResultJobInfo(const json::object& jobInfo)
{
    GuardedJobInfo read = readJobInfoGuarded(jobInfo);
    // A fault text from the guarded read becomes JSON_MALFORMED naming "job_info".
    if (read.fault) {
        return std::unexpected(unreadable("job_info", *read.fault));
    }
    return std::move(read.jobInfo);
}

std::expected<LiveDataHeader, ErrorObject> readDcResultColumns(const json::value& dataHeader)
{
    return readColumns<LiveDataHeader>(dataHeader, malformedDcColumnDescription(dataHeader));
}

std::expected<LiveDataHeaderEis, ErrorObject> readEisResultColumns(const json::value& dataHeader)
{
    return readColumns<LiveDataHeaderEis>(dataHeader, malformedEisColumnDescription(dataHeader));
}

std::expected<JobResultHeader, ErrorObject> readJobResultHeader(const ResourceInfo& result)
{
    // A missing header and a header that is not an object give the same error.
    const json::object* header = result.header ? result.header->if_object() : nullptr;
    if (header == nullptr) {
        return std::unexpected(malformed("result data header is not an object"));
    }
    const json::object* jobInfoObject = JsonFields::findObject(*header, "job_info");
    const json::value* dataHeader = header->if_contains("job_data_header");
    if (jobInfoObject == nullptr || dataHeader == nullptr || !dataHeader->is_object()) {
        return std::unexpected(malformed("result data header cannot be parsed"));
    }
    // The job information is read before the sub-type is looked at, so a bad "job_info" is
    // reported even for an unknown dataset type.
    auto jobInfo = readResultJobInfo(*jobInfoObject);
    if (!jobInfo) {
        return std::unexpected(std::move(jobInfo.error()));
    }

    switch (result.sub_type) {
    case ResourceSubTypeEnum::DATASET_DC: {
        auto columns = readDcResultColumns(*dataHeader);
        if (!columns) {
            return std::unexpected(std::move(columns.error()));
        }
        return JobResultHeader{std::move(*jobInfo), DcResultHeader{std::move(*columns)}};
    }
    case ResourceSubTypeEnum::DATASET_AC: {
        auto columns = readEisResultColumns(*dataHeader);
        if (!columns) {
            return std::unexpected(std::move(columns.error()));
        }
        // Exact conversion: a negative, fractional or oversized count is none.
        std::uint64_t numberOfRows = 0;
        // Without this member the count stays 0, which the decoder takes as payload values divided
        // by the column count.
        if (const json::value* rows = JsonFields::findNumber(*header, "number_of_rows")) {
            boost::system::error_code exact;
            numberOfRows = rows->to_number<std::uint64_t>(exact);
            if (exact) {
                // A value such as -1 or 2.5 fails the exact conversion and gives JSON_MALFORMED
                // naming "number_of_rows".
                return std::unexpected(unreadable("number_of_rows", "cannot be read: " + exact.message()));
            }
        }
        return JobResultHeader{std::move(*jobInfo), EisResultHeader{std::move(*columns), numberOfRows}};
    }
    default:
        return std::unexpected(malformed("unknown or mismatching dataset type"));
    }
}

std::expected<std::shared_ptr<DataSet>, ErrorObject> resultHeldAsDeclared(std::shared_ptr<EisDataset> result,
                                                                          std::uint64_t protocolVersion)
{
    // A dataset that records no coverage passes unchecked.
    if (!result->getPayloadCoverage()) {
        return result;
    }
    const auto& coverage = *result->getPayloadCoverage();
    // The checks run in this order and only the first failing one is reported: guessed rows, then
    // cut sizes, then a byte mismatch.
    if (coverage.rowsGuessed) {
        return std::unexpected(contentInvalid(
            "the result's 'number_of_rows' is missing or 0, and the rows of a protocol version " +
            std::to_string(protocolVersion) + " payload with waves cannot be told without it"));
    }
    // The decoder sets cutTo to its allocation limit when it cut sizes and to 0 otherwise.
    if (coverage.cutTo != 0) {
        return std::unexpected(contentInvalid("the result declares more values than the " +
                                              std::to_string(coverage.cutTo) + " kept of a payload of " +
                                              std::to_string(coverage.heldBytes) + " bytes"));
    }
    // For example, a payload of 100 doubles whose header declares 101 values holds 800 bytes
    // against 808 declared.
    if (coverage.heldBytes != coverage.declaredBytes) {
        return std::unexpected(contentInvalid("the result holds " + std::to_string(coverage.heldBytes) +
                                              " bytes where its header declares " +
                                              std::to_string(coverage.declaredBytes)));
    }
    return result;
}
