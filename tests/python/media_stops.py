"""The module's calls that write or read a file (an export saved, a resource downloaded into a file, a file imported,
a file uploaded), each on several media beside a plain program that writes or reads the same bytes in 16 KiB pieces
in the same place: a local folder, a tmpfs, a server's folder through sshfs over a line of 256 KiB/s each way, and a
FIFO whose other end moves 256 KiB/s. Prints, as JSON, one row per case: {"call", "medium", "stop", "seconds"}, where
"seconds" is, for the stop "handler", the longest time without a run of a signal handler that another process sends
every 5 ms (long_calls.NotingHandler), and for "cancel" and "disconnect" how long after that call of
another thread the call ended (its error code in "code"). Run it as root in a mount namespace of its own
(unshare -m --propagation private --pid --fork --kill-child), which takes the FUSE daemons with it.

    media_stops.py PORT RESOURCE_ID SIZE FOLDER
"""
import contextlib
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import _ostrel_link as o
from file_system_saves import dataset_of, run
from long_calls import NotingHandler
from long_calls import plain_read_in_pieces as plain_read, plain_write_in_pieces as plain_write

X = o.xml
RATE = 256 << 10
# The points of a DC dataset whose export is about 500 kB, two seconds at RATE.
EXPORT_POINTS = 9_000
# How long a call may take before it counts as one that never ends.
BOUND = 60


def pace(source, sink, rate):
    """Carries what the descriptor `source` gives to `sink` at `rate` bytes a second, closing `sink` at its end."""
    due = time.monotonic()
    try:
        while data := os.read(source, 4096):
            due = max(due, time.monotonic()) + len(data) / rate
            time.sleep(max(0.0, due - time.monotonic()))
            view = memoryview(data)
            while view:
                view = view[os.write(sink, view):]
    except OSError:
        pass
    finally:
        os.close(sink)


def paced_in_thread(source, sink):
    threading.Thread(target=pace, args=(source, sink, RATE), daemon=True).start()


@contextlib.contextmanager
def slow_share(folder):
    """A server's folder (a tmpfs) through sshfs, whose SFTP server talks to it over two pipes that carry RATE bytes a
    second each way, through a thread of this script that paces them: the mount point."""
    served, at = folder / "served", folder / "share"
    served.mkdir()
    at.mkdir()
    run("mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(served))
    to_line, from_client = os.pipe()
    to_server, from_line = os.pipe()
    to_line_back, from_server = os.pipe()
    to_client, from_line_back = os.pipe()
    server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=to_server, stdout=from_server)
    client = subprocess.Popen(["sshfs", "-f", "-o", "passive", f"local:{served}", str(at)], stdin=to_client,
                              stdout=from_client)
    for end in (to_server, from_server, to_client, from_client):
        os.close(end)
    paced_in_thread(to_line, from_line)
    paced_in_thread(to_line_back, from_line_back)
    try:
        deadline = time.monotonic() + 20
        while not os.path.ismount(at):
            assert time.monotonic() < deadline and client.poll() is None, "sshfs did not mount"
            time.sleep(0.02)
        yield at
    finally:
        subprocess.run(["umount", "-l", str(at)], capture_output=True, timeout=60)
        client.wait(20)
        server.wait(20)


@contextlib.contextmanager
def fifo_reader(path):
    """A FIFO at the path whose reader reads RATE bytes a second and drops them."""
    os.mkfifo(path)
    reader = subprocess.Popen([sys.executable, "-c", f"""
import os, sys, time
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
from media_stops import pace
pace(os.open({str(path)!r}, os.O_RDONLY), os.open(os.devnull, os.O_WRONLY), {RATE})
"""])
    try:
        yield
    finally:
        reader.kill()
        reader.wait()
        path.unlink()


@contextlib.contextmanager
def fifo_writer(path, content):
    """A FIFO at the path whose writer writes the content at RATE bytes a second."""
    os.mkfifo(path)
    source = path.with_name(path.name + ".content")
    source.write_bytes(content)
    writer = subprocess.Popen([sys.executable, "-c", f"""
import os, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
from media_stops import pace
pace(os.open({str(source)!r}, os.O_RDONLY), os.open({str(path)!r}, os.O_WRONLY), {RATE})
"""])
    try:
        yield
    finally:
        writer.kill()
        writer.wait()
        path.unlink()
        source.unlink()


