"""An IPython session run as a script, which ends while the workstation does not answer the close of a connection
left in the session's namespace: IPython's exit function, registered as its shell starts, before the script
imports the library, clears the namespace and so drops the connection, which waits up to 30 s for that answer.
Ctrl-C ends that wait at once, as it ends time.sleep there and the same wait in a plain interpreter."""

import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from printed_lines import PrintedLines

pytestmark = pytest.mark.timeout(90)

SCRIPT = pathlib.Path(__file__).resolve().parent / "ipython_session.py"
# How long the session may take for a step; its drop would wait 30 s.
STEP_BOUND = 20
# The signal comes once the drop waits: it starts as the script's object that holds the connection goes.
SIGNAL_AFTER = 0.3
# Far below the drop's 30 s: what is left of IPython's exit and the interpreter's end, on a loaded machine.
EXIT_BOUND = 5


def test_ctrl_c_ends_the_drop_of_a_connection_as_an_ipython_session_ends(workstation, tmp_path):
    process = subprocess.Popen([sys.executable, "-m", "IPython", "--quick", "--no-banner",
                                "--HistoryManager.enabled=False", str(SCRIPT), str(workstation.port)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "IPYTHONDIR": str(tmp_path)})
    session = PrintedLines(process, "session", STEP_BOUND)
    try:
        assert session.next() == {"ready": True}
        workstation.call("pause_reading")
        process.stdin.write("\n")
        process.stdin.flush()
        assert session.next() == {"dropping": True}
        time.sleep(SIGNAL_AFTER)
        signalled = time.monotonic()
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=STEP_BOUND)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the session did not end within {STEP_BOUND} s of the signal")
        took = time.monotonic() - signalled
        errors = process.stderr.read()
    finally:
        process.kill()
        process.wait()
    assert took < EXIT_BOUND, errors
    # Raised in IPython's exit function, which Python reports as it reports any exception of one.
    assert "KeyboardInterrupt" in errors, errors
