#include "save_descriptors.hpp"

#include <array>
#include <atomic>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

struct SaveDescriptors::Listing {
    enum State { FREE, TAKEN, LISTED };
    // Taken from FREE by one save (compare and exchange), LISTED once its places are set, FREE again at its end.
    std::atomic<int> state{FREE};
    // Set by the save that took the node, before it is LISTED; read by the fork handler in the child.
    std::array<std::atomic<const int*>, MOST> places{};
    // Set before the node is in the list, never after.
    Listing* next = nullptr;
};

namespace {

constinit std::atomic<SaveDescriptors::Listing*> listings{nullptr};

// In the child of a fork: every descriptor a listed save holds becomes one of nothing.
void forgetSaveDescriptors() noexcept
{
    int nothing = -2;
    for (SaveDescriptors::Listing* node = listings.load(); node != nullptr; node = node->next) {
        if (node->state != SaveDescriptors::Listing::LISTED) {
            continue;
        }
        for (const auto& place : node->places) {
            const int* const held = place.load();
            const int descriptor = held != nullptr ? *held : -1;
            if (descriptor < 0) {
                continue;
            }
            if (nothing == -2) {
                nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            if (nothing < 0 || ::dup3(nothing, descriptor, O_CLOEXEC) < 0) {
                ::close(descriptor);
            }
        }
    }
    if (nothing >= 0) {
        ::close(nothing);
    }
}

// Registered as the library is loaded, before any save runs.
[[maybe_unused]] const int saveDescriptorsForgottenInForks = pthread_atfork(nullptr, nullptr, &forgetSaveDescriptors);

SaveDescriptors::Listing* takeListing()
{
    SaveDescriptors::Listing* node = listings.load();
    for (; node != nullptr; node = node->next) {
        int expected = SaveDescriptors::Listing::FREE;
        if (node->state.compare_exchange_strong(expected, SaveDescriptors::Listing::TAKEN)) {
            return node;
        }
    }
    node = new (std::nothrow) SaveDescriptors::Listing;
    if (node == nullptr) {
        return nullptr;
    }
    node->state = SaveDescriptors::Listing::TAKEN;
    node->next = listings.load();
    while (!listings.compare_exchange_weak(node->next, node)) {
    }
    return node;
}

} // namespace

SaveDescriptors::SaveDescriptors(std::initializer_list<const int*> places) noexcept : listing(takeListing())
{
    if (listing == nullptr) {
        return;
    }
    std::size_t at = 0;
    for (const int* place : places) {
        if (at < MOST) {
            listing->places[at++] = place;
        }
    }
    for (; at < MOST; ++at) {
        listing->places[at] = nullptr;
    }
    listing->state = Listing::LISTED;
}

SaveDescriptors::~SaveDescriptors()
{
    if (listing != nullptr) {
        listing->state = Listing::FREE;
    }
}
