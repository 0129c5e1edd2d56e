#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>

// Runs `work` on a thread of its own and returns its result. When it has not
// ended within `bound`, the test program ends at once with a line naming it:
// a thread that hangs cannot be joined, so failing the test is all that is left.
template <class Work>
auto endsWithin(std::chrono::milliseconds bound, const std::string& what, Work&& work)
{
    auto running = std::async(std::launch::async, std::forward<Work>(work));
    if (running.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not end within %lld ms\n", what.c_str(),
                     static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    return running.get();
}
