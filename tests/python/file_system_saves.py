"""Mounts one file system on an image file (or a FUSE one, or an overlay) in a temporary folder, saves files there with
the library's writers and with a plain open('wb'), write and close of the same content, and prints, as JSON, one row per
case: what each way came to (the error code's name, or "NONE"; the content, mode, owner, group of the file; the folder's
names). Every row is also run under a signal whose handler raises nothing: every 0.2 ms, and every 0.1 s.
Run it in a mount namespace of its own (unshare -m --propagation private), as root, and in a PID namespace of its own
(--pid --fork --kill-child), which takes the FUSE daemons with it however it ends.

    file_system_saves.py KIND PORT RESOURCE_ID SIZE FULL_RESOURCE_ID FULL_SIZE
    file_system_saves.py export-again PATH POINTS TIMES   (one of the processes that export at once)
"""
import contextlib
import hashlib
import itertools
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time

import _ostrel_link as o
import _ostrel_link_testing as testing
from test_datasets import dc_header

MIB = 1 << 20
OLD = b"old content\n" * 1000
# 70 characters of three bytes each: the name is longer than the part of it a hidden name takes.
LONG_NAME = "\u6570" * 70 + ".xml"
# The file systems whose folders can be made append-only.
APPEND_ONLY = ("ext4", "xfs", "btrfs")
NAMES = [("new name", "saved.xml", False), ("existing file", "saved.xml", True),
         ("long non-ASCII name", LONG_NAME, False), ("long non-ASCII name, existing file", LONG_NAME, True)]
# The points of the datasets that processes export to one name at once, each again and again.
WRITERS = (50, 70, 90, 110)
SAVES_EACH = 10
# The points of a dataset whose export is about 9 MB.
LARGE_EXPORT = 170_000
# The signals a row is also run under, each every so many seconds, and the name its row gets.
TIMERS = [(None, ""), (0.0002, ", signals"), (0.1, ", signals every 0.1 s")]
# How long a way of saving may take before the signal's handler ends it, so that one that never ends is a row's.
OVERRUN = 60
# What precedes a row's name in the id of the resource whose information the script asks for just before that row's
# save, so that the workstation's log of requests tells which of them each save made.
ROW_MARK = "row: "
# Of the FUSE file systems that serve another folder or an image: where that folder or image lies is made tight, so
# that the large row finds them nearly full.
SERVED_SIZE = "72m"


class Overran(Exception):
    pass


class Timer:
    """A signal every so many seconds whose handler raises nothing, unless a way of saving has run past OVERRUN."""

    def __init__(self):
        self.deadline = None
        signal.signal(signal.SIGALRM, self.heard)

    def heard(self, *_):
        if self.deadline is not None and time.monotonic() > self.deadline:
            self.deadline = None
            raise Overran()

    @contextlib.contextmanager
    def running(self, every):
        self.deadline = time.monotonic() + OVERRUN
        if every:
            signal.setitimer(signal.ITIMER_REAL, every, every)
        try:
            yield
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            self.deadline = None

    def way(self, every, save):
        """What a way of saving came to, under the signal every so many seconds (none: no signal)."""
        try:
            with self.running(every):
                return save()
        except Overran:
            return f"still running after {OVERRUN} s"


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, timeout=60, **options)


def image(folder, size, *make):
    path = folder / "image"
    with open(path, "wb") as f:
        f.truncate(size)
    run(*make, str(path))
    return path


