"""Saves onto a slow disk, as a USB stick or an SD card is, and interrupts each with SIGINT (Ctrl-C) once the new file
beside the target holds all its bytes, while they are flushed to that disk: prints, as JSON, one row per case, with
whether KeyboardInterrupt came, how long after the signal the call ended, what the target holds and what its folder
holds. The disk is an ext4 image on a loop device whose writes the process's own blkio cgroup lets through at
THROTTLE bytes a second. Run it in a mount namespace of its own (unshare -m --propagation private), as root; it
prints {"skipped": REASON} where no blkio cgroup can throttle a device.

    slow_disk_saves.py PORT RESOURCE_ID SIZE
"""
import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time

import _ostrel_link as o
from file_system_saves import dataset_of, run

MIB = 1 << 20
THROTTLE = 2 * MIB
# The old content of an existing target.
OLD = b"old content\n" * 1000
# The points of a dataset whose export is about 8 MB.
EXPORT_POINTS = 150_000
BLKIO = pathlib.Path("/sys/fs/cgroup/blkio")
# How long a save may run before it counts as one that never saw its new file complete.
BOUND = 60


@contextlib.contextmanager
def throttled(device):
    """This process in a blkio cgroup of its own that lets its writes to the device (major, minor) through at THROTTLE
    bytes a second, the flush of its files included."""
    group = BLKIO / f"ostrel-slow-disk-{os.getpid()}"
    group.mkdir()
    try:
        (group / "blkio.throttle.write_bps_device").write_text(f"{os.major(device)}:{os.minor(device)} {THROTTLE}")
        (group / "cgroup.procs").write_text(str(os.getpid()))
        try:
            yield
        finally:
            (BLKIO / "cgroup.procs").write_text(str(os.getpid()))
    finally:
        group.rmdir()


def new_file_complete(folder, size):
    """Whether a hidden new file in the folder holds `size` bytes."""
    for entry in os.scandir(folder):
        if entry.name.startswith(".") and entry.stat(follow_symlinks=False).st_size >= size:
            return True
    return False


def interrupted_in_the_flush(save, path, size):
    """Runs the save, sending SIGINT once its new file holds `size` bytes; what it came to."""
    signalled = []

    def watch():
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline and not ended.is_set():
            if new_file_complete(path.parent, size):
                signalled.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
                return
            time.sleep(0.001)

    ended = threading.Event()
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    interrupted = False
    try:
        try:
            save(path)
        finally:
            returned = time.monotonic()
            ended.set()
            watcher.join(BOUND)
    except KeyboardInterrupt:
        interrupted = True
    content = path.read_bytes() if path.exists() else None
    return {"interrupted": interrupted,
            "after the signal": round(returned - signalled[0], 3) if signalled else None,
            "target": "absent" if content is None else "old" if content == OLD else f"{len(content)} other bytes",
            "folder": sorted(os.listdir(path.parent))}


def main(port, resource_id, size):
    link = o.OstrelLink("127.0.0.1", port)
    assert not link.connect()
    resource = o.Resource.from_id(o.ResourceTypeEnum.WAVE, resource_id)
    dataset = dataset_of(EXPORT_POINTS)
    rows = {}
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        assert not o.xml.OXmlExporter().save_as_file_standalone(dataset, scratch / "export.xml")
        sizes = {"download": int(size), "export": (scratch / "export.xml").stat().st_size}
        savers = {"download": lambda path: link.download_resource_to_file(resource, path),
                  "export": lambda path: o.xml.OXmlExporter().save_as_file_standalone(dataset, path)}
        at = scratch / "mnt"
        at.mkdir()
        image = scratch / "image"
        with open(image, "wb") as f:
            f.truncate(96 * MIB)
        run("mkfs.ext4", "-q", "-F", str(image))
        run("mount", "-o", "loop", str(image), str(at))
        try:
            for saver in savers:
                for case, existing in (("new name", False), ("existing file", True)):
                    folder = at / "work"
                    folder.mkdir()
                    if existing:
                        (folder / "copy.bin").write_bytes(OLD)
                    os.sync()
                    with throttled(at.stat().st_dev):
                        rows[f"{saver}, {case}"] = interrupted_in_the_flush(savers[saver], folder / "copy.bin",
                                                                             sizes[saver])
                    run("rm", "-rf", str(folder))
        finally:
            # Busy while the syncing of an interrupted save ends the piece it writes back, holding its new file.
            deadline = time.monotonic() + BOUND
            while subprocess.run(["umount", str(at)], capture_output=True, timeout=60).returncode != 0:
                assert time.monotonic() < deadline, f"{at} stays busy"
                time.sleep(0.05)
    link.disconnect()
    print(json.dumps(rows))


if __name__ == "__main__":
    if not (BLKIO / "blkio.throttle.write_bps_device").exists():
        print(json.dumps({"skipped": "no blkio cgroup (v1) that throttles a device's writes"}))
    else:
        main(*sys.argv[1:])