def main():
    port, resource_id, size, folder = sys.argv[1], sys.argv[2], int(sys.argv[3]), pathlib.Path(sys.argv[4])
    link = o.OstrelLink("127.0.0.1", port)
    assert not link.connect()
    resource = o.Resource.from_id(o.ResourceTypeEnum.WAVE, resource_id)
    dataset = dataset_of(EXPORT_POINTS)
    exported = folder / "exported.xml"
    assert not X.OXmlExporter().save_as_file_standalone(dataset, exported)
    content = {"export": exported.read_bytes(), "download": bytes(link.retrieve_resource(resource, size))}
    (folder / "local").mkdir()
    (folder / "tmpfs").mkdir()
    run("mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(folder / "tmpfs"))
    handler = NotingHandler()
    rows = []

    def row(call, medium, stop, seconds, **more):
        rows.append({"call": call, "medium": medium, "stop": stop, "seconds": seconds, **more})

    writes = {"OXmlExporter.save_as_file_standalone":
              ("export", lambda path: X.OXmlExporter().save_as_file_standalone(dataset, path)),
              "OstrelLink.download_resource_to_file":
              ("download", lambda path: link.download_resource_to_file(resource, path))}
    reads = {"OXmlImporter.import_from_file": ("export", lambda path: X.OXmlImporter().import_from_file(path)),
             "OstrelLink.create_resource_from_file":
             ("download", lambda path: link.create_resource_from_file(o.ResourceTypeEnum.WAVE, path, "up"))}

    def on_folder(medium, place):
        for name, (kind, write) in writes.items():
            row("plain write in pieces", medium, "handler", handler.longest_gap(
                lambda: plain_write(place / f"plain-{kind}", content[kind])), content=kind)
            row(name, medium, "handler", handler.longest_gap(lambda: write(place / f"saved-{kind}")), content=kind)
        for name, (kind, read) in reads.items():
            # sshfs reads each opening from its server, not from the page cache.
            path = place / f"read-{kind}"
            path.write_bytes(content[kind])
            row("plain read in pieces", medium, "handler", handler.longest_gap(lambda: plain_read(path)),
                content=kind)
            row(name, medium, "handler", handler.longest_gap(lambda: read(path)), content=kind)

    def stopped_by_another_thread(name, medium, call, stop, stop_name):
        outcome = []
        worker = threading.Thread(target=lambda: outcome.append(call()))
        worker.start()
        time.sleep(0.5)
        stopped = time.monotonic()
        stop()
        worker.join(BOUND)
        row(name, medium, stop_name, time.monotonic() - stopped, content="download",
            code=outcome[0].get_error_code_enum().name if outcome and isinstance(outcome[0], o.ErrorObject)
            else repr(outcome))
        if not link.is_connected():
            assert not link.connect()

    on_folder("local disk", folder / "local")
    on_folder("tmpfs", folder / "tmpfs")
    with slow_share(folder) as share:
        on_folder("sshfs at 256 KiB/s", share)
        for stop_name in ("cancel", "disconnect"):
            stop = link.cancel_pending_operations if stop_name == "cancel" else link.disconnect
            stopped_by_another_thread("OstrelLink.download_resource_to_file", "sshfs at 256 KiB/s",
                                      lambda: link.download_resource_to_file(resource, share / "stopped"), stop,
                                      stop_name)
            (share / "upload").write_bytes(content["download"])
            stopped_by_another_thread("OstrelLink.create_resource_from_file", "sshfs at 256 KiB/s",
                                      lambda: link.create_resource_from_file(o.ResourceTypeEnum.WAVE,
                                                                             share / "upload", "up"), stop,
                                      stop_name)
    fifo = folder / "fifo"
    for name, (kind, write) in writes.items():
        with fifo_reader(fifo):
            row("plain write in pieces", "FIFO at 256 KiB/s", "handler",
                handler.longest_gap(lambda: plain_write(fifo, content[kind])), content=kind)
        with fifo_reader(fifo):
            row(name, "FIFO at 256 KiB/s", "handler", handler.longest_gap(lambda: write(fifo)), content=kind)
    for name, (kind, read) in reads.items():
        with fifo_writer(fifo, content[kind]):
            row("plain read in pieces", "FIFO at 256 KiB/s", "handler",
                handler.longest_gap(lambda: plain_read(fifo)), content=kind)
        with fifo_writer(fifo, content[kind]):
            row(name, "FIFO at 256 KiB/s", "handler", handler.longest_gap(lambda: read(fifo)), content=kind)
    handler.close()
    subprocess.run(["umount", str(folder / "tmpfs")], capture_output=True, timeout=60)
    link.disconnect()
    print(json.dumps(rows))
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
