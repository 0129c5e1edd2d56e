/*
 * Defines the calibration and service jobs on top of the job templates and gives each
 * specialization they use its one explicit instantiation. CalibrateJob turns the enumerated
 * calibration type into the workstation's text before it builds the string record.
 * GetCalibrationDataJob keeps one CalibrationDataItem guarded by stateMutex. Its extractJobResult
 * builds the new item from the reply and returns a callable that swaps it in, resetJobResult
 * replaces it with a lost, empty item, and the getters copy fields under the lock.
 * GetMeshJsonFileJob turns the base64 file content of its reply into bytes.
 */
#include "calibrationjobs.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <expected>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/job_results/queryresults.hpp"
#include "json_common/protocol/base64.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate_impl.hpp"

namespace json = boost::json;

// These lines must list the same specializations as the header's extern declarations, one for one,
// with identical arguments.
template class MeasurementJobTemplate<CalibrateParametersString, &JobNames::CALIBRATE_JOB_NAME>;
template class MeasurementJobTemplate<SetCalibrationDataParameters, &JobNames::SET_CALIBRATION_DATA_JOB_NAME>;
template class MeasurementJobTemplate<GetCalibrationDataParameters, &JobNames::GET_CALIBRATION_DATA_JOB_NAME>;
template class MeasurementJobTemplate<SetMeshJsonFileParameters, &JobNames::SET_MESH_JSON_FILE_JOB_NAME>;
template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless, &JobNames::GET_MESH_JSON_FILE_JOB_NAME>;
template class MeasurementJobTemplate<GetFilterUsageMatrixParameters, &JobNames::GET_FILTER_USAGE_MATRIX_JOB_NAME>;

template class AcMeasurementJob<CalibrateParametersString, &JobNames::CALIBRATE_JOB_NAME>;
template class AcMeasurementJob<SetCalibrationDataParameters, &JobNames::SET_CALIBRATION_DATA_JOB_NAME>;

template class SingleValueMeasurementJobTemplate<std::vector<std::uint8_t>, AbstractMeasurementJob::Parameterless,
                                                 &JobNames::GET_MESH_JSON_FILE_JOB_NAME>;
template class SingleValueMeasurementJobTemplate<FilterUsageMatrix, GetFilterUsageMatrixParameters,
                                                 &JobNames::GET_FILTER_USAGE_MATRIX_JOB_NAME>;

namespace {

// Indexed by the enumerator's value.
constexpr std::array<std::string_view, 22> calibrationTypeTexts{
    "dump",
    "load",
    "dc",
    "main_shunts_dc",
    "external_potentiostat_dc",
    "filter",
    "gain",
    "kir_filter",
    "kir_gain",
    "kiro_filter",
    "kiro_gain",
    "kiro_dc_gain",
    "voltage_range",
    "shunt_open",
    "shunt_load",
    "shunt_short",
    "shunt_reference",
    "main_voltage_range",
    "main_shunt_open",
    "main_shunt_load",
    "main_shunt_short",
    "reference_adc",
};

// The type becomes its text, and calibration_path, indexes and paths are copied unchanged, in that
// order.
CalibrateParametersString withTypeText(const CalibrateParameters& parameters)
{
    return {calibrationTypeToString(parameters.calibration_type), parameters.calibration_path, parameters.indexes,
            parameters.paths};
}

} // namespace

std::string calibrationTypeToString(CalibrationTypesEnum type)
{
    // A value outside 0..21, such as -1 or 22, falls back to "dc". Any value inside the range is
    // looked up directly, so the table's order must follow the enumeration's numbering.
    const auto value = static_cast<std::int32_t>(type);
    if (value < 0 || static_cast<std::size_t>(value) >= calibrationTypeTexts.size()) {
        return "dc";
    }
    return std::string(calibrationTypeTexts[static_cast<std::size_t>(value)]);
}

// Delegates to the string constructor, so both constructors build the AcMeasurementJob base the
// same way.
CalibrateJob::CalibrateJob(const CalibrateParameters& parameters) : CalibrateJob(withTypeText(parameters)) {}

CalibrateJob::CalibrateJob(const CalibrateParametersString& parameters) : AcMeasurementJob(parameters) {}

GetCalibrationDataJob::GetCalibrationDataJob(const GetCalibrationDataParameters& parameters)
    : MeasurementJobTemplate(parameters)
{
}

// The temporary LockedSource lives until the delegated constructor has finished, so it spans both
// the base copy and the copy of item.
GetCalibrationDataJob::GetCalibrationDataJob(const GetCalibrationDataJob& other)
    : GetCalibrationDataJob(other, LockedSource(other))
{
}

GetCalibrationDataJob::GetCalibrationDataJob(const GetCalibrationDataJob& other, const LockedSource& locked)
    : MeasurementJobTemplate(other, locked), item(other.item)
{
}

CalibrationDataItem GetCalibrationDataJob::getDataItem() const
{
    // Each getter copies its field while holding stateMutex, so it never reads an item while the
    // update returned by extractJobResult is swapping it.
    std::lock_guard lock(stateMutex);
    return item;
}

CalibrationDataTypeEnum GetCalibrationDataJob::getCalibrationDataType() const
{
    std::lock_guard lock(stateMutex);
    return item.type;
}

double GetCalibrationDataJob::getFloatData() const
{
    std::lock_guard lock(stateMutex);
    return item.floatData;
}

std::vector<double> GetCalibrationDataJob::getFloatVectorData() const
{
    std::lock_guard lock(stateMutex);
    return item.floatVectorData;
}

CalibrationSpectra GetCalibrationDataJob::getSpectraData() const
{
    std::lock_guard lock(stateMutex);
    return item.spectraData;
}

