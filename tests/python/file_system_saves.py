"""Mounts one file system on an image file (or a FUSE one) in a temporary folder, saves files there with the library's
writers and with a plain open('wb'), write and close of the same content, and prints, as JSON, one row per case: what
each way came to (the error code's name, or "NONE"; the content, mode, owner, group of the file; the folder's names).
Run it in a mount namespace of its own (unshare -m --propagation private), as root, and in a PID namespace of its own
(--pid --fork --kill-child), which takes the FUSE daemons with it however it ends.

    file_system_saves.py KIND PORT RESOURCE_ID SIZE FULL_RESOURCE_ID FULL_SIZE
    file_system_saves.py export-again PATH POINTS TIMES   (one of the processes that export at once)
"""
import contextlib
import hashlib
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
    else:
        raise ValueError(kind)
    try:
        yield at
    finally:
        subprocess.run(["umount", str(at)], capture_output=True, timeout=60)
        for daemon in daemons:
            daemon.wait(timeout=20)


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
        block = b"\xa5" * MIB
        while True:
            os.sync()
            left = os.statvfs(folder)
            if left.f_bavail * left.f_frsize <= leave + MIB:
                return
            f.write(block)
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
            "whole": normalized(path.read_bytes()) in versions}


def main(kind, port, resource_id, size, full_resource_id, full_size):
    link = o.OstrelLink("127.0.0.1", port)
    assert not link.connect()
    resource = o.Resource.from_id(o.ResourceTypeEnum.WAVE, resource_id)
    full_resource = o.Resource.from_id(o.ResourceTypeEnum.WAVE, full_resource_id)
    dataset = dataset_of(50)
    rows = {}
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        # The contents, as the writers give them on the scratch folder's own file system.
        assert not o.xml.OXmlExporter().save_as_file_standalone(dataset, scratch / "export.xml")
        assert not link.download_resource_to_file(resource, scratch / "download.bin")
        contents = {"export": (scratch / "export.xml").read_bytes(), "download": (scratch / "download.bin").read_bytes()}
        assert len(contents["download"]) == int(size)
        savers = {"export": lambda path: o.xml.OXmlExporter().save_as_file_standalone(dataset, path),
                  "download": lambda path: link.download_resource_to_file(resource, path)}
        # A signal whose handler raises nothing, again and again through the save.
        signal.signal(signal.SIGALRM, lambda *_: None)
        with mounted(kind, scratch) as at:
            for saver, save in savers.items():
                # An append-only folder takes new names but lets none be renamed or removed.
                variants = [(False, False), (True, False)] + ([(False, True)] if kind in APPEND_ONLY else [])
                for case, name, existing in NAMES:
                    for signals, append_only in variants:
                        row = f"{saver}, {case}" + (", signals" if signals else "") + (
                            ", append-only folder" if append_only else "")
                        found = []
                        for way in ("save", "plain"):
                            folder = at / "work"
                            folder.mkdir()
                            path = folder / name
                            if existing:
                                path.write_bytes(OLD)
                            if append_only:
                                run("chattr", "+a", str(folder))
                            if signals:
                                signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
                            try:
                                if way == "save":
                                    error = save(path).get_error_code_enum().name
                                else:
                                    error = plain(path, contents[saver])
                            finally:
                                signal.setitimer(signal.ITIMER_REAL, 0)
                            found.append(outcome(path, error))
                            if error == "NONE" and normalized(path.read_bytes()) != normalized(contents[saver]):
                                found[-1]["code"] = "wrong content"
                            if append_only:
                                run("chattr", "-a", str(folder))
                            run("rm", "-rf", str(folder))
                        rows[row] = found
            # Plain writes of one name one after the other each succeed, and the last stays whole.
            folder = at / "work"
            folder.mkdir()
            rows["export, one name from several processes at once"] = [
                exported_at_once(folder, scratch), {"code": "NONE", "folder": ["saved.xml"], "whole": True}]
            run("rm", "-rf", str(folder))
            if kind in ("btrfs", "ext4", "xfs"):
                # A large file replaced on a nearly full file system by a save that writes a good part of its size.
                found = []
                for way in ("save", "plain"):
                    path = at / "large.bin"
                    path.write_bytes(b"\x5a" * (60 * MIB))
                    fill(at, 6 * MIB)
                    if way == "save":
                        error = link.download_resource_to_file(full_resource, path).get_error_code_enum().name
                    else:
                        error = plain(path, (scratch / "full.bin").read_bytes())
                    found.append(outcome(path, error))
                    if way == "save":
                        # The content the plain write then writes, kept off the file system under test.
                        assert not link.download_resource_to_file(full_resource, scratch / "full.bin")
                        assert len((scratch / "full.bin").read_bytes()) == int(full_size)
                    if error == "NONE" and path.read_bytes() != (scratch / "full.bin").read_bytes():
                        found[-1]["code"] = "wrong content"
                    os.unlink(path)
                    os.unlink(at / "filler")
                    os.sync()
                rows["download, large file on a nearly full file system"] = found
    link.disconnect()
    print(json.dumps(rows))


if __name__ == "__main__":
    if sys.argv[1] == "export-again":
        export_again(*sys.argv[2:])
    else:
        main(*sys.argv[1:])
