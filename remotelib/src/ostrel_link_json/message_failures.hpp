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
    } catch (const abi::__forced_unwind&) {
        // A thread being ended (pthread_exit) must unwind to its end.
        throw;
    } catch (...) {
        std::cerr << "issue handling incomming message: unknown exception" << std::endl;
    }
}
