#pragma once

#include <expected>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "errorfactory.hpp"

// Runs an operation whose memory is asked for by what it reads (a file, a
// workstation's reply): its result, or OUT_OF_MEMORY when that memory cannot be
// had. A size beyond what any container holds (std::length_error) counts too.
// The operation returns an ErrorObject or a std::expected<T, ErrorObject>.
template <class Operation>
auto outOfMemoryAsError(Operation&& operation) -> std::invoke_result_t<Operation>
{
    using Result = std::invoke_result_t<Operation>;
    const auto outOfMemory = [] {
        if constexpr (std::is_same_v<Result, ErrorObject>) {
            return ErrorFactory::makeError<ErrorCodeEnum::OUT_OF_MEMORY>();
        } else {
            return Result(std::unexpect, ErrorFactory::makeError<ErrorCodeEnum::OUT_OF_MEMORY>());
        }
    };
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (const std::length_error&) {
        return outOfMemory();
    }
}
