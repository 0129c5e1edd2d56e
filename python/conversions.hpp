#pragma once

// How values cross between Python and the library, the same for every binding
// source: every source that binds classes includes this header first, so that all
// of them see the same conversions (durations, time points, paths, containers,
// value-or-error results, enumerations, callables).

#include <cstddef>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/chrono.h>
#include <pybind11/native_enum.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <pybind11/typing.h>

#include "json_common/protocol/errorobject.hpp"

namespace py = pybind11;

namespace conversions_detail {

template <class T>
struct UnionValue {
    using type = T;
};

// A byte vector reaches Python as bytes, not as a list of numbers.
template <class B>
    requires(sizeof(B) == 1 && !std::is_same_v<B, bool>)
struct UnionValue<std::vector<B>> {
    using type = py::bytes;
};

template <class T>
py::object toPython(T&& value)
{
    if constexpr (std::is_same_v<typename UnionValue<T>::type, py::bytes>) {
        return py::bytes(reinterpret_cast<const char*>(value.data()), value.size());
    } else {
        return py::cast(std::forward<T>(value), py::return_value_policy::move);
    }
}

} // namespace conversions_detail

// The Python annotation of a value-or-error result: "T | ErrorObject".
template <class T>
using ValueOrError = py::typing::Union<typename conversions_detail::UnionValue<T>::type, ErrorObject>;

// One Python object for a value-or-error result: the value, moved into a new
// object of its class (bytes for a byte vector, a list for a vector), or the
// ErrorObject. Nothing is wrapped around it.
template <class T>
ValueOrError<T> expectedToUnion(std::expected<T, ErrorObject> result)
{
    if (!result) {
        return py::cast(std::move(result.error()), py::return_value_policy::move);
    }
    return conversions_detail::toPython(std::move(*result));
}

// The function object through which the library calls a Python callable, on
// whatever thread it likes. Copies share the one reference to the callable; the
// last copy gives it up with the interpreter lock held. The library copies these
// freely, also on threads that do not hold the lock, so copying touches no Python
// object.
class PythonCallableWrapper {
public:
    explicit PythonCallableWrapper(py::object callable)
        : callable(new py::object(std::move(callable)), releaseWithLock)
    {
    }

    // Takes the interpreter lock (with a thread state of its own on a library
    // thread), calls the callable with copies of the arguments and drops its
    // result. A Python exception, of the call or of converting an argument, goes
    // no further: the library goes on as if the call had returned.
    template <class... Args>
    void operator()(const Args&... args) const
    {
        py::gil_scoped_acquire lock;
        try {
            const py::tuple arguments = py::make_tuple<py::return_value_policy::copy>(args...);
            const py::object result = py::reinterpret_steal<py::object>(
                PyObject_Call(callable->ptr(), arguments.ptr(), nullptr));
            if (!result) {
                throw py::error_already_set();
            }
        } catch (py::error_already_set&) {
            // Discarded here, with the lock held, so that no error is left
            // pending on the thread.
        }
    }

private:
    static void releaseWithLock(py::object* callable) noexcept;

    std::shared_ptr<py::object> callable;
};

inline void PythonCallableWrapper::releaseWithLock(py::object* callable) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing();
#else
    const bool finalizing = _Py_IsFinalizing();
#endif
    if (Py_IsInitialized() && !finalizing) {
        py::gil_scoped_acquire lock;
        delete callable;
    } else {
        // The lock can no longer be taken once the interpreter shuts down; the
        // reference goes with the interpreter.
        callable->release();
        delete callable;
    }
}
