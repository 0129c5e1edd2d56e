#pragma once

// How values cross between Python and the library, the same for every binding
// source: every source that binds classes includes this header first, so that all
// of them see the same conversions (durations, time points, paths, containers,
// value-or-error results, enumerations, callables).

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/chrono.h>
#include <pybind11/complex.h>
#include <pybind11/native_enum.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <pybind11/typing.h>

#include "interpreter_gate.hpp"
#include "json_common/job_parameters/controlparameters.hpp"
#include "json_common/protocol/errorobject.hpp"
#include "ostrel_link_json/events/delivery_mark.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "ostrel_link_json/thread_ending.hpp"
#include "return_into_library.hpp"

namespace py = pybind11;

// A point in time of the library: 100-nanosecond ticks of the system clock since
// 1970-01-01 UTC.
using SystemClockTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using SystemTimePoint = std::chrono::time_point<std::chrono::system_clock, SystemClockTicks>;

// Whether the items of an argument or property that takes a list may come from
// the object: any sequence (a list, a tuple, array.array, a range ...) but str and
// bytes, whose items are characters. A set, a dict or another mapping, or a view
// of one, has an order of its own rather than the caller's, and an iterator or a
// generator can be read only once (a used-up one reads as empty), so none of them
// is taken. Every conversion to a list passes this test.
inline bool isItemSequence(PyObject* object)
{
    if (PyList_Check(object) || PyTuple_Check(object)) {
        return true;
    }
    if (PySequence_Check(object) == 0 || PyUnicode_Check(object) || PyBytes_Check(object)) {
        return false;
    }
    // A mapping class written in Python (collections.UserDict, for one) passes the
    // sequence check, as every Python class with __getitem__ does; a dict does not.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> mappingType;
    const py::object& mapping =
        mappingType
            .call_once_and_store_result([] { return py::module_::import("collections.abc").attr("Mapping"); })
            .get_stored();
    const int isMapping = PyObject_IsInstance(object, mapping.ptr());
    if (isMapping < 0) {
        throw py::error_already_set();
    }
    return isMapping == 0;
}

// A sequence as isItemSequence takes one, for a binding that reads the items itself.
class ItemSequence : public py::sequence {
    PYBIND11_OBJECT_DEFAULT(ItemSequence, py::sequence, isItemSequence)
};

// The object as an ItemSequence; TypeError naming the value `name` otherwise.
inline ItemSequence itemSequence(const py::object& object, const char* name)
{
    if (!isItemSequence(object.ptr())) {
        throw py::type_error(std::string(name) + " must be a sequence (a list or a tuple, for example), not " +
                             Py_TYPE(object.ptr())->tp_name);
    }
    return py::reinterpret_borrow<ItemSequence>(object);
}

// The number an int stands for as a hardware property or setting value: within
// 32 bits the int, any other the double of its value, never wrapped. Empty, with
// no Python error left set, when the int is beyond the double's range.
inline std::optional<std::variant<std::int32_t, double>> integerValue(const py::int_& integer)
{
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (overflow == 0 && value >= INT32_MIN && value <= INT32_MAX) {
        return static_cast<std::int32_t>(value);
    }
    const double number = PyLong_AsDouble(integer.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return number;
}

// An int given as a setting's value, by that rule.
struct SettingInteger {
    std::variant<std::int32_t, double> number;
};

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

template <>
struct handle_type_name<ItemSequence> {
    static constexpr auto name = const_name("collections.abc.Sequence");
};

// Every list argument and property: the binding library's list conversion, which
// also takes sets, dict views, iterators and generators, restricted to what
// isItemSequence takes. More specialised than the library's own caster for
// vectors, so it is the one chosen.
template <class T>
class type_caster<std::vector<T, std::allocator<T>>> : public list_caster<std::vector<T, std::allocator<T>>, T> {
public:
    bool load(handle src, bool convert)
    {
        return src && isItemSequence(src.ptr()) &&
               list_caster<std::vector<T, std::allocator<T>>, T>::load(src, convert);
    }
};

// Every pair argument and property: the binding library's conversion from any
// two-item sequence, but not from str, bytes or bytearray, whose items are
// characters or bytes ("ab" is no pair of "a" and "b"). Constrained, so that it
// is chosen over the library's own caster for pairs.
template <class First, class Second>
    requires true
class type_caster<std::pair<First, Second>> : public tuple_caster<std::pair, First, Second> {
public:
    bool load(handle src, bool convert)
    {
        return src && !PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr()) && !PyByteArray_Check(src.ptr()) &&
               tuple_caster<std::pair, First, Second>::load(src, convert);
    }
};

