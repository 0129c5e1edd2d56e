"""A call made inside a signal handler is a call of its own: it never waits for what the call it interrupted on
the main thread holds, since that call goes on only once the handler has returned. A result fetched there while the
interrupted fetch asks the workstation for its protocol version is fetched; one fetched while the interrupted fetch
downloads its result fails at once, since the connection's downloads take turns; connect and disconnect of the
connection raise RuntimeError at once. The interrupted fetch goes on to its result.

Each case runs in a process of its own (signal_handler_call.py), so that a fetch that never ends fails its case
within a bound."""
import pathlib
import subprocess
import sys

import pytest

from printed_lines import PrintedLines

pytestmark = pytest.mark.timeout(60)

SCRIPT = pathlib.Path(__file__).resolve().parent / "signal_handler_call.py"
# The script's fetches end about 1 s after it goes on; a bound for a loaded machine.
BOUND = 10
# A call that needs nothing of the interrupted one ends at once; a bound for a loaded machine.
AT_ONCE = 0.5




def slow_first_version_question(workstation):
    workstation.call("script", do="/id", delay=1.0, reply={"workstation": {"protocol_version": 12}})


def slow_download_bytes(workstation):
    workstation.call("resource_options", next_download_gaps=[1.0])


REFUSED_IN_A_HANDLER = "() cannot be called from a signal handler while a call of the same connection waits on this thread"


@pytest.mark.parametrize("stall, action, handlers_call", [
    (slow_first_version_question, "fetch", {"type": "EisDataset", "rows": 4}),
    (slow_download_bytes, "fetch", {"type": "ErrorObject", "code": "INVALID_PARAMETER",
                                    "text": "invalid parameter 'download': the call that this one interrupted on its "
                                            "thread is downloading from the connection, whose downloads take turns: "
                                            "this one can be made once that call has returned"}),
    (slow_download_bytes, "connect", {"type": "RuntimeError", "text": "connect" + REFUSED_IN_A_HANDLER}),
    (slow_download_bytes, "disconnect", {"type": "RuntimeError", "text": "disconnect" + REFUSED_IN_A_HANDLER}),
], ids=["fetch_as_the_interrupted_fetch_asks_for_the_version", "fetch_as_the_interrupted_fetch_downloads",
        "connect", "disconnect"])
def test_a_call_in_a_signal_handler_waits_for_nothing_of_the_interrupted_call(workstation, stall, action,
                                                                               handlers_call):
    workstation.call("job_plan", result_rows=4, times=2)
    process = subprocess.Popen([sys.executable, str(SCRIPT), str(workstation.port), action], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = PrintedLines(process, "script", BOUND, ": a fetch did not end")
        assert lines.next() == {"ready": True}
        stall(workstation)
        process.stdin.write("\n")
        process.stdin.flush()
        outcome = lines.next()
        assert outcome["handler"] == handlers_call, outcome
        assert outcome["handler_took"] < AT_ONCE, outcome
        assert outcome["main"] == {"type": "EisDataset", "rows": 4}, outcome
        process.stdin.close()
        assert process.wait(BOUND) == 0
    finally:
        process.kill()
