"""The library's end of a slow line: run in the line's near namespace, it does one
thing against the workstation at the far end and writes what happened as JSON
lines on standard output, times as time.monotonic() (the same in every process);
its first line, {"ready": true}, once it has imported what it needs.
The plain ends measure the line itself: the same bytes over a bare TCP connection.

    line_client.py connect HOST PORT REQUEST_TIMEOUT_MS
    line_client.py upload HOST PORT BYTES [SECONDS]  # one resource, appended in one call, no request time-out;
                                                     # with SECONDS, while a log-message handler runs that long
    line_client.py handler HOST PORT SECONDS       # a log-message handler that runs that long; waits for the loss
    line_client.py call HOST PORT REQUEST_TIMEOUT_MS CALL [ARGUMENT]
        # one call, timed: retrieve ID / download ID (a WAVE resource, to memory / to a file), create BYTES /
        # append BYTES (a WAVE resource from a file / appended in one call), result (of a job run first, whose
        # plan the test has set), wait (for a job that runs held on another thread until the test releases it)
        # status (get_workstation_status)
    line_client.py given-up HOST PORT REQUEST_TIMEOUT_MS cancelled|interrupted
        # a do_job given up 0.7 s in (cancel_pending_operations, or Ctrl-C) while another thread's upload of one
        # piece holds the line, its start behind that piece; then the job's id, once it comes, and a wait for it
    line_client.py plain-serve ADDRESS up|down BYTES   # the far end of a plain transfer; writes its port
    line_client.py plain HOST PORT up|down BYTES       # the near end: sends, or receives, the bytes
    line_client.py plain-serve ADDRESS ask SECONDS     # the far end of a plain question: answers each line
                                                       # that long after it came
    line_client.py plain HOST PORT ask 0               # the near end: one question, timed
    line_client.py relay HOST PORT                     # a TCP relay to HOST PORT on a port of 127.0.0.1 that it
                                                       # writes: it takes what comes at once and carries it on
                                                       # as the far side takes it, as an SSH tunnel does

With LINE_GATE=1 in the environment, a call and a plain question say {"connected": true} once connected and wait
for a line on standard input before they begin. With LINE_TLS=1 the library speaks TLS (the certificate unchecked:
a relay's address is not the workstation's name). With LINE_REFUSE_TCP_INFO=1 the process runs as in a sandbox that
refuses the kernel's TCP_INFO (a seccomp filter): getsockopt(IPPROTO_TCP, TCP_INFO) fails with EPERM.
"""

import ctypes
import datetime
import fcntl
import json
import os
import platform
import signal
import socket
import struct
import sys
import tempfile
import termios
import threading
import time


def refuse_tcp_info():
    """Installs a seccomp filter on this process (before any thread): getsockopt(IPPROTO_TCP, TCP_INFO) fails with
    EPERM, every other call goes on."""
    # The audit architecture and the number of getsockopt.
    architectures = {"x86_64": (0xC000003E, 55), "aarch64": (0xC00000B7, 209)}
    audit_arch, getsockopt_number = architectures[platform.machine()]
    load, jump_if_equal, give = 0x20, 0x15, 0x06
    allow, refuse = 0x7FFF0000, 0x00050000 | 1  # SECCOMP_RET_ALLOW; SECCOMP_RET_ERRNO with EPERM
    # seccomp_data: nr at 0, arch at 4, args[1] at 24 and args[2] at 32 (their low words).
    # Each test that fails jumps to the last step, which allows.
    program = [(load, 0, 0, 4), (jump_if_equal, 0, 7, audit_arch), (load, 0, 0, 0),
               (jump_if_equal, 0, 5, getsockopt_number), (load, 0, 0, 24),
               (jump_if_equal, 0, 3, socket.IPPROTO_TCP), (load, 0, 0, 32),
               (jump_if_equal, 0, 1, socket.TCP_INFO), (give, 0, 0, refuse), (give, 0, 0, allow)]
    filters = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *step) for step in program))
    fprog = struct.pack("HxxxxxxP", len(program), ctypes.addressof(filters))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if libc.prctl(pr_set_no_new_privs, 1, None, 0, 0) != 0 or \
            libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.cast(ctypes.c_char_p(fprog), ctypes.c_void_p),
                       0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp filter refused")
    probe = socket.socket()
    try:
        probe.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
    except PermissionError:
        return
    finally:
        probe.close()
    raise AssertionError("TCP_INFO is still told")


if os.environ.get("LINE_REFUSE_TCP_INFO") == "1":
    refuse_tcp_info()

import _ostrel_link as o  # noqa: E402


def say(**fields):
    print(json.dumps(fields), flush=True)


def error_name(result):
    return result.get_error_code_enum().name if result else None


