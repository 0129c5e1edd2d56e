"""Saves onto a slow disk, as a USB stick or an SD card is, and interrupts each with SIGINT (Ctrl-C) once the new file
beside the target holds all its bytes, while they are flushed to that disk: prints, as JSON, one row per case, with
whether KeyboardInterrupt came, how long after the signal the call ended, what the target holds and what its folder
holds once the save's leftovers are gone. The disk is an ext4 image on a loop device whose writes the process's own
blkio cgroup lets through at THROTTLE bytes a second; the same disk is also shared through FUSE (bindfs, its daemon in
that cgroup too), where the flush is the daemon's one fsync, and through a FUSE share whose daemon stops during that
fsync and answers only HOLD seconds after the signal. Run it in a mount and PID namespace of its own, with its own
/proc (unshare -m --propagation private --pid --fork --mount-proc), as root; it prints {"skipped": REASON} where no
blkio cgroup can throttle a device.

    slow_disk_saves.py PORT RESOURCE_ID SIZE
"""
import contextlib
import json
import os
import pathlib
import secrets
import select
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
# How long the FUSE daemon that never answers holds its answer after the signal: a save that waits for it ends then.
HOLD = 6
# The number of fsync among the system calls (x86_64, aarch64), as /proc/PID/task/TID/syscall shows it.
FSYNC = {"x86_64": 74, "aarch64": 82}[os.uname().machine]


@contextlib.contextmanager
def throttled(device, *others):
    """This process (and the processes `others`) in a blkio cgroup of its own that lets its writes to the device
    (major, minor) through at THROTTLE bytes a second, the flush of its files included."""
    # Not named by the process alone, which is 1 in its PID namespace, as in that of any other run at once.
    group = BLKIO / f"ostrel-slow-disk-{os.getpid()}-{secrets.token_hex(4)}"
    group.mkdir()
    processes = [os.getpid(), *others]
    try:
        (group / "blkio.throttle.write_bps_device").write_text(f"{os.major(device)}:{os.minor(device)} {THROTTLE}")
        for process in processes:
            (group / "cgroup.procs").write_text(str(process))
        try:
            yield
        finally:
            for process in processes:
                (BLKIO / "cgroup.procs").write_text(str(process))
    finally:
        group.rmdir()


