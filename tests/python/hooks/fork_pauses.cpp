// Preloaded (LD_PRELOAD) into a Python process by the fork timing tests: once
// armed, it stops a thread of the library the moment it has taken a lock or
// begun to make a static (its guard won, the making not yet begun), so that
// the test can fork while the thread holds them. A thread holding the
// interpreter lock is never stopped (the test must run to fork), nor is the
// test's own thread; each lock and each static is stopped at once only (by
// its address), one thread at a time: another that comes to a new one
// meanwhile waits for its turn.
//
// It stands in for __cxa_guard_acquire, pthread_mutex_lock and the two
// pthread_rwlock locks, passing each call on. Where another preloaded library
// stands in for the same function first (the address sanitizer's runtime, for
// pthread_mutex_lock), that function's calls are not seen:
// fork_pauses_locks_seen() tells.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

using GuardAcquire = int (*)(std::uint64_t*);
using MutexLock = int (*)(pthread_mutex_t*);
using RwLock = int (*)(pthread_rwlock_t*);
using GilCheck = int (*)();

template <class Function>
Function passOn(std::atomic<Function>& found, const char* name)
{
    Function function = found.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        found.store(function, std::memory_order_release);
    }
    return function;
}

std::atomic<GuardAcquire> guardAcquire{nullptr};
std::atomic<MutexLock> mutexLock{nullptr};
std::atomic<RwLock> readLock{nullptr};
std::atomic<RwLock> writeLock{nullptr};

// The text segments of the objects watched; written before arming.
struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
    // Where the object is loaded: offsets from here are those of its file.
    std::uintptr_t base;
    const char* object;
};
constexpr int maxRanges = 16;
Range ranges[maxRanges];
int rangeCount = 0;
GilCheck holdsInterpreterLock = nullptr;
pid_t armedIn = 0;
pid_t controller = 0;
std::atomic<bool> armed{false};

// The stopped thread and where, as the return addresses of its innermost
// frames in watched objects; released by the controller.
constexpr int keptFrames = 4;
std::atomic<pid_t> stopped{0};
std::atomic<bool> released{false};
std::atomic<char> stopKind{0};
std::uintptr_t stopFrames[keptFrames];

// The comma-separated names of fork_pauses_arm, between commas.
std::string wanted;

// The locks and guards stopped at already (open addressing, never emptied).
constexpr std::size_t placeSlots = 8192;
std::atomic<std::uintptr_t> places[placeSlots];

// The statics begun to be made while armed, by any thread of the watched
// objects: their count and the first few places.
constexpr int keptStatics = 16;
std::atomic<int> staticsMade{0};
std::uintptr_t staticPlaces[keptStatics];

const Range* rangeOf(std::uintptr_t address)
{
    for (int i = 0; i < rangeCount; ++i) {
        if (address >= ranges[i].begin && address < ranges[i].end) {
            return &ranges[i];
        }
    }
    return nullptr;
}

bool firstStopAt(std::uintptr_t place)
{
    std::size_t slot = static_cast<std::size_t>((place * 0x9E3779B97F4A7C15ull) >> 51) % placeSlots;
    for (std::size_t tried = 0; tried < placeSlots; ++tried, slot = (slot + 1) % placeSlots) {
        std::uintptr_t held = places[slot].load(std::memory_order_acquire);
        if (held == 0 && places[slot].compare_exchange_strong(held, place, std::memory_order_acq_rel)) {
            return true;
        }
        if (held == place) {
            return false;
        }
    }
    return false;
}