def connected(host, port, request_timeout_ms, lost):
    flags = o.OstrelLinkConnectionFlags
    link = o.OstrelLink(host, port, flags.USE_SSL | flags.SKIP_SSL_CERT_VALIDATION
                        if os.environ.get("LINE_TLS") == "1" else 0)
    link.set_request_timeout(datetime.timedelta(milliseconds=request_timeout_ms))
    link.set_connection_status_callback(
        lambda status: lost.set() if status == o.OstrelLinkConnectionStatusEnum.DISCONNECTED else None)
    return link


def connect(host, port, request_timeout_ms):
    link = connected(host, port, int(request_timeout_ms), threading.Event())
    began = time.monotonic()
    result = link.connect()
    say(error=error_name(result), seconds=time.monotonic() - began)
    link.disconnect()


def upload(host, port, size, handler_seconds=None):
    lost = threading.Event()
    link = connected(host, port, 0, lost)
    if handler_seconds is not None:
        def log(severity, date_time, message):
            time.sleep(float(handler_seconds))
            say(handler_returned=time.monotonic())

        link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(callback=log))
    assert not link.connect()
    resource = link.create_resource(o.ResourceTypeEnum.WAVE, "upload")
    say(started=time.monotonic())
    result = link.append_to_resource(resource, bytes(int(size)))
    say(error=error_name(result), ended=time.monotonic(), lost=lost.is_set())
    link.disconnect()


def handler(host, port, seconds):
    lost_at = []
    lost = threading.Event()
    link = o.OstrelLink(host, port)

    def status(value):
        if value == o.OstrelLinkConnectionStatusEnum.DISCONNECTED:
            lost_at.append(time.monotonic())
            lost.set()

    def log(severity, date_time, message):
        say(message_at=time.monotonic())
        time.sleep(float(seconds))

    link.set_connection_status_callback(status)
    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(callback=log))
    assert not link.connect()
    say(ready=True)
    lost.wait(150)
    say(lost_at=lost_at[0] if lost_at else None)
    link.disconnect()


def gate():
    """With LINE_GATE=1: says so once connected and waits for the test's go."""
    if os.environ.get("LINE_GATE") == "1":
        say(connected=True)
        sys.stdin.readline()


def outcome(result):
    """An error's name, or what a call gave: its size in bytes, or None."""
    if isinstance(result, o.ErrorObject):
        return {"error": error_name(result)}
    if isinstance(result, bytes):
        return {"error": None, "bytes": len(result)}
    if isinstance(result, o.Resource):
        return {"error": None, "bytes": result.get_size()}
    if isinstance(result, o.DataSet):
        return {"error": None, "rows": result.get_row_count()}
    return {"error": None}


def held_job_run(link):
    """Starts a job, which the test's plan holds, on a thread of its own; returns it once it runs."""
    job = o.control.ReenumerateHardwareJob()
    ended = []
    threading.Thread(target=lambda: ended.append(link.do_job(job)), daemon=True).start()
    while job.get_last_job_info().get_job_id() == "":
        time.sleep(0.01)
    return job


def call(host, port, request_timeout_ms, name, argument=None):
    lost = threading.Event()
    link = connected(host, port, int(request_timeout_ms), lost)
    assert not link.connect()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "resource")
        if name in ("retrieve", "download"):
            resource = o.Resource.from_id(o.ResourceTypeEnum.WAVE, argument)
            timed = {"retrieve": lambda: link.retrieve_resource(resource),
                     "download": lambda: link.download_resource_to_file(resource, path)}[name]
        elif name == "create":
            with open(path, "wb") as file:
                file.write(os.urandom(int(argument)))
            timed = lambda: link.create_resource_from_file(o.ResourceTypeEnum.WAVE, path, "upload")
        elif name == "append":
            resource = link.create_resource(o.ResourceTypeEnum.WAVE, "upload")
            data = os.urandom(int(argument))
            timed = lambda: link.append_to_resource(resource, data)
        elif name == "result":
            job = o.control.ReenumerateHardwareJob()
            assert not link.do_job(job)
            timed = lambda: link.get_job_result_data(job)
        elif name == "wait":
            job = held_job_run(link)
            timed = lambda: link.wait_for_job_to_finish(job)
        elif name == "status":
            timed = link.get_workstation_status
        else:
            raise ValueError(f"unknown call {name!r}")
        gate()
        say(started=time.monotonic())
        result = timed()
        ended = time.monotonic()
        reported = outcome(result)
        if name == "download" and reported["error"] is None:
            reported["bytes"] = os.path.getsize(path)
        say(**reported, ended=ended, lost=lost.is_set())
    link.disconnect()


