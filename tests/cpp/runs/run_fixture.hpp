#pragma once

#include <future>
#include <map>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "link/link_fixture.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/ostrellink.hpp"
#include "support/workstation_simulator.hpp"

namespace RunTest {

// A link connected to a test workstation of its own.
struct Connected {
    Connected() { EXPECT_EQ(link.connect(), ErrorObject{}); }

    WorkstationSimulator simulator;
    OstrelLink link{"127.0.0.1", simulator.portText(), 0, "", ""};
};

// Runs the job through the link on another thread; a run that does not end in
// time is cancelled. What the run throws is thrown here.
inline ErrorObject runWithin(OstrelLink& link, AbstractMeasurementJob& job)
{
    auto running = std::async(std::launch::async, [&] { return link.doJob(job); });
    return LinkTest::resultWithin(running, link);
}

// The "job" object of the latest "/job/start" request the workstation received.
inline boost::json::object lastStartedJob(WorkstationSimulator& simulator)
{
    const auto requests = LinkTest::requestsTo(simulator, "/job/start", 1);
    return requests.back().at("job").as_object();
}

// Meta data every run sends; its object on the wire lists the keys in order.
inline const std::map<std::string, std::string> runMeta{{"sample", "A1"}, {"batch", "7"}};
inline const char* const runMetaText = R"({"batch":"7","sample":"A1"})";

} // namespace RunTest