@contextlib.contextmanager
def mounted(kind, folder):
    """The file system of the kind, mounted at a new folder; what to wait for to see it gone."""
    at = folder / "mnt"
    at.mkdir()
    daemons = []
    # What the file system lies on, unmounted after it.
    beneath = []
    if kind == "tmpfs":
        run("mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", str(at))
    elif kind in ("ext4", "btrfs", "xfs"):
        make = {"ext4": ["mkfs.ext4", "-q", "-F"], "btrfs": ["mkfs.btrfs", "-q", "-f"],
                "xfs": ["mkfs.xfs", "-q", "-f"]}[kind]
        run("mount", "-o", "loop", str(image(folder, 320 * MIB if kind == "xfs" else 256 * MIB, *make)), str(at))
    elif kind == "exfat-fuse":
        # Mounted by root, it takes a block device: the image's loop device, let go of at once, which the system
        # then does as the daemon closes it, however the daemon ends.
        device = run("losetup", "--find", "--show", str(image(folder, 256 * MIB, "mkfs.exfat")),
                     text=True).stdout.strip()
        try:
            run("mount.exfat-fuse", device, str(at))
        finally:
            run("losetup", "-d", device)
    elif kind == "ntfs-3g":
        run("ntfs-3g", str(image(folder, 256 * MIB, "mkntfs", "-q", "-F", "-f")), str(at))
    elif kind == "bindfs":
        (folder / "under").mkdir()
        run("bindfs", "--xattr-none", str(folder / "under"), str(at))
    elif kind == "sshfs":
        (folder / "served").mkdir()
        # A server's folder that can be nearly full.
        run("mount", "-t", "tmpfs", "-o", f"size={SERVED_SIZE}", "tmpfs", str(folder / "served"))
        beneath.append(folder / "served")
        # The SFTP server talks to sshfs over two pipes: no SSH, no network.
        to_server, from_client = os.pipe()
        to_client, from_server = os.pipe()
        daemons.append(subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=to_server, stdout=from_server))
        daemons.append(subprocess.Popen(["sshfs", "-f", "-o", "passive", f"local:{folder / 'served'}", str(at)],
                                        stdin=to_client, stdout=from_client))
        for end in (to_server, from_client, to_client, from_server):
            os.close(end)
        deadline = time.monotonic() + 20
        while not os.path.ismount(at):
            assert time.monotonic() < deadline and daemons[1].poll() is None, "sshfs did not mount"
            time.sleep(0.02)
    elif kind == "fusefat":
        run("fusefat", "-o", "rw+", str(image(folder, 256 * MIB, "mkfs.vfat", "-F", "32")), str(at))
    elif kind == "gocryptfs":
        (folder / "cipher").mkdir()
        run("mount", "-t", "tmpfs", "-o", f"size={SERVED_SIZE}", "tmpfs", str(folder / "cipher"))
        beneath.append(folder / "cipher")
        run("gocryptfs", "-q", "-init", "-extpass", "echo secret", str(folder / "cipher"))
        run("gocryptfs", "-q", "-extpass", "echo secret", str(folder / "cipher"), str(at))
    elif kind == "overlay":
        # The upper layer takes what is written, the lower one (here empty) holds an image's files.
        with overlay(folder, {}, "256m", "mnt-layers") as top:
            yield top
        return
    else:
        raise ValueError(kind)
    try:
        yield at
    finally:
        subprocess.run(["umount", str(at)], capture_output=True, timeout=60)
        for daemon in daemons:
            daemon.wait(timeout=20)
        for mount in beneath:
            # Busy until the FUSE daemon that served from it has gone.
            deadline = time.monotonic() + 20
            while subprocess.run(["umount", str(mount)], capture_output=True, timeout=60).returncode != 0:
                assert time.monotonic() < deadline, f"{mount} stays busy"
                time.sleep(0.05)


