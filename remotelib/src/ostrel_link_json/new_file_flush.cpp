#include "new_file_flush.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "call_interruption.hpp"
#include "save_support.hpp"
#include "timed_pieces.hpp"

namespace file_saving {

namespace {

// The new file's writing back to its disk, in pieces each sized to take about
// 10 ms on that disk by the pace of those before, so that a syncing given up
// ends soon, and one on the waiting thread itself runs the interruption's check
// about as often as a wait. The disk is waited for by the call itself: no warm-up.
constexpr TimedPieces::Bounds SYNC_PIECES{std::size_t{256} << 10, std::size_t{64} << 10, std::size_t{64} << 20,
                                          std::chrono::milliseconds(10), std::chrono::milliseconds(0)};

// Puts the file's first `size` bytes and its metadata on its disk: the bytes
// written back a piece at a time (sync_file_range, SYNC_PIECES), until `stop`
// says so between two pieces (the save's interruption then); the fsync after
// them has the metadata to write, and the bytes that a file system without
// such writing back (FUSE) or one that fails it has left.
template <class Stop>
std::error_code syncInPieces(int descriptor, std::uint64_t size, Stop&& stop)
{
    TimedPieces pieces(SYNC_PIECES);
    for (std::uint64_t at = 0; at < size;) {
        if (stop()) {
            return saveError(SaveError::INTERRUPTED);
        }
        const ssize_t synced = pieces.timed(size - at, [&](std::size_t length) -> ssize_t {
            const int done = ::sync_file_range(descriptor, static_cast<off_t>(at), static_cast<off_t>(length),
                                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                   SYNC_FILE_RANGE_WAIT_AFTER);
            if (done == 0) {
                at += length;
                return static_cast<ssize_t>(length);
            }
            return done;
        });
        if (synced < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
    }
    if (stop()) {
        return saveError(SaveError::INTERRUPTED);
    }
    return againOnSignal([&] { return ::fsync(descriptor); }) == 0 ? std::error_code{} : lastError();
}

// A thread that writes a new file back to its disk (syncNewFile), from just
// before it starts until it has ended: its file system, its own descriptor of
// the file, the save's descriptor of it (which stays the thread's once the
// save gives it up) and, once the save has left the file's removal to it, the
// folder's it removes the file in (none of which a child forked meanwhile may
// keep: the save's own, while it runs, are in save_descriptors.hpp), and its
// run: a count of the node's runs, twice, plus one
// once the save that waited for it has given it up (so that a save that gives
// up a run that has ended meanwhile never marks the next). The threads are
// nodes of a list that only grows, each taken again once free, and nothing of
// it is locked, so that a child forked meanwhile finds it whole.
struct WritingBack {
    enum State { FREE, TAKEN, RUNNING };
    std::atomic<int> state{FREE};
    std::atomic<dev_t> device{0};
    std::atomic<int> descriptor{-1};
    std::atomic<int> saveDescriptor{-1};
    std::atomic<int> folder{-1};
    std::atomic<std::uint64_t> run{0};
    // Set before the node is in the list, never after.
    WritingBack* next = nullptr;

    bool givenUp() const { return (run.load() & 1) != 0; }
    // Marks the run given up, unless it has ended and the node runs another.
    void giveUp(std::uint64_t own)
    {
        run.compare_exchange_strong(own, own | 1);
    }
};
constinit std::atomic<WritingBack*> writingsBack{nullptr};

// What a save that stops waiting for its flush leaves to the flushing thread:
// its new file's descriptor, and on FUSE its folder (a descriptor of its own)
// and name, which that thread removes and closes once its flush has returned,
// as the daemon holds the file (its inode lock) until then. Filled by the
// saving thread before it gives them up (`phase` GIVEN_UP), read by the
// flushing thread only after that; a flush that ends first (ENDED) leaves
// them to the save.
struct Leftover {
    enum Phase { FLUSHING, GIVEN_UP, ENDED };
    std::atomic<int> phase{FLUSHING};
    int folder = -1;
    std::string name;
    int descriptor = -1;
};

// A node for a writing back of the descriptor, of its file system, running,
// and its run; null without memory for one.
WritingBack* beginWritingBack(dev_t device, int descriptor, int saveDescriptor, std::uint64_t& run)
{
    WritingBack* node = writingsBack.load();
    for (int expected = WritingBack::FREE; node != nullptr; node = node->next, expected = WritingBack::FREE) {
        if (node->state.compare_exchange_strong(expected, WritingBack::TAKEN)) {
            break;
        }
    }
    const bool made = node == nullptr;
    if (made && (node = new (std::nothrow) WritingBack) == nullptr) {
        return nullptr;
    }
    node->device = device;
    node->descriptor = descriptor;
    node->saveDescriptor = saveDescriptor;
    node->folder = -1;
    run = (node->run.load() | 1) + 1;
    node->run = run;
    node->state = WritingBack::RUNNING;
    if (made) {
        node->next = writingsBack.load();
        while (!writingsBack.compare_exchange_weak(node->next, node)) {
        }
    }
    return node;
}

// Whether a writing back that a save gave up still runs on the file system.
bool givenUpWritingBackOn(dev_t device)
{
    for (const WritingBack* node = writingsBack.load(); node != nullptr; node = node->next) {
        if (node->state == WritingBack::RUNNING && node->givenUp() && node->device == device) {
            return true;
        }
    }
    return false;
}

// In the child of a fork, where no writing back runs: the descriptors of the
// parent's go (with the folders of the files whose removal a save left to
// them), and the saves' own of those files are made descriptors of nothing
// (/dev/null, read only), so that the child keeps no removed new file, nor
// its folder, nor its disk, for as long as it lives, and a save that goes on
// in the child (its fork made by a signal handler that its wait ran) meets no
// other file of that number.
void forgetWritingsBack() noexcept
{
    int nothing = -2;
    for (WritingBack* node = writingsBack.load(); node != nullptr; node = node->next) {
        if (node->state == WritingBack::RUNNING) {
            ::close(node->descriptor);
            if (nothing == -2) {
                nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            const int saves = node->saveDescriptor;
            if (nothing < 0 || ::dup3(nothing, saves, O_CLOEXEC) < 0) {
                ::close(saves);
            }
            if (node->folder >= 0) {
                ::close(node->folder);
            }
            node->state = WritingBack::FREE;
        }
    }
    if (nothing >= 0) {
        ::close(nothing);
    }
}

// Registered as the library is loaded, before any save runs.
[[maybe_unused]] const int writingsBackForgottenInForks = pthread_atfork(nullptr, nullptr, &forgetWritingsBack);

} // namespace

std::error_code syncNewFile(int folder, std::string& name, int& descriptor, std::uint64_t size)
{
    if (!CallInterruption::active()) {
        return againOnSignal([&] { return ::fsync(descriptor); }) == 0 ? std::error_code{} : lastError();
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return lastError();
    }
    // Asked before the flush, which a FUSE daemon would answer only after it.
    const bool nameRemovableMeanwhile = !ofFuse(descriptor);
    Retries retries;
    if (!waitUnlessInterrupted([&](CallInterruption::Slice slice) {
            return retries.within(slice, [&] { return !givenUpWritingBackOn(status.st_dev); });
        })) {
        return saveError(SaveError::INTERRUPTED);
    }
    std::shared_ptr<std::promise<std::error_code>> ending;
    std::shared_ptr<Leftover> leftover;
    std::future<std::error_code> ended;
    std::thread thread;
    const int own = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    std::uint64_t run = 0;
    WritingBack* node = own < 0 ? nullptr : beginWritingBack(status.st_dev, own, descriptor, run);
    try {
        if (node == nullptr) {
            throw std::system_error(own < 0 ? lastError() : std::make_error_code(std::errc::not_enough_memory));
        }
        ending = std::make_shared<std::promise<std::error_code>>();
        leftover = std::make_shared<Leftover>();
        ended = ending->get_future();
        thread = std::thread([ending, leftover, node, size] {
            const int own = node->descriptor;
            const auto error = syncInPieces(own, size, [node] { return node->givenUp(); });
            int flushing = Leftover::FLUSHING;
            const bool givenUp = !leftover->phase.compare_exchange_strong(flushing, Leftover::ENDED);
            if (givenUp && !leftover->name.empty()) {
                againOnSignal([&] { return ::unlinkat(leftover->folder, leftover->name.c_str(), 0); });
            }
            // Free before its descriptors go, so that no child forked after closes another file of that number.
            node->state = WritingBack::FREE;
            ::close(own);
            if (givenUp) {
                ::close(leftover->descriptor);
                if (leftover->folder >= 0) {
                    ::close(leftover->folder);
                }
            }
            ending->set_value(error);
        });
    } catch (const std::exception&) {
        if (node != nullptr) {
            node->state = WritingBack::FREE;
        }
        if (own >= 0) {
            ::close(own);
        }
        return syncInPieces(descriptor, size, [] { return CallInterruption::stopDue(); });
    }
    if (CallInterruption::awaitOrGiveUp([&](CallInterruption::Slice slice) {
            return slice ? ended.wait_for(*slice) == std::future_status::ready : (ended.wait(), true);
        })) {
        // The name goes now where the file system lets it go while the file is
        // flushed, so that a process that ends as the call does (on Ctrl-C)
        // leaves nothing beside the target; on FUSE its removal would wait
        // for the daemon's fsync, and is the flushing thread's, with the file.
        if (nameRemovableMeanwhile) {
            againOnSignal([&] { return ::unlinkat(folder, name.c_str(), 0); });
            name.clear();
        }
        // The new file is the flushing thread's from here, unless its flush
        // has ended meanwhile: nothing the save does after touches the file
        // that the flush holds.
        leftover->folder = name.empty() ? -1 : ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (name.empty() || leftover->folder >= 0) {
            leftover->name.swap(name);
            leftover->descriptor = descriptor;
            int flushing = Leftover::FLUSHING;
            node->folder = leftover->folder;
            // Unlisted before the flushing thread may close it, so that a child
            // forked once another file took its number keeps that file.
            descriptor = -1;
            if (!leftover->phase.compare_exchange_strong(flushing, Leftover::GIVEN_UP)) {
                descriptor = leftover->descriptor;
                // Unless the node, free since the flush ended, runs another's by now.
                int handed = leftover->folder;
                node->folder.compare_exchange_strong(handed, -1);
                name.swap(leftover->name);
                if (leftover->folder >= 0) {
                    ::close(leftover->folder);
                }
            }
        }
        node->giveUp(run);
        thread.detach();
        return saveError(SaveError::INTERRUPTED);
    }
    thread.join();
    return ended.get();
}

} // namespace file_saving
