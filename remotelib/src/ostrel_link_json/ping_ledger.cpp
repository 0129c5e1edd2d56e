#include "ping_ledger.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

// What a line carries besides the bytes themselves: each segment's headers.
// Counted for the smallest segments and largest headers met in practice: a
// path whose MTU a tunnel has cut to IPv6's least (1280 bytes), and IPv6 and
// TCP with its timestamps inside a tunnel over IPv6 (WireGuard's 80 bytes).
constexpr double segmentBytes = 1200;
constexpr double segmentHeaderBytes = 40 + 32 + 80;

} // namespace

std::chrono::steady_clock::time_point latestArrival(std::chrono::steady_clock::time_point writtenAt,
                                                    std::uint64_t unproven, std::uint64_t bytesPerSecond)
{
    const double bytes = static_cast<double>(unproven);
    const double lineBytes = bytes + std::ceil(bytes / segmentBytes) * segmentHeaderBytes;
    return writtenAt + std::chrono::round<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                           lineBytes / static_cast<double>(std::max<std::uint64_t>(bytesPerSecond, 1))));
}

PingLedger::PingLedger(std::uint64_t provenBytes) : proven(provenBytes), lastAskBytes(provenBytes) {}

std::string PingLedger::ask(std::uint64_t messages, std::uint64_t bytes, bool keepAlive)
{
    if (pings.size() == rememberedPings) {
        if (pings.front().keepAlive && !pings.front().behind.answeredAt) {
            ++forgottenKeepAliveAnswers;
        }
        pings.pop_front();
    }
    const std::uint64_t number = nextNumber++;
    pings.push_back(Ping{number, keepAlive, messages, bytes, Behind{}});
    lastAskBytes = bytes;
    return keepAlive ? std::string(keepAlivePayload) : std::string(keepAlivePayload) + std::to_string(number);
}

void PingLedger::written(Clock::time_point at, std::uint64_t bytes)
{
    if (pings.empty()) {
        return;
    }
    Ping& last = pings.back();
    last.behind.writtenAt = at;
    last.behind.end = bytes;
    last.behind.unproven = last.bytes - std::min(last.bytes, proven);
}

void PingLedger::answered(std::string_view payload, Clock::time_point at)
{
    if (!payload.starts_with(keepAlivePayload)) {
        return;
    }
    const std::string_view number = payload.substr(keepAlivePayload.size());
    auto ping = pings.end();
    if (number.empty()) {
        // The keep-alive's pings carry one payload: the answer is the oldest
        // one's still unanswered, which may be forgotten.
        if (forgottenKeepAliveAnswers > 0) {
            --forgottenKeepAliveAnswers;
            return;
        }
        ping = std::find_if(pings.begin(), pings.end(),
                            [](const Ping& p) { return p.keepAlive && !p.behind.answeredAt; });
    } else {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error != std::errc{} || end != number.data() + number.size()) {
            return;
        }
        ping = std::find_if(pings.begin(), pings.end(),
                            [value](const Ping& p) { return !p.keepAlive && p.number == value; });
    }
    if (ping != pings.end()) {
        // Answers come in order: a forgotten ping's that has not come never will.
        if (!ping->keepAlive) {
            forgottenKeepAliveAnswers = 0;
        }
        answer(ping, at);
    }
}

void PingLedger::answer(std::deque<Ping>::iterator ping, Clock::time_point at)
{
    // Read in order: what came before the ping was read before it.
    for (auto earlier = pings.begin(); earlier != std::next(ping); ++earlier) {
        if (!earlier->behind.answeredAt) {
            earlier->behind.answeredAt = at;
            // An answer that overtook its ping's write (both on the I/O thread) dates that too.
            earlier->behind.writtenAt = earlier->behind.writtenAt.value_or(at);
        }
    }
    proven = std::max(proven, ping->bytes);
}

std::optional<PingLedger::Behind> PingLedger::behind(std::uint64_t message) const
{
    const auto ping = std::find_if(pings.begin(), pings.end(), [message](const Ping& p) { return p.messages >= message; });
    if (ping == pings.end()) {
        return std::nullopt;
    }
    return ping->behind;
}

bool PingLedger::allAnswered() const
{
    return pings.empty() || pings.back().behind.answeredAt.has_value();
}
