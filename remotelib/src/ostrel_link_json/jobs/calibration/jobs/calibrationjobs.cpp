#include "calibrationjobs.hpp"

#include <array>
#include <exception>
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

CalibrationDataTypeEnum GetCalibrationDataJob::getCalibrationDataType() const
{
    return data_type;
}

double GetCalibrationDataJob::getFloatData() const
{
    return float_data;
}

std::vector<double> GetCalibrationDataJob::getFloatVectorData() const
{
    return float_vector_data;
}

CalibrationSpectra GetCalibrationDataJob::getSpectraData() const
{
    return spectra_data;
}

std::string GetCalibrationDataJob::getStringData() const
{
    return string_data;
}

void GetCalibrationDataJob::extractJobResult(const json::object& reply)
{
    const auto* result = reply.if_contains("result");
    if (result == nullptr || !result->is_object()) {
        return;
    }
    const auto* data = result->get_object().if_contains("data");
    if (data == nullptr || !data->is_object()) {
        return;
    }
    const auto* type = data->get_object().if_contains("type");
    if (type == nullptr || !type->is_string()) {
        return;
    }
    const auto* value = data->get_object().if_contains("value");
    if (value == nullptr || value->is_null() || value->is_bool()) {
        return;
    }
    // Each value is converted before the kind is set, so that a value that does
    // not convert leaves the earlier item whole.
    const std::string_view kind = type->get_string();
    if (kind == "float") {
        float_data = json::value_to<double>(*value);
        data_type = CalibrationDataTypeEnum::FLOAT;
    } else if (kind == "float_vector") {
        float_vector_data = json::value_to<std::vector<double>>(*value);
        data_type = CalibrationDataTypeEnum::FLOAT_VECTOR;
    } else if (kind == "spectra") {
        spectra_data = json::value_to<CalibrationSpectra>(*value);
        data_type = CalibrationDataTypeEnum::SPECTRA;
    } else if (kind == "string") {
        string_data = json::value_to<std::string>(*value);
        data_type = CalibrationDataTypeEnum::STRING;
    } else {
        return;
    }
    data_lost = false;
}

bool GetCalibrationDataJob::wasDataLost() const
{
    return data_lost;
}

bool GetCalibrationDataJob::resultComesOnlyWithJobDone() const
{
    return true;
}

void GetCalibrationDataJob::dropJobResult()
{
    data_lost = true;
    data_type = CalibrationDataTypeEnum::UNDEFINED;
    float_data = std::numeric_limits<double>::quiet_NaN();
    float_vector_data.clear();
    spectra_data.clear();
    string_data.clear();
}

GetMeshJsonFileJob::GetMeshJsonFileJob() : SingleValueMeasurementJobTemplate(AbstractMeasurementJob::Parameterless{})
{
}

void GetMeshJsonFileJob::extractJobResult(const json::object& reply)
{
    const auto* found = reply.if_contains("result");
    if (found == nullptr || !found->is_object()) {
        return;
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
        result = Base64::decode(content->get_string());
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
