#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json_common/jobs/jobstatus.hpp"
#include "json_common/logging/logseverity.hpp"
#include "ostrel_link_json/events/eventtype.hpp"

struct JobInfo;
struct LiveDataHeader;
struct LiveDataHeaderEis;
struct LiveDataRowEis;
struct LiveDataWavesEis;

// One typed callback for one kind of event. The raw callback reads the event's
// JSON object and calls the typed callback only when the object holds what that
// kind needs; otherwise the event is dropped. Job information the callback gets
// lacks only the members that cannot be read. Callbacks run on the session's
// delivery thread, one at a time, while its transport's thread reads and writes
// on: a callback may wait for the workstation, as any thread may, and holds the
// events behind it meanwhile. It must not connect or disconnect its own
// connection nor change its handlers or status callback, which wait for that
// very thread; a job run of its own connection, and a job wait there while
// the job's end has not come, end at once with INVALID_PARAMETER, since that
// end would come behind the callback.
class OstrelLinkEventHandler {
public:
    using RawCallback = std::function<void(const boost::json::object&)>;

    using JobStatusUpdateCallback = std::function<void(JobStatusEnum newStatus, const JobInfo& jobInfo)>;
    using JobLogMessageCallback = std::function<void(const std::string& jobId, LogSeverityEnum severity,
                                                     const std::string& dateTime, const std::string& message)>;
    using LogMessageCallback =
        std::function<void(LogSeverityEnum severity, const std::string& dateTime, const std::string& message)>;
    using JobInfoCallback = std::function<void(const JobInfo& jobInfo)>;
    using LiveDataHeaderCallback = std::function<void(const LiveDataHeader& header, const JobInfo& jobInfo)>;
    using LiveDataHeaderEisCallback = std::function<void(const LiveDataHeaderEis& header, const JobInfo& jobInfo)>;
    using LiveDataRowsCallback = std::function<void(const std::vector<std::vector<double>>& rows)>;
    using LiveDataRowEisCallback = std::function<void(const LiveDataRowEis& row)>;
    using LiveDataWavesCallback = std::function<void(const LiveDataWavesEis& waves)>;

    // "new_status" and "job_info"; a status text outside the enumeration is UNKNOWN.
    static std::shared_ptr<OstrelLinkEventHandler> makeJobStatusUpdateEventHandler(JobStatusUpdateCallback callback);
    // "message": {"severity", "message", "job_id", "date_time"}; an unknown severity is DEBUG.
    static std::shared_ptr<OstrelLinkEventHandler> makeJobLogMessageEventHandler(JobLogMessageCallback callback);
    // "message": {"severity", "message", "date_time"}; an unknown severity is DEBUG.
    static std::shared_ptr<OstrelLinkEventHandler> makeLogMessageEventHandler(LogMessageCallback callback);
    // The whole JOB_DONE message's "job_info".
    static std::shared_ptr<OstrelLinkEventHandler> makeJobDoneEventHandler(JobInfoCallback callback);
    static std::shared_ptr<OstrelLinkEventHandler> makeLiveDataHeaderEventHandler(LiveDataHeaderCallback callback);
    static std::shared_ptr<OstrelLinkEventHandler> makeLiveDataHeaderEisEventHandler(
        LiveDataHeaderEisCallback callback);
    // Called only when "data" holds at least one row.
    static std::shared_ptr<OstrelLinkEventHandler> makeLiveDataRowsEventHandler(LiveDataRowsCallback callback);
    // Called only when the row has meta values.
    static std::shared_ptr<OstrelLinkEventHandler> makeLiveDataRowEisEventHandler(LiveDataRowEisCallback callback);
    // Called only when the preview holds wave fragments.
    static std::shared_ptr<OstrelLinkEventHandler> makeLiveDataWaveEventHandler(LiveDataWavesCallback callback);
    static std::shared_ptr<OstrelLinkEventHandler> makeLiveDataFinishedEventHandler(JobInfoCallback callback);

    EventTypeEnum getType() const noexcept { return type; }
    // The session registers and removes the handler under this pointer's identity.
    std::shared_ptr<RawCallback> getCallback() const { return callback; }
    // For a rows handler: what the raw callback does with an event whose "data"
    // is an array of arrays of numbers, given those rows; null for other kinds.
    std::shared_ptr<LiveDataRowsCallback> getLiveDataRowsCallback() const { return rowsCallback; }

private:
    // Only the factories make handlers.
    struct Token {
        explicit Token() = default;
    };

public:
    OstrelLinkEventHandler(Token, EventTypeEnum type, RawCallback callback,
                           std::shared_ptr<LiveDataRowsCallback> rowsCallback = nullptr);

private:
    static std::shared_ptr<OstrelLinkEventHandler> makeHandler(EventTypeEnum type, RawCallback callback);

    EventTypeEnum type;
    std::shared_ptr<RawCallback> callback;
    std::shared_ptr<LiveDataRowsCallback> rowsCallback;
};
