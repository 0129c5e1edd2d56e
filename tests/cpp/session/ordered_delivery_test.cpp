// The delivery thread of a connection: items run one after another in the
// order they were posted, on a thread of their own, while the poster goes on;
// what waits is bounded: beyond the bound the delivery is full, while every
// item is taken; an interrupted finish drops the events still waiting and
// runs the rest.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <pthread.h>
#include <time.h>

#include "hold_gate.hpp"
#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/events/delivery_mark.hpp"
#include "ostrel_link_json/events/ordered_delivery.hpp"
#include "support/allocation_probe.hpp"
#include "support/interruptible_call.hpp"
#include "support/thread_cpu_clock.hpp"

using namespace std::chrono_literals;

namespace {

using ::PrintTo;

// Long items keep their room for the poster.
bool keepLongItems(std::string& item)
{
    const bool kept = item.size() > 100;
    item.clear();
    return kept;
}

// Items named by a text; the item "hold" holds the delivery thread until released.
struct Deliveries {
    explicit Deliveries(std::size_t bound = OrderedDelivery<std::string>::defaultBound)
        : delivery(
              [this](std::string& item) {
                  if (item == "hold") {
                      gate.enter();
                  }
                  const std::lock_guard lock(mutex);
                  delivered.push_back(item);
                  threads.push_back(std::this_thread::get_id());
                  marks.push_back(DeliveryMark::current());
              },
              keepLongItems, bound)
    {
        delivery.start();
    }
    ~Deliveries() { release(); }

    void release() { gate.release(); }

    std::vector<std::string> deliveredNow()
    {
        const std::lock_guard lock(mutex);
        return delivered;
    }

    HoldGate gate;
    std::mutex mutex;
    std::vector<std::string> delivered;
    std::vector<std::thread::id> threads;
    std::vector<std::uint64_t> marks;
    OrderedDelivery<std::string> delivery;
};

// Opens, as the test ends, the gates it has not opened (an assertion failed
// before), so that the delivery thread held at one ends; declared after the
// delivery, so that it runs before the delivery's finish waits for that thread.
class OpenedAtEnd {
public:
    OpenedAtEnd(std::initializer_list<std::reference_wrapper<std::promise<void>>> gates) : gates(gates) {}
    ~OpenedAtEnd()
    {
        for (std::promise<void>& gate : gates) {
            try {
                gate.set_value();
            } catch (const std::future_error&) {
                // Opened by the test already.
            }
        }
    }
    OpenedAtEnd(const OpenedAtEnd&) = delete;
    OpenedAtEnd& operator=(const OpenedAtEnd&) = delete;

private:
    std::vector<std::reference_wrapper<std::promise<void>>> gates;
};

} // namespace

// Each item runs with the mark it took as it was posted, or the one it was given.
TEST(OrderedDelivery, RunsTheItemsInTheirOrderOnAThreadOfItsOwnWhileThePosterGoesOn)
{
    static std::atomic<std::uint64_t> taken;
    // Counted from nothing at every run, also when the test is repeated.
    taken = 0;
    DeliveryMark::setSource([]() noexcept { return ++taken; });
    struct SourceReset {
        ~SourceReset() { DeliveryMark::setSource(nullptr); }
    } const reset;
    Deliveries d;
    d.delivery.post("hold", 4, true);
    ASSERT_TRUE(d.gate.heldWithin(5s));
    // Posting goes on while an item runs; the marks are those of the posting, not of the running.
    for (const char* item : {"a", "b"}) {
        d.delivery.post(item, 1, true);
    }
    d.delivery.post("c", 1, true, 7);
    taken = 100;
    EXPECT_TRUE(d.deliveredNow().empty());
    d.release();
    d.delivery.awaitDelivered();
    EXPECT_EQ(d.deliveredNow(), (std::vector<std::string>{"hold", "a", "b", "c"}));
    for (const auto thread : d.threads) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(d.marks, (std::vector<std::uint64_t>{1, 2, 3, 7}));
    EXPECT_EQ(DeliveryMark::current(), 0U);
}

// Items posted behind a held one, against a bound of a few items.
struct BoundCase {
    const char* name;
    // Text, size and whether it is an event, posted in order behind the held item.
    std::vector<std::tuple<std::string, std::size_t, bool>> posted;
    // Whether the poster is let go (release) once they are posted.
    bool letGo;
    // Whether the delivery is full then, while the held item runs.
    bool fullWhileHeld;
};

class OrderedDeliveryBound : public testing::TestWithParam<BoundCase> {};

