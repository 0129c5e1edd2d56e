// Workstation messages: the bytes are the script of a workstation that answers
// each request of a session run with one batch of messages (see
// scripted_transport.hpp). The run has typed event handlers for every event,
// a running DC or impedance job with its live-data listeners, a query job whose
// result reader runs on its JOB_DONE, the job queries, the result download and
// its decoding, settings, resources and the workstation queries. The first byte
// picks the measurement job (bit 0) and the query job (the rest).
//
// Every error object met is rendered as str() of it would render it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "fuzz_target.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/ac/jobs/impedancejobs.hpp"
#include "ostrel_link_json/jobs/calibration/jobs/calibrationjobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/hardwarejobs.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "ostrel_link_json/link_json_session.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "scripted_transport.hpp"
#include "session/session_test_access.hpp"

namespace {

// Renders the error as the Python str() of it does; a malformed format string is the error's own fault.
void render(const ErrorObject& error)
{
    try {
        const std::string text = error.getMessageFormatted();
        (void)text;
    } catch (const fmt::format_error&) {
    }
}

void touch(const std::vector<std::vector<double>>& rows)
{
    volatile double sum = 0;
    for (const auto& row : rows) {
        for (const double value : row) {
            sum = sum + value;
        }
    }
}

std::vector<std::shared_ptr<OstrelLinkEventHandler>> typedHandlers()
{
    using H = OstrelLinkEventHandler;
    return {
        H::makeJobStatusUpdateEventHandler([](JobStatusEnum, const JobInfo& info) { render(info.error); }),
        H::makeJobLogMessageEventHandler([](const std::string&, LogSeverityEnum, const std::string&,
                                            const std::string&) {}),
        H::makeLogMessageEventHandler([](LogSeverityEnum, const std::string&, const std::string&) {}),
        H::makeJobDoneEventHandler([](const JobInfo& info) { render(info.error); }),
        H::makeLiveDataHeaderEventHandler([](const LiveDataHeader&, const JobInfo& info) { render(info.error); }),
        H::makeLiveDataHeaderEisEventHandler([](const LiveDataHeaderEis&, const JobInfo& info) { render(info.error); }),
        H::makeLiveDataRowsEventHandler([](const std::vector<std::vector<double>>& rows) { touch(rows); }),
        H::makeLiveDataRowEisEventHandler([](const LiveDataRowEis& row) { touch(row.impedances); }),
        H::makeLiveDataWaveEventHandler([](const LiveDataWavesEis& waves) { touch(waves.paths_waves); }),
        H::makeLiveDataFinishedEventHandler([](const JobInfo& info) { render(info.error); }),
    };
}

std::unique_ptr<MeasurementJob> measurementJob(bool impedance)
{
    if (impedance) {
        return std::make_unique<EisGenerateJob>(
            EisParametersGenerate{0, 10, 1000, 1000, 1, 1, 0, 1, 0, 1, 0.01, std::nullopt},
            std::map<std::string, std::string>{{"sample", "A1"}},
            std::vector<AcMeasurementJobFeatures::Listener>{[](const AcLiveDataEvent& event) {
                touch(event.row->impedances);
                touch(event.waves->paths_waves);
            }});
    }
    return std::make_unique<CvJob>(
        CvParameters{0, 0.5, -0.5, 0, 0.1, 10, 1, true, 0, false, 0, 0, 0.001, 0},
        std::map<std::string, std::string>{{"sample", "A1"}}, std::vector<std::shared_ptr<AbstractStopCondition>>{},
        std::vector<DcMeasurementJobFeatures::Listener>{[](const DcLiveDataEvent& event) { touch(*event.rows); }});
}

// Runs a query job and reads its typed result.
template <class Job>
std::function<void(LinkJsonSession&)> queryJob(std::function<Job()> make)
{
    return [make](LinkJsonSession& session) {
        Job job = make();
        render(session.doJob(job));
        render(job.getLastJobInfo().error);
        const auto result = job.getJobResult();
        (void)result;
    };
}

// Reads the piece of calibration data in every form.
void calibrationData(LinkJsonSession& session)
{
    GetCalibrationDataJob job({"dc_offset", "MAIN:1:POT", {0, 1}});
    render(session.doJob(job));
    (void)job.getCalibrationDataType();
    (void)job.getFloatData();
    (void)job.getFloatVectorData();
    (void)job.getSpectraData();
    (void)job.getStringData();
}

// A mesh file without its content raises std::runtime_error, as the job promises.
void meshFile(LinkJsonSession& session)
{
    try {
        queryJob<GetMeshJsonFileJob>([] { return GetMeshJsonFileJob(); })(session);
    } catch (const boost::system::system_error&) {
        throw;
    } catch (const std::runtime_error&) {
    }
}

const std::vector<std::function<void(LinkJsonSession&)>>& queryJobs()
{
    static const std::vector<std::function<void(LinkJsonSession&)>> jobs{
        queryJob<SwitchOnJob>([] { return SwitchOnJob({"MAIN:1:POT", PotentiostatCoupling::GALVANOSTATIC, 0.5, 1, 0}); }),
        queryJob<GetPotentiostatStateJob>([] { return GetPotentiostatStateJob({"MAIN:1:POT"}); }),
        queryJob<GetHardwareInfoJob>([] { return GetHardwareInfoJob(); }),
        queryJob<GetAdcStateJob>([] { return GetAdcStateJob({"KIR:1"}); }),
        queryJob<GetDateTimeJob>([] { return GetDateTimeJob(); }),
        queryJob<GetHardwarePropertyJob>([] { return GetHardwarePropertyJob({"MAIN:1:POT", "serial"}); }),
        queryJob<MeasureIntegralJob>([] { return MeasureIntegralJob({"MAIN:1:POT:I", 0.5}); }),
        queryJob<GetHardwareSettingsJob>([] { return GetHardwareSettingsJob(); }),
        calibrationData,
        meshFile,
        queryJob<GetFilterUsageMatrixJob>([] { return GetFilterUsageMatrixJob({"KIRO:1:IN1"}); }),
    };
    return jobs;
}

template <class T>
void renderOutcome(const std::expected<T, ErrorObject>& outcome)
{
    if (!outcome) {
        render(outcome.error());
    }
}

// One step of the run; the conversion errors the readers document end the step, nothing else may escape.
void step(const std::function<void()>& run)
{
    try {
        run();
    } catch (const boost::system::system_error&) {
    }
}

// Every wait of a run ends through the script, so that no time-out, and no
// timer thread, is needed.
class NoTimeouts final : public AbstractLinkJsonSessionTimers {
public:
    void start() override {}
    void stop() override {}
    void startTimeout(int, std::function<void()>) override {}
};

// One connected session for the whole process: connecting starts a thread, and
// waiting for it would cost more than a run. Every run leaves nothing pending,
// and what the session remembers between runs is reset before each.
struct ConnectedSession {
    ConnectedSession()
    {
        auto factory = std::make_unique<Fuzz::ScriptedTransportFactory>(script);
        Fuzz::ScriptedTransportFactory& transports = *factory;
        session = std::make_unique<LinkJsonSession>(std::move(factory), std::make_unique<NoTimeouts>());
        if (session->connect().code != ErrorCodeEnum::NONE || transports.made == nullptr) {
            std::abort();
        }
    }

