// The views of records in lists, and the old records kept for them.

#include "record_views.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace RecordViews {

namespace {

struct KeptRecords {
    const void* begin;
    const void* end;
    std::shared_ptr<void> records;
};

struct TrackedView {
    PyObject* view;
    const void* record;
};

// Everything here runs with the interpreter lock held.
struct Registry {
    // The live views by the address of their record: how many.
    std::map<const void*, std::size_t, std::less<>> liveViews;
    // By the weak reference that reports the view's end.
    std::unordered_map<PyObject*, TrackedView> byWeakReference;
    std::unordered_set<PyObject*> trackedViews;
    std::vector<KeptRecords> kept;

    bool anyWithin(const void* begin, const void* end) const
    {
        const auto first = liveViews.lower_bound(begin);
        return first != liveViews.end() && std::less<>()(first->first, end);
    }

    // Drops the kept records that no live view refers to any longer.
    void release(const void* record)
    {
        std::erase_if(kept, [&](const KeptRecords& entry) {
            const std::less<> before;
            return !before(record, entry.begin) && before(record, entry.end) && !anyWithin(entry.begin, entry.end);
        });
    }

    void viewGone(py::handle weakReference)
    {
        const auto found = byWeakReference.find(weakReference.ptr());
        if (found != byWeakReference.end()) {
            const TrackedView gone = found->second;
            byWeakReference.erase(found);
            trackedViews.erase(gone.view);
            const auto count = liveViews.find(gone.record);
            if (--count->second == 0) {
                liveViews.erase(count);
            }
            release(gone.record);
        }
        // The reference that track() kept for this callback.
        weakReference.dec_ref();
    }
};

// Never destroyed: views may end while the interpreter finalises, after the
// static objects of this library would be gone.
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

// Made once and never released, as the registry.
py::handle viewGoneCallback()
{
    static const py::handle callback =
        py::cpp_function([](py::handle weakReference) { registry().viewGone(weakReference); }).release();
    return callback;
}

} // namespace

void makeAtImport()
{
    registry();
    viewGoneCallback();
}

void track(py::handle view, const void* record)
{
    Registry& views = registry();
    if (views.trackedViews.contains(view.ptr())) {
        // The binding library hands out the existing object of a record that
        // already has one.
        return;
    }
    py::weakref weakReference(view, viewGoneCallback());
    // All three records or none: one that fails for want of memory takes back
    // those made before it, and the weak reference then goes without calling back.
    views.trackedViews.insert(view.ptr());
    try {
        views.byWeakReference.emplace(weakReference.ptr(), TrackedView{view.ptr(), record});
        try {
            ++views.liveViews[record];
        } catch (...) {
            views.byWeakReference.erase(weakReference.ptr());
            throw;
        }
    } catch (...) {
        views.trackedViews.erase(view.ptr());
        throw;
    }
    // Kept until the callback has run.
    weakReference.release();
}

bool anyViewWithin(const void* begin, const void* end)
{
    return registry().anyWithin(begin, end);
}

void keepWhileViewed(const void* begin, const void* end, std::shared_ptr<void> records)
{
    registry().kept.push_back({begin, end, std::move(records)});
}

} // namespace RecordViews
