#include "calibrationjobs.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/base64.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate_impl.hpp"

namespace json = boost::json;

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

CalibrateParametersString withTypeText(const CalibrateParameters& parameters)
{
    return {calibrationTypeToString(parameters.calibration_type), parameters.calibration_path, parameters.indexes,
            parameters.paths};
}

} // namespace

std::string calibrationTypeToString(CalibrationTypesEnum type)
{
    const auto value = static_cast<std::int32_t>(type);
    if (value < 0 || static_cast<std::size_t>(value) >= calibrationTypeTexts.size()) {
        return "dc";
    }
    return std::string(calibrationTypeTexts[static_cast<std::size_t>(value)]);
}

CalibrateJob::CalibrateJob(const CalibrateParameters& parameters) : CalibrateJob(withTypeText(parameters)) {}

CalibrateJob::CalibrateJob(const CalibrateParametersString& parameters) : AcMeasurementJob(parameters) {}

GetCalibrationDataJob::GetCalibrationDataJob(const GetCalibrationDataParameters& parameters)
    : MeasurementJobTemplate(parameters)
{
}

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

JobResultUpdate GetCalibrationDataJob::extractJobResult(const json::object& reply)
{
    const auto* result = reply.if_contains("result");
    if (result == nullptr || !result->is_object()) {
        return {};
    }
    const auto* data = result->get_object().if_contains("data");
    if (data == nullptr || !data->is_object()) {
        return {};
    }
    const auto* type = data->get_object().if_contains("type");
    if (type == nullptr || !type->is_string()) {
        return {};
    }
    const auto* value = data->get_object().if_contains("value");
    if (value == nullptr || value->is_null() || value->is_bool()) {
        return {};
    }
    // Made whole before it is published under the lock.
    CalibrationDataItem taken;
    const std::string_view kind = type->get_string();
    if (kind == "float") {
        taken.floatData = json::value_to<double>(*value);
        taken.type = CalibrationDataTypeEnum::FLOAT;
    } else if (kind == "float_vector") {
        taken.floatVectorData = json::value_to<std::vector<double>>(*value);
        taken.type = CalibrationDataTypeEnum::FLOAT_VECTOR;
    } else if (kind == "spectra") {
        taken.spectraData = json::value_to<CalibrationSpectra>(*value);
        taken.type = CalibrationDataTypeEnum::SPECTRA;
    } else if (kind == "string") {
        taken.stringData = json::value_to<std::string>(*value);
        taken.type = CalibrationDataTypeEnum::STRING;
    } else {
        return {};
    }
    // The item replaced goes with the update, once the lock is let go.
    return [this, taken = std::move(taken)]() mutable { std::swap(item, taken); };
}

bool GetCalibrationDataJob::wasDataLost() const
{
    std::lock_guard lock(stateMutex);
    return item.lost;
}

bool GetCalibrationDataJob::resultComesOnlyWithJobDone() const
{
    return true;
}

void GetCalibrationDataJob::resetJobResult()
{
    item = CalibrationDataItem{};
    item.lost = true;
}

GetMeshJsonFileJob::GetMeshJsonFileJob() : SingleValueMeasurementJobTemplate(AbstractMeasurementJob::Parameterless{})
{
}

JobResultUpdate GetMeshJsonFileJob::extractJobResult(const json::object& reply)
{
    const auto* found = reply.if_contains("result");
    if (found == nullptr || !found->is_object()) {
        return {};
    }
    try {
        const auto* file = found->get_object().if_contains("file");
        if (file == nullptr || !file->is_object()) {
            throw std::runtime_error("No valid 'file' object found");
        }
        const auto* content = file->get_object().if_contains("content");
        if (content == nullptr || !content->is_string()) {
            throw std::runtime_error("No valid 'content' field found in file object");
        }
        return resultUpdate(Base64::decode(content->get_string()));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to decode file content: ") + e.what());
    }
}

GetFilterUsageMatrixJob::GetFilterUsageMatrixJob(const GetFilterUsageMatrixParameters& parameters)
    : SingleValueMeasurementJobTemplate(parameters)
{
}
