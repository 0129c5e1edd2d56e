#pragma once

// List members of records as Python sees them: reading gives a new list whose
// items are views of the records inside the owner (each keeps its owner
// alive), so that changing an item changes the owner; writing replaces the
// whole member with copies.
//
// A view must never reach freed memory, also after its list was replaced or
// changed (an assignment, an element added or removed). So every such change
// goes through replace() or detach(): while views of the old records live, the
// old records are kept, and those views stay usable, detached from their owner
// (they read and write the record they had). The old records go with the last
// view of them.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "conversions.hpp"

namespace RecordViews {

// Makes what tracking keeps for the whole process, as the module is imported:
// made by a first view, it could be left half made in the child of a fork that
// another thread takes while Python code runs during the making.
void makeAtImport();

// Counts `view` as a live view of the record at `record` until it is gone.
void track(py::handle view, const void* record);

// Whether a live view refers to a record in [begin, end).
bool anyViewWithin(const void* begin, const void* end);

// Keeps `records`, which occupy [begin, end), while views of them live.
void keepWhileViewed(const void* begin, const void* end, std::shared_ptr<void> records);

template <class T>
bool anyViewOf(const std::vector<T>& records)
{
    return !records.empty() && anyViewWithin(records.data(), records.data() + records.size());
}

// A new list of views of the records, each keeping `owner` alive.
template <class T>
py::typing::List<T> viewsOf(std::vector<T>& records, py::handle owner)
{
    py::typing::List<T> views;
    for (T& record : records) {
        py::object view = py::cast(&record, py::return_value_policy::reference_internal, owner);
        track(view, &record);
        views.append(std::move(view));
    }
    return views;
}

// Replaces the member's records; the old ones stay while views of them live.
template <class T>
void replace(std::vector<T>& member, std::vector<T> replacement)
{
    std::vector<T> old = std::exchange(member, std::move(replacement));
    if (anyViewOf(old)) {
        // A moved vector keeps its elements where they are.
        const T* begin = old.data();
        const T* end = begin + old.size();
        keepWhileViewed(begin, end, std::make_shared<std::vector<T>>(std::move(old)));
    }
}

// Before the member changes in place (records added, removed or moved): the
// member then holds copies, and views taken before keep the records they had.
template <class T>
void detach(std::vector<T>& member)
{
    if (anyViewOf(member)) {
        replace(member, std::vector<T>(member));
    }
}

// The read-write property `name` over the list member `Member` of the class's
// type: items are views, assignment takes any sequence of the element class
// and replaces the member whole only once every item has converted.
template <auto Member, class Class>
void defineListProperty(Class& cls, const char* name, const char* doc = "")
{
    using Owner = typename Class::type;
    using Record = std::remove_cvref_t<decltype(std::declval<Owner&>().*Member)>;
    using Element = typename Record::value_type;
    cls.def_property(
        name,
        [](const py::object& self) -> py::typing::List<Element> {
            return viewsOf(self.cast<Owner&>().*Member, self);
        },
        [](Owner& self, std::vector<Element> items) { replace(self.*Member, std::move(items)); }, doc);
}

} // namespace RecordViews
