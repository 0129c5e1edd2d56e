#include "link_json_session_timers.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cancellationsignalpool.hpp"

namespace asio = boost::asio;

struct LinkJsonSessionTimers::State {
    // Declared before the context, so that the context (and any task frame it
    // still holds) goes first.
    CancellationSignalPool signals;
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
    std::thread thread;
};

namespace {

asio::awaitable<void> timeoutTask(int timeoutMs, std::function<void()> onExpiry)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(timeoutMs));
    const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        onExpiry();
    }
}

} // namespace

LinkJsonSessionTimers::LinkJsonSessionTimers() : state(std::make_unique<State>()) {}

LinkJsonSessionTimers::~LinkJsonSessionTimers() = default;

void LinkJsonSessionTimers::start()
{
    State& s = *state;
    // A loop that ran out of work must be restarted before it runs again.
    s.context.restart();
    s.workGuard.emplace(s.context.get_executor());
    s.thread = std::thread([&s] { s.context.run(); });
}

void LinkJsonSessionTimers::stop()
{
    State& s = *state;
    if (!s.thread.joinable()) {
        return;
    }
    asio::post(s.context, [&s] { s.signals.emitAll(asio::cancellation_type::all); });
    s.workGuard.reset();
    s.thread.join();
}

void LinkJsonSessionTimers::startTimeout(int timeoutMs, std::function<void()> onExpiry)
{
    State& s = *state;
    asio::post(s.context, [&s, timeoutMs, onExpiry = std::move(onExpiry)]() mutable {
        asio::cancellation_signal& signal = s.signals.acquire();
        asio::co_spawn(s.context, timeoutTask(timeoutMs, std::move(onExpiry)),
                       asio::bind_cancellation_slot(signal.slot(), [&s, &signal](std::exception_ptr) {
                           // The slot keeps the task's cancellation handler until it is
                           // cleared. Clear it once the task's frames are gone, so that the
                           // signal counts as free again.
                           asio::post(s.context, [&signal] { signal.slot().clear(); });
                       }));
    });
}

std::size_t LinkJsonSessionTimers::signalCount() const
{
    return state->signals.size();
}
