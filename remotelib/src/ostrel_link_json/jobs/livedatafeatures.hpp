#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json_common/jobs/livedataheader.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedataroweis_json.hpp"
#include "ostrel_link_json/jobs/ac/live_data/livedatawaveseis_json.hpp"
#include "ostrel_link_json/process_local_mutex.hpp"

class LinkJsonSession;

// The live data of a running impedance or DC job. While a job runs, its features
// take every live-data event of their types that reaches the session as the
// job's own, keep the last header and hand each event to the job's listeners.
// The handlers run on the session's delivery thread under its event-handler
// lock; the features must stay at their address while their handlers are
// registered. Their own lock lets another thread copy them meanwhile: it
// guards the last header as the header handler replaces it, and the handler
// slots; the handlers' thread, the only one that writes the header, reads it
// without the lock.

// Handed to the listeners of an impedance job for the duration of one call.
struct AcLiveDataEvent {
    static constexpr std::int32_t HEADER = 0;
    static constexpr std::int32_t ROW = 1;
    static constexpr std::int32_t WAVES = 2;
    static constexpr std::int32_t FINISHED = 3;

    std::int32_t kind = HEADER;
    // Always the last header received.
    const LiveDataHeaderEis* header = nullptr;
    // The row just read, else a shared empty row.
    const LiveDataRowEis* row = nullptr;
    // The waves just read, else a shared empty waves record.
    const LiveDataWavesEis* waves = nullptr;
};

// Handed to the listeners of a DC job for the duration of one call.
struct DcLiveDataEvent {
    static constexpr std::int32_t HEADER = 0;
    static constexpr std::int32_t ROWS = 1;
    static constexpr std::int32_t FINISHED = 2;

    std::int32_t kind = HEADER;
    // Always the last header received.
    const LiveDataHeader* header = nullptr;
    // The rows just read, else a shared empty list.
    const std::vector<std::vector<double>>* rows = nullptr;
};

// Called by the session with the "event" object of a live-data event.
using LiveDataEventHandler = std::function<void(const boost::json::object&)>;

class AcMeasurementJobFeatures {
public:
    using Listener = std::function<void(const AcLiveDataEvent&)>;

    explicit AcMeasurementJobFeatures(std::vector<Listener> listeners);
    // A copy takes the last header under the source's lock, not its handlers:
    // removing the copy's never removes those the source has registered.
    AcMeasurementJobFeatures(const AcMeasurementJobFeatures& other);

    // Makes new handlers bound to this object and registers them for the
    // impedance header, row, waves and finished events, in this order.
    void setEventHandlers(LinkJsonSession& session);
    // Unregisters the same handlers, in the same order.
    void removeEventHandlers(LinkJsonSession& session);

    // Each raises the JSON library's error for an event it cannot read; the
    // last header then keeps its value and no listener is called.
    void headerEventHandler(const boost::json::object& event);
    void rowEventHandler(const boost::json::object& event);
    void wavesEventHandler(const boost::json::object& event);
    void finishedEventHandler(const boost::json::object& event);

private:
    void notify(std::int32_t kind, const LiveDataRowEis& row, const LiveDataWavesEis& waves) const;

    // A child of fork() finds it free.
    mutable ProcessLocalMutex mutex;
    // Written under mutex by the header handler alone.
    LiveDataHeaderEis lastHeader;
    // Never changed after construction.
    std::vector<Listener> listeners;
    // The handler slots, guarded by mutex.
    std::shared_ptr<LiveDataEventHandler> headerHandler;
    std::shared_ptr<LiveDataEventHandler> rowHandler;
    std::shared_ptr<LiveDataEventHandler> wavesHandler;
    std::shared_ptr<LiveDataEventHandler> finishedHandler;
};

class DcMeasurementJobFeatures {
public:
    using Listener = std::function<void(const DcLiveDataEvent&)>;

    explicit DcMeasurementJobFeatures(std::vector<Listener> listeners);
    // A copy takes the last header under the source's lock, not its handlers:
    // removing the copy's never removes those the source has registered.
    DcMeasurementJobFeatures(const DcMeasurementJobFeatures& other);

    // Makes new handlers bound to this object and registers them for the DC
    // header, rows and finished events, in this order.
    void setEventHandlers(LinkJsonSession& session);
    // Unregisters the same handlers, in the same order.
    void removeEventHandlers(LinkJsonSession& session);

    // Each raises the JSON library's error for an event it cannot read; the
    // last header then keeps its value and no listener is called.
    void headerEventHandler(const boost::json::object& event);
    void rowEventHandler(const boost::json::object& event);
    void finishedEventHandler(const boost::json::object& event);

private:
    void notify(std::int32_t kind, const std::vector<std::vector<double>>& rows) const;

    // A child of fork() finds it free.
    mutable ProcessLocalMutex mutex;
    // Written under mutex by the header handler alone.
    LiveDataHeader lastHeader;
    // Never changed after construction.
    std::vector<Listener> listeners;
    // The handler slots, guarded by mutex.
    std::shared_ptr<LiveDataEventHandler> headerHandler;
    std::shared_ptr<LiveDataEventHandler> rowHandler;
    // What rowHandler does with an event's rows, for the session's rows road.
    std::shared_ptr<std::function<void(const std::vector<std::vector<double>>&)>> rowsHandler;
    std::shared_ptr<LiveDataEventHandler> finishedHandler;
};
