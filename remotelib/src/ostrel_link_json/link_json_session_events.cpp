// Event handlers: handler objects, raw callbacks by event type, and the dispatch of "EVENT" messages.
#include "link_json_session.hpp"

#include <chrono>
#include <iostream>
#include <map>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/events/livedatarowsreader.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/message_failures.hpp"

namespace json = boost::json;

bool LinkJsonSession::lockEventHandlers(std::unique_lock<TimedMutex>& lock)
{
    // A running handler holds the lock for as long as it runs; a call
    // interrupted already takes it only where it is free.
    if (CallInterruption::stopDue() ? !lock.try_lock() : !CallInterruption::lock(lock)) {
        return false;
    }
    dropWithdrawnCallbacks();
    return true;
}

bool LinkJsonSession::setEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler)
{
    if (!handler) {
        return true;
    }
    std::unique_lock lock(eventHandlerMutex, std::defer_lock);
    if (!lockEventHandlers(lock)) {
        return false;
    }
    if (!eventHandlers.insert(handler).second) {
        std::cerr << "event handler already set" << std::endl;
        return true;
    }
    registerEventCallback(handler->getType(), handler->getCallback(), handler->getLiveDataRowsCallback());
    return true;
}

bool LinkJsonSession::clearEventHandler(const std::shared_ptr<OstrelLinkEventHandler>& handler)
{
    if (!handler) {
        return true;
    }
    std::unique_lock lock(eventHandlerMutex, std::defer_lock);
    if (!lockEventHandlers(lock)) {
        return false;
    }
    eventHandlers.erase(handler);
    unregisterEventCallback(handler->getType(), handler->getCallback());
    return true;
}

void LinkJsonSession::addEventHandler(EventTypeEnum type, std::shared_ptr<EventCallback> callback)
{
    addEventCallback(type, std::move(callback), nullptr);
}

void LinkJsonSession::addLiveDataRowsHandler(std::shared_ptr<EventCallback> callback,
                                             std::shared_ptr<LiveDataRowsCallback> rowsCallback)
{
    addEventCallback(EventTypeEnum::LIVE_DATA_ROWS, std::move(callback), std::move(rowsCallback));
}

void LinkJsonSession::addEventCallback(EventTypeEnum type, std::shared_ptr<EventCallback> callback,
                                       std::shared_ptr<LiveDataRowsCallback> rowsCallback)
{
    // A job adds its listeners before its start leaves, which no running
    // handler holds up: the addition then waits for the dispatch of the next
    // event, which makes it before it calls anything.
    std::unique_lock lock(eventHandlerMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        try {
            const std::lock_guard withdrawals(withdrawalMutex);
            // It comes after a withdrawal of the same callback, which it thus undoes.
            withdrawnCallbacks.erase(callback.get());
            addedCallbacks.push_back(AddedCallback{type, std::move(callback), std::move(rowsCallback)});
            pendingChangeCount = withdrawnCallbacks.size() + addedCallbacks.size();
            return;
        } catch (const std::bad_alloc&) {
            // No memory to queue it: it waits for the handler lock.
        }
    }
    if (lock.owns_lock() || lockEventHandlers(lock)) {
        dropWithdrawnCallbacks();
        registerEventCallback(type, std::move(callback), std::move(rowsCallback));
    }
}

void LinkJsonSession::removeEventHandler(EventTypeEnum type, const std::shared_ptr<EventCallback>& callback)
{
    // As an addition: a run takes its listeners out as it ends, which no
    // running handler holds up (one may wait for that run's end). Where the
    // lock is held the callback is withdrawn, called no more from then on.
    std::unique_lock lock(eventHandlerMutex, std::try_to_lock);
    if (lock.owns_lock()) {
        dropWithdrawnCallbacks();
        unregisterEventCallback(type, callback);
        return;
    }
    withdrawEventCallback(type, callback);
}

void LinkJsonSession::withdrawEventCallback(EventTypeEnum type, const std::shared_ptr<EventCallback>& callback)
{
    if (!callback) {
        return;
    }
    try {
        const std::lock_guard lock(withdrawalMutex);
        withdrawnCallbacks.insert_or_assign(callback.get(), std::pair(type, callback));
        pendingChangeCount = withdrawnCallbacks.size() + addedCallbacks.size();
    } catch (const std::bad_alloc&) {
        // No memory to withdraw it: it waits for the handler lock, deaf to the interruption.
        const std::lock_guard lock(eventHandlerMutex);
        unregisterEventCallback(type, callback);
        return;
    }
    // The dispatch names the callback it calls before it looks for withdrawals, and
    // this looks at that name after the withdrawal: a call that missed it has begun.
    while (callbackCalled.load() == callback.get()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void LinkJsonSession::dropWithdrawnCallbacks()
{
    if (pendingChangeCount.load() == 0) {
        return;
    }
    // Let go of once out of the tables, still under the handler lock.
    std::map<const EventCallback*, std::pair<EventTypeEnum, std::shared_ptr<EventCallback>>> withdrawn;
    std::vector<AddedCallback> added;
    {
        const std::lock_guard lock(withdrawalMutex);
        withdrawn.swap(withdrawnCallbacks);
        added.swap(addedCallbacks);
        pendingChangeCount = 0;
    }
    // The additions first: a withdrawal that came after one takes it out again.
    for (auto& [type, callback, rowsCallback] : added) {
        registerEventCallback(type, std::move(callback), std::move(rowsCallback));
    }
    for (const auto& [address, entry] : withdrawn) {
        unregisterEventCallback(entry.first, entry.second);
    }
}

template <class Call>
void LinkJsonSession::callUnlessWithdrawn(const EventCallback* callback, Call&& call)
{
    callbackCalled.store(callback);
    bool withdrawn = false;
    if (pendingChangeCount.load() != 0) {
        const std::lock_guard lock(withdrawalMutex);
        withdrawn = withdrawnCallbacks.contains(callback);
    }
    // A call that reads it before a mute counts as one in progress then.
    if (!withdrawn && !muted.load() && !handlersClosed.load(std::memory_order_relaxed)) {
        // A callback that fails, for example on content it cannot read, costs
        // only its own call: the other callbacks still get the event.
        handleDroppingFailures(std::forward<Call>(call));
    }
    callbackCalled.store(nullptr);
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
        liveDataRowsRoad.emplace_back(callback.get(), rows->second.get());
    }
}

bool LinkJsonSession::dispatchLiveDataRows(const std::string& text)
{
    if (!LiveDataRowsReader::mayBeRowsEvent(text)) {
        return false;
    }
    const std::lock_guard lock(eventHandlerMutex);
    dropWithdrawnCallbacks();
    if (!liveDataRowsRoadOpen || !liveDataRowsReader->read(text)) {
        return false;
    }
    const auto& rows = liveDataRowsReader->rows();
    for (const auto& [eventCallback, rowsCallback] : liveDataRowsRoad) {
        callUnlessWithdrawn(eventCallback, [&] { (*rowsCallback)(rows); });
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
    const std::lock_guard lock(eventHandlerMutex);
    dropWithdrawnCallbacks();
    const auto entry = eventCallbacks.find(type);
    if (entry == eventCallbacks.end()) {
        return;
    }
    for (const auto& callback : entry->second) {
        callUnlessWithdrawn(callback.get(), [&] { (*callback)(object); });
    }
}