void sleepBriefly()
{
    const timespec pause{0, 200'000};
    nanosleep(&pause, nullptr);
}

// Where `kind` ('l' a lock, 's' a static) at `address` was taken, by code at `place`.
void stopHere(char kind, const void* address, std::uintptr_t place)
{
    if (!armed.load(std::memory_order_acquire) || rangeOf(place) == nullptr) {
        return;
    }
    if (kind == 's') {
        const int made = staticsMade.fetch_add(1, std::memory_order_relaxed);
        if (made < keptStatics) {
            staticPlaces[made] = place;
        }
    }
    if (getpid() != armedIn || gettid() == controller) {
        return;
    }
    if (holdsInterpreterLock != nullptr && holdsInterpreterLock() != 0) {
        return;
    }
    if (!firstStopAt(reinterpret_cast<std::uintptr_t>(address))) {
        return;
    }
    // Waits for its turn while another thread is stopped.
    for (pid_t none = 0; !stopped.compare_exchange_strong(none, gettid(), std::memory_order_acq_rel); none = 0) {
        if (!armed.load(std::memory_order_acquire)) {
            return;
        }
        sleepBriefly();
    }
    void* frames[32];
    const int depth = backtrace(frames, 32);
    int kept = 0;
    for (int i = 0; i < depth && kept < keptFrames; ++i) {
        const auto frame = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (rangeOf(frame) != nullptr) {
            stopFrames[kept++] = frame;
        }
    }
    for (; kept < keptFrames; ++kept) {
        stopFrames[kept] = 0;
    }
    stopKind.store(kind, std::memory_order_release);
    while (!released.exchange(false, std::memory_order_acq_rel)) {
        sleepBriefly();
    }
    stopped.store(0, std::memory_order_release);
}

// "lock OBJECT+0xOFFSET < +0xOFFSET ..." or "static ...": the places innermost
// first, each with the name of its object where that changes.
std::string describe(char kind, const std::uintptr_t* places, int count)
{
    std::string text = kind == 's' ? "static" : "lock";
    const Range* previous = nullptr;
    for (int i = 0; i < count && places[i] != 0; ++i) {
        const Range* range = rangeOf(places[i]);
        const char* slash = std::strrchr(range->object, '/');
        char place[256];
        std::snprintf(place, sizeof place, "%s%s+0x%lx", i == 0 ? " " : " < ",
                      range == previous ? "" : (slash != nullptr ? slash + 1 : range->object),
                      static_cast<unsigned long>(places[i] - range->base));
        text += place;
        previous = range;
    }
    return text;
}

// A child of fork() is never stopped.
void disarmInChild()
{
    armed.store(false, std::memory_order_release);
}

__attribute__((constructor)) void registerChildHandler()
{
    pthread_atfork(nullptr, nullptr, &disarmInChild);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int __cxa_guard_acquire(std::uint64_t* guard)
{
    const int won = passOn(guardAcquire, "__cxa_guard_acquire")(guard);
    if (won != 0) {
        stopHere('s', guard, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    }
    return won;
}

__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    const int result = passOn(mutexLock, "pthread_mutex_lock")(mutex);
    if (result == 0) {
        stopHere('l', mutex, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    }
    return result;
}

__attribute__((visibility("default"))) int pthread_rwlock_rdlock(pthread_rwlock_t* lock)
{
    const int result = passOn(readLock, "pthread_rwlock_rdlock")(lock);
    if (result == 0) {
        stopHere('l', lock, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    }
    return result;
}

__attribute__((visibility("default"))) int pthread_rwlock_wrlock(pthread_rwlock_t* lock)
{
    const int result = passOn(writeLock, "pthread_rwlock_wrlock")(lock);
    if (result == 0) {
        stopHere('l', lock, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    }
    return result;
}

// Watches the loaded objects whose file names contain one of the
// comma-separated names, with the calling thread as the controller that
// forks; returns how many objects it watches.
__attribute__((visibility("default"))) int fork_pauses_arm(const char* names)
{
    wanted = std::string(",") + names + ",";
    rangeCount = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            const std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const std::string file = path.substr(path.rfind('/') + 1);
            bool match = false;
            for (std::size_t start = 1, end; (end = wanted.find(',', start)) != std::string::npos; start = end + 1) {
                const std::string name = wanted.substr(start, end - start);
                match = match || (!name.empty() && file.find(name) != std::string::npos);
            }
            for (int i = 0; match && i < info->dlpi_phnum && rangeCount < maxRanges; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0) {
                    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
                    ranges[rangeCount++] = {begin, begin + header.p_memsz, info->dlpi_addr, strdup(path.c_str())};
                }
            }
            return 0;
        },
        nullptr);
    holdsInterpreterLock = reinterpret_cast<GilCheck>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
    // Loads what backtrace needs now, rather than in a thread that holds a lock.
    void* frames[4];
    backtrace(frames, 4);
    armedIn = getpid();
    controller = gettid();
    armed.store(true, std::memory_order_release);
    return rangeCount;
}

// Stops no more threads, and lets go of the one stopped, if any.
__attribute__((visibility("default"))) void fork_pauses_disarm()
{
    armed.store(false, std::memory_order_release);
    while (stopped.load(std::memory_order_acquire) != 0) {
        if (stopKind.load(std::memory_order_acquire) != 0) {
            stopKind.store(0, std::memory_order_relaxed);
            released.store(true, std::memory_order_release);
        }
        sleepBriefly();
    }
}

// Whether the library's pthread_mutex_lock calls reach this library.
__attribute__((visibility("default"))) int fork_pauses_locks_seen()
{
    return dlsym(RTLD_DEFAULT, "pthread_mutex_lock") == reinterpret_cast<void*>(&pthread_mutex_lock) ? 1 : 0;
}

// Waits at most `milliseconds` for a stopped thread; 1 and where it stopped
// ("lock OBJECT+0xOFFSET" or "static ..."), or 0.
__attribute__((visibility("default"))) int fork_pauses_wait(int milliseconds, char* text, int size)
{
    for (int waited = 0; stopKind.load(std::memory_order_acquire) == 0; ++waited) {
        if (waited * 200 >= milliseconds * 1000) {
            return 0;
        }
        sleepBriefly();
    }
    std::snprintf(text, static_cast<std::size_t>(size), "%s",
                  describe(stopKind.load(std::memory_order_relaxed), stopFrames, keptFrames).c_str());
    return 1;
}

// Lets the stopped thread go on. No other thread stops before it has.
__attribute__((visibility("default"))) void fork_pauses_release()
{
    stopKind.store(0, std::memory_order_relaxed);
    released.store(true, std::memory_order_release);
}

// How many statics the watched objects began to make while armed; the places
// of the first ones, separated by ", ", into `text`.
__attribute__((visibility("default"))) int fork_pauses_statics_made(char* text, int size)
{
    const int made = staticsMade.load(std::memory_order_acquire);
    std::string places;
    for (int i = 0; i < made && i < keptStatics; ++i) {
        places += (places.empty() ? "" : ", ") + describe('s', &staticPlaces[i], 1);
    }
    std::snprintf(text, static_cast<std::size_t>(size), "%s", places.c_str());
    return made;
}

} // extern "C"
