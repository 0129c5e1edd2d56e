#include "link_json_session_timers.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "cancellationsignalpool.hpp"

namespace asio = boost::asio;

struct LinkJsonSessionTimers::State {
    // Declared before the context, so that the context (and any wait it still
    // holds) goes first.
    CancellationSignalPool signals;
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
    std::thread thread;
    // True while stop() runs; any thread.
    std::atomic<bool> stopping{false};

    // A wait of the time-out, bound to a signal.
    std::shared_ptr<asio::steady_timer> arm(int timeoutMs, std::function<void()> onExpiry);
};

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
    // An expiry that runs meanwhile may start another time-out, which is then
    // cancelled at once: a chain of them would keep the thread from ending.
    s.stopping = true;
    asio::post(s.context, [&s] { s.signals.emitAll(asio::cancellation_type::all); });
    s.workGuard.reset();
    s.thread.join();
    s.stopping = false;
}

void LinkJsonSessionTimers::startTimeout(int timeoutMs, std::function<void()> onExpiry)
{
    state->arm(timeoutMs, std::move(onExpiry));
}

TimeoutCancel LinkJsonSessionTimers::startCancellableTimeout(int timeoutMs, std::function<void()> onExpiry)
{
    State& s = *state;
    const std::weak_ptr<asio::steady_timer> armed = s.arm(timeoutMs, std::move(onExpiry));
    // On the timer thread, which alone touches a timer once it is armed; the
    // wait then ends at once and lets its callback go. One that cannot be
    // called off for want of memory runs until it is due, as it did.
    return [&s, armed]() noexcept {
        try {
            asio::post(s.context, [armed] {
                if (const auto timer = armed.lock()) {
                    timer->cancel();
                }
            });
        } catch (const std::bad_alloc&) {
        }
    };
}

std::shared_ptr<asio::steady_timer> LinkJsonSessionTimers::State::arm(int timeoutMs, std::function<void()> onExpiry)
{
    State& s = *this;
    // Armed on the calling thread: a wait that ends after the ones already
    // running needs no wake-up of the timer thread, which every request would
    // otherwise pay for in its round trip.
    auto timer = std::make_shared<asio::steady_timer>(s.context, std::chrono::milliseconds(timeoutMs));
    s.signals.acquire([&](asio::cancellation_signal& signal) {
        timer->async_wait(asio::bind_cancellation_slot(
            signal.slot(),
            [&s, &signal, timer, onExpiry = std::move(onExpiry)](const boost::system::error_code& ec) {
                // The slot keeps the wait's cancellation handler until the signal is released.
                s.signals.release(signal);
                if (!ec) {
                    onExpiry();
                }
            }));
        if (s.stopping) {
            signal.emit(asio::cancellation_type::all);
        }
    });
    return timer;
}

std::size_t LinkJsonSessionTimers::signalCount() const
{
    return state->signals.size();
}
