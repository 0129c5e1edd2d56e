"""The files the library writes (XML exports, resource downloads) take the place of an existing file only once they
are complete: a failed write leaves the file byte for byte as it was and nothing beside it; a replaced file keeps its
permissions, and a symbolic link stays a link to the file written. Their errors read as text whatever the path."""
import contextlib
import errno
import fcntl
import os
import pathlib
import select
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing
from background_call import ended_with, on_thread
from processor_waits import Span
from protocol import failed
from resources import pattern
from test_datasets import cv_dataset, dc_header

pytestmark = pytest.mark.timeout(30)

WAVE = o.ResourceTypeEnum.WAVE
HERE = pathlib.Path(__file__).resolve().parent
# The good copy the user already has.
GOOD = bytes(range(256)) * 1000
# The file-size limit of the limited writers, below the size of what they write.
LIMIT = 65_536


def put(workstation, size):
    reply = workstation.call("resource_put", type="WAVE", name="stored", size=size)
    return o.Resource.from_id(WAVE, reply["resource"]["resource_id"])


def written_apart(limit, *arguments, prefix=()):
    """The error code's name and message that a writer gives in a process of its own (writer_script.py), started
    through the command `prefix` if one is given."""
    run = subprocess.run([*prefix, sys.executable, str(HERE / "writer_script.py"), str(limit), *map(str, arguments)],
                         capture_output=True, text=True, timeout=20, cwd=HERE)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


def limited(*arguments):
    """The error code's name that a writer gives in a process whose files cannot grow beyond LIMIT bytes."""
    return written_apart(LIMIT, *arguments)[0]


def download(link, workstation, target, size=500_000):
    """Fetched in two pieces (at most 393,216 bytes each)."""
    return link.download_resource_to_file(put(workstation, size), target).get_error_code_enum().name


def download_over_the_size_limit(link, workstation, target):
    return limited("download", workstation.port, put(workstation, 500_000).get_id(), target)


def download_refused(link, workstation, target):
    refusal = failed("RESOURCE_CONTENT_INVALID", "resource content invalid: {0}", ["read refused"])
    workstation.call("script", do="/WAVE/get", reply=refusal)
    return download(link, workstation, target)


def download_timed_out(link, workstation, target):
    link.set_request_timeout(0.2)
    workstation.call("script", do="/WAVE/get", no_reply=True)
    return download(link, workstation, target)


def download_of_a_resource_deleted_meanwhile(link, workstation, target):
    workstation.call("resource_options", delete_after_gets=1)
    return download(link, workstation, target)


def export_over_the_size_limit(link, workstation, target):
    return limited("export", 20_000, target)


FAILURES = [
    ("download, file-size limit", download_over_the_size_limit, "FILE_COULD_NOT_BE_WRITTEN"),
    ("download, workstation error", download_refused, "RESOURCE_CONTENT_INVALID"),
    ("download, time-out", download_timed_out, "OPERATION_TIMED_OUT"),
    ("download, resource deleted meanwhile", download_of_a_resource_deleted_meanwhile, "ID_NOT_FOUND"),
    ("export, file-size limit", export_over_the_size_limit, "FILE_COULD_NOT_BE_WRITTEN"),
]


