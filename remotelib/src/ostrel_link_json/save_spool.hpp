#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "timed_pieces.hpp"

// Where a save keeps its whole new content when its road needs it complete
// before it writes (the writing in place, the plain write, a file made at the
// name): a file without a name in the system's temporary folder, where the
// kernel runs its file system (the bytes of a FUSE one are not read back:
// fusefat gives back short what it was given) and, where that is the file
// system written, while it leaves room there for the content once more (which
// the writing in place of a copy-on-write file system, or a plain write,
// needs whole); else a file of memory; else the process's own memory. A place
// that fails (no room, no writing) is given up for the next, where what it
// held is moved and the writing goes on; one that cannot give back what it
// took has the writing start over after it.
//
// Thread safety: it belongs to its FileReplacement, whose thread alone touches it.
class SaveSpool {
public:
    // The places, each tried in turn until one can be had.
    enum class Place { TEMPORARY_FOLDER, MEMORY_FILE, PROCESS };

    // `writtenDevice` tells the file system the file is written on, asked as a
    // spool is made in the temporary folder.
    explicit SaveSpool(std::function<dev_t()> writtenDevice) : writtenDevice(std::move(writtenDevice)) {}
    ~SaveSpool() { close(); }
    SaveSpool(const SaveSpool&) = delete;
    SaveSpool& operator=(const SaveSpool&) = delete;

    // Begins a writing of the content: an empty spool at the first place from
    // the one where the next is made on that gives one.
    void begin();
    // Stores bytes after those it holds; where its place has no room or fails,
    // what it holds goes to the next place, which takes the rest. Where a
    // place cannot give back what it took, the writing is to start over at the
    // place after it (`startingOver` set).
    std::error_code take(const char* bytes, std::size_t size, bool& startingOver);
    // The file that holds the content, or -1 where the process's memory (kept()) does.
    int descriptor() const { return spool; }
    // Where the spool keeps that descriptor, for the listing of a save's descriptors.
    const int* heldDescriptor() const { return &spool; }
    // Where it keeps the descriptor of a place it moves the content from, as it does.
    const int* movedDescriptor() const { return &moving; }
    std::span<const std::uint8_t> kept() const { return keptBytes; }
    // How many bytes of the content it holds.
    std::uint64_t size() const { return stored; }
    // The pieces of the reads and writes of the spool's file, sized by its pace.
    TimedPieces& timedPieces() { return pieces; }
    // Lets go of the content.
    void close();

private:
    static Place placeAfter(Place place) { return static_cast<Place>(static_cast<int>(place) + 1); }
    // Makes the spool at the first place from `nextPlace` on that gives one.
    void open();
    // A file without a name for the spool at the place, as the spool's places
    // are, or -1; whether it is of the file system the file is written on.
    int fileAt(Place place, bool& ofWrittenSystem) const;
    // Whether a spool on the file system written leaves room there for what it
    // holds once it has taken `size` bytes more.
    bool leavesRoom(std::size_t size);
    // Stores bytes after those the spool holds, at its place.
    std::error_code store(const char* bytes, std::size_t size);
    // Moves what the spool holds into the next place that takes it, which then
    // takes the rest; where the spool cannot give it back, the writing starts
    // over at the place after it (`startingOver`).
    std::error_code move(bool& startingOver);

    const std::function<dev_t()> writtenDevice;
    // The file that holds the content; -1 where the process's memory (`keptBytes`) does.
    int spool = -1;
    // The place the content is moved from (move), while it is; else -1.
    int moving = -1;
    // Where the spool is, and where the next is made.
    Place place = Place::PROCESS;
    Place nextPlace = Place::TEMPORARY_FOLDER;
    // The spool is on the file system the file is written on, where it leaves
    // room for the content once more (leavesRoom); how many bytes it may hold
    // by the room last looked at.
    bool ofWrittenSystem = false;
    std::uint64_t roomLeftFor = 0;
    std::vector<std::uint8_t> keptBytes;
    TimedPieces pieces;
    // How many bytes of the content it holds.
    std::uint64_t stored = 0;
};
