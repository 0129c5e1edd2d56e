// A seeded model of how the delivery thread sleeps and who wakes it: an owner
// that starts the delivery, posts to it and finishes it over and over, while
// racers on threads of their own post while it runs, each item alone, a moment
// after the last ran: within the thread's spin, around the moment its sleep
// times out and it drops the room of the owner's last burst, or beyond.
// After each row:
// - every item taken (every post, every postWhileRunning that returned true)
//   ran once, in the order of its poster;
// - each ran without waiting for a next one, which its poster posts only then;
// - every awaitDelivered, finish and start ended, and awaitDelivered once the
//   owner's items had run;
// - idle at the end, the delivery thread takes no processor time.
// The seed of each row is drawn anew and printed with a failure;
// DELIVERY_WAKE_MODEL_SEED=N runs every row with N.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "ostrel_link_json/events/ordered_delivery.hpp"
#include "support/ends_within.hpp"

namespace delivery_wake_model_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using ::PrintTo;

// Poster 0 is the owner; the others race it.
constexpr int racers = 3;
constexpr int posters = racers + 1;
// A lone item that has not run by then was left asleep.
constexpr auto lostAfter = 5s;
// Each row runs this many rounds at least, then more until its time is up,
// so that a loaded machine shortens no row below what it is for.
constexpr int leastRounds = 20;
constexpr auto rowTime = 400ms;

struct Item {
    int poster = -1;
    std::uint64_t seq = 0;
    // Tells the running thread's processor clock.
    std::promise<clockid_t>* clock = nullptr;
};

// More entries than an idle delivery keeps the room of.
constexpr int burstItems = 2 * static_cast<int>(OrderedDelivery<Item>::keptItems);

struct WakeRow {
    const char* name;
    // How long the idle delivery keeps its room before it drops it and sleeps on.
    std::chrono::milliseconds roomKeptIdle;
};

class DeliveryWakeModel : public testing::TestWithParam<WakeRow> {};

unsigned seedOfRow()
{
    if (const char* seed = std::getenv("DELIVERY_WAKE_MODEL_SEED")) {
        return static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
    }
    return std::random_device{}();
}

// Spins through short gaps, which a sleep would overshoot, and sleeps through long ones.
void pause(std::chrono::nanoseconds gap)
{
    if (gap > 200us) {
        std::this_thread::sleep_for(gap);
        return;
    }
    const auto end = Clock::now() + gap;
    while (Clock::now() < end) {
    }
}

// A gap after the last item ran: within the spin, at the time-out of the idle
// sleep (the spin and the room's time), or beyond both.
std::chrono::nanoseconds drawGap(std::mt19937& random, std::chrono::milliseconds roomKeptIdle)
{
    const std::chrono::nanoseconds spin = OrderedDelivery<Item>::spinBudget;
    switch (std::uniform_int_distribution<int>(0, 2)(random)) {
    case 0:
        return std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(0, 2 * spin.count())(random));
    case 1: {
        if (roomKeptIdle > 10ms) {
            return spin;
        }
        const std::chrono::nanoseconds around = spin + roomKeptIdle;
        const std::int64_t jitter = std::chrono::nanoseconds(100us).count();
        const std::int64_t drawn = std::uniform_int_distribution<std::int64_t>(-jitter, jitter)(random);
        return std::chrono::nanoseconds(std::max<std::int64_t>(0, around.count() + drawn));
    }
    default:
        return std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(0, 300'000)(random));
    }
}

