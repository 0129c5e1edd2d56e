// Test-only module: lets the Python tests reach the binding's conversions, make
// error objects, job information and datasets before any library call returns
// one, deliver events to event handlers without a workstation, and aim the
// discovery at a responder on loopback.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_to.hpp>

#include "conversions.hpp"
#include "event_handler.hpp"
#include "interpreter_version.hpp"
#include "json_common/configuration/device/hardwareinfo.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "ostrel_link_json/jobs/common/jobrequest_json.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/common/jobinfo.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/link_json_session.hpp"
#include "../../cpp/support/auto_discovery_test_access.hpp"

namespace {

using Rows = std::vector<std::vector<double>>;
using EventCallback = std::function<void(ErrorCodeEnum, const std::string&, const ErrorObject&, const Rows&)>;

ErrorObject makeError(ErrorCodeEnum code, std::string message, std::vector<ErrorParameter> parameters)
{
    ErrorObject error;
    error.code = code;
    error.message = std::move(message);
    error.message_parameters = std::move(parameters);
    return error;
}

const ErrorObject missing{ErrorCodeEnum::ID_NOT_FOUND, "no value"};

// Calls the callable from a thread of its own, once per text, as the library calls
// event handlers; the thread also drops the last copy of the wrapper.
void callFromLibraryThread(py::object callable, std::vector<std::string> texts)
{
    EventCallback callback = PythonCallableWrapper(std::move(callable));
    py::gil_scoped_release unlocked;
    std::thread library([callback = std::move(callback), texts = std::move(texts)]() mutable {
        ErrorObject error;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            error = ErrorObject(ErrorCodeEnum::QUEUE_FULL, "event {0}", static_cast<std::int64_t>(i));
            callback(ErrorCodeEnum::QUEUE_FULL, texts[i], error, Rows{{static_cast<double>(i), 0.5}, {}});
        }
        callback = nullptr;
    });
    library.join();
}

// Registers the handlers with a session that has no transport and hands it the
// message texts on a thread of its own, as the transport's thread does.
void dispatchFromLibraryThread(const std::vector<const PythonEventHandler*>& handlers,
                               const std::vector<std::string>& texts)
{
    LinkJsonSession session(nullptr);
    for (const PythonEventHandler* handler : handlers) {
        session.setEventHandler(handler->libraryHandler());
    }
    py::gil_scoped_release unlocked;
    std::thread transport([&] {
        for (const auto& text : texts) {
            session.dispatchIncommingJson(text);
        }
    });
    transport.join();
}

// Status and detail need not name an enumerator.
JobInfo jobInfoWithValues(std::int32_t status, std::int32_t statusDetail)
{
    JobInfo info;
    info.status = static_cast<JobStatusEnum>(status);
    info.status_detail = static_cast<JobStatusDetailEnum>(statusDetail);
    return info;
}

// The "/job/start" request the job makes now, as the session sends it (without
// "request_id").
std::string jobStartRequest(AbstractMeasurementJob& job)
{
    return serializeOutgoingJson(makeJobRequestObject("/job/start", job.getJobName(), job.getParameterObject(),
                                                      job.getStopConditionArray(), job.getMetaDataObject(),
                                                      job.getJobOptions()));
}

template <class Record>
Record recordFromJson(const std::string& text)
{
    boost::system::error_code ec;
    const boost::json::value jv = parseIncomingJson(text, ec);
    if (ec) {
        throw py::value_error(ec.message());
    }
    return boost::json::value_to<Record>(jv);
}

JobInfo jobInfoWithId(std::string jobId)
{
    JobInfo info;
    info.job_id = std::move(jobId);
    return info;
}

JobInfo jobInfoOfJson(const std::string& text)
{
    boost::system::error_code ec;
    JobInfo info = jobInfoFromJson(parseIncomingJson(text, ec));
    if (ec) {
        throw py::value_error(ec.message());
    }
    return info;
}

// Datasets as the library hands them out: held through the common base. The
// DC dataset's job information is read from its JSON form when given, else
// it carries only the job id.
std::shared_ptr<DataSet> dcDataset(const std::string& header, std::vector<DcDataset::Track> tracks,
                                   std::string jobId, const std::optional<std::string>& jobInfo)
{
    return std::make_shared<DcDataset>(recordFromJson<LiveDataHeader>(header),
                                       jobInfo ? jobInfoOfJson(*jobInfo) : jobInfoWithId(std::move(jobId)),
                                       std::move(tracks));
}

std::shared_ptr<DataSet> eisDataset(const std::string& header, EisDataset::TrackTable impedances,
                                    EisDataset::TrackTable paths, EisDataset::WaveTable waves,
                                    EisDataset::TrackTable asyncPaths, EisDataset::TrackTable potentiostats,
                                    EisDataset::TrackList meta, std::string jobId)
{
    return std::make_shared<EisDataset>(recordFromJson<LiveDataHeaderEis>(header), std::move(impedances),
                                        std::move(paths), std::move(waves), std::move(asyncPaths),
                                        std::move(potentiostats), std::move(meta), jobInfoWithId(std::move(jobId)));
}