// A naive datetime in local time, to the microsecond. Replaces the binding
// library's own conversion, which passes through nanoseconds and overflows for
// times after 2262, such as the 9999-12-31 end of certificates that never expire.
template <>
class type_caster<SystemTimePoint> {
public:
    static handle cast(const SystemTimePoint& src, return_value_policy, handle)
    {
        constexpr std::int64_t ticksPerSecond = 10'000'000;
        const std::int64_t ticks = src.time_since_epoch().count();
        // The microseconds are never negative: before the epoch they count from
        // the second below. Digits below a microsecond are dropped.
        std::int64_t microseconds = ticks % ticksPerSecond / 10;
        std::time_t seconds = ticks / ticksPerSecond;
        if (microseconds < 0) {
            microseconds += 1'000'000;
            seconds -= 1;
        }
        std::tm local{};
        if (localtime_r(&seconds, &local) == nullptr || local.tm_year + 1900 < 1 || local.tm_year + 1900 > 9999) {
            throw cast_error("Unable to represent system_clock in local time");
        }
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
        }
        return PyDateTime_FromDateAndTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                          local.tm_min, local.tm_sec, static_cast<int>(microseconds));
    }

    PYBIND11_TYPE_CASTER(SystemTimePoint, const_name("datetime.datetime"));
};

// A duration in milliseconds, from a timedelta or seconds, as Python's own
// time-outs take them: a float, an int or an object with an integer index
// (time.sleep(5)). Without the binding library's overflows (timedelta.max has
// more microseconds than 64 bits hold; an infinite float converts to no
// integer): NaN is refused, and a duration beyond the longest time-out the
// library supports, 2^31 - 1 ms (the bound its session applies), means that one
// (its negative, below). A duration under a millisecond that is not zero means
// one millisecond: to the library 0 means no limit or its default.
template <>
class type_caster<std::chrono::milliseconds> : public duration_caster<std::chrono::milliseconds> {
public:
    static constexpr auto name = io_name("datetime.timedelta | float", "datetime.timedelta");

    bool load(handle src, bool)
    {
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
        }
        if (!src) {
            return false;
        }
        if (PyDelta_Check(src.ptr())) {
            const __int128 microseconds = (static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(src.ptr())) * 86'400 +
                                           PyDateTime_DELTA_GET_SECONDS(src.ptr())) *
                                              1'000'000 +
                                          PyDateTime_DELTA_GET_MICROSECONDS(src.ptr());
            value = bounded(static_cast<double>(microseconds) / 1'000.0);
            return true;
        }
        if (PyFloat_Check(src.ptr())) {
            const double milliseconds = PyFloat_AsDouble(src.ptr()) * 1'000.0;
            if (std::isnan(milliseconds)) {
                throw value_error("a duration must not be NaN");
            }
            value = bounded(milliseconds);
            return true;
        }
        if (PyIndex_Check(src.ptr())) {
            const auto seconds = reinterpret_steal<int_>(PyNumber_Index(src.ptr()));
            if (!seconds) {
                throw error_already_set();
            }
            int overflow = 0;
            const long long whole = PyLong_AsLongLongAndOverflow(seconds.ptr(), &overflow);
            value = bounded(overflow != 0 ? overflow * std::numeric_limits<double>::infinity()
                                          : static_cast<double>(whole) * 1'000.0);
            return true;
        }
        return false;
    }

private:
    static std::chrono::milliseconds bounded(double milliseconds)
    {
        constexpr double longest = std::numeric_limits<std::int32_t>::max();
        const auto whole = static_cast<std::int64_t>(std::clamp(milliseconds, -longest, longest));
        if (whole == 0 && milliseconds != 0.0) {
            return std::chrono::milliseconds(milliseconds < 0 ? -1 : 1);
        }
        return std::chrono::milliseconds(whole);
    }
};

