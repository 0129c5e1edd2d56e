"""The files the library writes (XML exports, resource downloads) take the place of an existing file only once they
are complete: a failed write leaves the file byte for byte as it was and nothing beside it; a replaced file keeps its
permissions, and a symbolic link stays a link to the file written."""
import os
import pathlib
import stat
import subprocess
import sys

import pytest

import _ostrel_link as o
from protocol import failed
from resources import pattern
from test_datasets import cv_dataset

pytestmark = pytest.mark.timeout(30)

WAVE = o.ResourceTypeEnum.WAVE
HERE = pathlib.Path(__file__).resolve().parent
# The good copy the user already has.
GOOD = bytes(range(256)) * 1000
# The file-size limit of the limited writers, below the size of what they write.
LIMIT = 65_536


def put(workstation, size):
    reply = workstation.call("resource_put", type="WAVE", name="stored", size=size)
    return o.Resource.from_id(WAVE, reply["resource"]["resource_id"])


def limited(*arguments):
    """The error code's name that a writer gives in a process whose files cannot grow beyond LIMIT bytes."""
    run = subprocess.run([sys.executable, str(HERE / "limited_writer_script.py"), str(LIMIT), *map(str, arguments)],
                         capture_output=True, text=True, timeout=20, cwd=HERE)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def download(link, workstation, target, size=500_000):
    """Fetched in two pieces (at most 393,216 bytes each)."""
    return link.download_resource_to_file(put(workstation, size), target).get_error_code_enum().name


def download_over_the_size_limit(link, workstation, target):
    return limited("download", workstation.port, put(workstation, 500_000).get_id(), target)


def download_refused(link, workstation, target):
    refusal = failed("RESOURCE_CONTENT_INVALID", "resource content invalid: {0}", ["read refused"])
    workstation.call("script", do="/WAVE/get", reply=refusal)
    return download(link, workstation, target)


def download_timed_out(link, workstation, target):
    link.set_request_timeout(0.2)
    workstation.call("script", do="/WAVE/get", no_reply=True)
    return download(link, workstation, target)


def download_of_a_resource_deleted_meanwhile(link, workstation, target):
    workstation.call("resource_options", delete_after_gets=1)
    return download(link, workstation, target)


def export_over_the_size_limit(link, workstation, target):
    return limited("export", 20_000, target)


FAILURES = [
    ("download, file-size limit", download_over_the_size_limit, "FILE_COULD_NOT_BE_WRITTEN"),
    ("download, workstation error", download_refused, "RESOURCE_CONTENT_INVALID"),
    ("download, time-out", download_timed_out, "OPERATION_TIMED_OUT"),
    ("download, resource deleted meanwhile", download_of_a_resource_deleted_meanwhile, "ID_NOT_FOUND"),
    ("export, file-size limit", export_over_the_size_limit, "FILE_COULD_NOT_BE_WRITTEN"),
]


@pytest.mark.parametrize("fail, code", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_a_failed_write_leaves_the_file_as_it_was(link, workstation, tmp_path, fail, code):
    target = tmp_path / "copy.bin"
    target.write_bytes(GOOD)

    assert fail(link, workstation, target) == code

    assert target.read_bytes() == GOOD
    assert os.listdir(tmp_path) == ["copy.bin"]


def downloaded(link, workstation, target):
    assert not link.download_resource_to_file(put(workstation, 1000), target)
    assert target.read_bytes() == pattern(1000)


def exported(link, workstation, target):
    assert not o.xml.OXmlExporter().save_as_file_standalone(cv_dataset(), target)
    assert type(o.xml.OXmlImporter().import_from_file_as_dc_dataset(target)) is o.xml.ImportedFile


WRITERS = [("download", downloaded), ("export", exported)]


@pytest.mark.parametrize("write", [c[1] for c in WRITERS], ids=[c[0] for c in WRITERS])
def test_a_replaced_file_keeps_its_permissions(link, workstation, tmp_path, write):
    target = tmp_path / "copy.bin"
    target.write_bytes(GOOD)
    target.chmod(0o604)

    write(link, workstation, target)

    assert stat.S_IMODE(target.stat().st_mode) == 0o604
    assert os.listdir(tmp_path) == ["copy.bin"]


@pytest.mark.parametrize("write", [c[1] for c in WRITERS], ids=[c[0] for c in WRITERS])
def test_a_symbolic_link_stays_a_link_to_the_file_written(link, workstation, tmp_path, write):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "copy.bin").write_bytes(GOOD)
    (tmp_path / "links").mkdir()
    through = tmp_path / "links" / "copy.bin"
    through.symlink_to("../data/copy.bin")

    write(link, workstation, through)

    assert through.is_symlink() and os.readlink(through) == "../data/copy.bin"
    assert os.listdir(tmp_path / "data") == ["copy.bin"]
    assert os.listdir(tmp_path / "links") == ["copy.bin"]
