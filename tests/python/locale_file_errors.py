"""Meets a file error of each file call of the library at a path named in the locale's own characters, in a process
started in that locale, and prints one JSON line per error (ASCII): the call, the error's text as the library gives
it, the text that names that cause as Python names it ("file not found: '…'" with the path as os.fsdecode gives it,
the system's reason in the locale's encoding, as os.strerror gives it outside Python's UTF-8 mode), and whether
print() of the error worked. The library's texts are asked for before,
again after setlocale(LC_ALL, "") (as Qt programs call it), which makes the system's reasons of the locale's
language, and after setlocale(LC_ALL, "C") (as scripts call it for numbers with a decimal point), which changes
neither Python's file system encoding nor that of its output. With a locale name after the folder, that locale is set
before the module is imported, as a script may set it at its top.

    locale_file_errors.py PORT FOLDER [LOCALE]
"""
import ctypes
import errno
import json
import locale
import os
import pathlib
import sys

if __name__ == "__main__" and len(sys.argv) > 3:
    locale.setlocale(locale.LC_ALL, sys.argv[3])

import _ostrel_link as o  # noqa: E402
import _ostrel_link_testing as testing  # noqa: E402
from test_datasets import dc_header  # noqa: E402

NAME = "\u00f6l\u00e7\u00fcm"


def not_found(path):
    return f"file not found: '{path}'"


def strerror(number):
    """The system's text of the error number, decoded as the locale's encoding, also in Python's UTF-8 mode."""
    system = ctypes.CDLL(None).strerror
    system.restype = ctypes.c_char_p
    return system(number).decode(locale.getencoding())


def not_opened(path, number, what=""):
    return f"file '{path}' could not be opened: {what}{strerror(number)}"


def calls(link, folder):
    """Each file call with the error Python's own means tell for its cause."""
    missing = folder / f"{NAME}.xml"
    below_a_file = folder / f"{NAME}.bin" / "copy.xml"
    a_folder = folder / NAME
    dataset = testing.dc_dataset(dc_header(["voltage"], ["V"]), [[1.0]], "job-0001")
    resource = link.create_resource(o.ResourceTypeEnum.WAVE, "stored")
    assert not link.append_to_resource(resource, b"ten bytes!")
    return [
        ("import", lambda: o.xml.OXmlImporter().import_from_file(missing), not_found(missing)),
        ("file info", lambda: o.xml.OXmlImporter().read_file_info(missing), not_found(missing)),
        ("snapshot import", lambda: o.MevImporter().import_from_file(missing), not_found(missing)),
        ("upload", lambda: link.create_resource_from_file(o.ResourceTypeEnum.WAVE, missing), not_found(missing)),
        ("import of a folder", lambda: o.xml.OXmlImporter().import_from_file(a_folder),
         not_opened(a_folder, errno.EISDIR)),
        ("export", lambda: o.xml.OXmlExporter().save_as_file_standalone(dataset, below_a_file),
         not_opened(below_a_file, errno.ENOTDIR, "could not open the file for writing: ")),
        ("download", lambda: link.download_resource_to_file(resource, below_a_file),
         not_opened(below_a_file, errno.ENOTDIR)),
    ]


def main(port, folder, _before_import=None):
    folder = pathlib.Path(folder)
    (folder / f"{NAME}.bin").write_bytes(b"")
    (folder / NAME).mkdir()
    link = o.OstrelLink("127.0.0.1", port)
    assert not link.connect()
    for setting, name in (("as started", None), ("after setlocale", ""), ("after setlocale C", "C")):
        if name is not None:
            locale.setlocale(locale.LC_ALL, name)
        for call, make, expected in calls(link, folder):
            error = make()
            try:
                print(error)
                printed = True
            except UnicodeEncodeError:
                printed = False
            print(json.dumps({"call": f"{call}, {setting}", "text": str(error), "expected": expected,
                              "printed": printed}))
    link.disconnect()


if __name__ == "__main__":
    main(*sys.argv[1:])