// A dataset reaches Python as its concrete class, DcDataset or EisDataset, with a
// holder of that class. DataSet has two bases, and the binding library would
// take a holder of a base for one of the most derived class without adjusting
// the pointer. Loading is the library's own.
template <>
class type_caster<std::shared_ptr<DataSet>> : public copyable_holder_caster<DataSet, std::shared_ptr<DataSet>> {
public:
    static handle cast(const std::shared_ptr<DataSet>& src, return_value_policy policy, handle parent)
    {
        if (auto dc = std::dynamic_pointer_cast<DcDataset>(src)) {
            return make_caster<std::shared_ptr<DcDataset>>::cast(dc, policy, parent);
        }
        if (auto eis = std::dynamic_pointer_cast<EisDataset>(src)) {
            return make_caster<std::shared_ptr<EisDataset>>::cast(eis, policy, parent);
        }
        return copyable_holder_caster<DataSet, std::shared_ptr<DataSet>>::cast(src, policy, parent);
    }
};

// Anything the XML exporter writes, handed out through the common base (an
// imported object), reaches Python as its concrete class, for the same reason.
// Defined with the XML classes; loading is the library's own.
template <>
class type_caster<std::shared_ptr<OXml::XmlSerializable>>
    : public copyable_holder_caster<OXml::XmlSerializable, std::shared_ptr<OXml::XmlSerializable>> {
public:
    static handle cast(const std::shared_ptr<OXml::XmlSerializable>& src, return_value_policy policy, handle parent);
};

// The library's variants of texts and plain values reach Python and come back
// as the binding library's std::variant conversion takes them.
template <class... Types>
struct type_caster<CopySafeVariant<Types...>> : variant_caster<CopySafeVariant<Types...>> {};

// The value of a hardware property (bool, 32-bit int, double or text). A
// number never becomes a bool: True and False are bools; an int, or an object
// with an integer index, within 32 bits is the int, any other int the double of
// its value (one beyond the double's range is refused); any other object that
// converts to float is that float; str, bytes and bytearray are text; None is
// False. Only the exact kinds match without implicit conversion.
template <>
class type_caster<HardwarePropertyValue> {
public:
    using Value = HardwarePropertyValue;

    bool load(handle src, bool convert)
    {
        PyObject* source = src.ptr();
        if (PyBool_Check(source)) {
            value = source == Py_True;
            return true;
        }
        if (PyLong_Check(source) || (convert && PyIndex_Check(source))) {
            return loadInteger(source);
        }
        if (PyFloat_Check(source)) {
            value = PyFloat_AS_DOUBLE(source);
            return true;
        }
        if (PyUnicode_Check(source) || PyBytes_Check(source) || PyByteArray_Check(source)) {
            make_caster<std::string> text;
            if (!text.load(src, convert)) {
                return false;
            }
            value = cast_op<std::string&&>(std::move(text));
            return true;
        }
        if (!convert) {
            return false;
        }
        if (src.is_none()) {
            value = false;
            return true;
        }
        const double number = PyFloat_AsDouble(source);
        if (number == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        value = number;
        return true;
    }

    static handle cast(const Value& src, return_value_policy policy, handle parent)
    {
        return std::visit(
            [&](const auto& alternative) {
                return make_caster<decltype(alternative)>::cast(alternative, policy, parent);
            },
            src);
    }

    PYBIND11_TYPE_CASTER(Value, io_name("bool | typing.SupportsInt | typing.SupportsFloat | str",
                                        "bool | int | float | str"));

private:
    bool loadInteger(PyObject* source)
    {
        const auto index = reinterpret_steal<int_>(PyNumber_Index(source));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        const auto number = integerValue(index);
        if (!number) {
            return false;
        }
        value = std::visit([](auto held) { return Value(held); }, *number);
        return true;
    }
};

// A setting's int: an int, or an object with an integer index (in the converting
// pass also one that converts to int, a float excepted), by the rule of
// integerValue. A bool is no int here. One beyond the double's range raises
// OverflowError rather than being refused, so that no later overload (the bool
// one, say) takes it instead.
template <>
class type_caster<SettingInteger> {
public:
    bool load(handle src, bool convert)
    {
        PyObject* source = src.ptr();
        if (PyBool_Check(source) || PyFloat_Check(source)) {
            return false;
        }
        PyObject* converted = nullptr;
        if (PyLong_Check(source) || PyIndex_Check(source)) {
            converted = PyNumber_Index(source);
        } else if (convert && PyNumber_Check(source)) {
            converted = PyNumber_Long(source);
        } else {
            return false;
        }
        const auto integer = reinterpret_steal<int_>(converted);
        if (!integer) {
            PyErr_Clear();
            return false;
        }
        const auto number = integerValue(integer);
        if (!number) {
            PyErr_SetString(PyExc_OverflowError,
                            "the int is beyond the range of a double, which holds a setting's int beyond 32 bits");
            throw error_already_set();
        }
        value.number = *number;
        return true;
    }

