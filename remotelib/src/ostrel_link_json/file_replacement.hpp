#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "file_ownership.hpp"
#include "save_descriptors.hpp"
#include "save_spool.hpp"
#include "timed_pieces.hpp"

// Writes a local file so that a failure before the whole new content is ready
// leaves what was there, and fails only where a plain open('wb'), write and
// close of the same bytes would fail.
//
// The target is reached as a plain open for writing of its name reaches it (the
// system follows the links, with its protections, fs.protected_symlinks and
// fs.protected_regular among them); the writer resolves no name itself. A
// regular file is only found (O_PATH) and asked whether the process may write
// it; it is opened for writing only once the whole new content is ready, and
// only where it is written in place, so that an overlay never copies its old
// bytes up into its upper layer for a new file that replaces it. A FIFO or
// device is opened for writing at once, without waiting for a reader. Every
// later step works on the descriptor, or on the folder and name that still
// hold that very file, never on a name looked up anew.
//
// The content is written by the caller's writer, within commit(), as it
// comes (a download's pieces, a printer's text), on the calling thread.
//
// The roads, each for its case:
// - a new file beside (BESIDE): where the name holds nothing, or
//   the file itself with one link, in a folder that lets the process rename
//   there (an append-only folder never does). It is created readable and
//   writable by its owner alone (and no more than the target), takes the
//   content as it comes, is written back to its disk in pieces (the
//   interruption's check between them), gets the target's owner, group, mode
//   with the special bits, access ACL and other extended attributes (or what
//   any new file there gets), and takes the name (rename) once it is complete
//   and on disk. A state that it could not take is found before the content
//   is written, on an empty file of its own (probeNewFile), and the save
//   takes the road that follows at once. Nothing else holds the content:
//   where the new file fails (its writing, its syncing, its state or its
//   rename, for whatever reason but one a plain write would meet as well), it
//   is removed and the save starts over on the road that follows, the writer
//   writing the content again into a spool.
// - writing in place (IN_PLACE): a link to the file, other hard links, an
//   append-only folder, a file mounted over the name (a bind mount), or a new
//   file beside that failed. A file marked append-only or immutable fails the
//   save in open(), as a plain open('wb') fails. The content goes
//   into a spool, a file without a name (O_TMPFILE) in the system's temporary
//   folder, where the kernel runs its file system (the bytes of a FUSE one are
//   not read back: fusefat gives back short what it was given) and, where
//   that is the file system written, while it leaves room for the content
//   once more (which the writing in place of a copy-on-write file system, or a
//   plain write, needs whole), or else into memory. Once it is complete, the file found is
//   opened for writing as a plain open opens it, but keeping its bytes (a
//   file under another process's lease is opened once the lease is broken),
//   locked, and written over from the spool.
// - the plain write, which every road ends on where it fails, but for a
//   failure a plain write would meet as well (a file-size limit, the caller's
//   stop): the file emptied and written again (the new file beside giving its
//   room back first), or opened again truncated where the open that
//   keeps its bytes failed as a truncating open would not (an overlay without
//   room to copy it up, or interrupted as it copies: that open is not made
//   again). Where the name holds nothing, or a link to no file, and no new
//   file can be had beside (MADE_AT_NAME, MADE_THROUGH_LINK), the file is made
//   as a plain open makes it once the spool holds the content; a save that
//   then fails removes it, under its lock, unless another save has opened it
//   and locked or written it before that lock was taken.
// - straight (DIRECT): a FIFO or device, written as the content comes; a FIFO
//   without a reader fails at once.
// A spool that fails (no room in the temporary folder) is given up for the
// next place, where what it held is moved and the writing goes on; memory is
// the last. Only a
// failure of the writing in place or of the plain write can leave the
// file partly written, and its Failure says so. Extended attributes that the
// file system cannot list count as none; a system call that a signal
// interrupts is made again, but for the open that copies the old bytes.
//
// A save succeeds only when the name then holds the new content: a target
// deleted or renamed away meanwhile is made anew at its name, as a new file
// would be, and whatever else was put at the name is replaced by the new file,
// never written; a link at the name that no longer leads to the file opened
// fails the save. A save killed midway may leave its new file, hidden
// (".name.xxxxxxxx"), beside the target; a spool has no name to leave. A child
// forked during a save keeps none of its descriptors (save_descriptors.hpp).
//
// The writing in place holds an exclusive lock of the file (an open file
// description lock, F_OFD_SETLKW), which other saves, of this process or
// another, wait for before they write it in place: each leaves one whole
// version. The save lets it go as the writing ends, also where a child forked
// meanwhile shares the description. Programs that lock the file with fcntl() or lockf() are kept apart
// from it too; those that take no lock, or flock() ones, are not.
//
// The waits of a save (for a lease to be broken, for the lock, for a FIFO or
// device to take more bytes, for the new file's disk) wake at least every
// CallInterruption::POLL_INTERVAL on a thread with a CallInterruption (the
// disk as its pieces end) and end the save once its check says stop: it then
// fails with an error that isInterruption() tells, the target left as it was
// (a FIFO or device keeps what it took so far). Its writes and reads go in
// pieces sized by time at the pace of their medium (timed_pieces.hpp), the
// check between two, so that a save to a slow share is stopped as soon as one
// to a local disk. The writing in place runs to
// its end once the lock is taken: no check runs while the save holds the
// lock, so that a signal handler the check runs never meets it.
//
// Every library writer of a local file goes through this class: the XML export
// and the download of a resource to a file.
//
// Thread safety: an object belongs to one thread. Two objects with the same
// target each write a file of their own; the one committed last stays.
class FileReplacement {
public:
    // Where the writing failed: the new content could not be set up, or the
    // file a link to no file leads to could not be made (OPEN), its bytes did
    // not all reach the disk or could not be put in place (WRITE), or its
    // closing failed (CLOSE); or the writer could not make the content
    // (CONTENT), for a reason of its own, which its caller knows.
    enum class Step { OPEN, WRITE, CLOSE, CONTENT };
    struct Failure {
        Step step;
        std::error_code error;
        // The file opened was being written in place and may hold part of the new content.
        bool partlyWritten = false;
    };
    // Writes the whole content, from its start, through stream() or write();
    // false where it could not make it. Called once, or again where the save
    // starts over, for the same content.
    using Writer = std::function<bool()>;

