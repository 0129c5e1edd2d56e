#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/link_json_session.hpp"

// A session without a transport: its event registry and dispatch are real, and
// events are fed in as the transport would deliver them.
inline std::unique_ptr<LinkJsonSession> makeOfflineSession()
{
    return std::make_unique<LinkJsonSession>(std::unique_ptr<LinkLlSessionAbstractFactory>());
}

// Answers one job request; may deliver events through the session before it replies.
using FakeWorkstation = std::function<boost::json::object(const boost::json::object& request)>;

// Runs a job as the session's job run does: handlers first, then the request
// pieces in their order, the reply, and the handlers removed on every way out.
inline ErrorObject runJob(AbstractMeasurementJob& job, LinkJsonSession& session, const FakeWorkstation& workstation)
{
    job.setEventHandlers(session);
    struct Unsubscribe {
        AbstractMeasurementJob& job;
        LinkJsonSession& session;
        ~Unsubscribe() { job.removeEventHandlers(session); }
    } unsubscribe{job, session};

    const JobOptions options = job.getJobOptions();
    auto meta = job.getMetaDataObject();
    auto stopConditions = job.getStopConditionArray();
    auto parameters = job.getParameterObject();
    const std::string& type = job.getJobName();
    boost::json::object request{{"do", "/job/start"},
                                {"job",
                                 {{"type", type},
                                  {"parameters", std::move(parameters)},
                                  {"stop_conditions", std::move(stopConditions)},
                                  {"job_meta", std::move(meta)}}}};
    if (options.bypass_queue) {
        request["bypass_queue"] = true;
    }
    if (options.discard_result_data) {
        request["discard_result_data"] = true;
    }
    job.processJobResult(workstation(request));
    return job.getLastJobInfo().error;
}

// The text of one "EVENT" message carrying the event object.
inline std::string eventMessage(std::string_view type, std::string_view body)
{
    auto event = boost::json::parse(body).as_object();
    event["type"] = type;
    return boost::json::serialize(boost::json::object{{"type", "EVENT"}, {"event", std::move(event)}});
}