    std::deque<Fuzz::ScriptedBatch> script;
    std::unique_ptr<LinkJsonSession> session;
};

void runSession(std::uint8_t selector, std::string_view text)
{
    static ConnectedSession connected;
    LinkJsonSession& session = *connected.session;
    connected.script = Fuzz::parseScript(text);
    LinkJsonSessionTestAccess::forgetWorkstationProtocolVersion(session);

    const auto handlers = typedHandlers();
    for (const auto& handler : handlers) {
        session.setEventHandler(handler);
    }
    const auto job = measurementJob((selector & 1) != 0);
    step([&] { render(session.doJob(*job)); });
    render(job->getLastJobInfo().error);
    const auto& queries = queryJobs();
    step([&] { queries[(selector >> 1) % queries.size()](session); });
    step([&] { renderOutcome(session.getJobInfo(*job)); });
    step([&] { render(session.waitForJobToFinish(*job)); });
    step([&] {
        const auto list = session.getJobInfoList(true);
        renderOutcome(list);
        if (list) {
            for (const JobInfo& info : *list) {
                render(info.error);
            }
        }
    });
    step([&] {
        const auto result = session.getJobResultData(*job);
        renderOutcome(result);
        if (result && *result) {
            const auto info = (*result)->getInfo();
            render(info.jobInfo.error);
        }
    });
    step([&] {
        auto settings = session.getAllSettings();
        renderOutcome(settings);
        if (settings) {
            session.updateSettings(*settings);
            for (const auto& [name, setting] : *settings) {
                render(setting.getUpdateFailureReason());
            }
        }
    });
    step([&] {
        const auto resources = session.getAvailableResources(ResourceTypeEnum::WAVE);
        renderOutcome(resources);
        if (resources && !resources->empty()) {
            Resource resource = resources->front();
            render(session.getUpdatedResourceInfo(resource));
            std::vector<std::uint8_t> bytes;
            render(session.retrieveResource(resource, bytes, 0, 0));
            std::string whole;
            render(session.retrieveFullResource(resource, whole, 1 << 20));
        }
    });
    step([&] { renderOutcome(session.getWorkstationInfo()); });
    step([&] { renderOutcome(session.getWorkstationStatus()); });
    step([&] { renderOutcome(session.getEcwConnectionList()); });
    step([&] { renderOutcome(session.getOwnConnectionInfo()); });
    step([&] { render(session.checkJobParameters(*job)); });
    for (const auto& handler : handlers) {
        session.clearEventHandler(handler);
    }
    session.cancelPendingOperations(LinkJsonSession::CancellationReason::CONNECTION_CLOSED);
}

} // namespace

OSTREL_FUZZ_TARGET(messages)(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    static Fuzz::SilencedStreams silenced;
    runSession(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
