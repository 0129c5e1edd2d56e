"""A registration made by a signal handler while a registration of the same connection waits on the main thread
behind a running event handler; run as a subprocess.

python registration_in_a_signal_handler.py NAME ARGUMENTS

The script connects to the test workstation at ARGUMENTS' port, sets an event handler that runs for 3 s on the workstation's
next server message, prints {"ready": true} and waits for a line on standard input, by which that message has been
sent. Once the handler runs, it sets another handler on the main thread, with SIGALRM due 0.3 s later, whose
handler, which does not raise, sets a third one on the same connection. It prints {"handler", "handler_took",
"main_took"}: what the signal handler's registration raised ({"type", "text"}, or null), how long it took (net of the
processor waits meanwhile, `processor_waits`), and how long the main thread's registration took.
"""

import json
import signal
import sys
import threading
import time

import _ostrel_link as o
from processor_waits import Span

from waits_behind_others import BOUND, SLOW, SLOW_LOG, nothing

SIGNAL_AFTER = 0.3


def main(port):
    link = o.OstrelLink("127.0.0.1", port)
    assert not link.connect()
    started = threading.Event()

    def slow(severity, date_time, message):
        if message == SLOW_LOG:
            started.set()
            time.sleep(SLOW)

    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(slow))
    print(json.dumps({"ready": True}), flush=True)
    sys.stdin.readline()
    assert started.wait(BOUND)

    handled = {}

    def handler(number, frame):
        began = Span()
        try:
            link.set_event_handler(o.OstrelLinkEventHandler.make_job_done_event_handler(nothing))
            handled["raised"] = None
        except Exception as raised:
            handled["raised"] = {"type": type(raised).__name__, "text": str(raised)}
        handled["took"] = began.figures()[0]

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, SIGNAL_AFTER)
    began = time.monotonic()
    link.set_event_handler(o.OstrelLinkEventHandler.make_live_data_finished_event_handler(nothing))
    print(json.dumps({"handler": handled.get("raised"), "handler_took": handled.get("took"),
                      "main_took": time.monotonic() - began}), flush=True)
    link.disconnect()


if __name__ == "__main__":
    main(json.loads(sys.argv[2])["port"])
