#pragma once

// What the transport's thread of a session hands its delivery thread
// (LinkJsonSession::deliverLater).

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include <boost/json/object.hpp>

#include "ostrel_link_json/events/ordered_delivery.hpp"
#include "ostrel_link_json/link_json_session.hpp"

// A change of the connection's status, with what ends the waits of a loss,
// and the status callback set as it happened (its generation).
struct DeliveredStatusChange {
    OstrelLinkConnectionStatusEnum status;
    LinkJsonSession::CancellationReason reason;
    std::uint64_t callbackGeneration;
};

// Work that the transport's thread must not wait for: the publication of a
// reply's job information under a job's update guard (GuardWaitsElsewhere).
struct DeliveredPublication {
    std::function<void()> publish;
};

// The answer of a job check that may tell the job's end: it goes behind the
// messages that came before it, as a JOB_DONE would.
struct DeliveredJobStateAnswer {
    std::string jobId;
    std::uint64_t generation;
    boost::json::object reply;
};

// A message that is no reply, as its text, a change of status, a job check's
// answer, or a publication.
using DeliveredItem =
    std::variant<std::string, DeliveredStatusChange, DeliveredJobStateAnswer, DeliveredPublication>;

class LinkJsonSession::Deliveries : public OrderedDelivery<DeliveredItem> {
public:
    using OrderedDelivery::OrderedDelivery;
};
