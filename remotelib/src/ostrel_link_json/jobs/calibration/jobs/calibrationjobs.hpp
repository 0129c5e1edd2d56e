#pragma once

// The calibrate job and the service jobs that read and write calibration data,
// fetch and replace the mesh file and read the filter usage matrix. Each is
// compiled once, in calibrationjobs.cpp.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json_common/job_results/filterusagematrix.hpp"
#include "ostrel_link_json/jobs/calibration/calibrationparameters_xml.hpp"
#include "ostrel_link_json/jobs/jobnames.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate.hpp"

// The text the workstation names a calibration type by ("kiro_dc_gain"); a value
// without a text of its own gives "dc".
std::string calibrationTypeToString(CalibrationTypesEnum type);

// Runs one of the workstation's calibration procedures, an impedance job while
// it runs.
class CalibrateJob : public AcMeasurementJob<CalibrateParametersString, &JobNames::CALIBRATE_JOB_NAME> {
public:
    // Sends the calibration type's text.
    explicit CalibrateJob(const CalibrateParameters& parameters);
    // Sends the record unchanged, so any calibration type text can be sent.
    explicit CalibrateJob(const CalibrateParametersString& parameters);
};

// Stores one piece of calibration data on the workstation.
using SetCalibrationDataJob =
    AcMeasurementJob<SetCalibrationDataParameters, &JobNames::SET_CALIBRATION_DATA_JOB_NAME>;

// Replaces the mesh file with a resource stored on the workstation.
using SetMeshJsonFileJob = MeasurementJobTemplate<SetMeshJsonFileParameters, &JobNames::SET_MESH_JSON_FILE_JOB_NAME>;

// One piece of calibration data as a run left it: its kind and the value of that kind.
struct CalibrationDataItem {
    // The latest run delivered no item (its reply held none, it failed or its
    // JOB_DONE was lost): the job holds none.
    bool lost = false;
    CalibrationDataTypeEnum type = CalibrationDataTypeEnum::UNDEFINED;
    double floatData = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> floatVectorData;
    CalibrationSpectra spectraData;
    std::string stringData;
};

// Reads one piece of calibration data: its kind and the value of that kind.
// Each getter copies under the job's lock; getDataItem copies the whole item at once.
class GetCalibrationDataJob
    : public MeasurementJobTemplate<GetCalibrationDataParameters, &JobNames::GET_CALIBRATION_DATA_JOB_NAME> {
public:
    explicit GetCalibrationDataJob(const GetCalibrationDataParameters& parameters);
    // Every value of the source, its item too, as it was at one moment.
    GetCalibrationDataJob(const GetCalibrationDataJob& other);

    CalibrationDataItem getDataItem() const;
    CalibrationDataTypeEnum getCalibrationDataType() const;
    double getFloatData() const;
    std::vector<double> getFloatVectorData() const;
    CalibrationSpectra getSpectraData() const;
    std::string getStringData() const;
    // The latest run delivered no item: the job holds none, as a new job does.
    bool wasDataLost() const;
    bool resultComesOnlyWithJobDone() const override;

protected:
    // Takes "result"."data" {"type", "value"} (CalibrationDataEntry), read as
    // every result record is; a "result" without "data", a null value and a
    // type other than the four (which the library writes alone) are the
    // workstation's answer that it holds no item, and the run then has none.
    // A value not of its type's kind cannot be read.
    JobResultRead extractJobResult(const boost::json::object& reply) override;
    void resetJobResult() override;

private:
    GetCalibrationDataJob(const GetCalibrationDataJob& other, const LockedSource& locked);

    // guarded by stateMutex
    CalibrationDataItem item;
};

// Fetches the mesh file: its bytes, decoded from the base64 "content" of
// "result"."file".
class GetMeshJsonFileJob
    : public SingleValueMeasurementJobTemplate<std::vector<std::uint8_t>, AbstractMeasurementJob::Parameterless,
                                               &JobNames::GET_MESH_JSON_FILE_JOB_NAME> {
public:
    GetMeshJsonFileJob();

protected:
    // The base64 text read as MeshJsonFileResult, decoded.
    JobResultRead extractJobResult(const boost::json::object& reply) override;
};

// Reads which filters a KIRO path uses.
class GetFilterUsageMatrixJob
    : public SingleValueMeasurementJobTemplate<FilterUsageMatrix, GetFilterUsageMatrixParameters,
                                               &JobNames::GET_FILTER_USAGE_MATRIX_JOB_NAME> {
public:
    explicit GetFilterUsageMatrixJob(const GetFilterUsageMatrixParameters& parameters);
};

extern template class MeasurementJobTemplate<CalibrateParametersString, &JobNames::CALIBRATE_JOB_NAME>;
extern template class MeasurementJobTemplate<SetCalibrationDataParameters,
                                             &JobNames::SET_CALIBRATION_DATA_JOB_NAME>;
extern template class MeasurementJobTemplate<GetCalibrationDataParameters,
                                             &JobNames::GET_CALIBRATION_DATA_JOB_NAME>;
extern template class MeasurementJobTemplate<SetMeshJsonFileParameters, &JobNames::SET_MESH_JSON_FILE_JOB_NAME>;
extern template class MeasurementJobTemplate<AbstractMeasurementJob::Parameterless,
                                             &JobNames::GET_MESH_JSON_FILE_JOB_NAME>;
extern template class MeasurementJobTemplate<GetFilterUsageMatrixParameters,
                                             &JobNames::GET_FILTER_USAGE_MATRIX_JOB_NAME>;

extern template class AcMeasurementJob<CalibrateParametersString, &JobNames::CALIBRATE_JOB_NAME>;
extern template class AcMeasurementJob<SetCalibrationDataParameters, &JobNames::SET_CALIBRATION_DATA_JOB_NAME>;

extern template class SingleValueMeasurementJobTemplate<std::vector<std::uint8_t>,
                                                        AbstractMeasurementJob::Parameterless,
                                                        &JobNames::GET_MESH_JSON_FILE_JOB_NAME>;
extern template class SingleValueMeasurementJobTemplate<FilterUsageMatrix, GetFilterUsageMatrixParameters,
                                                        &JobNames::GET_FILTER_USAGE_MATRIX_JOB_NAME>;
