// Raw event callbacks by event type, and the dispatch of "EVENT" messages.
#include "link_json_session.hpp"

#include <utility>

namespace json = boost::json;

void LinkJsonSession::addEventHandler(EventTypeEnum type, std::shared_ptr<EventCallback> callback)
{
    std::lock_guard lock(eventHandlerMutex);
    eventCallbacks[type].insert(std::move(callback));
}

void LinkJsonSession::removeEventHandler(EventTypeEnum type, const std::shared_ptr<EventCallback>& callback)
{
    std::lock_guard lock(eventHandlerMutex);
    const auto entry = eventCallbacks.find(type);
    if (entry != eventCallbacks.end()) {
        entry->second.erase(callback);
    }
}

void LinkJsonSession::handleEvent(const json::object& message)
{
    const json::value* event = message.if_contains("event");
    if (event == nullptr || !event->is_object()) {
        return;
    }
    const json::object& eventObject = event->get_object();
    const json::value* typeName = eventObject.if_contains("type");
    if (typeName == nullptr || !typeName->is_string()) {
        return;
    }
    const auto type = eventTypeFromName(typeName->get_string());
    if (type) {
        callEventHandlers(*type, eventObject);
    }
}

void LinkJsonSession::callEventHandlers(EventTypeEnum type, const json::object& object)
{
    std::lock_guard lock(eventHandlerMutex);
    const auto entry = eventCallbacks.find(type);
    if (entry == eventCallbacks.end()) {
        return;
    }
    for (const auto& callback : entry->second) {
        (*callback)(object);
    }
}
