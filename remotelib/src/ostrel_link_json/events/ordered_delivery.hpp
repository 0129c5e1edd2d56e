#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/reply_spin.hpp"

// The thread on which a connection runs what the workstation's messages ask
// of the caller's code (the event handlers, a job's live-data listeners, the
// status callback) and what must come after it (the end of a job's run, once
// the events before it are delivered). The transport's thread hands each item
// over as it comes and reads and writes on; the items run one after another,
// in the order they came, so that no reply and no request waits for a handler.
//
// What waits is bounded: an item that may be dropped (an event) and comes
// while those waiting hold more than the bound is dropped, and the drop is
// reported on standard error as it begins and once events are taken again,
// with their number. An item that may not be dropped (a job's end, a change of
// status) is always taken.
//
// Items that have run may be kept, emptied with their memory (a message's
// text), and handed back to the poster for its next item, so that a stream of
// items costs no memory of its own.
//
// Thread safety: the owner starts and finishes it; between, one thread posts
// (the transport's, or one at a time); the delivery thread runs the items.
template <class Item>
class OrderedDelivery {
public:
    using Deliver = std::function<void(Item&)>;
    // Empties an item that has run and tells whether it is kept for reuse.
    using Keep = std::function<bool(Item&)>;

    // The bytes of text that may wait: far more than piles up behind a handler
    // that pauses for seconds at the rates of live data, while it bounds the
    // memory held behind one that never returns.
    static constexpr std::size_t defaultBound = std::size_t{64} << 20;
    // What an item costs beyond its text.
    static constexpr std::size_t itemCost = 256;
    // How long the delivery thread looks for the next item before it sleeps:
    // items of a stream come sooner than a sleeping thread is woken, and each
    // wake-up would cost the posting thread a system call.
    static constexpr std::chrono::microseconds spinBudget{20};

    // As many as a stream has on its way.
    static constexpr std::size_t keptItems = 256;

    explicit OrderedDelivery(Deliver deliver, Keep keep = {}, std::size_t bound = defaultBound)
        : deliver(std::move(deliver)), keep(std::move(keep)), bound(bound)
    {
    }
    ~OrderedDelivery() { finish(); }
    OrderedDelivery(const OrderedDelivery&) = delete;
    OrderedDelivery& operator=(const OrderedDelivery&) = delete;

    // Owner thread; throws std::system_error without a thread.
    void start()
    {
        if (thread.joinable()) {
            return;
        }
        std::promise<void> ending;
        ended = ending.get_future();
        closing = false;
        dropEvents = false;
        thread = std::thread([this, ending = std::move(ending)]() mutable {
            // Set also where the thread is ended by unwinding.
            struct Ended {
                std::promise<void>& ending;
                ~Ended() { ending.set_value(); }
            } const setAtEnd{ending};
            run();
        });
    }

    // `size`: the item's text, which the bound counts; `mayDrop`: an event.
    // Returns an item kept from one that has run, or the item itself where it
    // was dropped, or an empty one.
    Item post(Item item, std::size_t size, bool mayDrop)
    {
        const std::size_t weight = size + itemCost;
        const std::size_t waiting = postedBytes - deliveredBytes.load(std::memory_order_relaxed);
        if (mayDrop && waiting + weight > bound) {
            if (dropped++ == 0) {
                std::cerr << "dropped an event: the event handlers are " << (bound >> 20)
                          << " MiB of events behind, and the events that come are dropped until they catch up"
                          << std::endl;
            }
            return item;
        }
        reportDropped();
        postedBytes += weight;
        Item spare{};
        bool wakeUp = false;
        {
            const std::lock_guard lock(mutex);
            queue.push_back(Entry{std::move(item), weight, mayDrop});
            posted.fetch_add(1, std::memory_order_release);
            wakeUp = idle;
            if (!spares.empty()) {
                spare = std::move(spares.back());
                spares.pop_back();
            }
        }
        if (wakeUp) {
            wake.notify_one();
        }
        return spare;
    }

