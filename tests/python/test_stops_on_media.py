"""A call that writes or reads a file hears a signal, a cancel and a disconnect on a slow medium as soon as on a local
disk: a save to a server's folder through sshfs over a line of 256 KiB/s, an import or an upload from there, a
download into a file there or into a FIFO whose reader reads that fast, run Python's signal handlers as often as a
plain program that writes or reads the same bytes in 16 KiB pieces in the same place, however long each of its
system calls would wait for the line, and end as soon after another thread's cancel or disconnect."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(280)

HERE = pathlib.Path(__file__).resolve().parent
# The download's size: two seconds at 256 KiB/s.
SIZE = 512 << 10
# What a call may take beyond the plain program in the same place: far below the two seconds a call that writes or
# reads the whole file in one system call takes on the slow media, far above what load alone adds to a gap measured in
# the same moment.
MARGIN = 0.3


@pytest.fixture(scope="module")
def rows(module_workstation, tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("mounting a share takes root")
    missing = [p for p in ("unshare", "sshfs", "/usr/lib/openssh/sftp-server") if shutil.which(p) is None]
    assert not missing, f"scripts/setup.sh installs {missing}"
    resource_id = module_workstation.call("resource_put", type="WAVE", name="stored", size=SIZE)["resource"][
        "resource_id"]
    run = subprocess.run(["unshare", "-m", "--propagation", "private", "--pid", "--fork", "--kill-child",
                          sys.executable, str(HERE / "media_stops.py"), str(module_workstation.port), resource_id,
                          str(SIZE), str(tmp_path_factory.mktemp("media"))],
                         capture_output=True, text=True, timeout=240, cwd=HERE)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def plain_beside(rows, row):
    """The plain program's gap in the same place with the same content, in the same direction."""
    kind = "plain write in pieces" if "save" in row["call"] or "download" in row["call"] else "plain read in pieces"
    return max(r["seconds"] for r in rows if r["call"] == kind and r["medium"] == row["medium"] and
               r["content"] == row["content"])


def test_signal_handlers_run_as_in_a_plain_program_in_pieces(rows):
    late = [dict(row, plain=plain_beside(rows, row)) for row in rows
            if row["stop"] == "handler" and not row["call"].startswith("plain") and
            row["seconds"] > plain_beside(rows, row) + MARGIN]
    assert not late, json.dumps(late, indent=1)


def test_a_cancel_or_a_disconnect_ends_a_call_on_a_slow_share_at_once(rows):
    stopped = [dict(row, plain=plain_beside(rows, row)) for row in rows if row["stop"] in ("cancel", "disconnect")]
    late = [row for row in stopped if row["seconds"] > row["plain"] + MARGIN or row["code"] != "STOPPED_MANUALLY"]
    assert len(stopped) == 4 and not late, json.dumps(stopped, indent=1)
