"""The drop of a connected object whose close the workstation never answers, as SIGUSR1, whose handler raises, and
SIGINT come together; run as a subprocess.

python second_signal_at_a_drop.py ID ARGUMENTS

Connects to the workstation at ARGUMENTS' port, prints {"ready": true} and waits for a line on standard input (the
test has the workstation stop reading meanwhile). It then drops the object, both signals coming 0.3 s into the drop,
and sleeps, again after each exception, until both handlers' exceptions came or a sleep went by without one. It
prints {"raised": the sorted names of what was raised, the contexts of each included, "urgent": SIGURG's handler}.
"""

import json
import os
import signal
import sys
import threading
import time

from waits_behind_others import SIGNAL_AFTER, SLOW, new_link, report


class SecondHandlerRaised(Exception):
    pass


def second_handler(number, frame):
    raise SecondHandlerRaised()


def both_signals():
    time.sleep(SIGNAL_AFTER)
    os.kill(os.getpid(), signal.SIGUSR1)
    os.kill(os.getpid(), signal.SIGINT)


def names(raised):
    found = []
    while raised is not None:
        found.append(type(raised).__name__)
        raised = raised.__context__
    return found


def main(arguments):
    signal.signal(signal.SIGUSR1, second_handler)
    link = new_link(arguments)
    report({"ready": True})
    sys.stdin.readline()

    sender = threading.Thread(target=both_signals)
    sender.start()
    raised = []
    try:
        del link
        time.sleep(SLOW)
    except BaseException as first:
        raised += names(first)
    while len(raised) < 2:
        try:
            time.sleep(SLOW)
            break
        except BaseException as later:
            raised += names(later)
    sender.join()
    report({"raised": sorted(raised), "urgent": str(signal.getsignal(signal.SIGURG))})


if __name__ == "__main__":
    main(json.loads(sys.argv[2]))