    PYBIND11_TYPE_CASTER(SettingInteger, io_name("typing.SupportsInt", "int"));
};

// Calibration spectra, a complex value per frequency, come from a dict or any
// mapping whose keys convert to float and values to complex; a NaN frequency does
// not convert, since the map ordered by frequency cannot hold it. They reach
// Python as a dict in ascending frequency.
template <>
class type_caster<std::map<double, std::complex<double>>>
    : public map_caster<std::map<double, std::complex<double>>, double, std::complex<double>> {
public:
    bool load(handle src, bool convert)
    {
        if (!object_is_convertible_to_std_map(src, convert)) {
            return false;
        }
        dict entries;
        if (isinstance<dict>(src)) {
            entries = reinterpret_borrow<dict>(src);
        } else if (!convert) {
            return false;
        } else {
            const auto items = reinterpret_steal<object>(PyMapping_Items(src.ptr()));
            if (!items) {
                throw error_already_set();
            }
            entries = dict(reinterpret_borrow<iterable>(items));
        }
        value.clear();
        for (const auto& [key, entry] : entries) {
            make_caster<double> frequency;
            make_caster<std::complex<double>> point;
            if (!frequency.load(key, convert) || std::isnan(cast_op<double>(frequency)) ||
                !point.load(entry, convert)) {
                return false;
            }
            value.emplace(cast_op<double>(frequency), cast_op<std::complex<double>>(std::move(point)));
        }
        return true;
    }
};

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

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

// How many Python callables the calling thread runs for the library now (event
// handlers, status callbacks).
inline thread_local int libraryCallbacksRunning = 0;

// A library thread keeps the Python thread state of its first callable call
// until it ends: making and dropping one for every call (which is what taking
// the interpreter lock on a thread unknown to Python does) costs more than most
// calls. Threads that Python knows keep their own thread state as it is.
struct LibraryThreadState {
    bool kept = false;

