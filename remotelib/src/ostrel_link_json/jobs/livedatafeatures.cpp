/*
 * Connects a running job's live-data events to its listeners. setEventHandlers wraps member
 * handlers of this object in shared handler objects, keeps them in the slots and registers them
 * with the session. removeEventHandlers reads the slots back and unregisters those same objects.
 * Each handler decodes its event, then notify builds one record pointing at the last header and at
 * the decoded data, or at shared empty records where the event carries none, and calls every
 * listener in turn.
 */
#include "livedatafeatures.hpp"

#include <mutex>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "ostrel_link_json/link_json_session.hpp"

namespace json = boost::json;

namespace {

// The empty records handed to listeners in place of data an event does not
// carry. Never destroyed: late events may still be delivered during shutdown.
const LiveDataRowEis& emptyRow()
{
    static const LiveDataRowEis* const row = new LiveDataRowEis();
    return *row;
}

const LiveDataWavesEis& emptyWaves()
{
    static const LiveDataWavesEis* const waves = new LiveDataWavesEis();
    return *waves;
}

const std::vector<std::vector<double>>& emptyRows()
{
    static const auto* const rows = new std::vector<std::vector<double>>();
    return *rows;
}

// Made as the library is loaded, not by the first event on a transport thread,
// which a fork taken meanwhile would leave half made in the child.
[[maybe_unused]] const bool emptyRecordsMadeAtLoad = (emptyRow(), emptyWaves(), emptyRows(), true);

// The handler holds the raw object pointer and the member-function pointer by value and owns
// nothing. For example, bindHandler(this, &DcMeasurementJobFeatures::finishedEventHandler) gives a
// handler that calls this->finishedEventHandler(event), so it must not be called once the object
// is gone.
template <class Features, class Handler>
std::shared_ptr<LiveDataEventHandler> bindHandler(Features* features, Handler handler)
{
    return std::make_shared<LiveDataEventHandler>(
        [features, handler](const json::object& event) { (features->*handler)(event); });
}

} // namespace

AcMeasurementJobFeatures::AcMeasurementJobFeatures(std::vector<Listener> listeners) : listeners(std::move(listeners))
{
}

// The listeners are copied without the lock because they never change. The header is copied under
// the source's lock because the source's header handler may be swapping in a new one on the
// delivery thread.
AcMeasurementJobFeatures::AcMeasurementJobFeatures(const AcMeasurementJobFeatures& other) : listeners(other.listeners)
{
    std::lock_guard lock(other.mutex);
    lastHeader = other.lastHeader;
}

// The handlers are made before the lock and registered after it, so this mutex is never held while
// calling into the session. The header handler takes this mutex while already running under the
// session's handler lock.
void AcMeasurementJobFeatures::setEventHandlers(LinkJsonSession& session)
{
    const auto header = bindHandler(this, &AcMeasurementJobFeatures::headerEventHandler);
    const auto row = bindHandler(this, &AcMeasurementJobFeatures::rowEventHandler);
    const auto waves = bindHandler(this, &AcMeasurementJobFeatures::wavesEventHandler);
    const auto finished = bindHandler(this, &AcMeasurementJobFeatures::finishedEventHandler);
    {
        std::lock_guard lock(mutex);
        headerHandler = header;
        rowHandler = row;
        wavesHandler = waves;
        finishedHandler = finished;
    }
    session.addEventHandler(EventTypeEnum::LIVE_DATA_HEADER_EIS, header);
    session.addEventHandler(EventTypeEnum::LIVE_DATA_ROW_EIS, row);
    session.addEventHandler(EventTypeEnum::LIVE_DATA_WAVES, waves);
    session.addEventHandler(EventTypeEnum::LIVE_DATA_FINISHED, finished);
}

// The slots are copied under the lock and the session is called outside it, keeping the same lock
// order as setEventHandlers.
void AcMeasurementJobFeatures::removeEventHandlers(LinkJsonSession& session)
{
    std::shared_ptr<LiveDataEventHandler> header;
    std::shared_ptr<LiveDataEventHandler> row;
    std::shared_ptr<LiveDataEventHandler> waves;
    std::shared_ptr<LiveDataEventHandler> finished;
    {
        std::lock_guard lock(mutex);
        header = headerHandler;
        row = rowHandler;
        waves = wavesHandler;
        finished = finishedHandler;
    }
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_HEADER_EIS, header);
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_ROW_EIS, row);
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_WAVES, waves);
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_FINISHED, finished);
}

void AcMeasurementJobFeatures::headerEventHandler(const json::object& event)
{
    // Read outside the lock; the header replaced is freed after it is let go.
    auto header = json::value_to<LiveDataHeaderEis>(event.at("header"));
    {
        std::lock_guard lock(mutex);
        std::swap(lastHeader, header);
    }
    // Listeners see the new header at once; the empty row and waves stand in because a header
    // event carries neither.
    notify(AcLiveDataEvent::HEADER, emptyRow(), emptyWaves());
}