@pytest.mark.parametrize("fail, code", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_a_failed_write_leaves_the_file_as_it_was(link, workstation, tmp_path, fail, code):
    target = tmp_path / "copy.bin"
    target.write_bytes(GOOD)

    assert fail(link, workstation, target) == code

    assert target.read_bytes() == GOOD
    assert os.listdir(tmp_path) == ["copy.bin"]


@pytest.mark.parametrize("fail, code", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_a_failed_write_through_a_link_to_no_file_makes_no_file(link, workstation, tmp_path, fail, code):
    """The file a link leads to is made only once the new content is complete: a failure before leaves no file."""
    (tmp_path / "data").mkdir()
    target = tmp_path / "copy.bin"
    target.symlink_to("data/copy.bin")

    assert fail(link, workstation, target) == code

    assert os.listdir(tmp_path / "data") == []
    assert os.readlink(target) == "data/copy.bin"


def downloaded(link, workstation, target):
    assert not link.download_resource_to_file(put(workstation, 1000), target)
    assert target.read_bytes() == pattern(1000)


def exported(link, workstation, target):
    assert not o.xml.OXmlExporter().save_as_file_standalone(cv_dataset(), target)
    assert type(o.xml.OXmlImporter().import_from_file_as_dc_dataset(target)) is o.xml.ImportedFile


WRITERS = [("download", downloaded), ("export", exported)]


@pytest.mark.parametrize("write", [c[1] for c in WRITERS], ids=[c[0] for c in WRITERS])
def test_a_replaced_file_keeps_its_permissions(link, workstation, tmp_path, write):
    target = tmp_path / "copy.bin"
    target.write_bytes(GOOD)
    target.chmod(0o604)

    write(link, workstation, target)

    assert stat.S_IMODE(target.stat().st_mode) == 0o604
    assert os.listdir(tmp_path) == ["copy.bin"]


@pytest.mark.parametrize("write", [c[1] for c in WRITERS], ids=[c[0] for c in WRITERS])
def test_a_symbolic_link_stays_a_link_to_the_file_written(link, workstation, tmp_path, write):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "copy.bin").write_bytes(GOOD)
    (tmp_path / "links").mkdir()
    through = tmp_path / "links" / "copy.bin"
    through.symlink_to("../data/copy.bin")

    write(link, workstation, through)

    assert through.is_symlink() and os.readlink(through) == "../data/copy.bin"
    assert os.listdir(tmp_path / "data") == ["copy.bin"]
    assert os.listdir(tmp_path / "links") == ["copy.bin"]


def without_permission_overrides():
    """The command that starts a process for which file permissions and ownership hold as for any user: run as root,
    one without the capabilities that let root write, search, own and change the mode of any file."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        pytest.skip("run as root without setpriv, so no writer can run without the capabilities that let root "
                    "write any file")
    return ["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search,-fowner,-fsetid,-chown"]


def download_apart(workstation, target, prefix):
    return written_apart("none", "download", workstation.port, put(workstation, 1000).get_id(), target, prefix=prefix)


def export_apart(workstation, target, prefix):
    return written_apart("none", "export", 20, target, prefix=prefix)


PERMISSION_WRITERS = [("download", download_apart), ("export", export_apart)]
# Of each writer, the reason of the failed open is the system's text for its errno, after what failed in the export's.
PROTECTIONS = [
    ("write-protected", 0o444, "FILE_COULD_NOT_BE_OPENED",
     {"download": os.strerror(errno.EACCES),
      "export": "could not open the file for writing: " + os.strerror(errno.EACCES)}),
    ("writable", 0o644, "NONE", {}),
]


@pytest.mark.parametrize("mode, code, reasons", [c[1:] for c in PROTECTIONS], ids=[c[0] for c in PROTECTIONS])
@pytest.mark.parametrize("writer, write", PERMISSION_WRITERS, ids=[c[0] for c in PERMISSION_WRITERS])
def test_a_file_the_process_may_not_write_is_not_replaced(workstation, tmp_path, writer, write, mode, code, reasons):
    target = tmp_path / "copy.bin"
    target.write_bytes(GOOD)
    target.chmod(mode)
    prefix = without_permission_overrides()
    # The permission holds there: a plain open for writing fails exactly when the mode forbids writing.
    probe = subprocess.run([*prefix, sys.executable, "-c", "import sys; open(sys.argv[1], 'r+b')", str(target)],
                           capture_output=True, text=True, timeout=20)
    assert (probe.returncode == 0) == bool(mode & stat.S_IWUSR), probe.stderr

    name, message = write(workstation, target, prefix)

    assert name == code, message
    if writer in reasons:
        assert message.endswith(f"could not be opened: {reasons[writer]}"), message
    assert (target.read_bytes() == GOOD) == (code != "NONE")
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert os.listdir(tmp_path) == ["copy.bin"]


# Users and a group that own nothing here and of which the tests' process is no member.
OTHER_USER, THIRD_USER, OTHER_GROUP = 65534, 65533, 65534


def access_acl(named_user):
    """An access ACL in the file system's form: the owner rw, a named user rw, the owning group r, the mask rw, others
    nothing."""
    entries = [(0x01, 6, 0xFFFFFFFF), (0x02, 6, named_user), (0x04, 4, 0xFFFFFFFF), (0x10, 6, 0xFFFFFFFF),
               (0x20, 0, 0xFFFFFFFF)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


def file_with_an_access_acl(folder):
    target = folder / "copy.bin"
    target.write_bytes(GOOD)
    target.chmod(0o640)
    os.setxattr(target, "system.posix_acl_access", access_acl(OTHER_USER))
    return target


def file_with_a_second_link(folder):
    target = folder / "copy.bin"
    target.write_bytes(GOOD)
    os.link(target, folder / "link.bin")
    return target


def another_users_file_in_a_sticky_folder(folder):
    """The process owns neither the file nor the folder, so that it may not rename the file there."""
    drop = folder / "drop"
    drop.mkdir()
    target = drop / "copy.bin"
    target.write_bytes(GOOD)
    target.chmod(0o666)
    os.chown(target, THIRD_USER, THIRD_USER)
    os.chown(drop, OTHER_USER, OTHER_GROUP)
    drop.chmod(0o1777)
    return target


def writable_file_in_a_folder_the_process_may_not_write(folder):
    shut = folder / "shut"
    shut.mkdir()
    target = shut / "copy.bin"
    target.write_bytes(GOOD)
    shut.chmod(0o555)
    return target


def path_close_to_the_systems_limit(folder):
    """4,090 bytes with a short last name: the new file's name beside it would be longer than the system takes."""
    deep = str(folder)
    while len(deep) + 250 + 10 < 4090:
        deep += "/" + "d" * 250
    deep += "/" + "e" * (4090 - len(deep) - 1 - 9)
    os.makedirs(deep)
    target = pathlib.Path(deep) / "copy.bin"
    assert len(str(target)) == 4090
    target.write_bytes(GOOD)
    return target


def file_state(path):
    """What the users of a file see of it besides its content."""
    status = os.stat(path)
    return (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode), status.st_nlink,
            {name: os.getxattr(path, name) for name in os.listxattr(path)})


