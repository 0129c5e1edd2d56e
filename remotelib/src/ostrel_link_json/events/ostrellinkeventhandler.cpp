/*
 * Turns event JSON objects into calls of typed callbacks, one handler per event type. Each factory
 * builds a raw callback that looks up the members its event type needs and calls the typed
 * callback only when every one of them is present with the right JSON kind. The helpers in the
 * anonymous namespace hold the readings that several factories share: the severity fallback, the
 * guarded job-info read, and the job-info and header readers. Every handler is made through the
 * private Token, so only these factories create one.
 */
#include "ostrellinkeventhandler.hpp"

#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/jobs/livedataheader.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedataroweis_json.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedatawaveseis_json.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"

namespace json = boost::json;
using namespace JsonFields;

namespace {

LogSeverityEnum severityOf(const json::string& text)
{
    // A severity text that parseLogSeverity cannot read becomes DEBUG, so a log line is never
    // dropped for its severity alone.
    return parseLogSeverity(view(text)).value_or(LogSeverityEnum::DEBUG);
}

// The job information an event carries, without the members that cannot be
// read, as the job list gives it: the event still reaches its handler.
JobInfo eventJobInfo(const json::object& jobInfo)
{
    // Only the jobInfo member of the guarded result is kept; whatever else readJobInfoGuarded
    // reports is dropped here.
    return readJobInfoGuarded(jobInfo).jobInfo;
}

// "job_info" read into a JobInfo and handed to the callback, when it is an object.
OstrelLinkEventHandler::RawCallback jobInfoReader(OstrelLinkEventHandler::JobInfoCallback callback)
{
    return [callback = std::move(callback)](const json::object& event) {
        // A missing "job_info", or one that is not an object, drops the event without calling the
        // callback.
        if (const json::object* jobInfo = findObject(event, "job_info")) {
            callback(eventJobInfo(*jobInfo));
        }
    };
}

// "header" read as Header together with "job_info", when both are objects.
template <class Header, class Callback>
OstrelLinkEventHandler::RawCallback headerReader(Callback callback)
{
    return [callback = std::move(callback)](const json::object& event) {
        const json::value* header = event.if_contains("header");
        const json::object* jobInfo = findObject(event, "job_info");
        // The header's kind is checked before value_to, so the conversion is only ever given an
        // object.
        if (header != nullptr && header->is_object() && jobInfo != nullptr) {
            callback(json::value_to<Header>(*header), eventJobInfo(*jobInfo));
        }
    };
}

} // namespace

// The raw callback is wrapped in a shared_ptr once, so getCallback hands out the same pointer
// every time and the session can find the handler by it.
OstrelLinkEventHandler::OstrelLinkEventHandler(Token, EventTypeEnum type, RawCallback callback,
                                               std::shared_ptr<LiveDataRowsCallback> rowsCallback)
    : type(type), callback(std::make_shared<RawCallback>(std::move(callback))), rowsCallback(std::move(rowsCallback))
{
}

std::shared_ptr<OstrelLinkEventHandler> OstrelLinkEventHandler::makeHandler(EventTypeEnum type, RawCallback callback)
{
    // Token can only be made by members, which keeps the constructor public for make_shared yet
    // closed to callers.
    return std::make_shared<OstrelLinkEventHandler>(Token(), type, std::move(callback));
}

std::shared_ptr<OstrelLinkEventHandler> OstrelLinkEventHandler::makeJobStatusUpdateEventHandler(
    JobStatusUpdateCallback callback)
{
    return makeHandler(EventTypeEnum::JOB_STATUS_UPDATE, [callback = std::move(callback)](const json::object& event) {
        const json::string* newStatus = findString(event, "new_status");
        const json::object* jobInfo = findObject(event, "job_info");
        if (newStatus != nullptr && jobInfo != nullptr) {
            // "job_info" has to be an object even though only "new_status" picks the enumerator.
            callback(enumFromName<JobStatusEnum>(view(*newStatus)).value_or(JobStatusEnum::UNKNOWN),
                     eventJobInfo(*jobInfo));
        }
    });
}

std::shared_ptr<OstrelLinkEventHandler> OstrelLinkEventHandler::makeJobLogMessageEventHandler(
    JobLogMessageCallback callback)
{
    return makeHandler(EventTypeEnum::MESSAGE_FROM_JOB, [callback = std::move(callback)](const json::object& event) {
        const json::object* message = findObject(event, "message");
        if (message == nullptr) {
            return;
        }
        const json::string* severity = findString(*message, "severity");
        const json::string* text = findString(*message, "message");
        const json::string* jobId = findString(*message, "job_id");
        const json::string* dateTime = findString(*message, "date_time");
        if (severity != nullptr && text != nullptr && jobId != nullptr && dateTime != nullptr) {
            // The arguments are passed in the callback's order (job id, severity, date-time,
            // text), which is not the order the fields are read in.
            callback(std::string(view(*jobId)), severityOf(*severity), std::string(view(*dateTime)),
                     std::string(view(*text)));
        }
    });
}

