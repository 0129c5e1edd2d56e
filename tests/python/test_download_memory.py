"""A download to a file takes a few MiB of memory whatever the resource's size: one of 128 MiB, in a process whose
memory cgroup allows it 64 MiB (page cache included), succeeds into a new file, over a file, through a second hard
link or a symbolic link (written in place, with the temporary folder on the file's own file system), into a FIFO and
into a device, where holding the resource in memory gets the process killed."""
import contextlib
import ctypes
import os
import pathlib
import subprocess
import sys
import threading

import pytest

from resources import pattern

pytestmark = pytest.mark.timeout(120)

HERE = pathlib.Path(__file__).resolve().parent
SIZE = 128 << 20
LIMIT = 64 << 20
# The program run under the limit inherits the preloaded runtime.
UNDER_A_SANITIZER = hasattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes")


def own_memory_cgroup():
    """The folder of the memory cgroup of this process (cgroup v1 or v2) and the name of its limit's file; None where
    none can be made here."""
    for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
        number, controllers, path = line.split(":", 2)
        if "memory" in controllers.split(","):
            folder = pathlib.Path("/sys/fs/cgroup/memory") / path.lstrip("/")
            if folder.is_dir():
                return folder, "memory.limit_in_bytes"
        if number == "0" and not controllers:
            folder = pathlib.Path("/sys/fs/cgroup") / path.lstrip("/")
            control = folder / "cgroup.subtree_control"
            if control.exists() and "memory" in control.read_text().split():
                return folder, "memory.max"
    return None


@contextlib.contextmanager
def memory_cgroup(limit):
    """A memory cgroup of its own with the limit; a command prefix that runs a program in it."""
    if os.geteuid() != 0:
        pytest.skip("making a memory cgroup takes root")
    if UNDER_A_SANITIZER:
        pytest.skip("a sanitizer's runtime alone takes more than the limit; the plain build measures it")
    found = own_memory_cgroup()
    if found is None:
        pytest.skip("no memory cgroup can be made here")
    parent, limit_file = found
    group = parent / f"ostrel-download-{os.getpid()}-{threading.get_ident()}"
    group.mkdir()
    try:
        (group / limit_file).write_text(str(limit))
        yield ["sh", "-c", f'echo $$ > "{group}/cgroup.procs" && exec "$@"', "sh"]
    finally:
        group.rmdir()


def put(workstation, size):
    return workstation.call("resource_put", type="WAVE", name="stored", size=size)["resource"]["resource_id"]


def written_whole(path):
    """Whether the file holds the resource: its size, and its first MiB."""
    def whole():
        with open(path, "rb") as written:
            return path.stat().st_size == SIZE and written.read(1 << 20) == pattern(1 << 20)
    return whole


def new_file(folder):
    return folder / "copy.bin", written_whole(folder / "copy.bin")


def existing_file(folder):
    (folder / "copy.bin").write_bytes(b"older content")
    return folder / "copy.bin", written_whole(folder / "copy.bin")


def file_of_two_links(folder):
    (folder / "copy.bin").write_bytes(b"older content")
    os.link(folder / "copy.bin", folder / "link.bin")
    return folder / "copy.bin", written_whole(folder / "copy.bin")


def link_to_a_file(folder):
    (folder / "data.bin").write_bytes(b"older content")
    (folder / "copy.bin").symlink_to("data.bin")
    return folder / "copy.bin", written_whole(folder / "data.bin")


def device(folder):
    return pathlib.Path("/dev/null"), lambda: True


def fifo(folder):
    """A FIFO whose reader, a thread of the test's process, counts what comes and checks it."""
    path = folder / "pipe"
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    os.set_blocking(reader, True)
    found = {"whole": False}

    def read():
        at = 0
        matches = True
        # A blocking read with no writer yet gives the end at once: wait for the first byte.
        while (piece := os.read(reader, 1 << 20)) or at == 0:
            if piece:
                # Byte i of the resource is i % 251: a sample of each piece.
                matches = matches and all(piece[i] == (at + i) % 251 for i in range(0, len(piece), 4093))
                at += len(piece)
            else:
                threading.Event().wait(0.01)
        found["whole"] = matches and at == SIZE
        os.close(reader)

    thread = threading.Thread(target=read, daemon=True)
    thread.start()

    def whole():
        thread.join(60)
        return found["whole"]

    return path, whole


TARGETS = [("new file", new_file), ("existing file", existing_file), ("second hard link", file_of_two_links),
           ("link to a file", link_to_a_file), ("FIFO", fifo), ("device", device)]


@pytest.mark.parametrize("make", [c[1] for c in TARGETS], ids=[c[0] for c in TARGETS])
def test_a_large_download_fits_in_a_small_memory_cgroup(workstation, tmp_path, make):
    resource_id = put(workstation, SIZE)
    target, received_whole = make(tmp_path)
    before = sorted(os.listdir(tmp_path))

    with memory_cgroup(LIMIT) as prefix:
        run = subprocess.run([*prefix, sys.executable, str(HERE / "writer_script.py"), "none", "download",
                              str(workstation.port), resource_id, str(target)],
                             capture_output=True, text=True, timeout=100, cwd=HERE)

    assert run.returncode == 0, f"exit status {run.returncode}: {run.stderr[-2000:]}"
    assert run.stdout.splitlines()[0] == "NONE", run.stdout
    assert received_whole()
    # The file written, and nothing beside it.
    assert sorted(os.listdir(tmp_path)) == sorted({*before, *([target.name] if target.parent == tmp_path else [])})