void AcMeasurementJobFeatures::rowEventHandler(const json::object& event)
{
    // The row record is read from the whole event object, not from one member, so the object is
    // first copied into a JSON value for the conversion.
    const auto row = json::value_to<LiveDataRowEis>(json::value(event));
    notify(AcLiveDataEvent::ROW, row, emptyWaves());
}

void AcMeasurementJobFeatures::wavesEventHandler(const json::object& event)
{
    const auto waves = json::value_to<LiveDataWavesEis>(json::value(event));
    notify(AcLiveDataEvent::WAVES, emptyRow(), waves);
}

void AcMeasurementJobFeatures::finishedEventHandler(const json::object&)
{
    notify(AcLiveDataEvent::FINISHED, emptyRow(), emptyWaves());
}

// The record and its pointers live only for this call, so a listener must copy whatever it keeps.
// Listeners run in vector order on the delivery thread; one that throws stops the rest, and the
// exception leaves through the handler.
void AcMeasurementJobFeatures::notify(std::int32_t kind, const LiveDataRowEis& row,
                                      const LiveDataWavesEis& waves) const
{
    // lastHeader is read without the lock because this thread is its only writer.
    const AcLiveDataEvent event{kind, &lastHeader, &row, &waves};
    for (const auto& listener : listeners) {
        listener(event);
    }
}

DcMeasurementJobFeatures::DcMeasurementJobFeatures(std::vector<Listener> listeners) : listeners(std::move(listeners))
{
}

DcMeasurementJobFeatures::DcMeasurementJobFeatures(const DcMeasurementJobFeatures& other) : listeners(other.listeners)
{
    std::lock_guard lock(other.mutex);
    lastHeader = other.lastHeader;
}

void DcMeasurementJobFeatures::setEventHandlers(LinkJsonSession& session)
{
    const auto header = bindHandler(this, &DcMeasurementJobFeatures::headerEventHandler);
    const auto row = bindHandler(this, &DcMeasurementJobFeatures::rowEventHandler);
    // Unlike the bound handlers, this one receives rows the session has already decoded and passes
    // them straight to the listeners as a ROWS event.
    const auto rows = std::make_shared<std::function<void(const std::vector<std::vector<double>>&)>>(
        [this](const std::vector<std::vector<double>>& taken) { notify(DcLiveDataEvent::ROWS, taken); });
    const auto finished = bindHandler(this, &DcMeasurementJobFeatures::finishedEventHandler);
    {
        std::lock_guard lock(mutex);
        headerHandler = header;
        rowHandler = row;
        rowsHandler = rows;
        finishedHandler = finished;
    }
    session.addEventHandler(EventTypeEnum::LIVE_DATA_HEADER, header);
    // The row handler and the rows handler are registered as one pair; each ends in a ROWS notice.
    session.addLiveDataRowsHandler(row, rows);
    session.addEventHandler(EventTypeEnum::LIVE_DATA_FINISHED, finished);
}

void DcMeasurementJobFeatures::removeEventHandlers(LinkJsonSession& session)
{
    std::shared_ptr<LiveDataEventHandler> header;
    std::shared_ptr<LiveDataEventHandler> row;
    std::shared_ptr<LiveDataEventHandler> finished;
    {
        std::lock_guard lock(mutex);
        header = headerHandler;
        row = rowHandler;
        finished = finishedHandler;
    }
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_HEADER, header);
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_ROWS, row);
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_FINISHED, finished);
}

void DcMeasurementJobFeatures::headerEventHandler(const json::object& event)
{
    // Read outside the lock; the header replaced is freed after it is let go.
    auto header = json::value_to<LiveDataHeader>(event.at("header"));
    {
        std::lock_guard lock(mutex);
        std::swap(lastHeader, header);
    }
    notify(DcLiveDataEvent::HEADER, emptyRows());
}

void DcMeasurementJobFeatures::rowEventHandler(const json::object& event)
{
    // An event whose "data" is [[0.1, 2e-6], [0.2, 3e-6]] gives two rows of two numbers each,
    // passed on in one ROWS event. A missing or non-numeric entry throws before any listener runs.
    const auto rows = json::value_to<std::vector<std::vector<double>>>(event.at("data"));
    notify(DcLiveDataEvent::ROWS, rows);
}

void DcMeasurementJobFeatures::finishedEventHandler(const json::object&)
{
    // The finished event's contents are ignored; listeners get the last header and an empty row
    // list.
    notify(DcLiveDataEvent::FINISHED, emptyRows());
}

void DcMeasurementJobFeatures::notify(std::int32_t kind, const std::vector<std::vector<double>>& rows) const
{
    const DcLiveDataEvent event{kind, &lastHeader, &rows};
    for (const auto& listener : listeners) {
        listener(event);
    }
}
