#pragma once

// What a thread notes of its own calls while they run (which connection's call
// waits on it, which session's gate it holds), so that a call made within the
// interruption's check of one of them can tell. The notes form a list on the
// thread's stack, innermost first, so that noting one allocates nothing (a
// call does not fail for it), and nothing of it is destroyed as the thread
// ends (a call made then, by a thread_local's destructor, finds it). Each Tag
// keeps a list of its own, also where two note the same kind of object.
template <class Tag, class T>
class NotedOnThisThread {
public:
    explicit NotedOnThisThread(const T& noted) noexcept : noted(&noted), outer(innermost) { innermost = this; }
    ~NotedOnThisThread() { innermost = outer; }
    NotedOnThisThread(const NotedOnThisThread&) = delete;
    NotedOnThisThread& operator=(const NotedOnThisThread&) = delete;

    // Whether the object is noted on this thread now.
    static bool contains(const T& object) noexcept
    {
        for (const NotedOnThisThread* note = innermost; note != nullptr; note = note->outer) {
            if (note->noted == &object) {
                return true;
            }
        }
        return false;
    }

private:
    static inline thread_local const NotedOnThisThread* innermost = nullptr;

    const T* noted;
    const NotedOnThisThread* outer;
};
