"""Measures with a VQ3 workstation: connects, reads the workstation's identity and
settings, switches the main potentiostat on, measures, switches it off again and
disconnects.

    python examples/measure.py --host 127.0.0.1 --port 1994 [--user NAME]

A password for HTTP authentication is read from the environment variable
OSTREL_PASSWORD. Every failure raises ostrel_link.OstrelLinkException, which
ends the script with exit status 1.
"""

import argparse
import datetime
import os
import sys

import ostrel_link as ol

POTENTIOSTAT = "MAIN:1:POT"


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="IP address or host name of the workstation")
    parser.add_argument("--port", default="1994", help="WebSocket port of the workstation")
    parser.add_argument("--user", default="", help="user name for HTTP authentication")
    return parser.parse_args(argv)


def connect(arguments):
    link = ol.OstrelLinkExc(arguments.host, arguments.port, 0, arguments.user, os.environ.get("OSTREL_PASSWORD", ""))
    link.set_request_timeout(datetime.timedelta(seconds=5))
    link.connect()
    print(f"connected to {arguments.host}:{arguments.port}")
    return link


def show_identity(link):
    info = link.get_workstation_info()
    print(f"workstation {info.system_name}: {info.model_name}, serial number {info.serial_number}, "
          f"firmware {info.firmware_version}, protocol {info.protocol_version}, mode {info.mode.name}")


def show_settings(link):
    settings = link.get_settings()
    print(f"{len(settings)} settings:")
    for key in sorted(settings.keys()):
        setting = settings[key]
        print(f"  {key} = {setting.as_string()} ({setting.get_type().name})")


def switch_on(link):
    # Potentiostatic: the values of the measurements that follow are voltages.
    job = ol.control.SwitchOnJob(POTENTIOSTAT, ol.PotentiostatCoupling.POTENTIOSTATIC, 0.0)
    link.do_job(job)
    result = job.get_job_result()
    print(f"{POTENTIOSTAT} switched on: applied bias {result.applied_bias} V, "
          f"output {result.voltage} V, {result.current} A")


def switch_off(link):
    link.do_job(ol.control.SwitchOffJob(POTENTIOSTAT))
    print(f"{POTENTIOSTAT} switched off")


# What the script does once connected, in order.
STEPS = [show_identity, show_settings]
# The measurements, run while the potentiostat is switched on.
MEASUREMENTS = []


def main(argv=None):
    arguments = parse_arguments(argv)
    link = connect(arguments)
    try:
        for step in STEPS:
            step(link)
        switch_on(link)
        try:
            for measurement in MEASUREMENTS:
                measurement(link)
        finally:
            switch_off(link)
    finally:
        link.disconnect()
    print("disconnected")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except ol.OstrelLinkException as failure:
        print(f"measure: {failure} ({failure.error.get_error_code_enum().name})", file=sys.stderr)
        sys.exit(1)
