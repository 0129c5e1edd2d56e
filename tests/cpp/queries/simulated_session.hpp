#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "ostrel_link_json/link_json_session.hpp"
#include "support/error_object_print.hpp"
#include "support/temporary_directory.hpp"
#include "support/workstation_simulator.hpp"

// The bytes the test workstation generates for a resource of a given size
// (tests/simulator/resources.py): byte i is i % 251.
inline std::vector<std::uint8_t> patternBytes(std::size_t size, std::size_t from = 0)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((from + i) % 251);
    }
    return bytes;
}

// A session connected to its own test workstation.
class SimulatedSession : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(session.connect(), ErrorObject{}); }

    // The requests to a path the workstation has received so far on the latest connection.
    boost::json::array requests(std::string_view path)
    {
        return simulator.call("requests", {{"do", path}}).at("requests").as_array();
    }

    // The next answer to a path: the reply's fields ("status" SUCCESS unless given).
    void script(std::string_view path, std::string_view replyFields, boost::json::object more = {})
    {
        more["do"] = path;
        more["reply"] = boost::json::parse(replyFields);
        simulator.call("script", std::move(more));
    }

    // A resource the workstation stores with `size` pattern bytes.
    Resource putResource(std::string_view type, std::size_t size, std::string_view name = "stored")
    {
        const auto reply = simulator.call("resource_put", {{"type", type}, {"size", size}, {"name", name}});
        return Resource(boost::json::value_to<ResourceInfo>(reply.at("resource")));
    }

    WorkstationSimulator simulator;
    LinkJsonSession session{"127.0.0.1", simulator.portText(), 0, "", ""};
};