TEST_P(OrderedDeliveryBound, IsFullBeyondItWithoutHoldingUpThePosterAndLosesNothing)
{
    const auto& c = GetParam();
    // The held item and two more of its own cost fit.
    constexpr std::size_t itemCost = OrderedDelivery<std::string>::itemCost;
    Deliveries d(3 * itemCost + 300);
    d.delivery.post("hold", 0, true);
    ASSERT_TRUE(d.gate.heldWithin(5s));
    // Posted on this thread while the held item runs: a post that waited would hang the test.
    for (const auto& [item, size, event] : c.posted) {
        d.delivery.post(item, size, event);
    }
    if (c.letGo) {
        d.delivery.release();
    }
    EXPECT_EQ(d.delivery.full(), c.fullWhileHeld);
    d.release();
    d.delivery.awaitDelivered();
    EXPECT_FALSE(d.delivery.full());
    std::vector<std::string> expected{"hold"};
    for (const auto& posted : c.posted) {
        expected.push_back(std::get<0>(posted));
    }
    EXPECT_EQ(d.deliveredNow(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderedDeliveryBound,
    testing::Values(BoundCase{"within_the_bound", {{"a", 100, true}, {"b", 100, true}}, false, false},
                    BoundCase{"an_event_beyond_it", {{"a", 100, true}, {"b", 100, true}, {"c", 200, true}}, false, true},
                    BoundCase{"what_is_no_event_beyond_it",
                              {{"a", 100, true}, {"b", 100, true}, {"job end", 200, false}, {"status", 0, false}},
                              false, true},
                    BoundCase{"one_event_larger_than_the_bound", {{"huge", 4000, true}}, false, true},
                    BoundCase{"a_poster_let_go", {{"a", 100, true}, {"b", 100, true}, {"c", 200, true}}, true, false}),
    CaseName());

TEST(OrderedDelivery, AnInterruptedFinishDropsTheEventsStillWaitingAndRunsTheRest)
{
    Deliveries d;
    d.delivery.post("hold", 0, true);
    ASSERT_TRUE(d.gate.heldWithin(5s));
    d.delivery.post("event", 0, true);
    d.delivery.post("job end", 0, false);
    d.delivery.post("another event", 0, true);
    auto finished = std::async(std::launch::async, [&] {
        const CallInterruption interruption([] { return true; });
        d.delivery.finish();
    });
    // The item that runs goes on to its end.
    EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout);
    d.release();
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(d.deliveredNow(), (std::vector<std::string>{"hold", "job end"}));
}

TEST(OrderedDelivery, AFinishDeliversWhatWaitsAndTheDeliveryStartsAgain)
{
    Deliveries d;
    d.delivery.post("a", 0, true);
    d.delivery.post("b", 0, false);
    d.delivery.finish();
    EXPECT_EQ(d.deliveredNow(), (std::vector<std::string>{"a", "b"}));
    d.delivery.start();
    d.delivery.post("c", 0, true);
    d.delivery.finish();
    EXPECT_EQ(d.deliveredNow(), (std::vector<std::string>{"a", "b", "c"}));
}

// A delivery started again, as on a reconnect, sleeps until its first item as
// a new one does, rather than look for items all the while.
TEST(OrderedDelivery, StartedAgainSleepsUntilItsFirstItem)
{
    Deliveries d;
    d.delivery.post("a", 0, true);
    d.delivery.finish();
    d.delivery.start();
    const auto processorTime = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto idleFrom = processorTime();
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(processorTime() - idleFrom, 20ms);
    d.delivery.post("b", 0, true);
    d.delivery.awaitDelivered();
    EXPECT_EQ(d.deliveredNow(), (std::vector<std::string>{"a", "b"}));
}

TEST(OrderedDelivery, HandsTheRoomOfItemsThatHaveRunBackToThePoster)
{
    Deliveries d;
    // Both wait behind a held item, so that the long one's room cannot come back to the short one's post.
    d.delivery.post("hold", 4, true);
    ASSERT_TRUE(d.gate.heldWithin(5s));
    const std::string longItem(1000, 'x');
    EXPECT_EQ(d.delivery.post(longItem, longItem.size(), true), "");
    EXPECT_EQ(d.delivery.post("short", 5, true).capacity(), std::string().capacity());
    d.release();
    d.delivery.awaitDelivered();
    // The long one's room, emptied; the short one was not kept.
    const std::string spare = d.delivery.post("next", 4, true);
    EXPECT_EQ(spare, "");
    EXPECT_GE(spare.capacity(), longItem.size());
    EXPECT_EQ(d.delivery.post("last", 4, true).capacity(), std::string().capacity());
    d.delivery.awaitDelivered();
    EXPECT_EQ(d.deliveredNow(), (std::vector<std::string>{"hold", longItem, "short", "next", "last"}));
}

// A stream whose items pile up behind a slow one: the poster gets rooms back
// while the batch it posted still runs, not only once it has run whole.
TEST(OrderedDelivery, HandsTheRoomOfItemsBackWhileTheirBatchStillRuns)
{
    std::promise<void> gateOpening;
    const std::shared_future<void> gateOpen = gateOpening.get_future().share();
    std::promise<void> stopReaching;
    std::promise<void> stopOpening;
    const std::shared_future<void> stopOpen = stopOpening.get_future().share();
    OrderedDelivery<std::string> delivery(
        [&](std::string& item) {
            if (item == "gate") {
                gateOpen.wait();
            } else if (item == "stop") {
                stopReaching.set_value();
                stopOpen.wait();
            }
        },
        keepLongItems);
    delivery.start();
    const OpenedAtEnd openAtEnd{gateOpening, stopOpening};
    delivery.post("gate", 4, true);
    const std::string longItem(1000, 'x');
    for (int n = 0; n < 40; ++n) {
        delivery.post(longItem, longItem.size(), true);
    }
    delivery.post("stop", 4, true);
    auto stopReached = stopReaching.get_future();
    gateOpening.set_value();
    ASSERT_EQ(stopReached.wait_for(5s), std::future_status::ready);
    // The 40 long items have run; the batch they came in has not ended.
    const std::string spare = delivery.post("after", 5, true);
    EXPECT_GE(spare.capacity(), longItem.size());
    stopOpening.set_value();
    delivery.finish();
}

// A burst of items piled up behind a held one, then quiet.
struct BurstCase {
    const char* name;
    int items;
};

class OrderedDeliveryBurst : public testing::TestWithParam<BurstCase> {};

// The room the entries of a burst took goes once the delivery has waited
// for items a while: a quiet connection holds no more of it than a stream's items need.
TEST_P(OrderedDeliveryBurst, LeavesTheIdleDeliveryNoRoomBeyondAStreamsItems)
{
    std::promise<void> holding;
    std::promise<void> releasing;
    const std::shared_future<void> released = releasing.get_future().share();
    OrderedDelivery<std::string> delivery(
        [&](std::string& item) {
            if (item == "hold") {
                holding.set_value();
                released.wait();
            }
        },
        {}, OrderedDelivery<std::string>::defaultBound, 1ms);
    const OpenedAtEnd releaseAtEnd{releasing};
    delivery.start();
    delivery.post("hold", 4, true);
    ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);
    const std::size_t before = liveHeapBytes();
    for (int n = 0; n < GetParam().items; ++n) {
        delivery.post(std::string(), 0, true);
    }
    releasing.set_value();
    delivery.awaitDelivered();
    // Quiet for a moment longer than the room is kept.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (liveHeapBytes() > before + 2 * OrderedDelivery<std::string>::keptItems * (sizeof(std::string) + 24) &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    const std::size_t after = liveHeapBytes();
    // The room of a stream's items in each of the two vectors of entries (an item, its weight, its flag and its mark).
    constexpr std::size_t streamRoom = 2 * OrderedDelivery<std::string>::keptItems * (sizeof(std::string) + 24);
    EXPECT_LE(after > before ? after - before : 0, streamRoom);
    delivery.finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, OrderedDeliveryBurst,
                         testing::Values(BurstCase{"a_thousand_items", 1000}, BurstCase{"four_thousand_items", 4000},
                                         BurstCase{"twenty_thousand_items", 20000}),
                         CaseName());

