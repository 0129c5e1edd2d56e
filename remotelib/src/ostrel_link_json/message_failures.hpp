#pragma once

#include <cxxabi.h>
#include <exception>
#include <iostream>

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
        // A thread being ended (pthread_exit) must unwind to its end; that
        // unwinding is no C++ exception and has no type, so that no handler
        // may bind a reference to it.
        if (abi::__cxa_current_exception_type() == nullptr) {
            throw;
        }
        std::cerr << "issue handling incomming message: unknown exception" << std::endl;
    }
}
