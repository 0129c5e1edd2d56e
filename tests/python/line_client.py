"""The library's end of a slow line: run in the line's near namespace, it does one
thing against the workstation at the far end and writes what happened as JSON
lines on standard output, times as time.monotonic() (the same in every process).
The plain ends measure the line itself: the same bytes over a bare TCP connection.

    line_client.py connect HOST PORT REQUEST_TIMEOUT_MS
    line_client.py upload HOST PORT BYTES [SECONDS]  # one resource, appended in one call, no request time-out;
                                                     # with SECONDS, while a log-message handler runs that long
    line_client.py handler HOST PORT SECONDS       # a log-message handler that runs that long; waits for the loss
    line_client.py call HOST PORT REQUEST_TIMEOUT_MS CALL [ARGUMENT]
        # one call, timed: retrieve ID / download ID (a WAVE resource, to memory / to a file), create BYTES /
        # append BYTES (a WAVE resource from a file / appended in one call), result (of a job run first, whose
        # plan the test has set), wait (for a job that runs held on another thread until the test releases it)
    line_client.py plain-serve ADDRESS up|down BYTES   # the far end of a plain transfer; writes its port
    line_client.py plain HOST PORT up|down BYTES       # the near end: sends, or receives, the bytes
"""

import datetime
import json
import os
import socket
import sys
import tempfile
import threading
import time

import _ostrel_link as o


def say(**fields):
    print(json.dumps(fields), flush=True)


def error_name(result):
    return result.get_error_code_enum().name if result else None


def connected(host, port, request_timeout_ms, lost):
    link = o.OstrelLink(host, port)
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
        else:
            raise ValueError(f"unknown call {name!r}")
        say(started=time.monotonic())
        result = timed()
        ended = time.monotonic()
        reported = outcome(result)
        if name == "download" and reported["error"] is None:
            reported["bytes"] = os.path.getsize(path)
        say(**reported, ended=ended, lost=lost.is_set())
    link.disconnect()


def plain_serve(address, direction, size):
    size = int(size)
    with socket.create_server((address, 0)) as server:
        say(port=server.getsockname()[1])
        connection, _ = server.accept()
        with connection:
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
    size = int(size)
    with socket.create_connection((host, int(port))) as connection:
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


if __name__ == "__main__":
    {"connect": connect, "upload": upload, "handler": handler, "call": call, "plain-serve": plain_serve,
     "plain": plain}[sys.argv[1]](*sys.argv[2:])
