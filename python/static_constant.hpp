#pragma once

// Read-only class attributes with a docstring that help() shows.

#include "conversions.hpp"

// The binding library's static property loses its docstring on Python 3.11: the
// property of a subclass keeps it in its instance dictionary, and that type has
// none. This subclass of it has one. Made once, for the whole process.
inline py::handle documentedStaticPropertyType(const py::handle& staticProperty)
{
    static PyObject* type = nullptr;
    if (type == nullptr) {
        py::dict members;
        members["__module__"] = "_ostrel_link";
        type = py::module_::import("builtins")
                   .attr("type")("StaticConstant", py::make_tuple(py::type::of(staticProperty)), members)
                   .release()
                   .ptr();
    }
    return type;
}

// The class attribute `name` of `cls`: reads `value`, refuses assignment.
template <class Class, class T>
void defineStaticConstant(Class& cls, const char* name, T value, const char* doc)
{
    cls.def_property_readonly_static(name, [value](const py::object&) { return value; });
    const py::object plain = cls.attr("__dict__")[name];
    py::object documented = documentedStaticPropertyType(plain)(plain.attr("fget"));
    // Set afterwards: 3.11 drops a docstring given to the constructor of a property subclass.
    documented.attr("__doc__") = doc != nullptr ? py::object(py::str(doc)) : py::none();
    py::setattr(cls, name, documented);
}
