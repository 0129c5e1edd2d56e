#pragma once

#include <cstddef>
#include <initializer_list>

// The descriptors that the saves of the process hold, which a child of fork()
// must not keep: each save lists, for its life, where it keeps them (its
// folder, the file found, looked at or opened at the name, an empty file it
// learns from, its new file, its spool and the one it moves the content from),
// and in the child of a fork every one of them open then is made a descriptor
// of nothing (/dev/null, read only). So the child holds no file, folder, FIFO
// or disk of a save for as long as it lives, and a save that goes on in the child (its fork made by a signal
// handler that its wait ran) meets no other file of those numbers and reaches
// none of the parent's files by its name.
//
// Thread safety: a listing belongs to its save's thread, which alone changes
// the descriptors it points to, setting one only once it is open and -1 before
// it closes it; the fork handler reads them in the child, where that thread no
// longer runs. The listings are nodes of a list that only grows, each taken
// again once free, and nothing of it is locked, so that a child forked at any
// moment finds it whole.
class SaveDescriptors {
public:
    // At most this many places of descriptors per save.
    static constexpr std::size_t MOST = 9;

    // Lists the places (at most MOST), which must outlive this object. Without
    // memory for a listing, the save's descriptors are not listed.
    explicit SaveDescriptors(std::initializer_list<const int*> places) noexcept;
    ~SaveDescriptors();
    SaveDescriptors(const SaveDescriptors&) = delete;
    SaveDescriptors& operator=(const SaveDescriptors&) = delete;

    // One save's places, a node of the list (save_descriptors.cpp).
    struct Listing;

private:
    Listing* const listing;
};
