"""A call of a signal handler on the connection whose fetch of a result waits on the main thread; run as a
subprocess.

python signal_handler_call.py PORT ACTION

The script connects to the test workstation at PORT with a request time-out of 15 s, runs two impedance jobs,
each of which the workstation ends with a result, prints {"ready": true} and waits for a line on standard input.
It then fetches the first job's result on the main thread, with SIGALRM due 0.3 s later, whose handler, which does
not raise, makes the ACTION's call on the same connection: "fetch" the second job's result, "connect" or
"disconnect". It prints {"main", "handler", "handler_took"}: what the fetch and the handler's call gave ({"type"},
with "rows" for a dataset, "code" and "text" for an ErrorObject, "text" for an exception raised), and how long the
handler's call took in seconds, net of the processor waits meanwhile (`processor_waits`).
"""

import json
import signal
import sys

import _ostrel_link as o
from processor_waits import Span

HOST = "127.0.0.1"
SIGNAL_AFTER = 0.3


def eis_job():
    return o.meas.EisGenerateJob(bias=0.0, min_frequency=1.0, max_frequency=1e5, start_frequency=1e3,
                                 points_per_decade_upper=5, points_per_decade_lower=5, pre_duration=0.0,
                                 pre_waves=1, meas_duration=0.0, meas_waves=2, amplitude=0.01)


def described(call):
    try:
        result = call()
    except Exception as raised:
        return {"type": type(raised).__name__, "text": str(raised)}
    if result is None:
        return {"type": "None"}
    if isinstance(result, o.ErrorObject):
        return {"type": "ErrorObject", "code": result.get_error_code_enum().name, "text": str(result)}
    return {"type": type(result).__name__, "rows": result.get_row_count()}


def main(port, action):
    link = o.OstrelLink(HOST, port)
    assert not link.connect()
    link.set_request_timeout(15.0)
    first, second = eis_job(), eis_job()
    assert not link.do_job(first)
    assert not link.do_job(second)
    print(json.dumps({"ready": True}), flush=True)
    sys.stdin.readline()

    handled = {}
    calls = {"fetch": lambda: link.get_job_result_data(second), "connect": link.connect,
             "disconnect": link.disconnect}

    def handler(number, frame):
        began = Span()
        handled["result"] = described(calls[action])
        handled["took"] = began.figures()[0]

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, SIGNAL_AFTER)
    main_result = described(lambda: link.get_job_result_data(first))
    print(json.dumps({"main": main_result, "handler": handled.get("result"), "handler_took": handled.get("took")}),
          flush=True)
    link.disconnect()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