    // At the thread's end; once the interpreter ends, the state goes with it.
    ~LibraryThreadState()
    {
        if (!kept) {
            return;
        }
        const InterpreterGatePass pass;
        if (pass.taken()) {
            py::gil_scoped_acquire lock;
            // Giving the state up may run Python code.
            const ReturnIntoLibrary back;
            lock.dec_ref();
        }
    }
};

inline thread_local LibraryThreadState libraryThreadState;

// True while the calling thread runs a Python callable for the library, and on
// a library thread whenever it runs Python code (a callable, or what giving up
// the last reference to one runs, the collector included): such a thread must
// not wait for anything that waits for the library's threads, itself perhaps
// among them.
inline bool inLibraryCallback() noexcept
{
    return libraryCallbacksRunning > 0 || libraryThreadState.kept;
}

// Whether the process is a child forked by Python code that a thread ran for
// the library (forgetParentsCallbacks).
inline bool forkedInLibraryCallable = false;

// In the child of a fork, as fork returns there, on the one thread that goes
// on: the callables it was running for the library, and the library thread it
// was, are the parent's. In the child it is a thread of no connection, whose
// calls of the child's own connections work as anywhere (until the code it
// runs returns into the parent's call: return_into_library.hpp).
inline void forgetParentsCallbacks() noexcept
{
    forkedInLibraryCallable = inLibraryCallback();
    libraryCallbacksRunning = 0;
    libraryThreadState.kept = false;
}

// Holds the interpreter lock, on whatever thread; a library thread keeps the
// thread state it gets. Only inside the interpreter gate. A child forked by
// the Python code run under it ends as it is let go (return_into_library.hpp).
class LibraryThreadLock {
public:
    LibraryThreadLock()
    {
        try {
            lock.emplace();
        } catch (...) {
            if (!isThreadBeingEnded()) {
                throw;
            }
            InterpreterGate::stay();
        }
        if (keepThreadState) {
            lock->inc_ref();
            libraryThreadState.kept = true;
        }
    }

private:
    bool keepThreadState = !libraryThreadState.kept && PyGILState_GetThisThreadState() == nullptr;
    std::optional<py::gil_scoped_acquire> lock;
    // Let go before the lock, with it still held.
    ReturnIntoLibrary back;
};

// Runs an update of a job's last job information with the interpreter lock
// held, so that Python readers of the information, who hold it, see the update
// whole; once the interpreter ends there are no such readers. Never on a
// transport's thread, which hands its updates to the handlers' thread
// (GuardWaitsElsewhere, measurementjob.hpp).
inline void updateUnderInterpreterLock(const std::function<void()>& update)
{
    const InterpreterGatePass pass(DeliveryMark::current());
    if (!pass.taken()) {
        update();
        return;
    }
    const LibraryThreadLock lock;
    update();
}

namespace conversions_detail {

// The members of the Python class of the enumeration E by value (its
// _value2member_map_), recorded as the class is declared; never given up, so
// that no thread depends on when the interpreter lets it go.
template <class E>
inline PyObject* enumMembers = nullptr;

// The Python object of one argument of a callable's call: a copy.
template <class T>
py::object callArgument(const T& value)
{
    return py::cast(value, py::return_value_policy::copy);
}

// An enumerator's member, looked up without running Python code: pybind11
// makes it by calling the class, whose Python code lets the interpreter lock
// go, and an ending interpreter then ends the thread inside pybind11's frames,
// whose temporaries cannot be let go on the way out and abort the process.
template <class T>
    requires std::is_enum_v<T>
py::object callArgument(const T& value)
{
    if (PyObject* const members = enumMembers<T>) {
        const py::int_ key(std::to_underlying(value));
        if (PyObject* const member = PyDict_GetItemWithError(members, key.ptr())) {
            return py::reinterpret_borrow<py::object>(member);
        }
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
    }
    return py::cast(value, py::return_value_policy::copy);
}

// Rows of live data, which come at high rates: the list of lists of floats
// made with the interpreter's own calls, nothing else.
inline py::object callArgument(const std::vector<std::vector<double>>& rows)
{
    const auto list = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) {
        throw py::error_already_set();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double>& values = rows[i];
        PyObject* row = PyList_New(static_cast<Py_ssize_t>(values.size()));
        if (row == nullptr) {
            throw py::error_already_set();
        }
        // Owned by the list from here on; items it does not hold yet are NULL.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), row);
        for (std::size_t j = 0; j < values.size(); ++j) {
            PyObject* value = PyFloat_FromDouble(values[j]);
            if (value == nullptr) {
                throw py::error_already_set();
            }
            PyList_SET_ITEM(row, static_cast<Py_ssize_t>(j), value);
        }
    }
    return list;
}

} // namespace conversions_detail

