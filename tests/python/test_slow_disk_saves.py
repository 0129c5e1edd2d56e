"""Ctrl-C while a save's new file is flushed to a slow disk (a USB stick, an SD card) is heard as during the transfer:
the call ends with KeyboardInterrupt at once, where it waited for the whole flush (4 s for 8 MiB at 2 MiB/s), and
leaves the target as it was with nothing beside it, also where the process ends as the call does. So too on a FUSE
share (sshfs, bindfs), whose flush is its daemon's one fsync, holding the file until the daemon answers: the call
ends at once also where the daemon does not answer, and the new file goes once it has; so too where another thread
cancels it. A child forked during the flush holds nothing of the new file nor of its folder once its fork has returned,
and one forked once the save has ended nothing of its folder either."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(200)

HERE = pathlib.Path(__file__).resolve().parent
SIZE = 8 << 20
# Far below the 4 s the flush of SIZE takes on the slow disk.
PROMPT = 1.0


def test_ctrl_c_during_the_flush_of_a_new_file_ends_the_save_at_once(workstation):
    if os.geteuid() != 0:
        pytest.skip("mounting an image and throttling its device take root")
    missing = [p for p in ("unshare", "mkfs.ext4", "bindfs") if shutil.which(p) is None]
    assert not missing, f"scripts/setup.sh installs {missing}"
    resource_id = workstation.call("resource_put", type="WAVE", name="stored", size=SIZE)["resource"]["resource_id"]
    run = subprocess.run(["unshare", "-m", "--propagation", "private", "--pid", "--fork", "--kill-child",
                          "--mount-proc", sys.executable, str(HERE / "slow_disk_saves.py"), str(workstation.port),
                          resource_id, str(SIZE)], capture_output=True, text=True, timeout=180, cwd=HERE)
    assert run.returncode == 0, run.stderr
    rows = json.loads(run.stdout)
    if "skipped" in rows:
        pytest.skip(rows["skipped"])

    assert len(rows) == 12, rows
    failing = {row: found for row, found in rows.items()
               if found["interrupted"] == ("cancelled" in row) or
               found.get("code", "STOPPED_MANUALLY") != "STOPPED_MANUALLY" or found["after the signal"] is None or
               found["after the signal"] > PROMPT or
               found["target"] != ("old" if "existing" in row else "absent") or
               found["folder"] != (["copy.bin"] if "existing" in row else []) or
               found.get("held by a child forked during the flush", [])}
    assert not failing, json.dumps(failing, indent=1)
