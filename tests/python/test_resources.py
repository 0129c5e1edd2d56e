import array
import hashlib
import pathlib

import pytest

import _ostrel_link as o
from protocol import failed

pytestmark = pytest.mark.timeout(20)

WAVE = o.ResourceTypeEnum.WAVE
E = o.ErrorCodeEnum


def stored(workstation, resource):
    """Length and digest of what the workstation holds."""
    contents = workstation.call("resource_contents", type="WAVE", resource_id=resource.get_id())
    return contents["length"], contents["sha256"]


def digest(data):
    return len(data), hashlib.sha256(data).hexdigest()


def test_create_list_refresh_retrieve_download_delete(link, workstation, tmp_path):
    resource = link.create_resource(WAVE, "wave one")
    assert isinstance(resource, o.Resource) and resource.is_valid()
    assert (resource.get_type(), resource.get_name(), resource.get_size()) == (WAVE, "wave one", 0)
    data = bytes(range(256)) * 3
    assert not link.append_to_resource(resource, data)

    assert [r.get_id() for r in link.get_available_resources(WAVE)] == [resource.get_id()]
    assert link.get_available_resources(o.ResourceTypeEnum.DEBUG_INFO) == []
    handle = o.Resource.from_id(WAVE, resource.get_id())
    assert not link.get_updated_resource_info(handle)
    assert (handle.get_name(), handle.get_size()) == ("wave one", len(data))
    assert handle.get_creation_date() and handle.get_last_updated_date()

    assert link.retrieve_resource(handle) == data
    assert link.retrieve_resource(handle, 10, 250) == data[250:260]
    assert link.retrieve_resource(handle, offset=len(data)) == b""
    target = tmp_path / "made" / "on" / "demand.bin"
    assert not link.download_resource_to_file(handle, target)
    assert target.read_bytes() == data

    assert not link.delete_resource(handle)
    assert link.get_available_resources(WAVE) == []
    for result in (link.retrieve_resource(handle), link.delete_resource(handle), link.append_to_resource(handle, b"x")):
        assert result.get_error_code_enum() is E.ID_NOT_FOUND


# Buffer appended, the bytes that must arrive.
BUFFERS = [
    ("bytes", b"abc", b"abc"),
    ("bytearray", bytearray(b"de"), b"de"),
    ("empty", b"", b""),
    ("strided view", memoryview(b"0123456789")[::3], b"0369"),
    ("reversed view", memoryview(b"xyz")[::-1], b"zyx"),
    ("array of 16-bit items", array.array("H", [0x0102, 0x0304]), array.array("H", [0x0102, 0x0304]).tobytes()),
    ("strided view of 16-bit items", memoryview(array.array("H", [1, 2, 3, 4]))[::2],
     array.array("H", [1, 3]).tobytes()),
]


@pytest.mark.parametrize("data, expected", [c[1:] for c in BUFFERS], ids=[c[0] for c in BUFFERS])
def test_append_takes_the_logical_content_of_any_buffer(link, workstation, data, expected):
    resource = link.create_resource(WAVE, "buffer")
    assert not link.append_to_resource(resource, data)
    assert stored(workstation, resource) == digest(expected)


@pytest.mark.parametrize("path", [pathlib.Path, str, lambda p: str(p).encode()], ids=["Path", "str", "bytes"])
def test_create_resource_from_file(link, workstation, tmp_path, path):
    source = tmp_path / "source.bin"
    source.write_bytes(b"from a file")
    resource = link.create_resource_from_file(WAVE, path(source))
    assert resource.get_name() == "source.bin"  # an empty name stands for the file's
    assert stored(workstation, resource) == digest(b"from a file")
    named = link.create_resource_from_file(WAVE, path(source), resource_name="named")
    assert named.get_name() == "named"


def below_a_file(tmp):
    (tmp / "file").write_bytes(b"")
    return tmp / "file" / "source.bin"


# A file that cannot be opened (a folder given as the file too): an error, the one the importers give for it, and
# nothing created.
UNREADABLE_FILES = [
    ("missing file", lambda tmp: tmp / "missing.bin", o.ErrorCodeEnum.FILE_NOT_FOUND),
    ("folder", lambda tmp: tmp, o.ErrorCodeEnum.FILE_COULD_NOT_BE_OPENED),
    ("below a file", below_a_file, o.ErrorCodeEnum.FILE_COULD_NOT_BE_OPENED),
]


@pytest.mark.parametrize("path, expected", [c[1:] for c in UNREADABLE_FILES], ids=[c[0] for c in UNREADABLE_FILES])
def test_create_resource_from_a_file_that_cannot_be_read(link, workstation, tmp_path, path, expected):
    error = link.create_resource_from_file(WAVE, path(tmp_path))
    assert isinstance(error, o.ErrorObject) and error.get_error_code_enum() is expected
    assert error.get_message_parameters()[0] == str(path(tmp_path))
    assert error == o.xml.OXmlImporter().import_from_file(path(tmp_path)) == o.MevImporter().import_from_file(
        path(tmp_path))
    raising = o.OstrelLinkExc("127.0.0.1", str(workstation.port))
    raising.connect()
    with pytest.raises(o.OstrelLinkException) as caught:
        raising.create_resource_from_file(WAVE, path(tmp_path))
    assert caught.value.error == error
    raising.disconnect()
    assert link.get_available_resources(WAVE) == []


