// Setting and SettingsSet: the workstation's settings as scripts read, change and
// send them. A setting reached through a set is a view of the set's own entry
// that keeps the set alive.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "conversions.hpp"
#include "json_common/configuration/settings.hpp"
#include "pickling.hpp"
#include "register.hpp"

namespace {

using SettingHandle = std::shared_ptr<Setting>;
using SettingsSetHandle = std::shared_ptr<SettingsSet>;

// The entry under key, inserted when absent, shared with the set.
SettingHandle entryView(const SettingsSetHandle& set, const std::string& key)
{
    // The aliasing shared_ptr constructor shares ownership with the set but points at the entry,
    // so a Setting handed to Python keeps its whole set alive. Reading a missing key therefore
    // adds a default entry.
    return SettingHandle(set, &(*set)[key]);
}

// A setting's int: within 32 bits an INT, any other the DOUBLE of its value.
Setting integerSetting(const SettingInteger& integer)
{
    // std::visit instantiates the lambda once per alternative of the number variant, so each
    // alternative reaches the Setting constructor for its own type.
    return std::visit([](auto number) { return Setting(number); }, integer.number);
}

// A plain Python value as a setting: exactly bool, then int (see
// integerSetting), float, str, and the text form of anything else.
Setting typedSetting(const py::handle& value)
{
    // bool is tested before int because Python's True and False are ints too and would pass
    // PyLong_Check.
    if (PyBool_Check(value.ptr())) {
        // True and False are singletons, so comparing the pointer gives the value.
        return Setting(value.ptr() == Py_True);
    }
    if (PyLong_Check(value.ptr())) {
        // The int goes through the SettingInteger conversion, which holds it as one alternative of
        // a variant.
        return integerSetting(value.cast<SettingInteger>());
    }
    if (PyFloat_Check(value.ptr())) {
        // A float subclass passes PyFloat_Check too; ints were already taken above.
        return Setting(value.cast<double>());
    }
    if (PyUnicode_Check(value.ptr())) {
        // The std::string made by the cast lives until the end of this statement, which covers the
        // Setting constructor reading the view.
        return Setting(std::string_view(value.cast<std::string>()));
    }
    // Anything else is stored as the text that Python's str() gives. For example, None becomes
    // "None" and [1, 2] becomes "[1, 2]".
    return Setting(std::string_view(py::str(value).cast<std::string>()));
}

// Iterates over the keys the set had when the iterator was made, so that entries
// added meanwhile cannot invalidate it; entries are never removed, so every key
// still names one.
struct SettingsSetIterator {
    // Held so that the set outlives the iterator and every view it yields.
    SettingsSetHandle set;
    // Snapshot of the keys, taken by keysOf when the iterator is made.
    std::vector<std::string> keys;
    // Index into keys of the next pair to yield; reaching keys.size() ends the iteration.
    std::size_t next = 0;
};

// Returns the keys in the set's own iteration order, taking each entry's first member.
std::vector<std::string> keysOf(const SettingsSet& set)
{
    std::vector<std::string> keys;
    keys.reserve(set.size());
    for (const auto& entry : set) {
        keys.push_back(entry.first);
    }
    return keys;
}

// The iterator's Python type, unnamed in any module, as the binding library
// makes its own iterator types.
void defineSettingsSetIterator()
{
    // A null handle as scope puts the type in no module. module_local keeps it out of the type
    // registry that other extension modules share.
    py::class_<SettingsSetIterator> iteratorClass(py::handle(), "iterator", py::module_local());
    // In no module, so not found with the module's classes.
    refusePickling(iteratorClass);
    // __iter__ returns the iterator itself, as Python's iterator protocol requires.
    iteratorClass.def("__iter__", [](SettingsSetIterator& iterator) -> SettingsSetIterator& { return iterator; })
        .def("__next__", [](SettingsSetIterator& iterator) {
            // py::stop_iteration becomes Python's StopIteration, which ends a for loop.
            if (iterator.next >= iterator.keys.size()) {
                throw py::stop_iteration();
            }
            // Reads the key, then advances, so a further next after the last key also stops.
            const std::string& key = iterator.keys[iterator.next++];
            // Each pair is the key as a str and a shared view of its entry, so assigning through
            // the yielded Setting changes the set.
            return py::make_tuple(py::str(key), entryView(iterator.set, key));
        });
}

py::typing::Iterator<py::typing::Tuple<std::string, Setting>> iterate(const SettingsSetHandle& set)
{
    // py::cast moves the new iterator into a Python object of the type that
    // defineSettingsSetIterator registered.
    return py::cast(SettingsSetIterator{set, keysOf(*set)});
}

// The summary alone documents the default constructor, and it also opens every other constructor's
// docstring.
constexpr const char* settingSummary = "\n    A setting that can hold different types of values\n";
constexpr const char* settingDescription =
    "    \n"
    "    This class represents a single configuration setting that can store boolean, integer, \n"
    "    double or string values with automatic type management.\n"
    "    \n";
// Sentence shared by the two SettingsSet members that take plain Python values.
constexpr const char* automaticTyping =
    "    Python values are automatically converted to the appropriate setting type.\n";

// For example, settingConstructorDoc("Double value to store") ends with ":param value: Double
// value to store".
std::string settingConstructorDoc(const char* parameter)
{
    return std::string(settingSummary) + settingDescription + "    :param value: " + parameter + "\n";
}

// Binds Setting with constructors for each value kind, typed assign and get methods, update status
// and copies.
void defineSetting(py::module_& top)
{
    // Held by SettingHandle so that the shared views from entryView can be passed to Python.
    // Constructor overloads are tried in the order registered: text view, C string, bool, integer,
    // double.
    py::class_<Setting, SettingHandle>(top, "Setting")
        .def(py::init<>(), settingSummary)
        .def(py::init<std::string_view>(), py::arg("value"), settingConstructorDoc("String value to store").c_str())
        .def(py::init([](const char* value) {
                 // The converting pass hands None over as no text at all.
                 if (value == nullptr) {
                     // Surfaces in Python as TypeError, so Setting(None) fails here.
                     throw py::type_error("Setting(): value must not be None");
                 }
                 // make_shared matches the shared_ptr holder the class is declared with.
                 return std::make_shared<Setting>(value);
             }),
             py::arg("value"), settingConstructorDoc("C string value to store").c_str())
        .def(py::init<bool>(), py::arg("value"), settingConstructorDoc("Boolean value to store").c_str())
        .def(py::init([](const SettingInteger& value) { return std::make_shared<Setting>(integerSetting(value)); }),
             py::arg("value"), settingConstructorDoc("Integer value to store").c_str())
        .def(py::init<double>(), py::arg("value"), settingConstructorDoc("Double value to store").c_str())
        .def("assign_string", &Setting::assignString, py::arg("value"), py::return_value_policy::reference,
             "\n    Assign string value\n    \n"
             "    :param value: String value to assign\n"
             "    :returns: Reference to self\n")
        .def("assign_bool", &Setting::assignBool, py::arg("value"), py::return_value_policy::reference,
             "\n    Assign boolean value\n    \n"
             "    :param value: Boolean value to assign\n"
             "    :returns: Reference to self\n")
        .def("assign_int", &Setting::assignInt, py::arg("value"), py::return_value_policy::reference,
             "\n    Assign integer value\n    \n"
             "    :param value: Integer value to assign\n"
             "    :returns: Reference to self\n")
        .def("assign_double", &Setting::assignDouble, py::arg("value"), py::return_value_policy::reference,
             "\n    Assign double value\n    \n"
             "    :param value: Double value to assign\n"
             "    :returns: Reference to self\n")
        .def("get_type", &Setting::getType,
             "\n    Get the type of the setting\n    \n"
             "    :returns: :class:`ostrel_link.SettingType` enum value\n")
        .def("get_string_value", &Setting::getStringValue,
             "\n    Get string value\n    \n    :returns: String value\n")
        .def("get_bool_value", &Setting::getBoolValue, "\n    Get boolean value\n    \n    :returns: Boolean value\n")
        .def("get_int_value", &Setting::getIntValue, "\n    Get integer value\n    \n    :returns: Integer value\n")
        .def("get_double_value", &Setting::getDoubleValue,
             "\n    Get double value\n    \n    :returns: Double value\n")
        .def("as_string", &Setting::asString,
             "\n    Convert value to string representation\n    \n"
             "    :returns: String representation of the value\n")
        .def("successfully_updated", &Setting::successfullyUpdated,
             "\n    Check if setting was successfully updated\n    \n"
             "    :returns: True if setting was successfully updated\n")
        .def("get_update_failure_reason", &Setting::getUpdateFailureReason,
             "\n    Get reason for update failure\n    \n"
             "    :returns: :class:`ostrel_link.ErrorObject` with failure reason\n")
        .def("__str__", &Setting::asString,
             "\n    String representation of the setting\n    \n"
             "    :returns: String representation of the value\n")
        .def(
            "__copy__", [](const Setting& setting) { return std::make_shared<Setting>(setting); },
            "\n    Shallow copy of the setting\n    \n    :returns: Copy of the setting\n")
        .def(
            "__deepcopy__", [](const Setting& setting, const py::dict&) { return std::make_shared<Setting>(setting); },
            py::arg("memo"),
            "\n    Deep copy of the setting\n    \n"
            "    :param memo: Memoization dictionary (unused)\n"
            "    :returns: Deep copy of the setting\n");
}

// Binds SettingsSet with constructors, item access that yields shared views, length, iteration
// over a key snapshot, and copies.
void defineSettingsSet(py::module_& top)
{
    // Registered first, since iterate casts to this type.
    defineSettingsSetIterator();
    // Held by SettingsSetHandle so that entryView and iterate receive the owning pointer they
    // share with their views.
    py::class_<SettingsSet, SettingsSetHandle>(top, "SettingsSet")
        .def(py::init<>(), "\n    Create an empty settings set\n")
        .def(py::init([](std::vector<std::pair<std::string, Setting>> settings) {
                 // Built from (key, Setting) pairs in the order given.
                 return std::make_shared<SettingsSet>(std::move(settings));
             }),
             py::arg("settings"),
             "\n    Create settings set from vector of name and :class:`Setting` pairs\n    \n"
             "    :param settings: Vector of (key, :class:`Setting`) pairs\n")
        .def(py::init([](const std::vector<std::pair<std::string, py::object>>& values) {
                 // Every value is typed with typedSetting before the set is made, so a value that
                 // fails to convert leaves no half-built set.
                 std::vector<std::pair<std::string, Setting>> settings;
                 settings.reserve(values.size());
                 // Keys and values keep their list order. For example, [("a", True), ("b", 2.5)]
                 // gives a bool setting, then a double one.
                 for (const auto& [key, value] : values) {
                     settings.emplace_back(key, typedSetting(value));
                 }
                 return std::make_shared<SettingsSet>(std::move(settings));
             }),
             py::arg("settings"),
             (std::string("\n    Create settings set from Python list of (key, value) pairs\n    \n") +
              automaticTyping +
              "    \n"
              "    :param settings: List of (key, value) tuples where values can be bool, int, float, or str\n")
                 .c_str())
        .def("__getitem__", &entryView, py::arg("key"),
             "\n    Get setting by key\n    \n"
             "    :param key: Setting key name\n"
             "    :returns: :class:`ostrel_link.Setting` object\n")
        .def(
            "__setitem__", [](SettingsSet& set, const std::string& key, const Setting& value) { set[key] = value; },
            py::arg("key"), py::arg("value"),
            "\n    Set setting by key\n    \n"
            "    :param key: Setting key name\n"
            "    :param value: :class:`ostrel_link.Setting` object\n")
        .def(
            "__setitem__",
            [](SettingsSet& set, const std::string& key, const py::object& value) {
                // Typed first, so that a value that fails leaves the set as it was.
                Setting setting = typedSetting(value);
                // Assigning by key overwrites an existing entry or adds a new one. For example,
                // set["k"] = 7 stores an INT.
                set[key] = std::move(setting);
            },
            py::arg("key"), py::arg("value"),
            (std::string("\n    Set setting by key with automatic type detection\n    \n") + automaticTyping +
             "    \n"
             "    :param key: Setting key name\n"
             "    :param value: Value to set (bool, int, float, str, or other types converted to str)\n")
                .c_str())
        .def("__len__", &SettingsSet::size,
             "\n    Get number of settings\n    \n    :returns: Number of settings in the set\n")
        .def("size", &SettingsSet::size,
             "\n    Get number of settings\n    \n    :returns: Number of settings in the set\n")
        .def("__iter__", &iterate,
             "\n    Iterator over (key, setting) pairs\n    \n"
             "    :returns: Iterator yielding (key, :class:`ostrel_link.Setting`) tuples\n")
        .def("all_successfully_updated", &SettingsSet::allSuccessfullyUpdated,
             "\n    Check if all settings were successfully updated\n    \n"
             "    :returns: True if all settings were successfully updated\n")
        .def("keys", [](const SettingsSet& set) { return keysOf(set); },
             "\n    Get list of all setting keys\n    \n    :returns: List of setting key names\n")
        .def(
            "__copy__", [](const SettingsSet& set) { return std::make_shared<SettingsSet>(set); },
            "\n    Shallow copy of the settings set\n    \n    :returns: Copy of the settings set\n")
        .def(
            "__deepcopy__",
            [](const SettingsSet& set, const py::dict&) { return std::make_shared<SettingsSet>(set); },
            py::arg("memo"),
            "\n    Deep copy of the settings set\n    \n"
            "    :param memo: Memoization dictionary (unused)\n"
            "    :returns: Deep copy of the settings set\n");
}

} // namespace

// Setting is defined before SettingsSet, whose methods take and return Settings.
void init_settings_wrap(pybind11::module_& top)
{
    defineSetting(top);
    defineSettingsSet(top);
}
