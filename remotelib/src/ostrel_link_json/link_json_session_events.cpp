// Event handlers: handler objects, raw callbacks by event type, and the dispatch of "EVENT" messages.
#include "link_json_session.hpp"

#include <iostream>
#include <utility>

#include "ostrel_link_json/events/livedatarowsreader.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/message_failures.hpp"

namespace json = boost::json;

void LinkJsonSession::setEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler)
{
    if (!handler) {
        return;
    }
    std::lock_guard lock(eventHandlerMutex);
    if (!eventHandlers.insert(handler).second) {
        std::cerr << "event handler already set" << std::endl;
        return;
    }
    registerEventCallback(handler->getType(), handler->getCallback(), handler->getLiveDataRowsCallback());
}

void LinkJsonSession::clearEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler)
{
    if (!handler) {
        return;
    }
    std::lock_guard lock(eventHandlerMutex);
    eventHandlers.erase(handler);
    unregisterEventCallback(handler->getType(), handler->getCallback());
}

void LinkJsonSession::addEventHandler(EventTypeEnum type, std::shared_ptr<EventCallback> callback)
{
    std::lock_guard lock(eventHandlerMutex);
    registerEventCallback(type, std::move(callback), nullptr);
}

void LinkJsonSession::addLiveDataRowsHandler(std::shared_ptr<EventCallback> callback,
                                             std::shared_ptr<LiveDataRowsCallback> rowsCallback)
{
    std::lock_guard lock(eventHandlerMutex);
    registerEventCallback(EventTypeEnum::LIVE_DATA_ROWS, std::move(callback), std::move(rowsCallback));
}

void LinkJsonSession::removeEventHandler(EventTypeEnum type, const std::shared_ptr<EventCallback>& callback)
{
    std::lock_guard lock(eventHandlerMutex);
    unregisterEventCallback(type, callback);
}

void LinkJsonSession::registerEventCallback(EventTypeEnum type, std::shared_ptr<EventCallback> callback,
                                            std::shared_ptr<LiveDataRowsCallback> rowsCallback)
{
    if (type != EventTypeEnum::LIVE_DATA_ROWS) {
        eventCallbacks[type].insert(std::move(callback));
        return;
    }
    // A callback registered again keeps the rows callback it was first registered with.
    const bool added = eventCallbacks[type].insert(callback).second;
    if (added && rowsCallback) {
        liveDataRowsCallbacks.emplace(std::move(callback), std::move(rowsCallback));
    }
    updateLiveDataRowsRoad();
}

void LinkJsonSession::unregisterEventCallback(EventTypeEnum type, const std::shared_ptr<EventCallback>& callback)
{
    const auto entry = eventCallbacks.find(type);
    if (entry == eventCallbacks.end() || entry->second.erase(callback) == 0) {
        return;
    }
    if (type == EventTypeEnum::LIVE_DATA_ROWS) {
        liveDataRowsCallbacks.erase(callback);
        updateLiveDataRowsRoad();
    }
}

void LinkJsonSession::updateLiveDataRowsRoad()
{
    liveDataRowsRoad.clear();
    liveDataRowsRoadOpen = true;
    const auto entry = eventCallbacks.find(EventTypeEnum::LIVE_DATA_ROWS);
    if (entry == eventCallbacks.end()) {
        return;
    }
    for (const auto& callback : entry->second) {
        const auto rows = liveDataRowsCallbacks.find(callback);
        if (rows == liveDataRowsCallbacks.end()) {
            liveDataRowsRoadOpen = false;
            liveDataRowsRoad.clear();
            return;
        }
        liveDataRowsRoad.push_back(rows->second.get());
    }
}

bool LinkJsonSession::dispatchLiveDataRows(const std::string& text)
{
    if (!LiveDataRowsReader::mayBeRowsEvent(text)) {
        return false;
    }
    std::lock_guard lock(eventHandlerMutex);
    if (!liveDataRowsRoadOpen || !liveDataRowsReader->read(text)) {
        return false;
    }
    const auto& rows = liveDataRowsReader->rows();
    for (LiveDataRowsCallback* callback : liveDataRowsRoad) {
        handleDroppingFailures([&] { (*callback)(rows); });
    }
    return true;
}

void LinkJsonSession::handleEvent(const json::object& message)
{
    // An event that cannot be delivered is dropped, and may have been a lost JOB_DONE.
    const json::value* event = message.if_contains("event");
    if (event == nullptr || !event->is_object()) {
        checkAwaitedJobs(R"(an EVENT without an object "event")");
        return;
    }
    const json::object& eventObject = event->get_object();
    const json::value* typeName = eventObject.if_contains("type");
    if (typeName == nullptr || !typeName->is_string()) {
        checkAwaitedJobs(R"(an EVENT whose "event" has no text "type")");
        return;
    }
    const auto type = eventTypeFromName(typeName->get_string());
    if (!type) {
        checkAwaitedJobs("an EVENT of a type the session does not know");
        return;
    }
    callEventHandlers(*type, eventObject);
}

void LinkJsonSession::callEventHandlers(EventTypeEnum type, const json::object& object)
{
    std::lock_guard lock(eventHandlerMutex);
    const auto entry = eventCallbacks.find(type);
    if (entry == eventCallbacks.end()) {
        return;
    }
    for (const auto& callback : entry->second) {
        // A callback that fails, for example on content it cannot read, costs
        // only its own call: the other callbacks still get the event.
        handleDroppingFailures([&] { (*callback)(object); });
    }
}
