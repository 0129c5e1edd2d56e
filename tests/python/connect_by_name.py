"""Reaches a workstation by name as a plain program and as the library do, at their defaults; run as a subprocess
inside a network namespace.

python connect_by_name.py HOST PORT [--tls]
    Prints one JSON object: the address families of HOST in the order the system's resolver gives them
    ("resolved"), and for each way of reaching it ("plain": socket.create_connection with 1.5 s, "connect":
    OstrelLink.connect, "id": OstrelLink.id, without TLS) the seconds it took ("elapsed") and what it gave
    ("error", or "serial_number"), and those seconds net of the processor waits meanwhile ("elapsed_net",
    `processor_waits`); a call still running after BOUND seconds is reported as such ("running") and
    left behind.

python connect_by_name.py HOST PORT --stop {ctrl_c,cancel} --call {connect,id}
    Makes the call on the main thread, where no address of HOST answers, and STOP_AFTER seconds later, once every
    address is being tried, has SIGINT sent to the process or cancel_pending_operations called. Prints the sockets
    the process held then beside those before the call ("racing"), how the call ended ("outcome":
    "KeyboardInterrupt", or the error's code) and how long after the stop ("delay", net of the processor waits
    meanwhile, `processor_waits`; "delay_wall" as the wall clock saw it), and the sockets it holds as
    the call has ended beside those before ("left").
"""

import argparse
import json
import os
import signal
import socket
import threading
import time

import _ostrel_link as o
from processor_waits import Span

BOUND = 10
PLAIN_TIMEOUT = 1.5
STOP_AFTER = 0.6
TLS_FLAGS = (o.OstrelLinkConnectionFlags.USE_SSL | o.OstrelLinkConnectionFlags.SSL_DO_NOT_USE_SYSTEM_CAS
             | o.OstrelLinkConnectionFlags.SKIP_SSL_CERT_VALIDATION)


def timed(call):
    """What `call` gave, with the seconds it took; it runs on a thread of its own, waited for at most BOUND s."""
    outcome = {}

    def run():
        started = Span()
        try:
            outcome.update(call())
        except Exception as failure:  # noqa: BLE001 - reported, not raised
            outcome["error"] = f"{type(failure).__name__}: {failure}"
        outcome["elapsed_net"], outcome["elapsed"] = started.figures()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(BOUND)
    if thread.is_alive():
        return {"running": True}
    return outcome


def plain(host, port):
    with socket.create_connection((host, port), timeout=PLAIN_TIMEOUT):
        return {"error": None}


def library_connect(link):
    error = link.connect()
    return {"error": str(error) if error else None}


def library_id(link):
    info = link.id()
    if isinstance(info, o.ErrorObject):
        return {"error": str(info)}
    return {"serial_number": info.serial_number}


def reach(args):
    resolved = [family.name for family, *_ in socket.getaddrinfo(args.host, args.port, type=socket.SOCK_STREAM)]
    link = o.OstrelLink(args.host, str(args.port), TLS_FLAGS if args.tls else 0)
    result = {
        "resolved": resolved,
        "plain": timed(lambda: plain(args.host, args.port)),
        "connect": timed(lambda: library_connect(link)),
    }
    # The identity query is plain HTTP, which a TLS workstation does not serve.
    if not args.tls:
        result["id"] = timed(lambda: library_id(link))
    return result


def sockets_held():
    held = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            held += os.readlink(f"/proc/self/fd/{name}").startswith("socket:")
        except OSError:
            pass
    return held


def stop(args):
    link = o.OstrelLink(args.host, str(args.port))
    call = link.connect if args.call == "connect" else link.id
    before = sockets_held()
    found = {}

    def stop_call():
        found["racing"] = sockets_held() - before
        found["stopped"] = Span()
        if args.stop == "ctrl_c":
            os.kill(os.getpid(), signal.SIGINT)
        else:
            link.cancel_pending_operations()

    stopper = threading.Timer(STOP_AFTER, stop_call)
    stopper.start()
    try:
        outcome = call()
        found["outcome"] = outcome.get_error_code_enum().name if isinstance(outcome, o.ErrorObject) else "returned"
    except KeyboardInterrupt:
        found["outcome"] = "KeyboardInterrupt"
    found["delay"], found["delay_wall"] = found["stopped"].figures()
    found["left"] = sockets_held() - before
    stopper.join()
    del found["stopped"]
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--stop", choices=["ctrl_c", "cancel"])
    parser.add_argument("--call", choices=["connect", "id"])
    args = parser.parse_args()
    print(json.dumps(stop(args) if args.stop else reach(args)), flush=True)
    # A call left running is not waited for.
    os._exit(0)


if __name__ == "__main__":
    main()