// Items that come alone, each at a random moment around the delivery thread's
// decision to sleep (within, at and beyond its spin): each runs without
// waiting for the next, which never comes.
TEST(OrderedDelivery, RunsEachLoneItemWithoutTheNextWheneverItComes)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::atomic<int> ran{0};
    OrderedDelivery<std::string> delivery([&](std::string&) { ran.fetch_add(1, std::memory_order_release); });
    delivery.start();
    const auto spin = OrderedDelivery<std::string>::spinBudget;
    std::uniform_int_distribution<std::int64_t> gapNs(0, 2 * std::chrono::nanoseconds(spin).count());
    int lost = 0;
    for (int n = 0; n < 2000 && lost == 0; ++n) {
        const auto gapEnd = std::chrono::steady_clock::now() + std::chrono::nanoseconds(gapNs(random));
        while (std::chrono::steady_clock::now() < gapEnd) {
        }
        delivery.post("lone", 4, true);
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (ran.load(std::memory_order_acquire) == n && std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
        lost += ran.load(std::memory_order_acquire) == n ? 1 : 0;
    }
    EXPECT_EQ(lost, 0);
    delivery.finish();
}

// The delivery thread spins only while a stream comes: asleep once it is
// idle, and the poster's cost per item stays that of a post while a handler is held.
TEST(OrderedDelivery, TakesNoProcessorTimeIdleNorBehindAHeldHandler)
{
    std::promise<clockid_t> clockTelling;
    auto deliveryClock = clockTelling.get_future();
    std::promise<void> holding;
    std::promise<void> releasing;
    const std::shared_future<void> released = releasing.get_future().share();
    OrderedDelivery<std::string> delivery([&](std::string& item) {
        if (item == "clock") {
            clockid_t clock{};
            pthread_getcpuclockid(pthread_self(), &clock);
            clockTelling.set_value(clock);
        } else if (item == "hold") {
            holding.set_value();
            released.wait();
        }
    });
    const OpenedAtEnd releaseAtEnd{releasing};
    delivery.start();
    delivery.post("clock", 5, true);
    ASSERT_EQ(deliveryClock.wait_for(5s), std::future_status::ready);
    const clockid_t clock = deliveryClock.get();
    const auto spent = [clock] {
        timespec now{};
        clock_gettime(clock, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    // A stream, so that the delivery thread spins when it runs empty.
    for (int n = 0; n < 1000; ++n) {
        delivery.post("item", 4, true);
    }
    delivery.awaitDelivered();
    const auto idleFrom = spent();
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(spent() - idleFrom, 2ms);

    delivery.post("hold", 4, true);
    ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);
    const auto heldFrom = spent();
    const auto postingFrom = ThreadCpuClock::now();
    for (int n = 0; n < 100; ++n) {
        delivery.post("behind", 6, true);
        std::this_thread::sleep_for(1ms);
    }
    const auto posting = ThreadCpuClock::now() - postingFrom;
    EXPECT_LT(spent() - heldFrom, 2ms);
    // Each post and its sleep of 1 ms: some microseconds each.
    EXPECT_LT(posting, 100 * 200us);
    releasing.set_value();
    delivery.finish();
}

// A finish that comes while bursts still run, the delivery never idle
// between: the finished delivery, which a connection keeps until its next
// start, holds no room of their entries either.
TEST(OrderedDelivery, LeavesAFinishedDeliveryNoRoomOfTheBurstsItRanLast)
{
    std::promise<void> firstHolding;
    std::promise<void> secondHolding;
    std::promise<void> firstReleasing;
    std::promise<void> secondReleasing;
    const std::shared_future<void> firstReleased = firstReleasing.get_future().share();
    const std::shared_future<void> secondReleased = secondReleasing.get_future().share();
    OrderedDelivery<std::string> delivery([&](std::string& item) {
        if (item == "first hold") {
            firstHolding.set_value();
            firstReleased.wait();
        } else if (item == "second hold") {
            secondHolding.set_value();
            secondReleased.wait();
        }
    });
    const OpenedAtEnd releaseAtEnd{firstReleasing, secondReleasing};
    delivery.start();
    delivery.post("first hold", 10, true);
    ASSERT_EQ(firstHolding.get_future().wait_for(5s), std::future_status::ready);
    const std::size_t before = liveHeapBytes();
    constexpr int burst = 3000;
    for (int n = 0; n < burst; ++n) {
        delivery.post(std::string(), 0, true);
    }
    delivery.post("second hold", 11, true);
    firstReleasing.set_value();
    ASSERT_EQ(secondHolding.get_future().wait_for(5s), std::future_status::ready);
    // Into the queue while the first burst's batch runs.
    for (int n = 0; n < burst; ++n) {
        delivery.post(std::string(), 0, true);
    }
    auto finished = std::async(std::launch::async, [&] { delivery.finish(); });
    // Released once the finish has begun, so that the delivery never waits for items again.
    std::string probe;
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (delivery.postWhileRunning(probe, 0, true) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
    }
    secondReleasing.set_value();
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
    const std::size_t after = liveHeapBytes();
    constexpr std::size_t streamRoom = 2 * OrderedDelivery<std::string>::keptItems * (sizeof(std::string) + 24);
EXPECT_LE(after > before ? after - before : 0, streamRoom);
}
