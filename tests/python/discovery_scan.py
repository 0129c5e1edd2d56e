"""A discovery scan that shows whether other Python threads run meanwhile.

As a program: one scan in this process's network, printed as one JSON object;
with --connect, it also connects to the first device found and reads its
identity. The discovery tests run it inside a network namespace of their own,
so that the broadcast never reaches the machine's own network."""

import argparse
import datetime
import json
import os
import socket
import threading
import time

import _ostrel_link as o


def scan_while_ticking(scanner):
    """Runs scanner.discover() while another thread ticks every 10 ms; returns the
    devices, the seconds the scan took and the ticks that fell within it (about
    one per 10 ms when the scan lets Python run, at most one when it does not)."""
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.wait(0.01):
            ticks.append(time.monotonic())

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        started = time.monotonic()
        devices = scanner.discover()
        ended = time.monotonic()
    finally:
        stop.set()
        ticker.join()
    return devices, ended - started, sum(started < t < ended for t in ticks)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--timeout", type=float, required=True, help="seconds to listen for answers")
    parser.add_argument("--connect", action="store_true")
    parser.add_argument("--silent-name-server", metavar="ADDRESS",
                        help="hold port 53 of this address, reading nothing, so that the name server there never answers")
    args = parser.parse_args()
    if args.silent_name_server:
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind((args.silent_name_server, 53))

    devices, elapsed, ticks = scan_while_ticking(o.AutoDiscovery(datetime.timedelta(seconds=args.timeout)))
    result = {
        "elapsed": elapsed,
        "ticks_during_scan": ticks,
        "devices": [{"ip_address": d.ip_address, "port": d.port, "recovery_mode": d.recovery_mode,
                     "url": d.url, "repr": repr(d)} for d in devices],
    }
    if args.connect and devices:
        link = o.OstrelLink(devices[0].ip_address, devices[0].port)
        error = link.connect()
        result["connect_error"] = str(error) if error else None
        if not error:
            info = link.get_workstation_info()
            result["serial_number"] = None if isinstance(info, o.ErrorObject) else info.serial_number
            link.disconnect()
    print(json.dumps(result), flush=True)
    if args.silent_name_server:
        # The lookup that the scan gave up still waits for the name server: the
        # process ends without waiting for it.
        os._exit(0)


if __name__ == "__main__":
    main()
