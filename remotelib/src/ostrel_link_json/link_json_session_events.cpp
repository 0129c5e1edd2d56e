// Event handlers: handler objects, raw callbacks by event type, and the dispatch of "EVENT" messages.
#include "link_json_session.hpp"

#include <cxxabi.h>
#include <exception>
#include <iostream>
#include <utility>

#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"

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
    eventCallbacks[handler->getType()].insert(handler->getCallback());
}

void LinkJsonSession::clearEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler)
{
    if (!handler) {
        return;
    }
    std::lock_guard lock(eventHandlerMutex);
    eventHandlers.erase(handler);
    const auto entry = eventCallbacks.find(handler->getType());
    if (entry != eventCallbacks.end()) {
        entry->second.erase(handler->getCallback());
    }
}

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
        // A callback that fails, for example on content it cannot read, costs
        // only its own call: the other callbacks still get the event.
        try {
            (*callback)(object);
        } catch (const std::exception& e) {
            std::cerr << "issue handling incomming message " << e.what() << std::endl;
        } catch (const abi::__forced_unwind&) {
            // A thread being ended (pthread_exit) must unwind to its end.
            throw;
        } catch (...) {
            std::cerr << "issue handling incomming message: unknown exception" << std::endl;
        }
    }
}
