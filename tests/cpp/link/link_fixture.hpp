#pragma once

#include <chrono>
#include <future>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "ostrel_link_json/ostrellink.hpp"
#include "support/json_test_helpers.hpp"
#include "support/workstation_simulator.hpp"

namespace LinkTest {

inline boost::json::object object(std::string_view text)
{
    auto jv = JsonTest::parse(text);
    return jv.is_object() ? jv.as_object() : boost::json::object{};
}

inline ErrorObject errorOf(std::string_view text)
{
    return boost::json::value_to<ErrorObject>(boost::json::value(object(text)));
}

// The result of an operation running on another thread. One that does not end in
// time is cancelled, so that the test fails instead of hanging.
template <class T>
T resultWithin(std::future<T>& running, OstrelLink& link)
{
    if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the operation did not end in time";
        link.cancelPendingOperations();
    }
    return running.get();
}

// The requests to a path the workstation received so far, waiting for `count` of them.
inline boost::json::array requestsTo(WorkstationSimulator& simulator, std::string_view path, int count = 0)
{
    return simulator.call("requests", {{"do", path}, {"count", count}}).at("requests").as_array();
}

} // namespace LinkTest