SAVED_FILES = [
    ("access ACL", file_with_an_access_acl),
    ("second hard link", file_with_a_second_link),
    ("another user's file in a sticky folder", another_users_file_in_a_sticky_folder),
    ("writable file in a folder the process may not write", writable_file_in_a_folder_the_process_may_not_write),
    ("path close to the system's limit", path_close_to_the_systems_limit),
]


def plain_open_refusal(target, prefix):
    """The system's reason when a plain open for writing of the target, started through the command `prefix`, is
    refused; None when it is not."""
    probe = subprocess.run([*prefix, sys.executable, "-c", "import os, sys\ntry:\n"
                            "    os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT))\n"
                            "except OSError as error:\n    print(error.strerror)", str(target)],
                           capture_output=True, text=True, timeout=20)
    assert probe.returncode == 0, probe.stderr
    return probe.stdout.strip() or None


@pytest.mark.parametrize("make", [c[1] for c in SAVED_FILES], ids=[c[0] for c in SAVED_FILES])
@pytest.mark.parametrize("writer, write", PERMISSION_WRITERS, ids=[c[0] for c in PERMISSION_WRITERS])
def test_a_saved_file_stays_the_file_its_users_knew(workstation, tmp_path, writer, write, make):
    """Saved without the capabilities that override permissions and ownership: the file keeps its owner, group, mode,
    access ACL and hard links, and nothing is left beside it. Where the system refuses a plain open for writing of the
    file (another user's file in a sticky folder, under fs.protected_regular), the save is refused the same way."""
    if os.geteuid() != 0:
        pytest.skip("the files of other users are made by root")
    target = make(tmp_path)
    before = file_state(target)
    beside = sorted(os.listdir(target.parent))
    prefix = without_permission_overrides()
    refusal = plain_open_refusal(target, prefix)

    name, message = write(workstation, target, prefix)

    if refusal:
        assert name == "FILE_COULD_NOT_BE_OPENED" and message.endswith(refusal), message
        assert target.read_bytes() == GOOD
    else:
        assert name == "NONE", message
        assert target.read_bytes() != GOOD
    assert file_state(target) == before
    assert sorted(os.listdir(target.parent)) == beside
    for other in beside:
        if os.path.samefile(target.parent / other, target):
            assert (target.parent / other).read_bytes() == target.read_bytes()


