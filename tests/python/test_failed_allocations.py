"""One failed allocation, at each place in turn, in every call of the sweep's table (allocation_sweep.py):
the process goes on, and the call gives its own result, OUT_OF_MEMORY in its way of failing, or
MemoryError where a Python object of its arguments or its result cannot be made."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(240)

HERE = pathlib.Path(__file__).resolve().parent
SHIM = "libostrel_failing_allocation.so"

RETURNED = {"ErrorObject OUT_OF_MEMORY", "MemoryError"}
RAISED = {"OstrelLinkException OUT_OF_MEMORY", "MemoryError"}
# Calls that fail by their result; every other call of the table raises MemoryError only.
ALLOWED = {"OstrelLink.": RETURNED, "OstrelLinkExc.": RAISED, "OXmlImporter.": RETURNED, "OXmlExporter.": RETURNED}


def shim():
    for entry in sys.path:
        candidate = pathlib.Path(entry) / SHIM
        if candidate.is_file():
            return candidate
    pytest.fail(f"{SHIM} is not on the module path")


def allowed(name):
    return next((outcomes for prefix, outcomes in ALLOWED.items() if name.startswith(prefix)), {"MemoryError"})


def test_every_call_survives_each_failed_allocation(workstation):
    env = dict(os.environ)
    # First, also before a sanitizer's runtime, so that its operator new is the one taken.
    env["LD_PRELOAD"] = " ".join(filter(None, [str(shim()), env.get("LD_PRELOAD")]))
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    run = subprocess.run([sys.executable, str(HERE / "allocation_sweep.py"), str(workstation.port)], env=env,
                         capture_output=True, text=True, timeout=200)
    assert run.returncode == 0, run.stderr[-4000:]
    rows = [json.loads(line) for line in run.stdout.splitlines()]
    assert len(rows) >= 40
    for row in rows:
        assert row["allocations"] > 0, row["name"]
        unexpected = {outcome: n for outcome, n in row["outcomes"].items() if outcome not in allowed(row["name"])}
        assert not unexpected, (row["name"], row["reference"], unexpected)
