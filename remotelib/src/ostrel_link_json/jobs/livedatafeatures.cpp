#include "livedatafeatures.hpp"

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

void AcMeasurementJobFeatures::setEventHandlers(LinkJsonSession& session)
{
    headerHandler = bindHandler(this, &AcMeasurementJobFeatures::headerEventHandler);
    rowHandler = bindHandler(this, &AcMeasurementJobFeatures::rowEventHandler);
    wavesHandler = bindHandler(this, &AcMeasurementJobFeatures::wavesEventHandler);
    finishedHandler = bindHandler(this, &AcMeasurementJobFeatures::finishedEventHandler);
    session.addEventHandler(EventTypeEnum::LIVE_DATA_HEADER_EIS, headerHandler);
    session.addEventHandler(EventTypeEnum::LIVE_DATA_ROW_EIS, rowHandler);
    session.addEventHandler(EventTypeEnum::LIVE_DATA_WAVES, wavesHandler);
    session.addEventHandler(EventTypeEnum::LIVE_DATA_FINISHED, finishedHandler);
}

void AcMeasurementJobFeatures::removeEventHandlers(LinkJsonSession& session)
{
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_HEADER_EIS, headerHandler);
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_ROW_EIS, rowHandler);
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_WAVES, wavesHandler);
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_FINISHED, finishedHandler);
}

void AcMeasurementJobFeatures::headerEventHandler(const json::object& event)
{
    lastHeader = json::value_to<LiveDataHeaderEis>(event.at("header"));
    notify(AcLiveDataEvent::HEADER, emptyRow(), emptyWaves());
}

void AcMeasurementJobFeatures::rowEventHandler(const json::object& event)
{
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

void AcMeasurementJobFeatures::notify(std::int32_t kind, const LiveDataRowEis& row,
                                      const LiveDataWavesEis& waves) const
{
    const AcLiveDataEvent event{kind, &lastHeader, &row, &waves};
    for (const auto& listener : listeners) {
        listener(event);
    }
}

DcMeasurementJobFeatures::DcMeasurementJobFeatures(std::vector<Listener> listeners) : listeners(std::move(listeners))
{
}

void DcMeasurementJobFeatures::setEventHandlers(LinkJsonSession& session)
{
    headerHandler = bindHandler(this, &DcMeasurementJobFeatures::headerEventHandler);
    rowHandler = bindHandler(this, &DcMeasurementJobFeatures::rowEventHandler);
    rowsHandler = std::make_shared<std::function<void(const std::vector<std::vector<double>>&)>>(
        [this](const std::vector<std::vector<double>>& rows) { notify(DcLiveDataEvent::ROWS, rows); });
    finishedHandler = bindHandler(this, &DcMeasurementJobFeatures::finishedEventHandler);
    session.addEventHandler(EventTypeEnum::LIVE_DATA_HEADER, headerHandler);
    session.addLiveDataRowsHandler(rowHandler, rowsHandler);
    session.addEventHandler(EventTypeEnum::LIVE_DATA_FINISHED, finishedHandler);
}

void DcMeasurementJobFeatures::removeEventHandlers(LinkJsonSession& session)
{
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_HEADER, headerHandler);
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_ROWS, rowHandler);
    session.removeEventHandler(EventTypeEnum::LIVE_DATA_FINISHED, finishedHandler);
}

void DcMeasurementJobFeatures::headerEventHandler(const json::object& event)
{
    lastHeader = json::value_to<LiveDataHeader>(event.at("header"));
    notify(DcLiveDataEvent::HEADER, emptyRows());
}

void DcMeasurementJobFeatures::rowEventHandler(const json::object& event)
{
    const auto rows = json::value_to<std::vector<std::vector<double>>>(event.at("data"));
    notify(DcLiveDataEvent::ROWS, rows);
}

void DcMeasurementJobFeatures::finishedEventHandler(const json::object&)
{
    notify(DcLiveDataEvent::FINISHED, emptyRows());
}

void DcMeasurementJobFeatures::notify(std::int32_t kind, const std::vector<std::vector<double>>& rows) const
{
    const DcLiveDataEvent event{kind, &lastHeader, &rows};
    for (const auto& listener : listeners) {
        listener(event);
    }
}