using StopConditions = std::vector<std::shared_ptr<AbstractStopCondition>>;

// An empty dataset of the kind ("DC" or "AC") whose job information is read
// from its JSON form, then given another job type and stop conditions (shared)
// when these are given.
std::shared_ptr<DataSet> datasetWithJobInfo(const std::string& kind, const std::string& jobInfo,
                                            std::optional<std::string> jobType,
                                            std::optional<StopConditions> stopConditions)
{
    JobInfo info = jobInfoOfJson(jobInfo);
    if (jobType) {
        info.type = *jobType;
    }
    if (stopConditions) {
        info.stop_conditions = *stopConditions;
    }
    if (kind == "DC") {
        return std::make_shared<DcDataset>(LiveDataHeader{}, info, std::vector<DcDataset::Track>{});
    }
    return std::make_shared<EisDataset>(LiveDataHeaderEis{}, EisDataset::TrackTable{}, EisDataset::TrackTable{},
                                        EisDataset::WaveTable{}, EisDataset::TrackTable{}, EisDataset::TrackTable{},
                                        EisDataset::TrackList{}, info);
}

HardwareInfo hardwareInfoFromJson(const std::string& text)
{
    return recordFromJson<HardwareInfo>(text);
}

// The stop-condition objects a job holds.
struct StopConditionsOf : MeasurementJob {
    static const StopConditions& of(const AbstractMeasurementJob& job)
    {
        return dynamic_cast<const MeasurementJob&>(job).*(&StopConditionsOf::stopConditions);
    }
};

// Whether a dataset reached through each of its two bases is one object.
bool sameDataset(const OXml::XmlSerializable& serializable, const std::shared_ptr<DataSet>& dataset)
{
    return &serializable == static_cast<const OXml::XmlSerializable*>(dataset.get());
}

} // namespace

PYBIND11_MODULE(_ostrel_link_testing, m)
{
    // The binding's classes are registered before the functions below, whose
    // signatures name a class only when it is registered at that time.
    py::module_::import("_ostrel_link");
    m.def("interpreter_version_mismatch", &interpreterVersionMismatch);
    m.def("make_error", &makeError);
    m.def("milliseconds", [](std::chrono::milliseconds duration) { return duration.count(); });
    m.def("duration", [](std::int64_t milliseconds) { return std::chrono::milliseconds(milliseconds); });
    m.def("local_datetime", [](std::int64_t ticks) {
        return SystemTimePoint(SystemClockTicks(ticks));
    });
    m.def("path", [](const std::filesystem::path& path) { return path; });
    m.def("text_or_error", [](std::optional<std::string> text) {
        return expectedToUnion(text ? std::expected<std::string, ErrorObject>(*text) : std::unexpected(missing));
    });
    m.def("bytes_or_error", [](std::optional<std::string> data) {
        using Bytes = std::vector<std::uint8_t>;
        return expectedToUnion(data ? std::expected<Bytes, ErrorObject>(Bytes(data->begin(), data->end()))
                                    : std::unexpected(missing));
    });
    m.def("errors_or_error", [](std::optional<std::size_t> count) {
        using Errors = std::vector<ErrorObject>;
        return expectedToUnion(count ? std::expected<Errors, ErrorObject>(Errors(*count, missing))
                                     : std::unexpected(missing));
    });
    // One long C call that holds the interpreter lock throughout, as sorting a large list does.
    m.def("hold_interpreter_lock", [](std::int64_t milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    });
    m.def("call_from_library_thread", &callFromLibraryThread);
    m.def("dispatch_from_library_thread", &dispatchFromLibraryThread);
    m.def("job_info_with_values", &jobInfoWithValues);
    m.def("job_start_request", &jobStartRequest);
    m.def("dc_dataset", &dcDataset, py::arg("header"), py::arg("tracks"), py::arg("job_id") = "",
          py::arg("job_info") = std::nullopt);
    m.def("eis_dataset", &eisDataset, py::arg("header"), py::arg("impedances"), py::arg("paths"),
          py::arg("waves"), py::arg("async_paths"), py::arg("potentiostats"), py::arg("meta"),
          py::arg("job_id") = "");
    m.def("same_dataset", &sameDataset);
    m.def("dataset_with_job_info", &datasetWithJobInfo, py::arg("kind"), py::arg("job_info"),
          py::arg("job_type") = std::nullopt, py::arg("stop_conditions") = std::nullopt);
    m.def("job_stop_conditions", &StopConditionsOf::of);
    m.def("hardware_info", &hardwareInfoFromJson);
    m.def("discovery_timeout_ms", &AutoDiscoveryTestAccess::timeoutMs);
    m.def("aim_discovery", &AutoDiscoveryTestAccess::aim, py::arg("discovery"), py::arg("local_addresses"),
          py::arg("probe_address"), py::arg("probe_port"));
}