@pytest.mark.parametrize("writer, write", PERMISSION_WRITERS, ids=[c[0] for c in PERMISSION_WRITERS])
def test_a_fifo_without_a_reader_gives_the_systems_reason_at_once(workstation, tmp_path, writer, write):
    """Instead of an open that waits for a reader for good, holding the interpreter lock."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)

    name, message = write(workstation, fifo, ())

    assert name == "FILE_COULD_NOT_BE_OPENED", message
    assert message.endswith(os.strerror(errno.ENXIO)), message
    assert os.listdir(tmp_path) == ["pipe"]


# How long the workstation holds back the second piece of a download.
HELD_BACK = 1.5


def test_a_download_into_a_fifo_reaches_its_reader_as_it_comes(link, workstation, tmp_path):
    """The reader of a FIFO gets the first piece of a download while the workstation still holds back the second,
    and the whole resource in order by the end: the content is written as it comes, not once it is all there."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    resource = put(workstation, 500_000)
    link.set_request_timeout(10 * HELD_BACK)
    workstation.call("script", do="/WAVE/get", act=True)
    workstation.call("script", do="/WAVE/get", act=True, delay=HELD_BACK)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    received = bytearray()
    first = []
    ended = threading.Event()

    def read():
        # Until the download has ended and the FIFO holds nothing more.
        while True:
            readable, _, _ = select.select([reader], [], [], 0.05)
            piece = os.read(reader, 1 << 20) if readable else b""
            if piece and not first:
                first.append(time.monotonic())
            received.extend(piece)
            if not piece and ended.is_set():
                return

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    try:
        error = link.download_resource_to_file(resource, fifo)
        returned = time.monotonic()
    finally:
        ended.set()
        thread.join(10)
        os.close(reader)

    assert not error, str(error)
    assert first and returned - first[0] > HELD_BACK / 2, "the first byte came as the download ended"
    assert bytes(received) == pattern(500_000)


def bytes_in_pipe(reader):
    """How many bytes a FIFO holds for its reader."""
    return struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0]


@contextlib.contextmanager
def download_waiting_for_its_reader(link, workstation, tmp_path, size):
    """A download of `size` bytes into a FIFO whose reader reads nothing within the block, which begins once the pipe
    is full: yields the resource, the download's thread and outcome, and the bytes the reader has once the block has
    ended, read to the download's end."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    resource = put(workstation, size)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    received = bytearray()
    download = on_thread(lambda: link.download_resource_to_file(resource, fifo))
    try:
        deadline = time.monotonic() + 10
        while bytes_in_pipe(reader) < fcntl.fcntl(reader, fcntl.F_GETPIPE_SZ) and time.monotonic() < deadline:
            time.sleep(0.005)
        yield resource, download, received
    finally:
        deadline = time.monotonic() + 10
        while download[0].is_alive() and time.monotonic() < deadline:
            if select.select([reader], [], [], 0.05)[0]:
                received += os.read(reader, 1 << 20)
        received += os.read(reader, 1 << 20)
        os.close(reader)


def test_a_download_into_a_fifo_whose_reader_waits_holds_nothing_of_the_connection(link, workstation, tmp_path):
    """While a download waits for its FIFO's reader, who reads nothing for 2 s, the connection goes on: another
    thread's call is answered, the keep-alive runs, and the download ends whole once the reader reads."""
    with download_waiting_for_its_reader(link, workstation, tmp_path, 2_000_000) as (_, download, received):
        started = Span()
        status = link.get_workstation_status()
        answered, answered_wall = started.figures()
        time.sleep(1.7)
        assert download[0].is_alive(), "the download did not wait for its reader"
    error = ended_with(*download)

    assert isinstance(status, o.WorkstationStatus), status
    assert answered < 1.0, f"another call waited {answered:.2f} s net ({answered_wall:.2f} s on the wall clock)"
    assert not error, str(error)
    assert bytes(received) == pattern(2_000_000)


STOPS = [("cancel_pending_operations", lambda link: link.cancel_pending_operations()),
         ("disconnect", lambda link: link.disconnect())]