REFUSED = [
    ("type as int", lambda link, r: link.create_resource(2, "x")),
    ("text as data", lambda link, r: link.append_to_resource(r, "text")),
    ("negative offset", lambda link, r: link.retrieve_resource(r, 0, -1)),
    ("None as resource", lambda link, r: link.delete_resource(None)),
]


@pytest.mark.parametrize("call", [c[1] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_arguments(link, call):
    with pytest.raises(TypeError):
        call(link, o.Resource.from_id(WAVE, "r-1"))


# How the workstation fails an upload: the request it fails, the script's answer, the code the
# upload gives and whether the resource was made by then.
FAILURES = [
    ("creation refused", "/WAVE/create", {"reply": failed("RESOURCE_CREATION_FAILED", "full")},
     E.RESOURCE_CREATION_FAILED, False),
    ("creation unanswered", "/WAVE/create", {"no_reply": True}, E.OPERATION_TIMED_OUT, False),
    ("connection lost at the creation", "/WAVE/create", {"drop": True}, E.CONNECTION_WAS_CLOSED, False),
    ("append refused", "/WAVE/append", {"reply": failed("RESOURCE_NOT_WRITABLE", "locked")},
     E.RESOURCE_NOT_WRITABLE, True),
    ("append unanswered", "/WAVE/append", {"no_reply": True}, E.OPERATION_TIMED_OUT, True),
    ("connection lost at an append", "/WAVE/append", {"drop": True}, E.CONNECTION_WAS_CLOSED, True),
]
UPLOADS = [
    ("create_resource", lambda link, tmp: link.create_resource(WAVE, "made")),
    ("create_resource_from_file", lambda link, tmp: link.create_resource_from_file(WAVE, tmp / "upload.bin")),
]
UPLOAD_FAILURES = [(f"{u[0]}, {f[0]}", u[1], *f[1:]) for u in UPLOADS for f in FAILURES
                   if u[0] == "create_resource_from_file" or f[1] == "/WAVE/create"]


@pytest.mark.parametrize("kind", [o.OstrelLink, o.OstrelLinkExc], ids=["OstrelLink", "OstrelLinkExc"])
@pytest.mark.parametrize("upload, path, answer, expected, made", [c[1:] for c in UPLOAD_FAILURES],
                         ids=[c[0] for c in UPLOAD_FAILURES])
def test_a_failed_upload_is_the_error_of_what_failed(workstation, tmp_path, kind, upload, path, answer, expected,
                                                     made):
    (tmp_path / "upload.bin").write_bytes(b"ten bytes!")
    link = kind("127.0.0.1", str(workstation.port))
    link.connect()
    link.set_request_timeout(0.2)
    workstation.call("script", do=path, **answer)
    if kind is o.OstrelLinkExc:
        with pytest.raises(o.OstrelLinkException) as caught:
            upload(link, tmp_path)
        error = caught.value.error
    else:
        error = upload(link, tmp_path)
    link.disconnect()

    assert isinstance(error, o.ErrorObject) and error.get_error_code_enum() is expected
    observer = o.OstrelLink("127.0.0.1", str(workstation.port))
    assert not observer.connect()
    left = observer.get_available_resources(WAVE)
    observer.disconnect()
    assert len(left) == made
    if made:
        # The error names the resource left, which the caller may delete.
        assert str(error).endswith(f", the resource 'upload.bin' ({left[0].get_id()}) is left on the workstation")
        assert error.get_message_parameters()[-1] == left[0].get_id()


# A refusal of an append whose text is the workstation's own: its parameters, and its text as told.
REFUSAL_TEXTS = [
    ("plain", "locked", [], "locked"),
    ("with its parameter", "locked by {0}", ["x"], "locked by x"),
    ("a placeholder without parameters", "locked {0}", [], "locked {0}"),
    ("an open brace", "locked {x", [], "locked {x"),
    ("a lone closing brace", "a } b", [], "a } b"),
    ("a placeholder beyond its parameters", "locked {3}", ["a"], 'locked {3} (parameters: "a")'),
]


@pytest.mark.parametrize("message, parameters, told", [c[1:] for c in REFUSAL_TEXTS], ids=[c[0] for c in REFUSAL_TEXTS])
def test_a_refused_append_names_the_resource_left_after_the_workstation_text_as_told(link, workstation, tmp_path,
                                                                                      message, parameters, told):
    (tmp_path / "upload.bin").write_bytes(b"ten bytes!")
    workstation.call("script", do="/WAVE/append", reply=failed("RESOURCE_NOT_WRITABLE", message, parameters))
    error = link.create_resource_from_file(WAVE, tmp_path / "upload.bin")
    left = link.get_available_resources(WAVE)
    assert [r.get_name() for r in left] == ["upload.bin"]
    assert str(error) == f"{told}, the resource 'upload.bin' ({left[0].get_id()}) is left on the workstation"
    assert error.get_message_parameters()[-1] == left[0].get_id()