    // Owner thread, once nothing posts any more: delivers what waits, then
    // ends the thread. Interrupted (CallInterruption), the events still
    // waiting are dropped uncalled; the item that runs goes on to its end, and
    // the items that are no events still run.
    void finish()
    {
        if (!thread.joinable()) {
            return;
        }
        {
            const std::lock_guard lock(mutex);
            closing = true;
        }
        wake.notify_one();
        CallInterruption::awaitFuture(ended, [this] { dropEvents = true; });
        thread.join();
        reportDropped();
    }

    // Waits until everything posted so far has been delivered.
    void awaitDelivered()
    {
        std::unique_lock lock(mutex);
        delivered.wait(lock, [this] { return !thread.joinable() || closing || (idle && queue.empty()); });
    }

private:
    struct Entry {
        Item item;
        std::size_t weight;
        bool mayDrop;
    };

    void run()
    {
        std::deque<Entry> batch;
        // Items kept since the lock was last taken.
        std::vector<Item> kept;
        std::size_t taken = 0;
        std::unique_lock lock(mutex);
        while (!queue.empty() || !closing) {
            for (; !kept.empty() && spares.size() < keptItems; kept.pop_back()) {
                spares.push_back(std::move(kept.back()));
            }
            kept.clear();
            if (queue.empty()) {
                lock.unlock();
                const bool came =
                    ReplySpin::until(spinBudget, [&] { return posted.load(std::memory_order_acquire) != taken; });
                lock.lock();
                if (!came && queue.empty() && !closing) {
                    idle = true;
                    delivered.notify_all();
                    wake.wait(lock, [this] { return !queue.empty() || closing; });
                    idle = false;
                }
                continue;
            }
            taken = posted.load(std::memory_order_relaxed);
            batch.swap(queue);
            lock.unlock();
            // Each item goes as it has run, so that what waits on its end finds its memory let go.
            for (; !batch.empty(); batch.pop_front()) {
                Entry& entry = batch.front();
                if (!entry.mayDrop || !dropEvents.load(std::memory_order_relaxed)) {
                    deliver(entry.item);
                }
                deliveredBytes.fetch_add(entry.weight, std::memory_order_relaxed);
                if (keep && kept.size() < keptItems && keep(entry.item)) {
                    kept.push_back(std::move(entry.item));
                }
            }
            lock.lock();
        }
        idle = true;
        delivered.notify_all();
    }

    // Once events are taken again after some were dropped.
    void reportDropped()
    {
        if (const std::size_t count = std::exchange(dropped, 0); count > 0) {
            std::cerr << "events are delivered again: " << count
                      << " were dropped while the event handlers were behind" << std::endl;
        }
    }

    const Deliver deliver;
    const Keep keep;
    const std::size_t bound;
    // Owner thread only.
    std::thread thread;
    std::future<void> ended;
    // Set by an interrupted finish; read by the delivery thread.
    std::atomic<bool> dropEvents{false};

    // Each side writes on a cache line of its own, so that a stream of items
    // moves no more lines between the threads than it must.
    // The posting thread's: the items posted (read by the delivery thread as
    // it looks for the next), the bytes they count, and the events dropped
    // since events were last taken.
    alignas(64) std::atomic<std::size_t> posted{0};
    std::size_t postedBytes = 0;
    std::size_t dropped = 0;
    // The delivery thread's: the bytes of the items that have run, which the
    // posting thread reads; what waits is the difference.
    alignas(64) std::atomic<std::size_t> deliveredBytes{0};

    alignas(64) std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable delivered;
    // All guarded by mutex.
    std::deque<Entry> queue;
    // Items kept from those that have run, for the poster.
    std::vector<Item> spares;
    // The delivery thread waits for items.
    bool idle = false;
    bool closing = false;
};
