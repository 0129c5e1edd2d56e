"""The library's end of a slow line: run in the line's near namespace, it does one
thing against the workstation at the far end and writes what happened as JSON
lines on standard output, times as time.monotonic() (the same in every process).

    line_client.py connect HOST PORT REQUEST_TIMEOUT_MS
    line_client.py upload HOST PORT BYTES          # one resource, appended in one call, no request time-out
    line_client.py handler HOST PORT SECONDS       # a log-message handler that runs that long; waits for the loss
"""

import datetime
import json
import sys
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


def upload(host, port, size):
    lost = threading.Event()
    link = connected(host, port, 0, lost)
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


if __name__ == "__main__":
    {"connect": connect, "upload": upload, "handler": handler}[sys.argv[1]](*sys.argv[2:])