# Each stop, alone and once the connection was lost with the content all come (one piece).
STOPPED_DOWNLOADS = [(name, stop, False) for name, stop in STOPS] + [
    (f"{name} after a loss", stop, True) for name, stop in STOPS]


@pytest.mark.parametrize("stop, lost", [s[1:] for s in STOPPED_DOWNLOADS], ids=[s[0] for s in STOPPED_DOWNLOADS])
def test_a_download_into_a_fifo_whose_reader_never_reads_ends_with_the_callers_stop(link, workstation, tmp_path, stop,
                                                                                    lost):
    """A download into a FIFO whose reader holds it open and never reads waits for that reader with no time-out, as a
    plain streaming program does; the caller's cancel_pending_operations or disconnect, on another thread, ends it at
    once with STOPPED_MANUALLY, as it ends any call, the reader having the start of the content, also where the
    connection was lost before, which alone leaves the download to go on; and the connection that a cancel leaves
    answers the next call as ever."""
    size = 300_000 if lost else 2_000_000
    with download_waiting_for_its_reader(link, workstation, tmp_path, size) as (resource, download, received):
        if lost:
            workstation.call("drop")
            deadline = time.monotonic() + 10
            while link.is_connected() and time.monotonic() < deadline:
                time.sleep(0.005)
            assert not link.is_connected()
        stopped = Span()
        stopping = on_thread(lambda: stop(link))
        download[0].join(5)
        took = stopped.figures()[0]
        stopping[0].join(5)
        stopped_alone = not stopping[0].is_alive()
    error = ended_with(*download)

    assert took < 1.0, f"the download ended {took:.2f} s after the stop"
    assert stopped_alone, "the stop waited for the download"
    assert error.get_error_code_enum() == o.ErrorCodeEnum.STOPPED_MANUALLY, str(error)
    assert received and pattern(size).startswith(received)
    if stop is STOPS[0][1] and not lost:
        assert bytes(link.retrieve_resource(resource, 10)) == pattern(10)


def test_a_download_into_a_fifo_whose_connection_is_lost_once_the_content_came_ends_whole(link, workstation, tmp_path):
    """A connection lost while the last piece waits for the FIFO's reader takes nothing from the download: the reader
    gets the whole content and the call succeeds, as a plain streaming program that has read it all would."""
    # One piece, larger than the pipe.
    with download_waiting_for_its_reader(link, workstation, tmp_path, 300_000) as (_, download, received):
        workstation.call("drop")
        deadline = time.monotonic() + 10
        while link.is_connected() and time.monotonic() < deadline:
            time.sleep(0.005)
        assert not link.is_connected()
    error = ended_with(*download)

    assert not error, str(error)
    assert bytes(received) == pattern(300_000)


def test_an_export_to_standard_output_that_is_a_pipe_goes_down_the_pipe():
    """/dev/stdout leads where a plain open of it leads: to the pipe, ahead of what the program prints after it."""
    lines = written_apart("none", "export", 20, "/dev/stdout")

    assert lines[0].startswith("<?xml"), lines[:3]
    assert lines[-2:] == ["NONE", "no error occoured"]


# Writers of more than 64 KiB.
LARGE_WRITERS = [
    ("download", lambda workstation, target, prefix: written_apart(
        "none", "download", workstation.port, put(workstation, 200_000).get_id(), target, prefix=prefix)),
    ("export", lambda workstation, target, prefix: written_apart("none", "export", 5000, target, prefix=prefix)),
]


