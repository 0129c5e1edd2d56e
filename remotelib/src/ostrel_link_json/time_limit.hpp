#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>

// A time-out as a caller sets it, in milliseconds, where 0 means no limit. No
// limit is a value of its own here rather than a number of milliseconds, so
// that no time derived from a time-out (a multiple of it, the longer of two)
// turns it into one that ends at once, and no large one wraps into a short
// one: every time the session derives from its request time-out is made, and
// its time-out started, through this type.
class TimeLimit {
public:
    // The setting that means no limit.
    static constexpr std::int64_t NO_LIMIT = 0;
    // The longest time-out the timers take (about 24.8 days).
    static constexpr std::int64_t LONGEST_MS = INT_MAX;

    // A setting in milliseconds: NO_LIMIT, or any negative value ("for ever",
    // as poll() reads -1), is no limit, under which what it bounds waits as
    // long as the connection lasts; one longer than LONGEST_MS is that.
    static constexpr TimeLimit fromSetting(std::int64_t milliseconds)
    {
        return TimeLimit(milliseconds <= NO_LIMIT ? 0 : static_cast<int>(std::min(milliseconds, LONGEST_MS)));
    }

    // The time-out, none for no limit.
    constexpr std::optional<std::chrono::milliseconds> duration() const
    {
        return ms == 0 ? std::nullopt : std::optional(std::chrono::milliseconds(ms));
    }
    // `factor` (at least 1) times as long, at most LONGEST_MS; no limit stays no limit.
    constexpr TimeLimit times(int factor) const { return fromSetting(std::int64_t{ms} * std::max(factor, 1)); }

private:
    explicit constexpr TimeLimit(int milliseconds) : ms(milliseconds) {}

    // 0 for no limit; never negative.
    int ms;
};
