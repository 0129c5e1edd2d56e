#pragma once

#include <exception>
#include <iostream>

#include "ostrel_link_json/thread_ending.hpp"

// One bad message, or one failing callback, must not harm the connection:
// report it on standard error and go on.
template <class Handle>
void handleDroppingFailures(Handle&& handle)
{
    try {
        handle();
    } catch (const std::exception& e) {
        std::cerr << "issue handling incomming message " << e.what() << std::endl;
    } catch (...) {
        if (isThreadBeingEnded()) {
            throw;
        }
        std::cerr << "issue handling incomming message: unknown exception" << std::endl;
    }
}