    // What a writer adds to the reason of a failure that may have left the file partly written.
    static constexpr std::string_view PARTLY_WRITTEN = ", the file may be left partly written";

    explicit FileReplacement(std::filesystem::path target);
    // Removes the new file unless a commit put it in place.
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Finds the target and makes the new file beside, where it takes one; the
    // system's error when the target cannot be written.
    std::error_code open();
    // Where the writer writes the content, while it runs (buffered: its
    // errors show once it is flushed).
    std::FILE* stream() const noexcept { return file; }
    // Writes bytes of the content, unbuffered, while the writer runs; the
    // first error of the writing, after which no byte is taken.
    std::error_code write(std::span<const std::uint8_t> bytes);
    // Has the writer write the content and puts it in place of the target.
    std::optional<Failure> commit(const Writer& writer);
    // A reason of the caller's own to stop the waits of the writing and the
    // commit (for a FIFO's reader, for the new file's disk, for the lock),
    // asked with the calling thread's CallInterruption, and as it is: it ends
    // them as that interruption does. The waits of open() come before it.
    void alsoStopWhen(std::function<bool()> stop) { ownStop = std::move(stop); }

    // Whether the error is that of a save whose wait the calling thread's
    // CallInterruption ended.
    static bool isInterruption(std::error_code error);
    // Why a path cannot name a file, as open() finds it: it is empty, or it
    // names a directory ("dir/", "." or ".."); none where it can.
    static std::error_code notAFileName(const std::filesystem::path& path);

private:
    friend struct FileReplacementTestAccess;

    // The points between the steps that look at the target's name, where a test
    // may change what the name holds; nothing is called there in normal use.
    enum class Seam {
        FOLDER_OPENED,
        NAME_PROBED,
        TARGET_OPENED,
        NAME_RECORDED,
        CONTENT_READY,
        NAME_CHECKED,
        LOCKED,
        LINK_FOLLOWED,
        WRITTEN_IN_PLACE,
    };
    void atSeam(Seam seam)
    {
        if (seamHook) {
            seamHook(seam);
        }
    }

    enum class Plan {
        // A FIFO or device, written straight.
        DIRECT,
        // Nothing at the name, or a file of one link (`opened`): a new file
        // beside, renamed into place where it can carry the target's state.
        BESIDE,
        // The file opened, copied in place from the new content.
        IN_PLACE,
        // A link to no file: the file is made through it once the new content
        // is complete, and copied in place from it.
        MADE_THROUGH_LINK,
        // Nothing at the name, and no new file to be had beside: the file is
        // made at the name once the new content is complete, as a plain open
        // makes it, and written in place.
        MADE_AT_NAME,
    };
    // Where the whole new content is copied from the spool: a new file, or a file in place.
    enum class Into { NEW_FILE, FILE_IN_PLACE };
    // A file as the system knows it.
    struct Identity {
        dev_t device;
        ino_t inode;
        bool operator==(const Identity&) const = default;
    };
    static Identity identityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

