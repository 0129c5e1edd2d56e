#include "pickling.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The module's own classes: the module's and its submodules', by their
// __module__.
bool ofModule(py::handle type, std::string_view module)
{
    const py::object name = type.attr("__module__");
    if (!py::isinstance<py::str>(name)) {
        return false;
    }
    const auto text = name.cast<std::string_view>();
    return text == module || (text.starts_with(module) && text.substr(module.size()).starts_with("."));
}

} // namespace

void refusePickling(py::handle type)
{
    type.attr("__reduce__") = py::cpp_function(
        [](py::handle self) -> py::object {
            throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
        },
        py::name("__reduce__"), py::is_method(type),
        "\n    Objects of this class cannot be pickled: raises TypeError.\n");
}

void refusePicklingWhereUndefined(py::module_& top)
{
    const auto module = top.attr("__name__").cast<std::string>();
    // The base of every class of the binding library stands just before object
    // in the order in which Python looks up a class's attributes.
    const py::tuple order = top.attr("ErrorObject").attr("__mro__");
    std::vector<py::object> unseen{order[order.size() - 2]};
    while (!unseen.empty()) {
        const py::object type = std::move(unseen.back());
        unseen.pop_back();
        for (py::handle subclass : type.attr("__subclasses__")()) {
            unseen.push_back(py::reinterpret_borrow<py::object>(subclass));
            const py::object own = subclass.attr("__dict__");
            if (ofModule(subclass, module) && !own.contains("__reduce__")) {
                refusePickling(subclass);
            }
        }
    }
}
