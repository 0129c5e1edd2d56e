#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// What the keep-alive sees of a connection as it wakes.
struct KeepAliveView {
    std::chrono::steady_clock::time_point now;
    // Reads that brought bytes or a control frame from the peer, counted since the run began.
    std::uint64_t heard = 0;
    // Bytes handed to the socket since the run began, and how many of them the
    // peer's TCP has not yet acknowledged.
    std::uint64_t written = 0;
    std::uint64_t unacknowledged = 0;
    // Bytes from the peer that wait to be read (a handler holds the reader).
    std::uint64_t unread = 0;
    // Segments sent that the peer's TCP has not acknowledged, which TCP tries
    // again, each try twice as long after the one before; none while the
    // peer's window holds back what waits (a peer that reads nothing). Not
    // told where the kernel does not tell TCP's state.
    std::optional<std::uint32_t> inFlight = 0;
    // How long ago the peer's TCP last sent anything (bytes, or an
    // acknowledgement), as the kernel dates it, whatever has been read since;
    // none where TCP tells nothing.
    std::optional<std::chrono::steady_clock::duration> sinceHeard{};
};

// The keep-alive's decisions, on the clock rather than on its wake-ups, so that
// a wake-up that comes late (a handler ran long on the thread) counts the time
// that passed. A workstation that takes what is sent is alive, however slowly
// the line carries it: a ping's answer is awaited from when the ping can have
// reached it, and it is lost when it does not answer within `answerWait` of
// that. Only the workstation's answer tells that the ping has reached it: the
// library's own TCP peer, which may be a relay that takes everything at once,
// tells only that it has not yet. So the answer is awaited from when that peer
// has taken the ping and the slowest line awaited (latestArrival) can have
// carried it on, behind the bytes before it that the workstation had not been
// heard to read. Besides, the connection is lost when that TCP peer neither
// acknowledges nor sends anything for `stallLimit` while bytes wait for it.
// Where the bytes that wait are on their way (segments in flight, or the
// kernel does not tell), the line holds them rather than the peer: a line that
// was cut and comes back carries nothing until TCP tries again, and its tries
// come further and further apart and may be answered late, so such a
// connection is lost only `lossBound` after the peer's last sign of life (bytes
// acknowledged or heard).
//
// Thread safety: none; the transport's I/O thread only.
class KeepAlive {
public:
    enum class Action { none, ping, lost };

    // A ping goes out on the first wake-up `pingAfter` past the peer's last
    // message and `answerWait` past the last ping (and the start). The slowest
    // line awaited carries `slowestLine` bytes a second.
    KeepAlive(std::chrono::steady_clock::duration pingAfter, std::chrono::steady_clock::duration answerWait,
              std::chrono::steady_clock::duration stallLimit, std::chrono::steady_clock::duration lossBound,
              std::uint64_t slowestLine);

    void start(const KeepAliveView& view);
    // A whole message from the peer.
    void messageRead(std::chrono::steady_clock::time_point now);
    // The ping that wake asked for has been handed to the socket, up to byte
    // `writtenThrough`, with `unproven` bytes before it that the workstation
    // had not been heard to read.
    void pingWritten(std::uint64_t writtenThrough, std::uint64_t unproven);
    // The ping could not be sent; the next wake may ask for another.
    void pingFailed();
    Action wake(const KeepAliveView& view);
    // The time of the next wake where one is due before the next tick: the
    // end of the wait for a line that holds what was sent.
    std::chrono::steady_clock::time_point lookBy() const;

private:
    enum class PingState { none, sending, written, arrived };

    // Whether the peer is lost while bytes wait for it.
    bool stalled(const KeepAliveView& view);

    std::chrono::steady_clock::duration pingAfter;
    std::chrono::steady_clock::duration answerWait;
    std::chrono::steady_clock::duration stallLimit;
    std::chrono::steady_clock::duration lossBound;
    std::uint64_t slowestLine;

    std::chrono::steady_clock::time_point lastMessage;
    std::chrono::steady_clock::time_point lastPing;
    // The last time the peer was heard from, acknowledged bytes, or was owed nothing.
    std::chrono::steady_clock::time_point lastProgress;
    // The last time the peer was heard from or acknowledged bytes: as the
    // kernel dates its last packet when a wake-up finds such a sign, or, where
    // TCP tells nothing, as far as the wake-ups tell: the time of its last
    // message, or of the wake-up before the one that found the sign.
    std::chrono::steady_clock::time_point lastSign;
    // The end of that wait, while it lasts.
    std::optional<std::chrono::steady_clock::time_point> lineAwaitedUntil;
    // The wake-up before this one, when the ping had not yet been seen to arrive.
    std::chrono::steady_clock::time_point lastWake;
    // When the ping can have reached the workstation at the latest, on the slowest line awaited.
    std::chrono::steady_clock::time_point pingCarried;
    // When the ping's answer is awaited from: its arrival, as far as can be told.
    std::chrono::steady_clock::time_point pingArrived;
    std::uint64_t heard = 0;
    std::uint64_t acknowledged = 0;
    std::uint64_t heardAtPing = 0;
    std::uint64_t pingEnd = 0;
    PingState ping = PingState::none;
    // A ping asked for and not yet handed to the socket, answered or not: the
    // stream takes one ping at a time.
    bool pingSending = false;
};