@pytest.mark.parametrize("writer, write", LARGE_WRITERS, ids=[c[0] for c in LARGE_WRITERS])
def test_a_failure_while_writing_in_place_says_the_file_may_be_partly_written(workstation, tmp_path, writer, write):
    """A file of two links is written in place; on a file system of 64 KiB (mounted in a mount namespace of the
    writer's own) that writing fails midway, and the error says so."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mounting a small file system takes root and unshare")
    small = tmp_path / "small"
    small.mkdir()
    target = small / "copy.bin"
    prepare = (f"mount -t tmpfs -o size=64k tmpfs {shlex.quote(str(small))} && printf good > {shlex.quote(str(target))}"
               f" && ln {shlex.quote(str(target))} {shlex.quote(str(small / 'link.bin'))} && exec \"$@\"")
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c", prepare, "sh",
              *without_permission_overrides()]

    name, message = write(workstation, target, prefix)

    assert name == "FILE_COULD_NOT_BE_WRITTEN", message
    assert message.endswith(f"{os.strerror(errno.ENOSPC)}, the file may be left partly written"), message


@pytest.mark.parametrize("writer, write", LARGE_WRITERS, ids=[c[0] for c in LARGE_WRITERS])
def test_a_folder_without_room_for_the_new_file_has_the_file_written_in_place(workstation, tmp_path, writer, write):
    """A file system of 1 MiB (mounted in a mount namespace of the writer's own) that a file of 400 kB and a filler
    leave full: the new file beside the target runs out of space, and the target is written in place instead."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mounting a small file system takes root and unshare")
    small = tmp_path / "small"
    small.mkdir()
    target = small / "copy.bin"
    folder, file = shlex.quote(str(small)), shlex.quote(str(target))
    prepare = (f"mount -t tmpfs -o size=1m tmpfs {folder} && head -c 400000 /dev/zero > {file}"
               f" && {{ dd if=/dev/zero of={folder}/filler bs=4096 2>/dev/null; true; }} && \"$@\""
               f" && ls -A {folder} && wc -c < {file}")
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c", prepare, "sh",
              *without_permission_overrides()]

    name, message, *listed, size = write(workstation, target, prefix)

    assert name == "NONE", message
    assert listed == ["copy.bin", "filler"]
    assert 100_000 < int(size) < 400_000


@pytest.mark.parametrize("writer, write", PERMISSION_WRITERS, ids=[c[0] for c in PERMISSION_WRITERS])
def test_a_new_file_needs_one_free_inode(workstation, tmp_path, writer, write):
    """A file system (mounted in a mount namespace of the writer's own) with one inode left: a save to a free name
    succeeds, and the file has the mode of any new file."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mounting a small file system takes root and unshare")
    small = tmp_path / "small"
    small.mkdir()
    target = small / "copy.bin"
    folder, file = shlex.quote(str(small)), shlex.quote(str(target))
    prepare = (f"mount -t tmpfs -o size=1m,nr_inodes=16 tmpfs {folder} && i=0"
               f" && while true 2>/dev/null > {folder}/filler-$i; do i=$((i+1)); done && rm {folder}/filler-0"
               f" && \"$@\" && stat -c %a {file}")
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c", prepare, "sh",
              *without_permission_overrides()]
    mask = os.umask(0)
    os.umask(mask)

    name, message, mode = write(workstation, target, prefix)

    assert name == "NONE", message
    assert int(mode, 8) == 0o666 & ~mask


def download_into(link, workstation, target):
    return link.download_resource_to_file(put(workstation, 1000), target)


def export_into(link, workstation, target):
    return o.xml.OXmlExporter().save_as_file_standalone(cv_dataset(), target)


@pytest.mark.parametrize("write", [download_into, export_into], ids=["download", "export"])
def test_a_link_into_a_missing_folder_gives_the_error_of_its_open(link, workstation, tmp_path, write):
    """The file a link to no file leads to is made once the content is ready; where it cannot be made, the error is
    the open's, and nothing is left."""
    target = tmp_path / "copy.bin"
    target.symlink_to("missing/copy.bin")

    error = write(link, workstation, target)

    assert error.get_error_code_enum().name == "FILE_COULD_NOT_BE_OPENED", str(error)
    assert str(error).endswith(os.strerror(errno.ENOENT)), str(error)
    assert os.listdir(tmp_path) == ["copy.bin"]


def a_folder(folder):
    folder.mkdir()
    return folder


def below_a_file(folder):
    folder.write_bytes(GOOD)
    return folder / "sub" / "copy.bin"


# Where a writer is sent, in or at a folder whose name holds byte 0xFF, and the error code of each writer.
UNWRITABLE = [
    ("a folder", a_folder, {"download": "FILE_COULD_NOT_BE_OPENED", "export": "FILE_COULD_NOT_BE_OPENED"}),
    ("below a file", below_a_file, {"download": "FILE_COULD_NOT_BE_OPENED", "export": "FILE_COULD_NOT_BE_OPENED"}),
]
PATH_FORMS = [("str", os.fsdecode), ("bytes", os.fsencode)]


