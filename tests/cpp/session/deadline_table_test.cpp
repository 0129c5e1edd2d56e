// The table of running time-outs against a model of it: time is a value here,
// and no test waits for a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "ostrel_link_json/deadline_table.hpp"
#include "support/allocation_probe.hpp"

namespace {

using Clock = DeadlineTable::Clock;
using std::chrono::milliseconds;

// A seeded run of entering, calling off and expiring time-outs: each expiry
// and each calling off hands over the callback of the right time-out, once,
// in the order of the deadlines; a stale handle hands over nothing; the table
// grows only to the most time-outs alive at once.
TEST(DeadlineTable, ActsAsAModelOfItsTimeOuts)
{
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const Clock::time_point origin{};
        DeadlineTable table;
        // Alive: by number, its deadline and handle; and the handles of those gone.
        std::map<int, std::pair<Clock::time_point, DeadlineTable::Handle>> alive;
        std::vector<DeadlineTable::Handle> gone;
        std::size_t mostAlive = 0;
        int fired = -1;
        Clock::time_point now = origin;
        for (int number = 0; number < 2000; ++number) {
            switch (random() % 4) {
            case 0:
            case 1: {
                const auto deadline = now + milliseconds(random() % 50);
                alive[number] = {deadline, table.add(deadline, [&fired, number] { fired = number; })};
                mostAlive = std::max(mostAlive, alive.size());
                break;
            }
            case 2:
                if (!alive.empty()) {
                    auto entry = std::next(alive.begin(), static_cast<long>(random() % alive.size()));
                    const auto taken = table.remove(entry->second.second);
                    ASSERT_TRUE(taken);
                    taken();
                    EXPECT_EQ(fired, entry->first);
                    gone.push_back(entry->second.second);
                    alive.erase(entry);
                } else if (!gone.empty()) {
                    EXPECT_FALSE(table.remove(gone[random() % gone.size()]));
                }
                break;
            default:
                now += milliseconds(random() % 10);
                for (Clock::time_point last = origin; auto expired = table.takeDue(now);) {
                    expired();
                    const auto entry = alive.find(fired);
                    ASSERT_NE(entry, alive.end());
                    EXPECT_LE(entry->second.first, now);
                    EXPECT_GE(entry->second.first, last);
                    last = entry->second.first;
                    gone.push_back(entry->second.second);
                    alive.erase(entry);
                }
                for (const auto& [number, entry] : alive) {
                    EXPECT_GT(entry.first, now) << number;
                }
            }
            ASSERT_EQ(table.size(), alive.size());
            if (!alive.empty()) {
                Clock::time_point first = Clock::time_point::max();
                for (const auto& [number, entry] : alive) {
                    first = std::min(first, entry.first);
                }
                EXPECT_EQ(table.earliest(), first);
            } else {
                EXPECT_FALSE(table.earliest());
            }
        }
        EXPECT_EQ(table.slotCount(), mostAlive);
    }
}

// What a time-out's callback holds goes when it is called off, not when it is due.
TEST(DeadlineTable, ACalledOffTimeOutHoldsNothing)
{
    DeadlineTable table;
    const auto held = std::make_shared<int>(0);
    const auto handle = table.add(Clock::now() + std::chrono::hours(1), [held] {});
    EXPECT_EQ(held.use_count(), 2);
    table.remove(handle);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(table.size(), 0u);
}

// An entry that runs out of memory at any of its allocations enters nothing
// and leaves the table whole; calling off then allocates nothing.
TEST(DeadlineTable, AnEntryThatRunsOutOfMemoryLeavesTheTableAsItWas)
{
    const Clock::time_point origin{};
    for (std::size_t failing = 1;; ++failing) {
        SCOPED_TRACE(failing);
        DeadlineTable table;
        const auto first = table.add(origin + milliseconds(5), [] {});
        bool failed = false;
        {
            const AllocationFailure failure(failing);
            try {
                table.add(origin + milliseconds(1), [] {});
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            EXPECT_EQ(failed, failure.failed());
            const std::size_t entering = failure.allocations();
            EXPECT_TRUE(table.remove(first));
            EXPECT_EQ(failure.allocations(), entering);
        }
        EXPECT_EQ(table.size(), failed ? 0u : 1u);
        EXPECT_EQ(table.earliest().has_value(), !failed);
        if (!failed) {
            return;
        }
        EXPECT_FALSE(table.takeDue(origin + milliseconds(10)));
    }
}

} // namespace
