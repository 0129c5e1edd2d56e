#pragma once

#include <cstdint>

#include <sys/types.h>

// The process that made an object. A child of fork() holds copies of its
// parent's objects but, of the parent's threads, only the one that forked: the
// threads of a connection, the waits they serve and the locks they held at the
// fork are not the child's, and the connection's socket and event loop are
// shared with the parent. Such an object must not act in the child, nor be
// taken down there.
class OwningProcess {
public:
    // The calling process.
    OwningProcess() noexcept;

    // False in every process forked, directly or not, from the one that made
    // the object after it was made. Costs one atomic read.
    bool isCurrent() const noexcept;
    pid_t id() const noexcept { return pid; }

    // How many forks lie between the first process and the calling one; a
    // value met again means the very same process. Costs one atomic read.
    static std::uint64_t currentGeneration() noexcept;

private:
    pid_t pid;
    // How many forks lie between the first process and the owner: every
    // process that inherits the object counts more (fork handlers count them),
    // also one that got the owner's process id again.
    std::uint64_t generation;
};