std::chrono::nanoseconds spentBy(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace

TEST_P(DeliveryWakeModel, RunsEveryItemTakenOnceAloneAndInOrderAcrossRestartsAndRacingPosters)
{
    const unsigned seed = seedOfRow();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto roomKeptIdle = GetParam().roomKeptIdle;

    // Written by the delivery thread only; a poster reads its own.
    std::array<std::atomic<std::uint64_t>, posters> ran{};
    std::atomic<int> outOfOrder{0};
    OrderedDelivery<Item> delivery(
        [&](Item& item) {
            if (item.clock != nullptr) {
                clockid_t clock{};
                pthread_getcpuclockid(pthread_self(), &clock);
                item.clock->set_value(clock);
                return;
            }
            if (ran[item.poster].load(std::memory_order_relaxed) != item.seq) {
                outOfOrder.fetch_add(1);
            }
            ran[item.poster].store(item.seq + 1, std::memory_order_release);
        },
        {}, OrderedDelivery<Item>::defaultBound, roomKeptIdle);

    const auto ranWithin = [&](int poster, std::uint64_t count) {
        const auto limit = Clock::now() + lostAfter;
        while (ran[poster].load(std::memory_order_acquire) < count) {
            if (Clock::now() > limit) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    };

    std::atomic<bool> stopping{false};
    std::array<std::uint64_t, posters> taken{};
    std::array<int, posters> lost{};
    std::vector<std::thread> racing;
    racing.reserve(racers);
    for (int poster = 1; poster <= racers; ++poster) {
        racing.emplace_back([&, poster, racerSeed = seed + static_cast<unsigned>(poster)] {
            std::mt19937 random(racerSeed);
            while (!stopping.load() && lost[poster] == 0) {
                pause(drawGap(random, roomKeptIdle));
                Item item{poster, taken[poster]};
                if (!delivery.postWhileRunning(item, 0, true)) {
                    std::this_thread::yield();
                    continue;
                }
                ++taken[poster];
                lost[poster] += ranWithin(poster, taken[poster]) ? 0 : 1;
            }
        });
    }

    std::mt19937 random(seed);
    int rounds = 0;
    int awaited = 0;
    int notRunWhenAwaited = 0;
    const auto rowEnd = Clock::now() + rowTime;
    while ((rounds < leastRounds || Clock::now() < rowEnd) && lost[0] == 0) {
        endsWithin(5000ms, "a start", [&] { delivery.start(); });
        const int items = std::uniform_int_distribution<int>(0, 4)(random);
        for (int n = 0; n < items; ++n) {
            // A burst piles up behind the item that runs and leaves its room to the entries.
            const bool burst = std::bernoulli_distribution(0.1)(random);
            for (int b = 0; burst && b < burstItems; ++b) {
                delivery.post(Item{0, taken[0]}, 0, true);
                ++taken[0];
            }
            pause(drawGap(random, roomKeptIdle));
            delivery.post(Item{0, taken[0]}, 0, true);
            ++taken[0];
            if (std::bernoulli_distribution(0.5)(random)) {
                lost[0] += ranWithin(0, taken[0]) ? 0 : 1;
            }
        }
        if (std::bernoulli_distribution(0.5)(random)) {
            endsWithin(5000ms, "an awaitDelivered", [&] { delivery.awaitDelivered(); });
            ++awaited;
            notRunWhenAwaited += ran[0].load(std::memory_order_acquire) == taken[0] ? 0 : 1;
        }
        pause(drawGap(random, roomKeptIdle));
        endsWithin(5000ms, "a finish", [&] { delivery.finish(); });
        ++rounds;
    }
    stopping = true;
    for (auto& racer : racing) {
        racer.join();
    }

    // Idle a while after all that, the delivery thread sleeps.
    delivery.start();
    std::promise<clockid_t> telling;
    auto told = telling.get_future();
    delivery.post(Item{-1, 0, &telling}, 0, true);
    ASSERT_EQ(told.wait_for(5s), std::future_status::ready);
    const clockid_t clock = told.get();
    delivery.awaitDelivered();
    const auto idleFrom = spentBy(clock);
    std::this_thread::sleep_for(50ms);
    EXPECT_LT(spentBy(clock) - idleFrom, 5ms);
    endsWithin(5000ms, "the last finish", [&] { delivery.finish(); });

    std::uint64_t racersTook = 0;
    for (int poster = 0; poster < posters; ++poster) {
        EXPECT_EQ(lost[poster], 0) << "poster " << poster;
        EXPECT_EQ(ran[poster].load(), taken[poster]) << "poster " << poster;
        racersTook += poster == 0 ? 0 : taken[poster];
    }
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(notRunWhenAwaited, 0);
    // The racers raced.
    EXPECT_GT(racersTook, 0U);
    // What the row ran, in the test's report.
    RecordProperty("seed", std::to_string(seed));
    RecordProperty("rounds", rounds);
    RecordProperty("ownerItems", std::to_string(taken[0]));
    RecordProperty("racerItems", std::to_string(racersTook));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeliveryWakeModel,
    testing::Values(WakeRow{"room_dropped_as_each_sleep_begins", 0ms},
                    WakeRow{"room_dropped_a_moment_into_each_sleep", 1ms},
                    WakeRow{"room_kept_while_items_come", OrderedDelivery<Item>::defaultRoomKeptIdle}),
    CaseName());

} // namespace delivery_wake_model_test
