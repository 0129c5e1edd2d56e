#include "mevimporter.hpp"

#include <cstddef>
#include <iostream>
#include <span>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "ostrel_link_json/mev/datasets/jobresultheader.hpp"
#include "ostrel_link_json/mev/filereading.hpp"
#include "ostrel_link_json/ostrellink.hpp"
#include "ostrel_link_json/step_apart.hpp"
#include "ostrel_link_json/work_checkpoints.hpp"

namespace json = boost::json;

namespace {

using ImportResult = std::expected<std::shared_ptr<DataSet>, ErrorObject>;

ErrorObject snapshotContentInvalid(std::string_view message)
{
    return OXml::makeResourceContentInvalidError(message);
}

ErrorObject snapshotMalformed(std::string_view message)
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(message);
}

// A number member as an unsigned 64-bit count; an error naming the member when
// the number is negative, fractional or too large.
std::expected<std::uint64_t, ErrorObject> exactCount(const json::value& number, std::string_view member)
{
    boost::system::error_code error;
    const auto count = number.to_number<std::uint64_t>(error);
    if (error) {
        return std::unexpected(
            snapshotContentInvalid(fmt::format("'{}' is not an exact unsigned 64-bit integer", member)));
    }
    return count;
}

// The protocol version of the file, checked against the library's unless told to ignore it.
std::expected<std::uint64_t, ErrorObject> protocolVersionOf(const json::object& metadata, bool ignoreMismatch)
{
    const std::uint64_t supported = OstrelLink::getSupportedProtocolVersion();
    const json::object* workstation = JsonFields::findObject(metadata, "workstation_info");
    const json::value* number = workstation != nullptr ? JsonFields::findNumber(*workstation, "protocol_version")
                                                       : nullptr;
    if (ignoreMismatch) {
        return number != nullptr ? exactCount(*number, "workstation_info.protocol_version") : supported;
    }
    if (workstation == nullptr) {
        return std::unexpected(snapshotContentInvalid("missing workstation_info: cannot verify the protocol version"));
    }
    if (number == nullptr) {
        return std::unexpected(
            snapshotContentInvalid("missing workstation_info.protocol_version: cannot verify the protocol version"));
    }
    const auto version = exactCount(*number, "workstation_info.protocol_version");
    if (version && *version > supported) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::PROTOCOL_VERSION_MISMATCH>());
    }
    return version;
}

// What the metadata says of the payload, read whole, so that the JSON tree
// goes before the payload is decoded and the column header then moves into
// the dataset: a header of many entries is held once, not beside its tree.
struct Description {
    std::uint64_t protocolVersion = 0;
    JobResultHeader result;
};

struct ParsedMetadata {
    json::value value;
    boost::system::error_code error;
};

// Read as the connection reads a message, in the same forms; a long text
// apart (step_apart.hpp), where the tree is then freed too.
Apart<ParsedMetadata> parsedMetadata(std::string_view metadataText)
{
    const ParseInput input = parseInput(metadataText);
    return runApart(
        input.owned,
        [text = input.text] {
            ParsedMetadata parsed;
            parsed.value = parseIncomingJson(text, parsed.error);
            return parsed;
        },
        input.apart);
}

