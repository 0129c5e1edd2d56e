// LIVE_DATA_ROWS events, two roads against each other: the bytes are one
// incoming text message, dispatched to a session whose rows handlers let it
// read rows straight from the text, and to one whose extra raw callback sends
// every rows event through a JSON document. Both must give a rows handler and a
// DC job's listener the same rows, bit for bit, and write the same lines; a
// difference aborts.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "fuzz_target.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/livedatafeatures.hpp"
#include "ostrel_link_json/link_json_session.hpp"

namespace {

using Rows = std::vector<std::vector<double>>;

struct Outcome {
    std::vector<std::uint64_t> handlerBits;
    std::vector<std::uint64_t> listenerBits;
    std::string lines;

    bool operator==(const Outcome&) const = default;
};

// Each call's rows as bits, a row's end and a call's end marked by values no
// double has in this order.
void append(std::vector<std::uint64_t>& bits, const Rows& rows)
{
    for (const auto& row : rows) {
        for (const double value : row) {
            bits.push_back(std::bit_cast<std::uint64_t>(value));
        }
        bits.push_back(0x7ff8dead00000001);
    }
    bits.push_back(0x7ff8dead00000002);
}

class Road {
public:
    explicit Road(bool document)
        : features({[this](const DcLiveDataEvent& event) {
              if (event.kind == DcLiveDataEvent::ROWS) {
                  append(outcome.listenerBits, *event.rows);
              }
          }})
    {
        session.setEventHandler(OstrelLinkEventHandler::makeLiveDataRowsEventHandler(
            [this](const Rows& rows) { append(outcome.handlerBits, rows); }));
        features.setEventHandlers(session);
        if (document) {
            session.addEventHandler(EventTypeEnum::LIVE_DATA_ROWS,
                                    std::make_shared<LinkJsonSession::EventCallback>([](const boost::json::object&) {}));
        }
    }

    Outcome take(const std::string& text)
    {
        outcome = {};
        std::ostringstream lines;
        std::streambuf* const err = std::cerr.rdbuf(lines.rdbuf());
        std::streambuf* const out = std::cout.rdbuf(lines.rdbuf());
        session.dispatchIncommingJson(text);
        std::cerr.rdbuf(err);
        std::cout.rdbuf(out);
        outcome.lines = lines.str();
        return outcome;
    }

private:
    // Never connected: messages are handed to it directly.
    LinkJsonSession session{"127.0.0.1", "1", 0, "", ""};
    DcMeasurementJobFeatures features;
    Outcome outcome;
};

} // namespace

OSTREL_FUZZ_TARGET(live_rows)(const std::uint8_t* data, std::size_t size)
{
    static Road direct(false);
    static Road document(true);
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!(direct.take(text) == document.take(text))) {
        std::abort();
    }
    return 0;
}
