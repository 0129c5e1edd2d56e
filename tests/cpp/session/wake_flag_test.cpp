// How a delivery thread sleeps until its poster wakes it: a wake that comes
// before the sleep is kept, each wake ends one sleep, and a sleep with a
// time-out ends without one.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "ostrel_link_json/events/wake_flag.hpp"

namespace wake_flag_test {

using namespace std::chrono_literals;

namespace {

using ::PrintTo;

struct WakeCase {
    const char* name;
    // Wakes (or not) the flag that the test thread then sleeps on, and how that sleep ends.
    std::function<void(WakeFlag&)> before;
    std::chrono::milliseconds timeout;
    bool woken;
};

class WakeFlagSleep : public ::testing::TestWithParam<WakeCase> {};

} // namespace

TEST_P(WakeFlagSleep, EndsAsTheWakesBeforeItTell)
{
    WakeFlag flag;
    GetParam().before(flag);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(flag.wait(GetParam().timeout), GetParam().woken);
    if (GetParam().woken) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, GetParam().timeout);
    } else {
        EXPECT_GE(std::chrono::steady_clock::now() - start, GetParam().timeout);
    }
    // No wake is left over for the next sleep.
    EXPECT_FALSE(flag.wait(1ms));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WakeFlagSleep,
    ::testing::Values(WakeCase{"a_wake_before_the_sleep_is_kept", [](WakeFlag& flag) { flag.wake(); }, 5000ms, true},
                      WakeCase{"two_wakes_before_it_end_one_sleep",
                               [](WakeFlag& flag) {
                                   flag.wake();
                                   flag.wake();
                               },
                               5000ms, true},
                      WakeCase{"without_a_wake_it_ends_at_its_time_out", [](WakeFlag&) {}, 20ms, false},
                      WakeCase{"a_reset_drops_the_kept_wake",
                               [](WakeFlag& flag) {
                                   flag.wake();
                                   flag.reset();
                               },
                               20ms, false}),
    CaseName());

TEST(WakeFlag, AWakeFromAnotherThreadEndsASleep)
{
    WakeFlag flag;
    std::promise<void> sleeping;
    auto slept = std::async(std::launch::async, [&] {
        sleeping.set_value();
        return flag.wait(10s);
    });
    sleeping.get_future().wait();
    flag.wake();
    ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(slept.get());
}

} // namespace wake_flag_test
