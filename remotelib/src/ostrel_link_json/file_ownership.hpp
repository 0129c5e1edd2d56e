#pragma once

#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

// Who a file is the process's to write, and what a new file must carry to
// stand for another: the system's protection of others' files in sticky
// folders, the user the system opens files for, a save's own file, and a
// file's state (owner, group, mode, extended attributes) and its carrying.
// Functions without state, for any thread; FileReplacement's roads call them.
namespace file_saving {

// What the users of a file see of it besides its content.
struct FileState {
    uid_t owner;
    gid_t group;
    // With the special bits.
    mode_t mode;
    // The extended attributes (the access ACL among them) by name.
    std::map<std::string, std::string> attributes;
};

// The user the system opens and makes files for on the calling thread: the
// effective user, but after setfsuid() (a file server's), as the thread's
// status tells (not setfsuid(-1), which a sandbox's filter of system calls,
// systemd's @system-service, kills the process for); the effective user
// where that cannot be read.
uid_t fileSystemUser();
// Whether the system refuses a plain open(O_CREAT) by the file-system
// user `opener` of the file, existing in the folder, as its protection of
// files in sticky folders does: a sticky folder, a file of neither the
// folder's owner nor the opener, and a folder writable by all, or (with
// the setting 2) by its group; a regular file or FIFO only where its
// setting (fs.protected_regular, fs.protected_fifos) is not 0.
bool refusedInStickyFolder(const struct stat& folder, const struct stat& file, uid_t opener, int protection);
// Whether that protection refuses a plain open of the regular file found at
// a name in the folder (a descriptor); none where the setting cannot be
// read. `protectedRegular` is the setting fs.protected_regular, read into it
// when first needed.
std::optional<bool> refusedAsAnothersFile(int folder, const struct stat& file, std::optional<int>& protectedRegular);
// Whether what a name holds may be another save's file of this process's
// user: a regular file of one link, owned as the process's own files are in
// the folder (`newFileOwner`: the owner a file made there gets, once learnt).
bool aSavesOwnFile(const struct stat& status, std::optional<uid_t> newFileOwner);

// The state of the descriptor's file; none, with the error, where it cannot all be read.
std::optional<FileState> stateOf(int descriptor, std::error_code& error);
// Gives the descriptor's file the state; an error when it cannot carry it all.
std::error_code giveState(int to, const FileState& wanted);
// Gives the descriptor's file the state of another.
std::error_code carryState(int from, int to);

} // namespace file_saving
