#include "jobresultheader.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"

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

} // namespace

std::expected<JobResultHeader, ErrorObject> readJobResultHeader(const ResourceInfo& result)
{
    const json::object* header = result.header ? result.header->if_object() : nullptr;
    if (header == nullptr) {
        return std::unexpected(malformed("result data header is not an object"));
    }
    const json::object* jobInfoObject = JsonFields::findObject(*header, "job_info");
    const json::value* dataHeader = header->if_contains("job_data_header");
    if (jobInfoObject == nullptr || dataHeader == nullptr || !dataHeader->is_object()) {
        return std::unexpected(malformed("result data header cannot be parsed"));
    }
    JobInfo jobInfo = jobInfoFromJson(*jobInfoObject);

    switch (result.sub_type) {
    case ResourceSubTypeEnum::DATASET_DC:
        if (const auto why = malformedDcColumnDescription(*dataHeader)) {
            return std::unexpected(contentInvalid(*why));
        }
        return JobResultHeader{std::move(jobInfo), DcResultHeader{json::value_to<LiveDataHeader>(*dataHeader)}};
    case ResourceSubTypeEnum::DATASET_AC: {
        if (const auto why = malformedEisColumnDescription(*dataHeader)) {
            return std::unexpected(contentInvalid(*why));
        }
        auto columns = json::value_to<LiveDataHeaderEis>(*dataHeader);
        // Exact conversion: a negative, fractional or oversized count throws.
        const json::value* rows = JsonFields::findNumber(*header, "number_of_rows");
        const std::uint64_t numberOfRows = rows != nullptr ? rows->to_number<std::uint64_t>() : 0;
        return JobResultHeader{std::move(jobInfo), EisResultHeader{std::move(columns), numberOfRows}};
    }
    default:
        return std::unexpected(malformed("unknown or mismatching dataset type"));
    }
}