@contextlib.contextmanager
def overlay(folder, lower_files, upper_size, name="overlay"):
    """An overlay mount, as a container's root or a live system's, whose lower layer holds the files (name: size, each
    of bytes 0x5a) and whose upper layer, which takes what is written, is a tmpfs of the size; in the folder's
    subfolder of the name."""
    top = folder / name
    for part in ("lower", "upper", "top"):
        (top / part).mkdir(parents=True, exist_ok=True)
    run("mount", "-t", "tmpfs", "-o", f"size={sum(lower_files.values()) + 16 * MIB}", "tmpfs", str(top / "lower"))
    for name, size in lower_files.items():
        with open(top / "lower" / name, "wb") as f:
            for _ in range(size // MIB):
                f.write(b"\x5a" * MIB)
    run("mount", "-t", "tmpfs", "-o", f"size={upper_size}", "tmpfs", str(top / "upper"))
    for part in ("layer", "work"):
        (top / "upper" / part).mkdir()
    run("mount", "-t", "overlay", "overlay", "-o",
        f"lowerdir={top / 'lower'},upperdir={top / 'upper' / 'layer'},workdir={top / 'upper' / 'work'}",
        str(top / "top"))
    try:
        yield top / "top"
    finally:
        for part in ("top", "upper", "lower"):
            subprocess.run(["umount", str(top / part)], capture_output=True, timeout=60)


def mark(link, row):
    """Marks the requests that follow as the row's, "" for none's (see fetches_by_row)."""
    link.get_updated_resource_info(o.Resource.from_id(o.ResourceTypeEnum.WAVE, ROW_MARK + row))


def fetches_by_row(requests, resource_ids):
    """How many times each row's save fetched a resource of the ids from its start, by the requests the workstation
    received from the script, in their order."""
    fetches = {}
    row = None
    for request in requests:
        if request["do"] == "/WAVE/info" and request.get("resource_id", "").startswith(ROW_MARK):
            row = request["resource_id"][len(ROW_MARK):]
            fetches[row] = 0
        elif request["do"] == "/WAVE/get" and request.get("resource_id") in resource_ids and request["offset"] == 0:
            fetches[row] = fetches.get(row, 0) + 1
    return fetches


def normalized(content):
    """The content without the time an export was made at."""
    return re.sub(rb"<creation-timestamp>[^<]*</creation-timestamp>", b"<creation-timestamp/>", content)


def outcome(path, error):
    """What a way of saving came to at the path."""
    found = {"code": error, "folder": sorted(os.listdir(path.parent))}
    if path.exists():
        status = path.stat()
        found.update(digest=hashlib.sha256(normalized(path.read_bytes())).hexdigest(), mode=oct(status.st_mode),
                     owner=status.st_uid, group=status.st_gid)
    return found


def plain(path, content):
    try:
        with open(path, "wb") as f:
            f.write(content)
        return "NONE"
    except OSError as error:
        return f"OSError {error.errno}"


def fill(folder, leave):
    """Fills the file system with a file of its own until about `leave` bytes are free."""
    with open(folder / "filler", "wb") as f:
        while True:
            os.sync()
            left = os.statvfs(folder)
            free = left.f_bavail * left.f_frsize
            if free <= leave + MIB:
                return
            # In large pieces while far from the mark, a MiB at a time near it.
            f.write(b"\xa5" * (16 * MIB if free > leave + 48 * MIB else MIB))
            f.flush()
            os.fsync(f.fileno())


def dataset_of(points):
    return testing.dc_dataset(dc_header(["voltage", "current", "time"], ["V", "A", "s"]),
                              [[i / 7 for i in range(points)], [i / 11 for i in range(points)],
                               [i / 13 for i in range(points)]], "job-0001")


def export_again(path, points, times):
    """Exports the dataset of the points to the path the times over, printing each outcome's name."""
    for _ in range(int(times)):
        print(o.xml.OXmlExporter().save_as_file_standalone(dataset_of(int(points)), path).get_error_code_enum().name)


def exported_at_once(folder, scratch):
    """What the exports of several processes to one name at once come to: the names of their errors, the folder's
    names and whether the file holds one version whole."""
    path = folder / "saved.xml"
    versions = set()
    for points in WRITERS:
        assert not o.xml.OXmlExporter().save_as_file_standalone(dataset_of(points), scratch / "version.xml")
        versions.add(normalized((scratch / "version.xml").read_bytes()))
    writers = [subprocess.Popen([sys.executable, __file__, "export-again", str(path), str(points), str(SAVES_EACH)],
                                stdout=subprocess.PIPE, text=True) for points in WRITERS]
    codes = set()
    for writer in writers:
        codes.update(writer.communicate(timeout=120)[0].split())
        assert writer.returncode == 0
    return {"code": ",".join(sorted(codes - {"NONE"})) or "NONE", "folder": sorted(os.listdir(folder)),
            "whole": path.exists() and normalized(path.read_bytes()) in versions}


def main(kind, port, resource_id, size, full_resource_id, full_size):
    link = o.OstrelLink("127.0.0.1", port)
    assert not link.connect()
    resource = o.Resource.from_id(o.ResourceTypeEnum.WAVE, resource_id)
    full_resource = o.Resource.from_id(o.ResourceTypeEnum.WAVE, full_resource_id)
    dataset = dataset_of(50)
    rows = {}
    timer = Timer()
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        # The contents, as the writers give them on the scratch folder's own file system.
        assert not o.xml.OXmlExporter().save_as_file_standalone(dataset, scratch / "export.xml")
        assert not link.download_resource_to_file(resource, scratch / "download.bin")
        contents = {"export": (scratch / "export.xml").read_bytes(), "download": (scratch / "download.bin").read_bytes()}
        assert len(contents["download"]) == int(size)
        savers = {"export": lambda path: o.xml.OXmlExporter().save_as_file_standalone(dataset, path),
                  "download": lambda path: link.download_resource_to_file(resource, path)}

        def compared(row, saver, every, prepare, path, content=None):
            """The save's outcome and the plain write's, each at the path made ready by `prepare`; a save's
            requests follow a mark of the row (see fetches_by_row)."""
            found = []
            for way in ("save", "plain"):
                prepare(way)
                if way == "save":
                    mark(link, row)
                    error = timer.way(every, lambda: savers[saver](path).get_error_code_enum().name)
                else:
                    error = timer.way(every, lambda: plain(path, contents[saver] if content is None else content))
                found.append(outcome(path, error))
                expected = contents[saver] if content is None else content
                if error == "NONE" and normalized(path.read_bytes()) != normalized(expected):
                    found[-1]["code"] = "wrong content"
            return found

        # fusefat's writing is experimental: it cannot cut a file (a plain write over one fails), and spins for good
        # once its requests are interrupted every 0.2 ms, or after writes over a file under signals; a new file is
        # what a FAT disk is given there.
        timers = [timer for timer in TIMERS if kind != "fusefat" or timer[0] != 0.0002]
        names = NAMES[:1] if kind == "fusefat" else NAMES
        with mounted(kind, scratch) as at:
            for saver in savers:
                # An append-only folder takes new names but lets none be renamed or removed.
                folders = [False] + ([True] if kind in APPEND_ONLY else [])
                for case, name, existing in names:
                    for (every, signals), append_only in itertools.product(timers, folders):
                        row = f"{saver}, {case}{signals}" + (", append-only folder" if append_only else "")
                        folder = at / "work"
                        path = folder / name

                        def prepare(way):
                            if folder.exists():
                                if append_only:
                                    run("chattr", "-a", str(folder))
                                run("rm", "-rf", str(folder))
                            folder.mkdir()
                            if existing:
                                path.write_bytes(OLD)
                            if append_only:
                                run("chattr", "+a", str(folder))

                        rows[row] = compared(row, saver, every, prepare, path)
                        if append_only:
                            run("chattr", "-a", str(folder))
                        run("rm", "-rf", str(folder))
            # Plain writes of one name one after the other each succeed, and the last stays whole.
            folder = at / "work"
            folder.mkdir()
            rows["export, one name from several processes at once"] = [
                exported_at_once(folder, scratch), {"code": "NONE", "folder": ["saved.xml"], "whole": True}]
            run("rm", "-rf", str(folder))
            if kind in ("btrfs", "ext4", "xfs", "sshfs", "gocryptfs"):
                # A large file replaced on a nearly full file system by a save that writes a good part of its size.
                mark(link, "")
                assert not link.download_resource_to_file(full_resource, scratch / "full.bin")
                assert len((scratch / "full.bin").read_bytes()) == int(full_size)
                large = dataset_of(LARGE_EXPORT)
                assert not o.xml.OXmlExporter().save_as_file_standalone(large, scratch / "large.xml")
                savers["large export"] = lambda path: o.xml.OXmlExporter().save_as_file_standalone(large, path)
                savers["large download"] = lambda path: link.download_resource_to_file(full_resource, path)
                path = at / "large.bin"

                def prepare(way):
                    for left in (path, at / "filler"):
                        if left.exists():
                            os.unlink(left)
                    os.sync()
                    path.write_bytes(b"\x5a" * (60 * MIB))
                    fill(at, 6 * MIB)

                for saver, content in (("large download", "full.bin"), ("large export", "large.xml")):
                    for every, signals in TIMERS[::2]:
                        row = f"{saver} over a large file on a nearly full file system{signals}"
                        rows[row] = compared(row, saver, every, prepare, path, (scratch / content).read_bytes())
                for left in (path, at / "filler"):
                    os.unlink(left)
        if kind == "overlay":
            # A file of the image, in the lower layer, replaced where the upper layer has room for the new content
            # but not for the old (40 MiB over 24 MiB), and where copying it up takes longer than the signals leave.
            for saver in ("export", "download"):
                for lower, upper, timers in (((40 * MIB), "24m", TIMERS[::2]), ((256 * MIB), "300m", TIMERS[2:])):
                    for every, signals in timers:
                        mounts = []

                        def prepare(way):
                            while mounts:
                                mounts.pop().__exit__(None, None, None)
                            mounts.append(overlay(scratch, {"image.bin": lower}, upper, "image"))
                            mounts[-1].__enter__()

                        path = scratch / "image" / "top" / "image.bin"
                        row = f"{saver} over a lower-layer file of {lower // MIB} MiB, upper layer of {upper}{signals}"
                        rows[row] = compared(row, saver, every, prepare, path)
                        while mounts:
                            mounts.pop().__exit__(None, None, None)
    link.disconnect()
    print(json.dumps(rows))


if __name__ == "__main__":
    if sys.argv[1] == "export-again":
        export_again(*sys.argv[2:])
    else:
        main(*sys.argv[1:])
