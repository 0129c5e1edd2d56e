// How a delivery thread sleeps until its poster wakes it: a wake that comes
// before the sleep is kept, each wake ends one sleep, and a sleep with a
// time-out ends without one, at that time-out however often signals
// interrupt it.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <utility>
#include <thread>

#include <pthread.h>
#include <signal.h>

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

namespace {

std::atomic<int> signalsHandled{0};

// Counts a signal of its own, without SA_RESTART, so that each ends the
// sleep's system call with EINTR; gives back what was there.
class CountedSignal {
public:
    CountedSignal()
    {
        struct sigaction counted{};
        counted.sa_handler = [](int) { signalsHandled.fetch_add(1, std::memory_order_relaxed); };
        sigaction(number, &counted, &before);
    }
    ~CountedSignal() { sigaction(number, &before, nullptr); }
    CountedSignal(const CountedSignal&) = delete;
    CountedSignal& operator=(const CountedSignal&) = delete;

    static constexpr int number = SIGUSR2;

private:
    struct sigaction before{};
};

struct SignalledCase {
    const char* name;
    // The sleep's time-out, none for a sleep that only a wake ends.
    std::optional<std::chrono::milliseconds> timeout;
};

class WakeFlagSignalled : public ::testing::TestWithParam<SignalledCase> {};

} // namespace

// A sleep that many signals interrupt ends as one that none does: at its
// time-out, or once woken; signals keep coming until then.
TEST_P(WakeFlagSignalled, EndsAtItsTimeOutOrItsWakeAlone)
{
    const CountedSignal counted;
    WakeFlag flag;
    std::promise<pthread_t> sleeping;
    auto slept = std::async(std::launch::async, [&] {
        sleeping.set_value(pthread_self());
        const auto start = std::chrono::steady_clock::now();
        const bool woken = flag.wait(GetParam().timeout);
        return std::make_pair(woken, std::chrono::steady_clock::now() - start);
    });
    const pthread_t sleeper = sleeping.get_future().get();
    const int signalsBefore = signalsHandled.load();
    // The untimed sleep is woken once signals have interrupted it a while.
    bool wakeSent = false;
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (slept.wait_for(20us) != std::future_status::ready && std::chrono::steady_clock::now() < limit) {
        pthread_kill(sleeper, CountedSignal::number);
        if (!GetParam().timeout && !wakeSent && signalsHandled.load() >= signalsBefore + 200) {
            flag.wake();
            wakeSent = true;
        }
    }
    // Ended before its wake was sent, or never.
    const bool endedUnwoken = !wakeSent;
    flag.wake();
    const auto [woken, took] = slept.get();
    EXPECT_GE(signalsHandled.load(), signalsBefore + 20);
    EXPECT_EQ(woken, !GetParam().timeout);
    if (GetParam().timeout) {
        EXPECT_GE(took, *GetParam().timeout);
    } else {
        EXPECT_FALSE(endedUnwoken);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeFlagSignalled,
                         ::testing::Values(SignalledCase{"a_sleep_with_a_time_out", 50ms},
                                           SignalledCase{"a_sleep_without_one", std::nullopt}),
                         CaseName());

} // namespace wake_flag_test