// The function object through which the library calls a Python callable, on
// whatever thread it likes. Copies share the one reference to the callable; the
// last copy gives it up with the interpreter lock held. The library copies these
// freely, also on threads that do not hold the lock, so copying touches no Python
// object. The Python object that owns the copies (a connection for its status
// callback, an event handler) shows the reference to Python's garbage
// collection (traverse) and gives it up when the collector breaks a cycle
// through it (clear): from then on every copy calls nothing.
class PythonCallableWrapper {
public:
    explicit PythonCallableWrapper(py::object callable)
        : callable(new py::object(std::move(callable)), releaseWithLock)
    {
    }

    // Takes the interpreter lock (with a thread state of its own on a library
    // thread), calls the callable with copies of the arguments and drops its
    // result. A Python exception, of the call or of converting an argument
    // (SystemExit too), is reported as Python reports one it cannot raise, through
    // sys.unraisablehook, which prints its traceback by default; it goes no
    // further: the library goes on as if the call had returned. A callable
    // that forks returns, in the child, to a thread of the parent's connection,
    // which must not go on there: the child then ends, with status 0, as it does
    // when the thread that forked it ends (LibraryThreadLock).
    template <class... Args>
    void operator()(const Args&... args) const
    {
        // Once the interpreter ends, the call is dropped; a message's handler
        // is called if the message came while a wait held the gate open.
        const InterpreterGatePass pass(DeliveryMark::current());
        if (!pass.taken()) {
            return;
        }
        const CallbackScope scope;
        const LibraryThreadLock lock;
        // A reference of the call's own: the collector may clear the shared one
        // while the callable runs, on this thread or on another.
        const py::object target = *callable;
        if (!target) {
            return;
        }
        // The call's objects belong to this frame, not to the try below: a thread
        // that the ending interpreter ends during the call stays in its catch and
        // never lets them go without the lock.
        std::array<py::object, sizeof...(Args)> objects;
        py::object result;
        try {
            try {
                objects = {conversions_detail::callArgument(args)...};
                // One slot in front of the arguments, which the callee may use.
                std::array<PyObject*, sizeof...(Args) + 1> vector{};
                for (std::size_t i = 0; i < objects.size(); ++i) {
                    vector[i + 1] = objects[i].ptr();
                }
                result = py::reinterpret_steal<py::object>(PyObject_Vectorcall(
                    target.ptr(), vector.data() + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            } catch (py::error_already_set& raised) {
                raised.restore();
            }
            // Reported here, with the lock held, so that no error is left
            // pending on the thread; and within the outer try, as the hook runs
            // Python code, which the ending interpreter may end as the callable.
            if (PyErr_Occurred() != nullptr) {
                PyErr_WriteUnraisable(target.ptr());
            }
        } catch (...) {
            if (!isThreadBeingEnded()) {
                throw;
            }
            InterpreterGate::stay();
        }
    }

    // With the interpreter lock held, by the one Python object that owns the
    // copies. Neither does anything to a wrapper moved from.
    int traverse(visitproc visit, void* arg) const
    {
        if (callable) {
            Py_VISIT(callable->ptr());
        }
        return 0;
    }

    // With the interpreter lock held: the reference goes at once, for every copy.
    void clear() const
    {
        if (callable) {
            // Taken out before it is given up, as Py_CLEAR does: what its
            // release runs finds it cleared.
            const py::object dropped = std::move(*callable);
        }
    }

private:
    struct CallbackScope {
        CallbackScope() noexcept { ++libraryCallbacksRunning; }
        ~CallbackScope() { --libraryCallbacksRunning; }
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;
    };

    static void releaseWithLock(py::object* callable) noexcept;

    std::shared_ptr<py::object> callable;
};

inline void PythonCallableWrapper::releaseWithLock(py::object* callable) noexcept
{
    const InterpreterGatePass pass;
    if (pass.taken()) {
        const LibraryThreadLock lock;
        delete callable;
    } else {
        // The lock can no longer be taken once the interpreter ends; the
        // reference goes with the interpreter.
        callable->release();
        delete callable;
    }
}
