#include "failed_allocations.hpp"

#include <array>
#include <cstddef>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace py = pybind11;
namespace detail = pybind11::detail;

namespace {

using InitInstance = void (*)(detail::instance*, const void*);

// A class's own initialisation of a new object: registers it, then makes its
// holder (from the caller's holder, else from the pointer where the object
// owns it).
struct GuardedClass {
    const detail::type_info* type = nullptr;
    InitInstance initialise = nullptr;
};

// One wrapper per class, each knowing its class by its slot: filled while the
// module is made, read only afterwards.
constexpr std::size_t GUARDED_CLASS_SLOTS = 512;
std::array<GuardedClass, GUARDED_CLASS_SLOTS> guardedClasses;
std::size_t guardedClassCount = 0;

void initialiseGuarded(const GuardedClass& guarded, detail::instance* instance, const void* holder)
{
    detail::value_and_holder object = instance->get_value_and_holder(guarded.type);
    try {
        guarded.initialise(instance, holder);
    } catch (...) {
        const bool registered = object.instance_registered();
        // A registration that failed part way (an object of several bases is
        // registered at each base's address) leaves what it registered: it
        // goes too, or a later object at that address would be taken for
        // this one.
        detail::deregister_instance(instance, object.value_ptr(), guarded.type);
        object.set_instance_registered(false);
        if (registered) {
            // Registered, but the holder made from the pointer failed, and
            // deleted the object as it did.
            object.value_ptr() = nullptr;
        } else if (holder != nullptr) {
            // The caller's holder still owns the object and deletes it.
            object.value_ptr() = nullptr;
        } else if (instance->owned && !object.holder_constructed()) {
            // The object is the Python object's own: a holder made now deletes
            // it with its destructor when the Python object goes (the class's
            // own initialisation makes only the holder of an object it takes
            // as registered).
            object.set_instance_registered(true);
            try {
                guarded.initialise(instance, nullptr);
            } catch (...) {
                object.value_ptr() = nullptr;
            }
            object.set_instance_registered(false);
        }
        throw;
    }
}

template <std::size_t Slot>
void initialiseInSlot(detail::instance* instance, const void* holder)
{
    initialiseGuarded(guardedClasses[Slot], instance, holder);
}

template <std::size_t... Slots>
constexpr std::array<InitInstance, sizeof...(Slots)> slotInitialisers(std::index_sequence<Slots...>)
{
    return {&initialiseInSlot<Slots>...};
}

constexpr auto initialisers = slotInitialisers(std::make_index_sequence<GUARDED_CLASS_SLOTS>());

// A Python object that a reference into another object keeps that other alive
// for is marked as keeping it before the record of it is made, which allocates:
// when that fails, the object's end would find no record and end the process.
// Such an object keeps nothing; the reference it took of the other stays.
void deallocateGuarded(PyObject* self)
{
    auto* instance = reinterpret_cast<detail::instance*>(self);
    if (instance->has_patients) {
        detail::with_internals([&](detail::internals& internals) {
            if (internals.patients.find(self) == internals.patients.end()) {
                instance->has_patients = false;
            }
        });
    }
    detail::pybind11_object_dealloc(self);
}

void guardClass(detail::type_info& type)
{
    for (std::size_t slot = 0; slot < guardedClassCount; ++slot) {
        if (guardedClasses[slot].type == &type) {
            return;
        }
    }
    if (guardedClassCount == GUARDED_CLASS_SLOTS) {
        throw std::length_error("more classes than slots to guard their initialisation");
    }
    if (type.type->tp_dealloc == &detail::pybind11_object_dealloc) {
        type.type->tp_dealloc = &deallocateGuarded;
    }
    guardedClasses[guardedClassCount] = {&type, type.init_instance};
    type.init_instance = initialisers[guardedClassCount];
    ++guardedClassCount;
}

// The binding library's entry of every function: the handler of C++ exceptions
// inside it does not cover all it runs.
struct Dispatcher : py::cpp_function {
    static PyCFunction entry() { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatcher)); }

    static PyObject* guarded(PyObject* self, PyObject* arguments, PyObject* keywords)
    {
        try {
            return dispatcher(self, arguments, keywords);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }
};

void guardFunction(PyObject* function)
{
    if (function == nullptr || !PyCFunction_Check(function)) {
        return;
    }
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    if (definition->ml_meth == Dispatcher::entry()) {
        definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Dispatcher::guarded));
    }
}

bool isModuleName(std::string_view name)
{
    return name == "_ostrel_link" || name.starts_with("_ostrel_link.");
}

class ModuleWalk {
public:
    void walk(py::handle object)
    {
        if (!visited.insert(object.ptr()).second) {
            return;
        }
        if (PyModule_Check(object.ptr())) {
            if (isModuleName(PyModule_GetName(object.ptr()))) {
                walkNamespace(py::reinterpret_borrow<py::dict>(PyModule_GetDict(object.ptr())));
            }
        } else if (PyType_Check(object.ptr())) {
            walkClass(object);
        } else if (PyInstanceMethod_Check(object.ptr())) {
            guardFunction(PyInstanceMethod_GET_FUNCTION(object.ptr()));
        } else if (PyCFunction_Check(object.ptr())) {
            guardFunction(object.ptr());
        } else if (py::isinstance(object, staticMethod)) {
            walk(object.attr("__func__"));
        } else if (py::isinstance(object, property)) {
            for (const char* accessor : {"fget", "fset", "fdel"}) {
                walk(object.attr(accessor));
            }
        }
    }

private:
    void walkNamespace(const py::dict& names)
    {
        for (const auto& [name, value] : names) {
            walk(value);
        }
    }

    void walkClass(py::handle type)
    {
        const auto* pythonType = reinterpret_cast<PyTypeObject*>(type.ptr());
        const py::object module = type.attr("__module__");
        if (!py::isinstance<py::str>(module) || !isModuleName(module.cast<std::string_view>())) {
            return;
        }
        if (detail::type_info* registered = detail::get_type_info(const_cast<PyTypeObject*>(pythonType))) {
            if (reinterpret_cast<PyObject*>(registered->type) == type.ptr()) {
                guardClass(*registered);
            }
        }
        walkNamespace(py::reinterpret_borrow<py::dict>(pythonType->tp_dict));
    }

    const py::object staticMethod = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyStaticMethod_Type));
    const py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
    std::set<PyObject*> visited;
};

} // namespace

void guardFailedAllocations(py::module_& top)
{
    ModuleWalk().walk(top);
}