    // Opens the target as a plain open for writing opens it, but keeping its
    // bytes and waiting while a lease holds it; where the name leads to no
    // file, ENOENT, or, given `create`, the file made there. An open that a
    // signal interrupts is made again, unless `interruptionEnds`: one that
    // copies the old bytes (an overlay's copy up) would begin that anew.
    std::error_code openTarget(bool create, bool interruptionEnds = false);
    // Finds what the name leads to: a regular file, which a plain open could
    // write, without opening it for writing (`foundOnly`); anything else
    // opened as openTarget opens it; what the system knows of it goes to `status`.
    std::error_code findTarget(struct stat& status);
    // Opens the file found for writing, once the new content is ready, as
    // openTarget does; where that fails as a truncating open would not (an
    // overlay that cannot copy the old bytes up), the file found is opened
    // again truncated, as a plain open('wb') opens it.
    struct Locked;
    Locked openFoundForWriting();
    // The file opened for writing writes with blocking writes.
    std::error_code writeBlocking() const;
    // Removes the file that the save made, open as the descriptor, from where
    // it is, if it is there still; whether it did.
    bool removeMade(int descriptor) const;
    // What the folder holds at the name now, links not followed; nothing when
    // the name is free, the system's error when it cannot be looked at.
    std::optional<struct stat> heldAtName(std::error_code& error) const;
    // Whether the name, followed as an open follows it, leads to the file opened.
    bool leadsToOpened() const;
    // Where the name no longer holds what was recorded: a failure to look, or
    // whether something is there now, which gets a new file (`anew`).
    struct Locked;
    std::optional<Locked> movedFromName() const;
    // Makes a hidden file in the folder with the mode (less the umask); its name goes to `made`.
    int createHidden(mode_t mode, std::string& made, std::error_code& error) const;
    // The new file beside, made now, which takes the content as it comes.
    std::error_code openHiddenStore(mode_t mode);
    // The file system the file is written on, where the road writes in place.
    dev_t writtenDevice() const;
    // Starts a writing of the content: a spool where the road needs one, and the stream.
    std::error_code beginWriting();
    // The stream's writing (fopencookie): all the bytes or nothing.
    static ssize_t writeStreamed(void* replacement, const char* bytes, std::size_t size);
    // Stores the streamed bytes after those stored so far (in the new file
    // or the spool), or sends them to the FIFO or device.
    std::error_code storeStreamed(const char* bytes, std::size_t size);
    // Gives up the new file for the road that follows, where the content is
    // written again into a spool in the temporary folder.
    void startOverWithoutNewFile();
    // Removes the new file, its name and its descriptor, where there is one.
    void removeHidden();
    // Flushes the stream and closes it; the failure of that writing.
    std::optional<Failure> endWriting();
    // The writer's content put in place, starting over where the place it went to failed.
    std::optional<Failure> writeAndPlace(const Writer& writer);
    // Puts the new file beside on its disk, or gives it up for the road that
    // follows, then puts the content in place.
    std::optional<Failure> placeContent();
    std::optional<Failure> place();
    // Waits for the exclusive lock of the file opened.
    std::error_code lockOpened();
    // Lets go of that lock, if the save holds it.
    void unlockOpened();
    // Removes the file made through a link to no file, where the new content
    // is not in it where the name leads; whether it did. Once the save has
    // taken its lock (`lockTaken`: or found the file system without locks),
    // the file is the save's; before, it is removed only while no other save
    // holds that lock and nothing was written into it. The lock stays held.
    bool removeMadeOpened(bool lockTaken);
    // What the writing under the lock came to: a failure, or none, or a name
    // that no longer holds the file opened and gets a new file (`anew`: whether
    // something is at the name).
    struct Locked {
        std::optional<Failure> failure = std::nullopt;
        std::optional<bool> anew = std::nullopt;
    };
    // Writes the file opened in place, under its lock, while the name holds it.
    Locked writeLocked();
    // Takes the lock of the file opened and writes it in place under it.
    Locked writeOpenedInPlace();
    // The last road, that of a plain open for writing at a name that held
    // nothing: the file made there, or another save's put there meanwhile,
    // written in place.
    std::optional<Failure> writeAtName();
    // Writes in place the file opened (or found only) at the name itself, of
    // the identity `openedIdentity`.
    Locked writeFileAtName();
    // Opens, or makes, the file at the name as a plain open does; whether it
    // is a regular file goes to `regular`.
    std::optional<Failure> openAtName(bool& regular);
    // Puts a new file with the content at the name, replacing whatever is
    // there: with the target's state where the name holds something
    // (`occupied`) and the plan carries that state, else with the state of any
    // new file.
    std::optional<Failure> placeAnew(bool occupied);
    // Closes what the save holds; a failure of closing the file written.
    std::optional<Failure> finish(std::optional<Failure> failure);
    // Copies the whole new content from the spool into the descriptor, which
    // is then cut to its length and synced; a new file (`hidden`), whose flush
    // the save gives up, is left to that flush (the descriptor then -1).
    std::optional<Failure> writeContentInto(int& descriptor, Into into);
    // Learns, once, the state a file made in the folder now gets (newFileState).
    std::error_code learnNewFileState();
    // Makes an empty file in the folder as a file is made there with the mode
    // (less the umask): without a name where the file system makes such
    // files, else with a hidden one, which goes after `use` has run on it.
    std::error_code withEmptyFile(mode_t mode, const std::function<void(int)>& use) const;
    // Whether a new file beside, made with the mode, will take the state
    // (`takesState`): tried on an empty file of its own, which no other user
    // can open where the file system makes files without a name, so that the
    // new file stays its owner's alone until it is complete, and what the file
    // system cannot give (no modes, no attributes, an owner the process may
    // not give) sends the save to the road that follows before its content is
    // written, once. The error of making that file.
    std::error_code probeNewFile(mode_t mode, const file_saving::FileState& wanted, bool& takesState) const;