std::string GetCalibrationDataJob::getStringData() const
{
    std::lock_guard lock(stateMutex);
    return item.stringData;
}

namespace {

// The value of an item read as T, or why it cannot be: the frequencies of
// spectra are read with their own rules, which raise other errors.
template <class T>
std::expected<T, std::string> itemValue(const json::value& value)
{
    // bad_alloc passes on untouched. Any other conversion failure becomes text through
    // describeConversionFailure, so a value of the wrong shape ends the read as an error instead
    // of an exception.
    try {
        return json::value_to<T>(value);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& failure) {
        return std::unexpected(describeConversionFailure(failure));
    }
}

constexpr std::array<std::string_view, 4> itemKinds{"float", "float_vector", "spectra", "string"};

// A "data" by which the workstation tells that it holds no item this side can
// take: a null value, whatever its kind, or a kind this side does not know,
// whose type alone the library writes (a data type other than the four).
bool holdsNoItem(const json::object& data)
{
    // A null value means no item even when the type is one of the four, for example {"type":
    // "float", "value": null}.
    if (const json::value* value = data.if_contains("value"); value != nullptr && value->is_null()) {
        return true;
    }
    // A type that is missing or is not a string does not count as no item here. That data goes on
    // to the CalibrationDataEntry read, which decides it.
    const json::string* type = JsonFields::findString(data, "type");
    return type != nullptr && std::ranges::find(itemKinds, JsonFields::view(*type)) == itemKinds.end();
}

// The item of the kind its type names, one of the four, or why it cannot be read.
std::expected<CalibrationDataItem, std::string> itemOf(const CalibrationDataEntry& entry)
{
    CalibrationDataItem item;
    // Stores the read value into the given member and sets item.type only on success. On failure
    // it returns the reason with "value" named, and the item is discarded.
    const auto taken = [&](auto read, auto& into, CalibrationDataTypeEnum type) -> std::optional<std::string> {
        if (!read) {
            return R"(member "value" cannot be read: )" + read.error();
        }
        into = std::move(*read);
        item.type = type;
        return std::nullopt;
    };
    std::optional<std::string> fault;
    // Any type text other than the first three is read as a string. From extractJobResult, texts
    // outside the four were already sent back as no item by holdsNoItem.
    if (entry.type == "float") {
        fault = taken(itemValue<double>(entry.value), item.floatData, CalibrationDataTypeEnum::FLOAT);
    } else if (entry.type == "float_vector") {
        fault = taken(itemValue<std::vector<double>>(entry.value), item.floatVectorData,
                      CalibrationDataTypeEnum::FLOAT_VECTOR);
    } else if (entry.type == "spectra") {
        fault = taken(itemValue<CalibrationSpectra>(entry.value), item.spectraData, CalibrationDataTypeEnum::SPECTRA);
    } else {
        fault = taken(itemValue<std::string>(entry.value), item.stringData, CalibrationDataTypeEnum::STRING);
    }
    if (fault) {
        return std::unexpected(std::move(*fault));
    }
    return item;
}

} // namespace

JobResultRead GetCalibrationDataJob::extractJobResult(const json::object& reply)
{
    const json::value* result = reply.if_contains("result");
    // A missing or null "result" gives the empty read, the same outcome as a query that found no
    // item.
    if (result == nullptr || result->is_null()) {
        return {};
    }
    if (!result->is_object()) {
        return std::unexpected(R"("result" is not an object)");
    }
    // No "data", a null one and one that holds no item are alike: the query found none.
    const json::value* data = result->get_object().if_contains("data");
    if (data == nullptr || data->is_null() || (data->is_object() && holdsNoItem(data->get_object()))) {
        return {};
    }
    const std::string where = R"("result" member "data" )";
    // try_value_to reports a failure as an error code instead of throwing. memberFault turns that
    // code into a description of the member, and the description is prefixed with where.
    auto entry = json::try_value_to<CalibrationDataEntry>(*data);
    if (!entry) {
        return std::unexpected(where + DescribedRecord::memberFault<CalibrationDataEntry>(*data, entry.error()));
    }
    // Made whole before it is published under the lock.
    auto taken = itemOf(*entry);
    if (!taken) {
        return std::unexpected(where + taken.error());
    }
    // The item replaced goes with the update, once the lock is let go.
    return [this, taken = std::move(*taken)]() mutable { std::swap(item, taken); };
}

bool GetCalibrationDataJob::wasDataLost() const
{
    // Reads the flag under stateMutex, like the getters.
    std::lock_guard lock(stateMutex);
    return item.lost;
}

bool GetCalibrationDataJob::resultComesOnlyWithJobDone() const
{
    return true;
}

void GetCalibrationDataJob::resetJobResult()
{
    // The reset item has UNDEFINED type, NaN float data and lost set. An item built by itemOf
    // starts from the default with lost false, so a later successful run clears the flag.
    item = CalibrationDataItem{};
    item.lost = true;
}

GetMeshJsonFileJob::GetMeshJsonFileJob() : SingleValueMeasurementJobTemplate(AbstractMeasurementJob::Parameterless{})
{
}

JobResultRead GetMeshJsonFileJob::extractJobResult(const json::object& reply)
{
    // extractResultAs reads the reply as MeshJsonFileResult. The lambda decodes the file's base64
    // content and returns it wrapped in an optional.
    return extractResultAs<MeshJsonFileResult>(
        reply, [](MeshJsonFileResult&& read) { return std::optional(Base64::decode(read.file.content)); });
}

GetFilterUsageMatrixJob::GetFilterUsageMatrixJob(const GetFilterUsageMatrixParameters& parameters)
    : SingleValueMeasurementJobTemplate(parameters)
{
}