def written_to(host, port):
    """The bytes this process has written on its TCP connection to HOST PORT: those acknowledged and those still in
    the kernel's send queue."""
    for descriptor in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{descriptor}").startswith("socket:"):
                continue
            with socket.socket(fileno=os.dup(int(descriptor))) as connection:
                if connection.type != socket.SOCK_STREAM or connection.getpeername()[:2] != (host, int(port)):
                    continue
                # tcpi_bytes_acked, at its place in struct tcp_info.
                acknowledged = struct.unpack_from("Q", connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO,
                                                                             232), 120)[0]
                queued = struct.unpack("i", fcntl.ioctl(connection, termios.TIOCOUTQ, b"\0" * 4))[0]
                return acknowledged + queued
        except OSError:
            continue
    return 0


def given_up(host, port, request_timeout_ms, how):
    lost = threading.Event()
    link = connected(host, port, int(request_timeout_ms), lost)
    assert not link.connect()
    resource = link.create_resource(o.ResourceTypeEnum.WAVE, "upload")
    uploaded = []
    piece = 0x60000
    upload = threading.Thread(target=lambda: uploaded.append(link.append_to_resource(resource, bytes(piece))))
    upload.start()
    # The start goes behind the piece once the piece is in the kernel's send buffer, however long a loaded machine
    # takes to encode and write it.
    deadline = time.monotonic() + 60
    while written_to(host, port) < piece:
        assert time.monotonic() < deadline, "the piece was not written within 60 s"
        time.sleep(0.01)
    job = o.control.ReenumerateHardwareJob()
    started = time.monotonic()
    if how == "interrupted":
        threading.Timer(0.7, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    else:
        threading.Timer(0.7, link.cancel_pending_operations).start()
    try:
        run = error_name(link.do_job(job))
    except KeyboardInterrupt:
        run = "KeyboardInterrupt"
    given_up_after = time.monotonic() - started
    upload.join()
    # The workstation reads the start once the line has carried the piece; its reply brings the id.
    deadline = started + 30
    while not job.get_last_job_info().get_job_id() and time.monotonic() < deadline:
        time.sleep(0.05)
    job_id = job.get_last_job_info().get_job_id()
    id_after = time.monotonic() - started
    waited = link.wait_for_job_to_finish(job)
    say(run=run, given_up_after=given_up_after, upload=error_name(uploaded[0]), job_id=job_id, id_after=id_after,
        wait=error_name(waited), lost=lost.is_set())
    link.disconnect()


def plain_serve(address, direction, size):
    with socket.create_server((address, 0)) as server:
        say(port=server.getsockname()[1])
        connection, _ = server.accept()
        with connection:
            if direction == "ask":
                # Each question answered `size` seconds after it came.
                for question in connection.makefile("rb"):
                    time.sleep(float(size))
                    connection.sendall(question)
                return
            size = int(size)
            if direction == "up":
                received = 0
                while received < size:
                    piece = connection.recv(1 << 20)
                    if not piece:
                        return
                    received += len(piece)
                connection.sendall(b"k")
            else:
                connection.sendall(bytes(size))
                connection.shutdown(socket.SHUT_WR)
                connection.recv(1)


def plain(host, port, direction, size):
    with socket.create_connection((host, int(port))) as connection:
        if direction == "ask":
            gate()
            say(started=time.monotonic())
            connection.sendall(b"status?\n")
            done = connection.makefile("rb").readline() == b"status?\n"
            say(done=done, ended=time.monotonic())
            return
        size = int(size)
        say(started=time.monotonic())
        if direction == "up":
            connection.sendall(bytes(size))
            done = connection.recv(1) == b"k"
        else:
            received = 0
            while received < size:
                piece = connection.recv(1 << 20)
                if not piece:
                    break
                received += len(piece)
            done = received == size
        say(done=done, ended=time.monotonic())


def carry(source, target):
    """Takes what `source` brings as it comes, however slowly `target` takes it, and carries it on; the end of
    either side ends both."""
    pieces = []
    arrived = threading.Condition()
    ended = []

    def take():
        try:
            while piece := source.recv(1 << 16):
                with arrived:
                    pieces.append(piece)
                    arrived.notify()
        except OSError:
            pass
        with arrived:
            ended.append(True)
            arrived.notify()

    threading.Thread(target=take, daemon=True).start()
    try:
        while True:
            with arrived:
                arrived.wait_for(lambda: pieces or ended)
                if not pieces:
                    break
                piece = pieces.pop(0)
            target.sendall(piece)
    except OSError:
        pass
    for side in (source, target):
        try:
            side.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(host, port):
    with socket.create_server(("127.0.0.1", 0)) as server:
        say(port=server.getsockname()[1])
        while True:
            near, _ = server.accept()
            far = socket.create_connection((host, int(port)))
            for source, target in ((near, far), (far, near)):
                threading.Thread(target=carry, args=(source, target), daemon=True).start()


if __name__ == "__main__":
    say(ready=True)
    {"connect": connect, "upload": upload, "handler": handler, "call": call, "given-up": given_up,
     "plain-serve": plain_serve,
     "plain": plain, "relay": relay}[sys.argv[1]](*sys.argv[2:])