    std::filesystem::path target;
    Plan plan = Plan::DIRECT;
    // The folder the target's name is in, as a descriptor (O_PATH).
    int folder = -1;
    // The target's name in that folder.
    std::string name;
    // The file the open for writing reached, and what the system knows it as;
    // -1 for a new target. A FIFO or device keeps O_NONBLOCK, so that a write
    // that would wait for its reader waits in slices.
    int opened = -1;
    Identity openedIdentity{};
    // What the name held once the file was opened: the file itself, or the link
    // that led to it; the file's own identity when the name changed meanwhile,
    // so that no later step takes what is there now for it.
    Identity recorded{};
    // The name leads to the file opened through a link.
    bool throughLink = false;
    // `opened` only finds the regular file (O_PATH), which is opened for
    // writing only once the new content is ready, if it is written in place.
    bool foundOnly = false;
    // The file found at the name, while openFoundForWriting opens it again; else -1.
    int foundKept = -1;
    // The file the name holds, while openTarget looks at it before it opens it; else -1.
    int lookedAt = -1;
    // An empty file made to learn from (withEmptyFile), while it is; else -1.
    mutable int emptyMade = -1;
    // The file opened was truncated as it was opened: a failure afterwards leaves it partly written.
    bool emptied = false;
    // The save holds the lock of the file opened.
    bool locked = false;
    // The save made the file opened, through a link to no file; it removes it
    // unless it holds the new content where the name leads.
    bool madeOpened = false;
    // The new file's name in the folder; empty when there is none or once it took the target's place.
    std::string hidden;
    // The new file beside, which takes the content as it comes; -1 where there is none.
    int store = -1;
    // A new file made to take the content from the spool as the name gets it anew (placeAnew), while it does; else -1.
    int madeAnew = -1;
    // The content where the road needs it whole before it writes (IN_PLACE,
    // MADE_THROUGH_LINK, MADE_AT_NAME), so that the road reads it from there.
    SaveSpool spool{[this] { return writtenDevice(); }};
    // The pieces of the writes to the target's file system (the new file
    // beside, the file written in place or straight), sized by its pace.
    TimedPieces targetPieces;
    // How many bytes of the content the new file beside holds in this writing.
    std::uint64_t stored = 0;
    // The writing (fopencookie) that stream() gives while the writer runs; null otherwise.
    std::FILE* file = nullptr;
    // Why the writing failed; it takes no byte after it.
    std::error_code streamError;
    // The place that took the content failed: the writing is given up and made again on the next road or spool.
    bool startingOver = false;
    // The state a file made in the folder gets, once learnt.
    std::optional<file_saving::FileState> newFileState;
    // The system's setting fs.protected_regular, read when first needed; given in tests.
    std::optional<int> protectedRegular;
    // The caller's reason to stop the save's waits (alsoStopWhen), or none.
    std::function<bool()> ownStop;
    // Empty but in tests.
    std::function<void(Seam)> seamHook;
    // The save's descriptors, which a child forked meanwhile does not keep; last, so
    // that it lists them from before the first is opened until after the last is closed.
    SaveDescriptors descriptorsListed{&folder,    &opened,    &foundKept,
                                      &lookedAt,  &emptyMade, &store,
                                      &madeAnew,  spool.heldDescriptor(), spool.movedDescriptor()};
};
