#pragma once

#include <memory>
#include <string>

#include "ostrel_link_json/link_ll_session.hpp"
#include "ostrel_link_json/link_ll_session_timings.hpp"

// Real transports to 127.0.0.1 with the given timings, so that what a
// keep-alive tick or a close time-out decides happens within a test.
class TimedTransportFactory final : public LinkLlSessionAbstractFactory {
public:
    TimedTransportFactory(const std::string& port, const LinkLlSessionTimings& timings)
        : factory(makeLinkLlSessionFactory("127.0.0.1", port, 0, "", "")), timings(timings)
    {
    }

    AbstractLinkLlSession* createSession() override
    {
        AbstractLinkLlSession* transport = factory->createSession();
        setLinkLlSessionTimings(*transport, timings);
        return transport;
    }

    void destroySession(AbstractLinkLlSession* transport) override { factory->destroySession(transport); }

private:
    std::unique_ptr<LinkLlSessionAbstractFactory> factory;
    LinkLlSessionTimings timings;
};
