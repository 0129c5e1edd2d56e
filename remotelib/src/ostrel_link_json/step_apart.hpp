#pragma once

// A long step of work that asks no checkpoint (work_checkpoints.hpp) because
// its code is not ours: an XML parser's one pass over a text, and the freeing
// of what it built. On a thread whose CallInterruption acts, runApart runs the
// step on a thread of its own while the calling thread waits for it as the
// library's waits wait (CallInterruption::awaitOrGiveUp), so that the check
// runs at least every POLL_INTERVAL; once it says stop, runApart throws
// WorkStopped at once, and the step's thread goes on to the step's end, then
// drops the step's result and its input there. A result handed out (Apart)
// is kept by the step's thread and dropped there once released, so that its
// freeing does not hold the caller either. On any other thread the step runs
// in place, as it would without this.
//
// The step's thread touches nothing but the step, its input and the state the
// two threads share (ApartShared), all of which it owns a share of: the caller
// may return, and the library be left, while it runs. It is no thread of a
// connection and takes no lock of the library. A child of fork() does not have
// it: the state of a step forked away is the parent's, never touched in the
// child; a caller that forked itself (in its check) runs the step again in
// place, from the input it still holds.
//
// Memory: a step that was stopped holds its input and what it built until it
// ends, as long as the step would have taken.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/owning_process.hpp"
#include "ostrel_link_json/work_checkpoints.hpp"

// What the caller and the step's thread share.
template <class Result>
struct ApartShared {
    const OwningProcess owner;
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex: set by the step's thread as the step ends.
    bool ended = false;
    std::optional<Result> result;
    std::exception_ptr failure;
    // Guarded by mutex: set by the caller once it no longer reads the result, or gave it up.
    bool released = false;

    // The caller's: the step's thread may drop the result. Nothing in a child
    // forked meanwhile, where the state is the parent's (the lock may have been held).
    void release()
    {
        if (!owner.isCurrent()) {
            return;
        }
        {
            const std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// A step's result: held by the caller where the step ran in place, else by
// the step's thread, which drops it as this is destroyed.
template <class Result>
class Apart {
public:
    explicit Apart(Result&& inPlace) : local(std::move(inPlace)) {}
    explicit Apart(std::shared_ptr<ApartShared<Result>> shared) : shared(std::move(shared)) {}
    Apart(Apart&& other) noexcept = default;
    Apart& operator=(Apart&&) = delete;
    Apart(const Apart&) = delete;
    ~Apart()
    {
        if (shared) {
            shared->release();
        }
    }

    // Read by the caller; the step's thread no longer touches it.
    const Result& operator*() const { return local ? *local : *shared->result; }
    const Result* operator->() const { return &**this; }

private:
    std::optional<Result> local;
    std::shared_ptr<ApartShared<Result>> shared;
};

// Whether runApart would run a step apart on the calling thread.
inline bool stepsRunApart() noexcept
{
    return CallInterruption::active();
}

// Texts of this many bytes or more are parsed apart where steps run apart: a
// parser's pass over them takes a millisecond or more. Shorter ones are parsed
// in place, with no thread and no copy.
constexpr std::size_t PARSED_APART_FROM = 1 << 20;

// The pieces in which copiedForStep copies, a checkpoint between two.
constexpr std::size_t COPIED_PIECE = 16 << 20;

// A copy of a text that the caller does not own, for a step apart to share,
// made a piece at a time with a checkpoint (work_checkpoints.hpp) between two.
inline std::shared_ptr<const std::string> copiedForStep(std::string_view text)
{
    auto copy = std::make_shared<std::string>();
    copy->reserve(text.size());
    for (std::size_t at = 0; at < text.size(); at += COPIED_PIECE) {
        workCheckpoint();
        copy->append(text.substr(at, COPIED_PIECE));
    }
    return copy;
}

// What a parse of a text runs with: apart where the text is long enough
// (PARSED_APART_FROM) and steps run apart on this thread, holding `owned`, or,
// where the caller owns none, a copy (copiedForStep), which `text` then views.
struct ParseInput {
    std::string_view text;
    std::shared_ptr<const std::string> owned;
    bool apart = false;
};

inline ParseInput parseInput(std::string_view text, std::shared_ptr<const std::string> owned = nullptr)
{
    ParseInput input{text, std::move(owned)};
    input.apart = text.size() >= PARSED_APART_FROM && stepsRunApart();
    if (input.apart && !input.owned) {
        input.owned = copiedForStep(text);
        input.text = *input.owned;
    }
    return input;
}

// Runs `step()` apart (see above) where the calling thread's interruption acts
// and `apart` is true, else in place; its result, or what it threw. `input`
// holds what the step reads and is kept for it by both threads. Throws
// WorkStopped once the check said stop.
template <class Step>
auto runApart(std::shared_ptr<const void> input, Step step, bool apart = true)
    -> Apart<std::invoke_result_t<Step&>>
{
    using Result = std::invoke_result_t<Step&>;
    if (!apart || !stepsRunApart()) {
        return Apart<Result>(step());
    }
    auto shared = std::make_shared<ApartShared<Result>>();
    try {
        std::thread([shared, step, input]() mutable noexcept {
            std::optional<Result> result;
            std::exception_ptr failure;
            try {
                result.emplace(step());
            } catch (...) {
                failure = std::current_exception();
            }
            input.reset();
            std::unique_lock lock(shared->mutex);
            shared->ended = true;
            shared->result = std::move(result);
            shared->failure = std::move(failure);
            shared->changed.notify_all();
            shared->changed.wait(lock, [&] { return shared->released; });
            result = std::move(shared->result);
            shared->result.reset();
            lock.unlock();
            // Dropped with no lock held, on this thread.
            result.reset();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: in place, as without an interruption.
        return Apart<Result>(step());
    }
    // Released as the caller leaves without the result, also by an exception
    // of its check; handed out otherwise.
    Apart<Result> held(shared);
    bool forkedAway = false;
    const bool stopped = CallInterruption::awaitOrGiveUp([&](CallInterruption::Slice slice) {
        if (!shared->owner.isCurrent()) {
            forkedAway = true;
            return true;
        }
        std::unique_lock lock(shared->mutex);
        const auto ended = [&] { return shared->ended; };
        if (!slice) {
            shared->changed.wait(lock, ended);
            return true;
        }
        return shared->changed.wait_for(lock, *slice, ended);
    });
    if (forkedAway) {
        // The caller forked in its check: the step's thread and the state it shares are the parent's.
        if (stopped) {
            throw WorkStopped{};
        }
        return Apart<Result>(step());
    }
    if (stopped) {
        throw WorkStopped{};
    }
    if (shared->failure) {
        std::rethrow_exception(shared->failure);
    }
    return held;
}
