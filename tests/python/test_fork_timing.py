"""Forks timed against each first use of the library's statics and against each of its locks: a child forked
while a thread of its parent makes a static or holds a lock of the library works as any process, since the
library makes its statics as it is loaded and no lock a child needs stays held by a thread it does not have.
Each use runs in a fresh process (fork_timing_script.py), so that its uses are the first since the load."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import _ostrel_link_testing as testing

pytestmark = pytest.mark.timeout(240)

HERE = pathlib.Path(__file__).resolve().parent
SCRIPT = HERE / "fork_timing_script.py"
PRELOAD = pathlib.Path(testing.__file__).resolve().parent / "fork_pauses.so"
# Each use forks at least this often where the library's mutex locks are seen.
FEWEST_FORKS = 5

USES = ["connect_and_query", "job_run", "resources", "identity", "connection_lost", "discovery"]


def run_use(use, directory):
    environment = dict(os.environ)
    # After whatever is preloaded already (a sanitizer's runtime must come first).
    environment["LD_PRELOAD"] = " ".join(filter(None, [environment.get("LD_PRELOAD"), str(PRELOAD)]))
    environment["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(HERE.parent / "simulator"), environment.get("PYTHONPATH")]))
    completed = subprocess.run([sys.executable, str(SCRIPT), use, str(directory)], env=environment,
                               capture_output=True, text=True, timeout=200)
    assert completed.returncode == 0, completed.stderr[-4000:]
    return json.loads(completed.stdout)


@pytest.mark.parametrize("use", USES)
def test_a_child_forked_while_a_thread_makes_a_static_or_holds_a_lock_works(use, tmp_path):
    report = run_use(use, tmp_path)

    assert report["watched"] == 4
    assert report["use"] == "ok"
    assert (report["statics_made"], report["static_places"]) == (0, ""), "made on a first use, not at load"
    failed = [fork for fork in report["forks"] if fork["code"] != 0]
    assert not failed, json.dumps(failed, indent=1)
    if report["locks_seen"]:
        assert len(report["forks"]) >= FEWEST_FORKS


def test_the_uses_are_those_of_the_script():
    import fork_timing_script

    assert list(fork_timing_script.USES) == USES