std::shared_ptr<OstrelLinkEventHandler> OstrelLinkEventHandler::makeLogMessageEventHandler(
    LogMessageCallback callback)
{
    return makeHandler(EventTypeEnum::MESSAGE_FROM_SERVER, [callback = std::move(callback)](const json::object& event) {
        const json::object* message = findObject(event, "message");
        if (message == nullptr) {
            return;
        }
        const json::string* severity = findString(*message, "severity");
        const json::string* text = findString(*message, "message");
        const json::string* dateTime = findString(*message, "date_time");
        if (severity != nullptr && text != nullptr && dateTime != nullptr) {
            callback(severityOf(*severity), std::string(view(*dateTime)), std::string(view(*text)));
        }
    });
}

std::shared_ptr<OstrelLinkEventHandler> OstrelLinkEventHandler::makeJobDoneEventHandler(JobInfoCallback callback)
{
    return makeHandler(EventTypeEnum::JOB_DONE, jobInfoReader(std::move(callback)));
}

std::shared_ptr<OstrelLinkEventHandler> OstrelLinkEventHandler::makeLiveDataHeaderEventHandler(
    LiveDataHeaderCallback callback)
{
    return makeHandler(EventTypeEnum::LIVE_DATA_HEADER, headerReader<LiveDataHeader>(std::move(callback)));
}

std::shared_ptr<OstrelLinkEventHandler> OstrelLinkEventHandler::makeLiveDataHeaderEisEventHandler(
    LiveDataHeaderEisCallback callback)
{
    return makeHandler(EventTypeEnum::LIVE_DATA_HEADER_EIS, headerReader<LiveDataHeaderEis>(std::move(callback)));
}

std::shared_ptr<OstrelLinkEventHandler> OstrelLinkEventHandler::makeLiveDataRowsEventHandler(
    LiveDataRowsCallback callback)
{
    // Both readings call the typed callback only with at least one row.
    auto rowsCallback = std::make_shared<LiveDataRowsCallback>(
        [callback = std::move(callback)](const std::vector<std::vector<double>>& rows) {
            if (!rows.empty()) {
                callback(rows);
            }
        });
    auto raw = [rowsCallback](const json::object& event) {
        const json::value* data = event.if_contains("data");
        if (data == nullptr || !data->is_array()) {
            return;
        }
        (*rowsCallback)(json::value_to<std::vector<std::vector<double>>>(*data));
    };
    // Built with the constructor rather than makeHandler so that the rows callback can be attached
    // to the handler.
    return std::make_shared<OstrelLinkEventHandler>(Token(), EventTypeEnum::LIVE_DATA_ROWS, std::move(raw),
                                                    std::move(rowsCallback));
}

std::shared_ptr<OstrelLinkEventHandler> OstrelLinkEventHandler::makeLiveDataRowEisEventHandler(
    LiveDataRowEisCallback callback)
{
    return makeHandler(EventTypeEnum::LIVE_DATA_ROW_EIS, [callback = std::move(callback)](const json::object& event) {
        // The event object is copied into a json::value so that value_to can read the whole event
        // as one row.
        const auto row = json::value_to<LiveDataRowEis>(json::value(event));
        if (!row.meta.empty()) {
            callback(row);
        }
    });
}

std::shared_ptr<OstrelLinkEventHandler> OstrelLinkEventHandler::makeLiveDataWaveEventHandler(
    LiveDataWavesCallback callback)
{
    return makeHandler(EventTypeEnum::LIVE_DATA_WAVES, [callback = std::move(callback)](const json::object& event) {
        // As with rows, the whole event is the preview; one without wave paths is dropped.
        const auto waves = json::value_to<LiveDataWavesEis>(json::value(event));
        if (!waves.paths_waves.empty()) {
            callback(waves);
        }
    });
}

std::shared_ptr<OstrelLinkEventHandler> OstrelLinkEventHandler::makeLiveDataFinishedEventHandler(
    JobInfoCallback callback)
{
    // Shares jobInfoReader with JOB_DONE, and only the event type differs.
    return makeHandler(EventTypeEnum::LIVE_DATA_FINISHED, jobInfoReader(std::move(callback)));
}
