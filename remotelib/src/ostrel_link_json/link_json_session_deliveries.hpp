#pragma once

// What the transport's thread of a session hands its delivery thread
// (LinkJsonSession::deliverLater).

#include <cstdint>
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

// The answer of a job check that may tell the job's end: it goes behind the
// messages that came before it, as a JOB_DONE would.
struct DeliveredJobStateAnswer {
    std::string jobId;
    std::uint64_t generation;
    boost::json::object reply;
};

// A message that is no reply, as its text, a change of status, or a job check's answer.
using DeliveredItem = std::variant<std::string, DeliveredStatusChange, DeliveredJobStateAnswer>;

class LinkJsonSession::Deliveries : public OrderedDelivery<DeliveredItem> {
public:
    using OrderedDelivery::OrderedDelivery;
};