@pytest.mark.parametrize("form", [c[1] for c in PATH_FORMS], ids=[c[0] for c in PATH_FORMS])
@pytest.mark.parametrize("place, codes", [c[1:] for c in UNWRITABLE], ids=[c[0] for c in UNWRITABLE])
@pytest.mark.parametrize("writer, write", [("download", download_into), ("export", export_into)],
                         ids=["download", "export"])
def test_the_error_of_a_path_that_is_not_utf8_reads_as_text(link, workstation, tmp_path, writer, write, place, codes,
                                                             form):
    folder = tmp_path / os.fsdecode(b"x\xff")
    error = write(link, workstation, form(place(folder)))

    assert error.get_error_code_enum().name == codes[writer]
    text = str(error)
    assert error.get_message_formatted() == text
    assert all(isinstance(parameter, str) for parameter in error.get_message_parameters())
    # Each byte that starts no UTF-8 sequence reads as U+FFFD.
    assert os.fsencode(folder).decode("utf-8", "replace") in text


# The old content of a file written in place: longer than the new, of a byte that no new content holds.
OLD_BYTE = b"\xff"


def large_dataset(rows=100_000):
    """A DC dataset whose export takes about 5 MB."""
    return testing.dc_dataset(dc_header(["voltage", "current", "time"], ["V", "A", "s"]),
                              [[i / 7 for i in range(rows)], [i / 11 for i in range(rows)],
                               [i / 13 for i in range(rows)]], "job-0001")


def through_a_second_hard_link(folder):
    (folder / "data").mkdir()
    file = folder / "data" / "copy.bin"
    file.write_bytes(OLD_BYTE * (8 << 20))
    os.link(file, folder / "data" / "link.bin")
    return file, file


def through_a_symbolic_link(folder):
    (folder / "data").mkdir()
    file = folder / "data" / "copy.bin"
    file.write_bytes(OLD_BYTE * (8 << 20))
    (folder / "copy.bin").symlink_to("data/copy.bin")
    return folder / "copy.bin", file


IN_PLACE_TARGETS = [("second hard link", through_a_second_hard_link), ("symbolic link", through_a_symbolic_link)]


def signal_as_the_writing_in_place_begins(file, signal_number):
    """A thread that sends the signal to the process as the first new byte reaches the file, which holds OLD_BYTE
    only; set once sent."""
    sent = threading.Event()

    def watch():
        watched = os.open(file, os.O_RDONLY)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if os.pread(watched, 1, 0) != OLD_BYTE:
                    os.kill(os.getpid(), signal_number)
                    sent.set()
                    return
        finally:
            os.close(watched)

    threading.Thread(target=watch, daemon=True).start()
    return sent


def export_large(link, workstation, target):
    return o.xml.OXmlExporter().save_as_file_standalone(large_dataset(), target)


def download_large(link, workstation, target):
    return link.download_resource_to_file(put(workstation, 8_000_000), target)


def exported_whole(file):
    content = file.read_bytes()
    return OLD_BYTE not in content and type(o.xml.OXmlImporter().import_from_file_as_dc_dataset(file)) is \
        o.xml.ImportedFile


def downloaded_whole(file):
    return file.read_bytes() == pattern(8_000_000)


LARGE_SAVES = [("export", export_large, exported_whole), ("download", download_large, downloaded_whole)]


@pytest.mark.parametrize("make", [c[1] for c in IN_PLACE_TARGETS], ids=[c[0] for c in IN_PLACE_TARGETS])
@pytest.mark.parametrize("save, whole", [c[1:] for c in LARGE_SAVES], ids=[c[0] for c in LARGE_SAVES])
def test_ctrl_c_while_a_file_is_written_in_place_lets_the_writing_end(link, workstation, tmp_path, save, whole,
                                                                      make):
    """Ctrl-C as the first new byte reaches a file written in place: the writing runs to its end, and then the
    KeyboardInterrupt comes; the file holds the whole new content, never the start of the new and the rest of the
    old."""
    target, file = make(tmp_path)
    interrupted = False
    sent = signal_as_the_writing_in_place_begins(file, signal.SIGINT)
    try:
        try:
            save(link, workstation, target)
        finally:
            # The interruption comes as the save ends, or here.
            sent.wait(10)
    except KeyboardInterrupt:
        interrupted = True

    assert sent.is_set() and interrupted
    content = file.read_bytes()
    assert whole(file), f"{len(content)} bytes, {content.count(OLD_BYTE)} of them old"


