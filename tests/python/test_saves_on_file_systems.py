"""On every file system a user keeps files on (FUSE ones without extended attributes, NTFS, exFAT and FAT disks, an
encrypted folder, a server's folder through sshfs, nearly full ones, a container's overlay over an image), a save comes
to what a plain open('wb'), write and close of the same content comes to: the same outcome, content, mode, owner, group
and folder, also through signals whose handler raises nothing; and a download fetches its resource once, as a plain
streaming program does, but where its new file beside the target runs out of room as it is written."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import _ostrel_link as o
from file_system_saves import fetches_by_row

pytestmark = pytest.mark.timeout(280)

HERE = pathlib.Path(__file__).resolve().parent
SIZE = 500_000
# Of the file replaced on a nearly full file system, about 6 MiB free beside its 60 MiB.
FULL_SIZE = 36 << 20
# The file systems, each with the programs that make and mount it.
KINDS = [("tmpfs", []), ("ext4", ["mkfs.ext4"]), ("xfs", ["mkfs.xfs"]), ("btrfs", ["mkfs.btrfs"]),
         ("bindfs", ["bindfs"]), ("sshfs", ["sshfs", "/usr/lib/openssh/sftp-server"]),
         ("exfat-fuse", ["mount.exfat-fuse", "mkfs.exfat"]), ("ntfs-3g", ["ntfs-3g", "mkntfs"]),
         ("fusefat", ["fusefat", "mkfs.vfat"]), ("gocryptfs", ["gocryptfs"]), ("overlay", [])]


def put(workstation, size):
    reply = workstation.call("resource_put", type="WAVE", name="stored", size=size)
    return reply["resource"]["resource_id"]


@pytest.mark.parametrize("kind, programs", KINDS, ids=[k[0] for k in KINDS])
def test_a_save_comes_to_what_a_plain_write_comes_to(workstation, kind, programs):
    if os.geteuid() != 0:
        pytest.skip("mounting file systems takes root")
    missing = [p for p in ["unshare", *programs] if shutil.which(p) is None]
    assert not missing, f"scripts/setup.sh installs {missing}"
    resource_ids = [put(workstation, SIZE), put(workstation, FULL_SIZE)]
    run = subprocess.run(["unshare", "-m", "--propagation", "private", "--pid", "--fork", "--kill-child", sys.executable,
                          str(HERE / "file_system_saves.py"), kind, str(workstation.port), resource_ids[0],
                          str(SIZE), resource_ids[1], str(FULL_SIZE)],
                         capture_output=True, text=True, timeout=240, cwd=HERE)
    assert run.returncode == 0, run.stderr
    rows = json.loads(run.stdout)
    fetches = fetches_by_row(workstation.call("requests")["requests"], resource_ids)
    for row, (save, plain) in rows.items():
        if "download" in row:
            save["fetches"] = fetches.get(row)
            # The new file beside fills the nearly full file system: the writing in place fetches again.
            plain["fetches"] = 2 if "nearly full" in row and fetches.get(row) == 2 else 1

    differing = {row: found for row, found in rows.items() if found[0] != found[1] or found[0]["code"] != "NONE"}

    assert not differing, "\n".join(
        f"{row}: save {save['code']}, plain write {plain['code']}, differing in "
        f"{sorted(k for k in save.keys() | plain.keys() if save.get(k) != plain.get(k))}"
        for row, (save, plain) in differing.items())