@contextlib.contextmanager
def fuse_share(under, at):
    """The folder `under` shared at `at` through bindfs, whose daemon runs in the foreground: its process."""
    at.mkdir()
    daemon = subprocess.Popen(["bindfs", "-f", str(under), str(at)], stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + BOUND
        while not os.path.ismount(at):
            assert daemon.poll() is None and time.monotonic() < deadline, "bindfs did not mount"
            time.sleep(0.01)
        yield daemon
    finally:
        daemon.send_signal(signal.SIGCONT)
        subprocess.run(["umount", "-l", str(at)], capture_output=True, timeout=60)
        daemon.terminate()
        daemon.wait(BOUND)


def new_file_complete(folder, size):
    """Whether a hidden new file in the folder holds `size` bytes."""
    for entry in os.scandir(folder):
        if entry.name.startswith(".") and entry.stat(follow_symlinks=False).st_size >= size:
            return True
    return False


def in_fsync(daemon):
    """Whether a thread of the FUSE daemon is in fsync."""
    for task in pathlib.Path(f"/proc/{daemon.pid}/task").iterdir():
        with contextlib.suppress(OSError):
            if (task / "syscall").read_text().split()[0] == str(FSYNC):
                return True
    return False


def held_by(process, folder, *also):
    """The removed files of the folder that the process holds open, and the folders `also` that it holds."""
    held = []
    for descriptor in pathlib.Path(f"/proc/{process}/fd").iterdir():
        with contextlib.suppress(OSError):
            target = os.readlink(descriptor)
            if target.startswith(f"{folder}/") and target.endswith(" (deleted)") or target in map(str, also):
                held.append(target)
    return held


def interrupted_in_the_flush(save, path, size, under=None, daemon=None, stopped=False, forking=False, stop=None,
                             forking_after_the_stop=False):
    """Runs the save, sending SIGINT once its new file holds `size` bytes; what it came to. On a FUSE share, `under`
    is the folder it shares, which the new file is looked for in, and the signal comes while the daemon is in its
    fsync; where the daemon is `stopped`, it is stopped then and continued HOLD seconds after the signal. Where it is
    `forking`, a child forked during the flush lives on while the save ends; `forking_after_the_stop`, one forked
    once the save has ended, while the stopped daemon holds the flush. Given `stop`, that is called in place of the
    signal (another thread's cancel); the row then has the save's error code."""
    signalled = []
    children = []
    under = under or path.parent

    def fork():
        started, tells = os.pipe()
        child = os.fork()
        if child == 0:
            # Its fork has returned, the fork handlers having run, as a multiprocessing worker's work begins then.
            os.write(tells, b".")
            time.sleep(BOUND)
            os._exit(0)
        os.close(tells)
        children.append((child, started))

    def watch():
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline and not ended.is_set():
            if new_file_complete(under, size) and (daemon is None or in_fsync(daemon)):
                if stopped:
                    daemon.send_signal(signal.SIGSTOP)
                if forking:
                    # Once the flush is under way, as a multiprocessing worker might be started.
                    time.sleep(0.1)
                    fork()
                signalled.append(time.monotonic())
                if stop:
                    stop()
                else:
                    os.kill(os.getpid(), signal.SIGINT)
                if forking_after_the_stop:
                    ended.wait(BOUND)
                    fork()
                if stopped:
                    ended.wait(HOLD)
                    daemon.send_signal(signal.SIGCONT)
                return
            time.sleep(0.001)

    ended = threading.Event()
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    interrupted = False
    try:
        try:
            code = save(path).get_error_code_enum().name
        finally:
            returned = time.monotonic()
            ended.set()
            watcher.join(BOUND)
    except KeyboardInterrupt:
        interrupted = True
    # What the save left for later (its new file, where a flush it gave up holds it) goes once that flush has ended.
    deadline = time.monotonic() + BOUND
    while any(name.startswith(".") for name in os.listdir(under)) and time.monotonic() < deadline:
        time.sleep(0.01)
    target = under / path.name
    content = target.read_bytes() if target.exists() else None
    found = {"code": code} if stop else {}
    for child, started in children:
        # Looked at once the child's fork has returned: until then it holds whatever the parent had open.
        assert select.select([started], [], [], BOUND)[0], "the forked child did not start"
        os.close(started)
        # Neither the new file nor its folder is the child's, whether forked during the flush or after the save.
        found["held by a child forked during the flush"] = held_by(child, under, under, path.parent)
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    return found | {"interrupted": interrupted,
            "after the signal": round(returned - signalled[0], 3) if signalled else None,
            "target": "absent" if content is None else "old" if content == OLD else f"{len(content)} other bytes",
            "folder": sorted(os.listdir(under))}


def ended_by_the_signal(port, resource_id, path, size):
    """Runs a download in a process of its own that ends as the call ends with KeyboardInterrupt, the signal having
    come during the flush; what it came to, the target and its folder looked at as soon as the process has ended."""
    child = subprocess.run([sys.executable, __file__, "ended-by-the-signal", port, resource_id, str(path), str(size)],
                           capture_output=True, text=True, timeout=BOUND)
    found = json.loads(child.stdout) if child.stdout else {"interrupted": False, "after the signal": None}
    content = path.read_bytes() if path.exists() else None
    return found | {"target": "absent" if content is None else "old" if content == OLD else
                    f"{len(content)} other bytes", "folder": sorted(os.listdir(path.parent))}


def end_by_the_signal(port, resource_id, path, size):
    """In the process of ended_by_the_signal: prints whether the download was interrupted, and when after the signal
    it ended, and ends then, as a script whose cleanup is quick does."""
    link = o.OstrelLink("127.0.0.1", port)
    assert not link.connect()
    resource = o.Resource.from_id(o.ResourceTypeEnum.WAVE, resource_id)
    path = pathlib.Path(path)
    signalled = []

    def watch():
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline and not new_file_complete(path.parent, int(size)):
            time.sleep(0.001)
        signalled.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=watch, daemon=True).start()
    try:
        link.download_resource_to_file(resource, path)
    except KeyboardInterrupt:
        print(json.dumps({"interrupted": True, "after the signal": round(time.monotonic() - signalled[0], 3)}),
              flush=True)
        os._exit(130)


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
            folder = at / "work"
            folder.mkdir()
            os.sync()
            with throttled(at.stat().st_dev):
                rows["download, new name, a child forked during the flush"] = interrupted_in_the_flush(
                    savers["download"], folder / "copy.bin", sizes["download"], forking=True)
            run("rm", "-rf", str(folder))
            folder = at / "work"
            folder.mkdir()
            (folder / "copy.bin").write_bytes(OLD)
            os.sync()
            with throttled(at.stat().st_dev):
                rows["download, existing file, the process ending as the call does"] = ended_by_the_signal(
                    port, resource_id, folder / "copy.bin", sizes["download"])
            run("rm", "-rf", str(folder))
            # The same disk through a FUSE share: its daemon's fsync slow, or never answering until continued.
            # Each also with what else comes: another thread's cancel in place of the signal, or a child forked once the
            # save has ended, while the daemon holds the flush.
            cancelled = "cancelled by another thread"
            forking = "a child forked once the save has ended"
            for saver, case, existing, stopped, also in (("download", "new name", False, False, None),
                                                         ("download", "existing file", True, False, None),
                                                         ("export", "new name", False, False, None),
                                                         ("download", "new name", False, True, None),
                                                         ("download", "new name", False, True, cancelled),
                                                         ("download", "new name", False, True, forking)):
                row = (f"{saver}, {case}, FUSE share" + (" that never answers" if stopped else "") +
                       (f", {also}" if also else ""))
                # Where the disk wrote the file back before the daemon's fsync was seen, no stop came during a
                # flush: the row is made again, at most twice more.
                for _ in range(3):
                    under = at / "work"
                    under.mkdir()
                    if existing:
                        (under / "copy.bin").write_bytes(OLD)
                    os.sync()
                    share = scratch / "share"
                    with fuse_share(under, share) as daemon, throttled(at.stat().st_dev, daemon.pid):
                        rows[row] = interrupted_in_the_flush(
                            savers[saver], share / "copy.bin", sizes[saver], under, daemon, stopped,
                            stop=link.cancel_pending_operations if also == cancelled else None,
                            forking_after_the_stop=also == forking)
                    share.rmdir()
                    run("rm", "-rf", str(under))
                    if rows[row]["after the signal"] is not None:
                        break
        finally:
            # Busy while the syncing of an interrupted save ends the piece it writes back, holding its new file.
            deadline = time.monotonic() + BOUND
            while subprocess.run(["umount", str(at)], capture_output=True, timeout=60).returncode != 0:
                assert time.monotonic() < deadline, f"{at} stays busy"
                time.sleep(0.05)
    link.disconnect()
    print(json.dumps(rows))


if __name__ == "__main__":
    if sys.argv[1] == "ended-by-the-signal":
        end_by_the_signal(*sys.argv[2:])
    elif not (BLKIO / "blkio.throttle.write_bps_device").exists():
        print(json.dumps({"skipped": "no blkio cgroup (v1) that throttles a device's writes"}))
    else:
        main(*sys.argv[1:])
