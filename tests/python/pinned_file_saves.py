"""Saves onto names whose file no new file can replace, and writes the same content there with a plain open('wb'),
write and close: a file bind-mounted over the name (a container's single-file volume), a file marked append-only
(chattr +a) and one marked immutable (chattr +i), on an ext4 image. Prints, as JSON, one row per case with what each
way came to (the error code's name or the OSError's number, the target's content, its folder's names); a save's
requests follow a mark of its row (see file_system_saves.fetches_by_row). Run it in a mount namespace of its own
(unshare -m --propagation private), as root.

    pinned_file_saves.py PORT RESOURCE_ID
"""
import json
import os
import pathlib
import sys
import tempfile

import _ostrel_link as o
from file_system_saves import MIB, OLD, dataset_of, image, mark, normalized, plain, run

# The file mounted over the name, and the marks that pin a file to its inode.
CASES = [("bind-mounted file", "bind", None), ("append-only file", None, "a"), ("immutable file", None, "i")]


def main(port, resource_id):
    link = o.OstrelLink("127.0.0.1", port)
    assert not link.connect()
    resource = o.Resource.from_id(o.ResourceTypeEnum.WAVE, resource_id)
    dataset = dataset_of(50)
    rows = {}
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        assert not o.xml.OXmlExporter().save_as_file_standalone(dataset, scratch / "export.xml")
        assert not link.download_resource_to_file(resource, scratch / "download.bin")
        contents = {saver: (scratch / f"{saver}.{kind}").read_bytes()
                    for saver, kind in (("export", "xml"), ("download", "bin"))}
        savers = {"export": lambda path: o.xml.OXmlExporter().save_as_file_standalone(dataset, path),
                  "download": lambda path: link.download_resource_to_file(resource, path)}
        at = scratch / "mnt"
        at.mkdir()
        run("mount", "-o", "loop", str(image(scratch, 32 * MIB, "mkfs.ext4", "-q", "-F")), str(at))
        try:
            for saver in savers:
                for case, mount, flag in CASES:
                    row = f"{saver}, {case}"
                    found = []
                    for way in ("save", "plain"):
                        folder = at / "work"
                        folder.mkdir()
                        path = folder / "result.bin"
                        path.write_bytes(OLD)
                        # The volume's file, on another file system as a host's file is.
                        host = scratch / "host.bin"
                        if mount:
                            host.write_bytes(OLD)
                            run("mount", "--bind", str(host), str(path))
                        if flag:
                            run("chattr", f"+{flag}", str(path))
                        if way == "save":
                            mark(link, row)
                            code = savers[saver](path).get_error_code_enum().name
                        else:
                            code = plain(path, contents[saver])
                        content = path.read_bytes()
                        if mount:
                            run("umount", str(path))
                        if flag:
                            run("chattr", f"-{flag}", str(path))
                        found.append({"code": code, "failed": code != "NONE",
                                      "content": "old" if content == OLD else
                                      "new" if normalized(content) == normalized(contents[saver]) else
                                      f"{len(content)} other bytes",
                                      "folder": sorted(os.listdir(folder))})
                        run("rm", "-rf", str(folder))
                    rows[row] = found
        finally:
            run("umount", str(at))
    link.disconnect()
    print(json.dumps(rows))


if __name__ == "__main__":
    main(*sys.argv[1:])