@pytest.mark.parametrize("make", [c[1] for c in IN_PLACE_TARGETS], ids=[c[0] for c in IN_PLACE_TARGETS])
def test_a_signal_handler_that_exports_to_the_file_an_export_writes_in_place_ends_and_so_does_the_export(tmp_path,
                                                                                                          make):
    """A SIGUSR1 handler that exports a small dataset to the very file that the export it interrupts writes in
    place: both end (a SIGALRM bounds the wait), each with its whole content, and the file holds the handler's,
    which runs once the writing in place has ended."""
    target, file = make(tmp_path)
    within = []

    def handler(number, frame):
        within.append(o.xml.OXmlExporter().save_as_file_standalone(cv_dataset(), target))

    def bound(number, frame):
        raise TimeoutError("a save waited 10 s")

    previous = signal.signal(signal.SIGUSR1, handler), signal.signal(signal.SIGALRM, bound)
    signal.alarm(10)
    try:
        sent = signal_as_the_writing_in_place_begins(file, signal.SIGUSR1)
        error = o.xml.OXmlExporter().save_as_file_standalone(large_dataset(), target)
        sent.wait(10)
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGUSR1, previous[0])
        signal.signal(signal.SIGALRM, previous[1])

    assert not error and len(within) == 1 and not within[0], (error, within)
    # The handler's three rows, not the export's 100,000.
    assert exported_whole(file) and file.stat().st_size < 100_000


def locked_for_writing(file):
    """A descriptor of an open file description of its own that holds the write lock of the whole file, as a save that
    writes it in place locks it; None where another description holds a lock of it."""
    descriptor = os.open(file, os.O_RDWR)
    try:
        fcntl.fcntl(descriptor, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    except BlockingIOError:
        os.close(descriptor)
        return None
    return descriptor


def test_a_child_forked_during_a_save_holds_no_lock_once_the_save_has_returned(tmp_path):
    """A SIGUSR1 handler forks a child, which lives on, while an export waits for the lock of the file it writes in
    place (held by the test): the child shares the export's open file, but once the export has returned the file can
    be locked at once."""
    target, file = through_a_second_hard_link(tmp_path)
    holder = locked_for_writing(file)
    assert holder is not None
    child_waits, child_goes = os.pipe()
    children = []
    forked = threading.Event()

    def handler(number, frame):
        child = os.fork()
        if child == 0:
            os.close(child_goes)
            os.read(child_waits, 1)
            os._exit(0)
        children.append(child)
        forked.set()

    def spooled():
        """Whether the export's spool is there: a file without a name ("#INODE (deleted)"), or of memory."""
        for fd in os.listdir("/proc/self/fd"):
            with contextlib.suppress(OSError):
                link = os.readlink(f"/proc/self/fd/{fd}")
                if link.startswith("/memfd:ostrel-link-save") or os.path.basename(link).startswith("#"):
                    return True
        return False

    def fork_then_let_go():
        # Once the export has its content in its spool, while it waits for the lock.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not spooled():
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGUSR1)
        forked.wait(10)
        # The child shares this description too: its lock is let go, not only the descriptor.
        fcntl.fcntl(holder, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_UNLCK, os.SEEK_SET, 0, 0, 0))
        os.close(holder)

    previous = signal.signal(signal.SIGUSR1, handler)
    other = None
    try:
        helper = threading.Thread(target=fork_then_let_go)
        helper.start()
        error = o.xml.OXmlExporter().save_as_file_standalone(cv_dataset(), target)
        helper.join(10)
        other = locked_for_writing(file)
    finally:
        signal.signal(signal.SIGUSR1, previous)
        os.close(child_goes)
        for child in children:
            os.waitpid(child, 0)
        os.close(child_waits)
        if other is not None:
            os.close(other)

    assert not error
    assert len(children) == 1
    assert other is not None, "the child holds the save's lock"
