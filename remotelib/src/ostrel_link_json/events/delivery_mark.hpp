#pragma once

#include <atomic>
#include <cstdint>

// A mark that each item of a delivery thread takes as it comes, and that the
// code it runs there reads back: the embedding program sets its source, so as
// to tell what held when the workstation's message came from what holds when
// its handler runs (the Python module: whether a wait of the caller held the
// interpreter open for handlers). Without a source every mark is 0.
class DeliveryMark {
public:
    // Called on the transport's thread for every item: must be cheap and never wait.
    using Source = std::uint64_t (*)() noexcept;

    // Before any connection is made.
    static void setSource(Source source) noexcept { markSource.store(source, std::memory_order_release); }

    // The mark of an item that comes now.
    static std::uint64_t take() noexcept
    {
        const Source source = markSource.load(std::memory_order_acquire);
        return source != nullptr ? source() : 0;
    }

    // On a delivery thread, the mark of the item it runs; 0 elsewhere.
    static std::uint64_t current() noexcept { return running; }

    // The item of `mark` runs on the calling thread while this lives.
    class Scope {
    public:
        explicit Scope(std::uint64_t mark) noexcept : outer(running) { running = mark; }
        ~Scope() { running = outer; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::uint64_t outer;
    };

private:
    static inline std::atomic<Source> markSource{nullptr};
    static inline thread_local std::uint64_t running = 0;
};
