#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/events/delivery_mark.hpp"
#include "ostrel_link_json/events/wake_flag.hpp"
#include "ostrel_link_json/reply_spin.hpp"

// The thread on which a connection runs what the workstation's messages ask
// of the caller's code (the event handlers, a job's live-data listeners, the
// status callback) and what must come after it (the end of a job's run, once
// the events before it are delivered). The transport's thread hands each item
// over as it comes and reads and writes on; the items run one after another,
// in the order they came, so that no reply and no request waits for a handler.
//
// What waits is bounded, and nothing is lost: every item is taken, and while
// those waiting hold more than the bound, full() tells the poster's reader to
// read nothing more until they hold less, as a slow reader holds up a socket's
// writer; once let go (release), as the transport stops, it is never full.
//
// Each item carries the mark it took as it came (DeliveryMark), which the code
// it runs reads as DeliveryMark::current().
//
// Items that have run may be kept, emptied with their memory (a message's
// text), and handed back to the poster for its next item, so that a stream of
// items costs no memory of its own.
//
// Thread safety: the owner starts and finishes it; between, one thread posts
// (the transport's, or one at a time), and postWhileRunning may come from any
// thread; the delivery thread runs the items.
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
    // wake-up would cost the posting thread a system call. It looks only while
    // the last item came within that time of the queue's running empty, so
    // that items that come further apart cost no spin each.
    static constexpr std::chrono::microseconds spinBudget{20};

    // As many as a stream has on its way.
    static constexpr std::size_t keptItems = 256;
    // Kept items go back to the poster this many at a time.
    static constexpr std::size_t keptPerReturn = 32;
    // Room for this many entries is kept from one batch to the next.
    static constexpr std::size_t keptEntries = 4096;

    // How long an idle delivery keeps the room of a burst's entries.
    static constexpr std::chrono::milliseconds defaultRoomKeptIdle{1000};

    explicit OrderedDelivery(Deliver deliver, Keep keep = {}, std::size_t bound = defaultBound,
                             std::chrono::milliseconds roomKeptIdle = defaultRoomKeptIdle)
        : deliver(std::move(deliver)), keep(std::move(keep)), bound(bound), roomKeptIdle(roomKeptIdle)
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
        {
            const std::lock_guard lock(mutex);
            closing = false;
            // What came after the last finish is no item of this start.
            queue.clear();
            wokenAt = Clock::time_point{};
            idle = false;
            accepting = true;
        }
        wake.reset();
        released.store(false);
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

    // `size`: the item's text, which the bound counts; `event`: an item that
    // an interrupted finish drops; `mark`: what held as it came, taken by
    // default as it is posted. Returns an item kept from one that has run, or
    // an empty one. Never waits.
    Item post(Item item, std::size_t size, bool event) { return post(std::move(item), size, event, DeliveryMark::take()); }
    Item post(Item item, std::size_t size, bool event, std::uint64_t mark)
    {
        const std::size_t weight = size + itemCost;
        Item spare{};
        bool wakeUp = false;
        {
            const BriefLock lock(mutex);
            postedBytes.fetch_add(weight);
            queue.push_back(Entry{std::move(item), weight, event, mark});
            posted.fetch_add(1, std::memory_order_release);
            noteWakeUp();
            wakeUp = std::exchange(idle, false);
            if (!spares.empty()) {
                spare = std::move(spares.back());
                spares.pop_back();
            }
        }
        if (wakeUp) {
            wake.wake();
        }
        return spare;
    }

    // Any thread: posts the item as post does while the delivery runs (from
    // its start until its finish begins); false, the item untouched, otherwise.
    bool postWhileRunning(Item& item, std::size_t size, bool event)
    {
        const std::size_t weight = size + itemCost;
        const std::uint64_t mark = DeliveryMark::take();
        {
            const BriefLock lock(mutex);
            if (!accepting) {
                return false;
            }
            postedBytes.fetch_add(weight);
            queue.push_back(Entry{std::move(item), weight, event, mark});
            posted.fetch_add(1, std::memory_order_release);
            if (!idle) {
                return true;
            }
            noteWakeUp();
            idle = false;
        }
        wake.wake();
        return true;
    }

    // Any thread: the events still waiting, and those posted until the next
    // start, are dropped uncalled, as by an interrupted finish.
    void dropEventsFromNow() { dropEvents.store(true); }

    // Any thread: never full from now on until the next start; for a
    // transport that is stopping, whose reader then reads on.
    void release() { released.store(true); }

    // Any thread: the items waiting (the one that runs among them) hold more than the bound.
    bool full() const
    {
        // Delivered first: what was posted after it is no less.
        const std::size_t taken = deliveredBytes.load();
        return !released.load() && postedBytes.load() - taken > bound;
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
        bool wakeUp = false;
        {
            const std::lock_guard lock(mutex);
            closing = true;
            accepting = false;
            wakeUp = std::exchange(idle, false);
        }
        if (wakeUp) {
            wake.wake();
        }
        CallInterruption::awaitFuture(ended, [this] { dropEvents = true; });
        thread.join();
    }

    // Waits until everything posted so far has been delivered.
    void awaitDelivered()
    {
        std::unique_lock lock(mutex);
        delivered.wait(lock, [this] { return !thread.joinable() || closing || (idle && queue.empty()); });
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        Item item;
        std::size_t weight;
        bool event;
        std::uint64_t mark;
    };

    // Under mutex: kept items become spares, as many as the spares take.
    void returnKept(std::vector<Item>& kept)
    {
        for (; !kept.empty() && spares.size() < keptItems; kept.pop_back()) {
            spares.push_back(std::move(kept.back()));
        }
        kept.clear();
    }

    // A quiet or finished delivery keeps the room of no more entries than a stream has on its way.
    static void dropRoomOfBurst(std::vector<Entry>& entries)
    {
        if (entries.capacity() > keptItems) {
            std::vector<Entry>().swap(entries);
        }
    }

    // The lock is held for a few instructions on either side: a thread that
    // finds it taken tries again a moment before it sleeps, so that a stream
    // of items costs neither thread a sleep on it and a wake-up by the other.
    static void lockBriefly(std::unique_lock<std::mutex>& lock)
    {
        for (int turn = 0; turn < briefLockTurns; ++turn) {
            if (lock.try_lock()) {
                return;
            }
            ReplySpin::pause();
        }
        lock.lock();
    }

    struct BriefLock {
        explicit BriefLock(std::mutex& mutex) : lock(mutex, std::defer_lock) { lockBriefly(lock); }
        std::unique_lock<std::mutex> lock;
    };

    // Tries of a taken lock before sleeping on it: some microseconds.
    static constexpr int briefLockTurns = 200;

    // Delivery thread, under mutex, which it lets go while it sleeps: idle
    // until whoever posts an item or closes takes the idle state and wakes it.
    void sleepUntilWoken(std::unique_lock<std::mutex>& lock, std::vector<Entry>& batch)
    {
        idle = true;
        delivered.notify_all();
        lock.unlock();
        // Bursts a moment apart keep their room; a quiet connection does not.
        if (!wake.wait(roomKeptIdle)) {
            lockBriefly(lock);
            const bool stillIdle = idle;
            if (stillIdle) {
                dropRoomOfBurst(queue);
            }
            lock.unlock();
            if (stillIdle) {
                dropRoomOfBurst(batch);
            }
            wake.wait();
        }
        lockBriefly(lock);
    }

    // Under mutex: the first item that wakes the idle delivery thread dates its coming.
    void noteWakeUp()
    {
        if (idle && wokenAt == Clock::time_point{}) {
            wokenAt = Clock::now();
        }
    }

    void run()
    {
        // Swapped with the queue, each keeping its room, so that posting an item allocates nothing.
        std::vector<Entry> batch;
        // Items kept since the lock was last taken.
        std::vector<Item> kept;
        bool spinPays = true;
        std::unique_lock lock(mutex, std::defer_lock);
        lockBriefly(lock);
        // The items posted before this start count as taken, so that a
        // delivery started again looks for its own first item, then sleeps.
        std::size_t taken = posted.load(std::memory_order_relaxed) - queue.size();
        while (!queue.empty() || !closing) {
            returnKept(kept);
            if (queue.empty()) {
                lock.unlock();
                const auto emptySince = Clock::now();
                const bool came = ReplySpin::until(spinPays ? spinBudget : std::chrono::microseconds::zero(),
                                                   [&] { return posted.load(std::memory_order_acquire) != taken; });
                lockBriefly(lock);
                auto cameAt = Clock::now();
                if (!came && queue.empty() && !closing) {
                    sleepUntilWoken(lock, batch);
                    // When the item came, not when this thread woke.
                    if (wokenAt != Clock::time_point{}) {
                        cameAt = std::exchange(wokenAt, Clock::time_point{});
                    }
                }
                spinPays = cameAt - emptySince <= spinBudget;
                continue;
            }
            taken = posted.load(std::memory_order_relaxed);
            batch.swap(queue);
            lock.unlock();
            for (Entry& entry : batch) {
                if (!entry.event || !dropEvents.load(std::memory_order_relaxed)) {
                    const DeliveryMark::Scope marked(entry.mark);
                    deliver(entry.item);
                }
                deliveredBytes.fetch_add(entry.weight);
                if (keep && kept.size() < keptItems && keep(entry.item)) {
                    kept.push_back(std::move(entry.item));
                }
                // Each item goes as it has run, so that what waits on its end finds its memory let go.
                entry.item = Item{};
                // Kept items go back while the poster still reads, so that it
                // takes them rather than memory that this thread would free.
                if (kept.size() == keptPerReturn) {
                    lockBriefly(lock);
                    returnKept(kept);
                    lock.unlock();
                }
            }
            batch.clear();
            // The queue that a backlog grew does not keep its room for good.
            if (batch.capacity() > keptEntries) {
                std::vector<Entry>().swap(batch);
            }
            lockBriefly(lock);
        }
        // The finished delivery waits for its next start with the room of no burst.
        dropRoomOfBurst(queue);
        idle = true;
        delivered.notify_all();
    }

    const Deliver deliver;
    const Keep keep;
    const std::size_t bound;
    const std::chrono::milliseconds roomKeptIdle;
    // Owner thread only.
    std::thread thread;
    std::future<void> ended;
    // Set by an interrupted finish; read by the delivery thread.
    std::atomic<bool> dropEvents{false};

    // Each side writes on a cache line of its own, so that a stream of items
    // moves no more lines between the threads than it must.
    // The items posted, read by the delivery thread as it looks for the next.
    alignas(64) std::atomic<std::size_t> posted{0};
    // The delivery thread's: the bytes of the items that have run, which the
    // posting thread reads; what waits is the difference.
    alignas(64) std::atomic<std::size_t> deliveredBytes{0};

    alignas(64) std::mutex mutex;
    WakeFlag wake;
    std::condition_variable delivered;
    // All guarded by mutex.
    std::vector<Entry> queue;
    // The bytes of the items posted; written under it, read by full().
    std::atomic<std::size_t> postedBytes{0};
    // Items kept from those that have run, for the poster.
    std::vector<Item> spares;
    // The delivery thread waits for items; whoever wakes it takes this first, so that it is woken once.
    bool idle = false;
    // When an item woke the idle delivery thread; empty once it has read it.
    Clock::time_point wokenAt{};
    bool closing = false;
    // From a start until its finish begins.
    bool accepting = false;
    // Read by full() on any thread.
    std::atomic<bool> released{false};
};
