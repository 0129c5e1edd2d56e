"""A save onto a name whose file no new file can replace comes to what a plain open('wb'), write and close comes to,
and a download fetches its resource once, or not at all where the plain open fails: a file bind-mounted over the name
(a container's single-file volume: a rename over it is refused), a file marked append-only or immutable (no open that
empties it is let through)."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from file_system_saves import fetches_by_row

pytestmark = pytest.mark.timeout(120)

HERE = pathlib.Path(__file__).resolve().parent
SIZE = 4 << 20


def test_a_save_onto_a_pinned_file_is_known_before_its_content_is_written(workstation):
    if os.geteuid() != 0:
        pytest.skip("mounting and marking files take root")
    missing = [p for p in ("unshare", "mkfs.ext4", "chattr") if shutil.which(p) is None]
    assert not missing, f"scripts/setup.sh installs {missing}"
    resource_id = workstation.call("resource_put", type="WAVE", name="stored", size=SIZE)["resource"]["resource_id"]
    run = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                          str(HERE / "pinned_file_saves.py"), str(workstation.port), resource_id],
                         capture_output=True, text=True, timeout=100, cwd=HERE)
    assert run.returncode == 0, run.stderr
    rows = json.loads(run.stdout)
    fetches = fetches_by_row(workstation.call("requests")["requests"], [resource_id])

    assert len(rows) == 6, rows
    differing = {}
    for row, (save, plain) in rows.items():
        if "download" in row:
            save["fetches"] = fetches.get(row, 0)
            plain["fetches"] = 0 if plain["failed"] else 1
        save.pop("code")
        plain.pop("code")
        if save != plain:
            differing[row] = {"save": save, "plain": plain}
    assert not differing, json.dumps(differing, indent=1)