std::expected<Description, ErrorObject> readDescription(std::string_view metadataText, std::size_t payloadSize,
                                                        bool ignoreProtocolVersionMismatch)
{
    const auto parsed = parsedMetadata(metadataText);
    if (parsed->error) {
        return std::unexpected(snapshotMalformed(describeParseFailure(metadataText, parsed->error)));
    }
    const json::object* metadata = parsed->value.if_object();
    if (metadata == nullptr) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::JSON_OBJECT_EXPECTED>());
    }

    if (const json::value* size = JsonFields::findNumber(*metadata, "size")) {
        const auto declared = exactCount(*size, "size");
        if (!declared) {
            return std::unexpected(declared.error());
        }
        if (*declared != payloadSize) {
            return std::unexpected(snapshotContentInvalid(
                fmt::format("payload size {} does not match the declared size {}", payloadSize, *declared)));
        }
    }
    Description description;
    const auto protocolVersion = protocolVersionOf(*metadata, ignoreProtocolVersionMismatch);
    if (!protocolVersion) {
        return std::unexpected(protocolVersion.error());
    }
    description.protocolVersion = *protocolVersion;

    const json::object* header = JsonFields::findObject(*metadata, "header");
    if (header == nullptr) {
        return std::unexpected(snapshotMalformed("resource metadata 'header' is missing or not an object"));
    }
    const json::value* dataHeader = header->if_contains("job_data_header");
    if (dataHeader == nullptr || !dataHeader->is_object()) {
        return std::unexpected(snapshotMalformed("'job_data_header' is missing or not an object"));
    }
    // Read as the job list reads a job, but for an id that is no text: a
    // snapshot is the only road to the data of a job that another program
    // started, or that a workstation of another protocol version describes,
    // whose information this library's record may not take whole. The rows do
    // not depend on it; what is left out is named.
    // Job information that is no object is left out whole, and named too.
    if (const json::value* found = header->if_contains("job_info")) {
        if (const json::object* info = found->if_object()) {
            description.result.jobInfo = readJobInfoGuarded(*info, JobInfoSource::file).jobInfo;
            nameLeftOut("snapshot", description.result.jobInfo);
        } else {
            std::cerr << R"(snapshot job information left out: "job_info" is not an object)" << std::endl;
        }
    }
    std::uint64_t numberOfRows = 0;
    if (const json::value* rows = JsonFields::findNumber(*header, "number_of_rows")) {
        const auto count = exactCount(*rows, "header.number_of_rows");
        if (!count) {
            return std::unexpected(count.error());
        }
        numberOfRows = *count;
    }

    const json::string* subType = JsonFields::findString(*metadata, "sub_type");
    if (subType == nullptr) {
        return std::unexpected(snapshotContentInvalid("'sub_type' is missing or not a string"));
    }
    const std::string_view kind = JsonFields::view(*subType);
    if (kind == "DATASET_DC") {
        auto columns = readDcResultColumns(*dataHeader);
        if (!columns) {
            return std::unexpected(columns.error());
        }
        description.result.data = DcResultHeader{std::move(*columns)};
        return description;
    }
    if (kind == "DATASET_AC") {
        auto columns = readEisResultColumns(*dataHeader);
        if (!columns) {
            return std::unexpected(columns.error());
        }
        description.result.data = EisResultHeader{std::move(*columns), numberOfRows};
        return description;
    }
    return std::unexpected(snapshotContentInvalid(fmt::format("unsupported dataset sub_type '{}'", kind)));
}

} // namespace

MevImporter::MevImporter(bool ignoreProtocolVersionMismatch)
    : ignore_protocol_version_mismatch(ignoreProtocolVersionMismatch)
{
}

std::expected<std::shared_ptr<DataSet>, ErrorObject> MevImporter::importFromMemory(std::string_view bytes) const
{
    return inputWork([&] { return importBytes(bytes); });
}

std::expected<std::shared_ptr<DataSet>, ErrorObject> MevImporter::importBytes(std::string_view bytes) const
{
    const std::size_t separator = bytes.find('\0');
    if (separator == std::string_view::npos) {
        return std::unexpected(
            snapshotContentInvalid("missing metadata/payload separator (0x00): not a valid 'With Header' (.mev) file"));
    }
    const std::string_view payloadText = bytes.substr(separator + 1);
    const auto payload = std::as_bytes(std::span(payloadText.data(), payloadText.size()));
    auto description =
        readDescription(bytes.substr(0, separator), payload.size(), ignore_protocol_version_mismatch);
    if (!description) {
        return std::unexpected(std::move(description.error()));
    }
    JobResultHeader& result = description->result;
    if (auto* dc = std::get_if<DcResultHeader>(&result.data)) {
        return std::make_shared<DcDataset>(payload, std::move(dc->columns), result.jobInfo);
    }
    auto& eis = std::get<EisResultHeader>(result.data);
    // Refused as the same result fetched from the workstation is refused.
    return resultHeldAsDeclared(std::make_shared<EisDataset>(payload, std::move(eis.columns), eis.numberOfRows,
                                                             result.jobInfo, description->protocolVersion),
                                description->protocolVersion);
}

std::expected<std::shared_ptr<DataSet>, ErrorObject> MevImporter::importFromFile(
    const std::filesystem::path& path) const
{
    const auto bytes = readWholeFile(path);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return importFromMemory(*bytes);
}

ErrorObject makeDatasetTypeMismatchError()
{
    return OXml::makeResourceContentInvalidError("imported dataset type does not match the requested type");
}
