import base64

import pytest

import _ostrel_link as o
from control_job_helpers import run, start_requests

pytestmark = pytest.mark.timeout(30)

c = o.calibration
CT = o.CalibrationTypesEnum
CDT = o.CalibrationDataTypeEnum

# UTF-8 of U+1F6E0 U+FE0F, the prefix of every service job's wire name.
SERVICE_PREFIX = b"\xf0\x9f\x9b\xa0\xef\xb8\x8f"


# Each member's text is its name in lower case.
@pytest.mark.parametrize("member", list(CT), ids=[member.name for member in CT])
def test_calibrate_text_and_enum_send_the_same(workstation, link, member):
    text = member.name.lower()
    run(link, c.CalibrateJob(member, "MAIN:1:POT", [2], ["MAIN:1:POT:U"]))
    run(link, c.CalibrateJob(text, "MAIN:1:POT", [2], ["MAIN:1:POT:U"]))
    by_enum, by_text = start_requests(workstation, 2)
    assert by_enum == by_text
    assert by_enum["type"] == "calibrate"
    assert list(by_enum["parameters"].items()) == [
        ("calibration_type", text), ("calibration_path", "MAIN:1:POT"), ("indexes", [2]), ("paths", ["MAIN:1:POT:U"])]


def test_calibration_types_are_all_covered():
    assert len(CT) == 22
    assert sorted(member.value for member in CT) == list(range(22))


def test_calibrate_paths_go_with_every_run_and_with_assigned_parameters(workstation, link):
    job = c.CalibrateJob(indexes=[0, 3], paths=["a", "b"])
    run(link, job)
    job.parameters.calibration_type = "load"
    run(link, job)
    job.parameters = c.CalibrateJob("DC", "KIRO:1", [7], ["c"]).parameters
    run(link, job)
    sent = [request["parameters"] for request in start_requests(workstation, 3)]
    assert sent == [
        {"calibration_type": "dc", "calibration_path": "", "indexes": [0, 3], "paths": ["a", "b"]},
        {"calibration_type": "load", "calibration_path": "", "indexes": [0, 3], "paths": ["a", "b"]},
        {"calibration_type": "DC", "calibration_path": "KIRO:1", "indexes": [7], "paths": ["c"]},
    ]
    assert workstation.call("calibrations")["calibrations"] == sent


VALUES = {"float_data": 1.5, "float_vector_data": [1.0, -2.5], "spectra_data": {1000: 1 + 2j, 10: -1j},
          "string_data": "läuft"}
SPECTRA_SENT = {"1.000000000000000e+01": {"real": 0.0, "imag": -1.0},
                "1.000000000000000e+03": {"real": 1.0, "imag": 2.0}}

# data_type of a job holding a value of every kind, the "data" its request carries.
SENT_DATA = [
    ("float", {"type": "float", "value": 1.5}),
    ("float_vector", {"type": "float_vector", "value": [1.0, -2.5]}),
    ("spectra", {"type": "spectra", "value": SPECTRA_SENT}),
    ("string", {"type": "string", "value": "läuft"}),
    ("FLOAT", {"type": "FLOAT"}),
    ("", {"type": ""}),
    ("unknown", {"type": "unknown"}),
]


@pytest.mark.parametrize("data_type, data", SENT_DATA, ids=[r[0] or "empty" for r in SENT_DATA])
def test_set_calibration_data_sends_the_named_kind_only(workstation, link, data_type, data):
    run(link, c.SetCalibrationDataJob(CT.KIRO_GAIN, "KIRO:1:KIRO_U", [1, 2], data_type, **VALUES))
    [sent] = start_requests(workstation, 1)
    assert sent["type"].encode() == SERVICE_PREFIX + b"/set_calibration_data"
    assert list(sent["parameters"].items()) == [
        ("calibration_type", "kiro_gain"), ("calibration_path", "KIRO:1:KIRO_U"), ("indexes", [1, 2]), ("data", data)]
    assert list(sent["parameters"]["data"]) == list(data)
    if data_type == "spectra":
        assert list(sent["parameters"]["data"]["value"]) == list(SPECTRA_SENT)


def test_set_calibration_data_defaults_send_type_alone(workstation, link):
    run(link, c.SetCalibrationDataJob("dc"))
    [sent] = start_requests(workstation, 1)
    assert sent["parameters"] == {"calibration_type": "dc", "calibration_path": "", "indexes": [],
                                  "data": {"type": ""}}


# data_type, the value as set, the kind and value read back, the getter of that kind.
ROUND_TRIPS = [
    ("float", {"float_data": 1.5}, CDT.FLOAT, 1.5, "get_float_data"),
    ("float_vector", {"float_vector_data": (1, -2.5, 1e300)}, CDT.FLOAT_VECTOR, [1.0, -2.5, 1e300],
     "get_float_vector_data"),
    ("spectra", {"spectra_data": {1000: 1}}, CDT.SPECTRA, {1000.0: 1 + 0j}, "get_spectra_data"),
    ("spectra", {"spectra_data": {1e3: 1j, 0.5: 2, 10: -1 - 1j}}, CDT.SPECTRA,
     {0.5: 2 + 0j, 10.0: -1 - 1j, 1e3: 1j}, "get_spectra_data"),
    ("string", {"string_data": "Kalibrierung läuft"}, CDT.STRING, "Kalibrierung läuft", "get_string_data"),
]


@pytest.mark.parametrize("data_type, value, kind, read, getter", ROUND_TRIPS,
                         ids=["float", "float vector", "spectra {1000: 1}", "spectra in any order", "string"])
def test_set_then_get(workstation, link, data_type, value, kind, read, getter):
    run(link, c.SetCalibrationDataJob("gain", "MAIN:1:POT", [3], data_type, **value))
    job = c.GetCalibrationDataJob(CT.GAIN, "MAIN:1:POT", [3])
    run(link, job)
    sent = start_requests(workstation, 2)[1]
    assert sent["type"].encode() == SERVICE_PREFIX + b"/get_calibration_data"
    assert list(sent["parameters"].items()) == [
        ("calibration_type", "gain"), ("calibration_path", "MAIN:1:POT"), ("indexes", [3])]
    assert job.get_calibration_data_type() is kind
    data = job.get_data()
    assert data == read and type(data) is type(read)
    assert getattr(job, getter)() == read
    if kind is CDT.SPECTRA:
        assert list(data) == sorted(read)
        assert all(type(key) is float and type(point) is complex for key, point in data.items())
    assert data is not job.get_data()


def test_later_item_of_another_kind_replaces_the_earlier_one(workstation, link):
    workstation.call("calibration_data", calibration_type="dc", calibration_path="", indexes=[0],
                     data={"type": "spectra",
                           "value": {"1e3": {"real": 1.0, "imag": 2.0}, "5": {"real": 0.0, "imag": 0.0}}})
    workstation.call("calibration_data", calibration_type="dc", calibration_path="", indexes=[1],
                     data={"type": "float", "value": 2.5})
    job = c.GetCalibrationDataJob("dc", indexes=[0])
    run(link, job)
    assert job.get_data() == {5.0: 0j, 1000.0: 1 + 2j}
    assert list(job.get_data()) == [5.0, 1000.0]
    job.parameters.indexes = [1]
    run(link, job)
    assert job.get_calibration_data_type() is CDT.FLOAT
    assert job.get_data() == 2.5
    assert job.get_spectra_data() == {}


# Items the workstation writes with whole numbers as integers ("1" for "1.0"), and what they read as.
WHOLE_NUMBER_ITEMS = [
    ("float", {"type": "float", "value": 2}, 2.0),
    ("float vector", {"type": "float_vector", "value": [1, -2, 0.5]}, [1.0, -2.0, 0.5]),
    ("spectra", {"type": "spectra", "value": {"1000": {"real": 1, "imag": 0}, "5": {"real": -2, "imag": 3}}},
     {5.0: -2 + 3j, 1000.0: 1 + 0j}),
]


@pytest.mark.parametrize("data, read", [r[1:] for r in WHOLE_NUMBER_ITEMS], ids=[r[0] for r in WHOLE_NUMBER_ITEMS])
def test_whole_numbers_read_as_doubles(workstation, link, data, read):
    workstation.call("calibration_data", calibration_type="dc", calibration_path="", indexes=[0], data=data)
    job = c.GetCalibrationDataJob("dc", indexes=[0])
    assert not link.do_job(job)
    data = job.get_data()
    assert data == read
    values = data.values() if isinstance(data, dict) else data if isinstance(data, list) else [data]
    assert all(type(value) in (float, complex) for value in values)


# What the library writes of a data type other than the four (the type alone) reads back as no item.
@pytest.mark.parametrize("data_type", ["", "FLOAT", "matrix"], ids=["empty", "capitals", "unknown"])
def test_type_alone_reads_back_as_no_item(workstation, link, data_type):
    run(link, c.SetCalibrationDataJob("dc", indexes=[0], data_type=data_type))
    job = c.GetCalibrationDataJob("dc", indexes=[0])
    assert not link.do_job(job)
    assert job.was_successful()
    assert (job.get_calibration_data_type(), job.get_data()) == (CDT.UNDEFINED, None)


# Replies that deliver no item: none stored, one of a kind this side does not know, or one the run cannot read,
# which fails it naming what it cannot read.
UNUSABLE_ITEMS = [
    ("nothing stored", None, None),
    ("unknown kind", {"type": "matrix", "value": [[1]]}, None),
    ("float as text", {"type": "float", "value": "1.5"}, 'member "data" member "value" cannot be read: not a number'),
    ("text as number", {"type": "string", "value": 5},
     'member "data" member "value" cannot be read: value is not a string'),
    ("float vector of texts", {"type": "float_vector", "value": ["1"]},
     'member "data" member "value" cannot be read: not a number'),
    ("spectra key that is no number", {"type": "spectra", "value": {"x": {"real": 1.0, "imag": 0.0}}},
     'member "data" member "value" cannot be read: invalid stod argument'),
    ("spectra key that reads as NaN", {"type": "spectra", "value": {"nan": {"real": 1.0, "imag": 0.0}}},
     'member "data" member "value" cannot be read: invalid stod argument'),
]


@pytest.mark.parametrize("data, unreadable", [r[1:] for r in UNUSABLE_ITEMS], ids=[r[0] for r in UNUSABLE_ITEMS])
def test_unusable_item_leaves_none(workstation, link, data, unreadable):
    run(link, c.SetCalibrationDataJob("dc", indexes=[0], data_type="string", string_data="kept"))
    if data is not None:
        workstation.call("calibration_data", calibration_type="dc", calibration_path="", indexes=[1], data=data)
    job = c.GetCalibrationDataJob("dc", indexes=[0])
    run(link, job)
    job.parameters.indexes = [1]
    error = link.do_job(job)
    if unreadable is None:
        assert not error and job.was_successful()
    else:
        assert error.get_error_code_enum() is o.ErrorCodeEnum.JSON_MALFORMED
        assert str(error).endswith(""""result" """ + unreadable)
        assert not job.was_successful()
    assert (job.get_calibration_data_type(), job.get_data(), job.get_string_data()) == (CDT.UNDEFINED, None, "")


def mesh_job_result(link):
    job = c.GetMeshJsonFileJob()
    run(link, job)
    return job.get_job_result()


# The mesh file's bytes (two lengths need padding), and how its base64 is sent.
MESH_FILES = [
    ("padded, one =", b'{"mesh": [1]}', {"padded": True}),
    ("padded, two =", b'{"mesh": [12]}', {"padded": True}),
    ("unpadded", b'{"mesh": [12]}', {"padded": False}),
    ("no padding needed", b"\x00\xff\x10" * 5, {"padded": True}),
    ("empty", b"", {"padded": True}),
]


@pytest.mark.parametrize("data, shape", [r[1:] for r in MESH_FILES], ids=[r[0] for r in MESH_FILES])
def test_mesh_file_bytes(workstation, link, data, shape):
    content = workstation.call("mesh_file", data=base64.b64encode(data).decode(), **shape)["content"]
    assert content.endswith("=") == (shape["padded"] and len(data) % 3 != 0)
    result = mesh_job_result(link)
    assert type(result) is bytes and result == data
    [sent] = start_requests(workstation, 1)
    assert sent["type"].encode() == SERVICE_PREFIX + b"/get_mesh_json_file"
    assert sent["parameters"] == {}


def test_returned_mesh_bytes_stay_as_they_were(workstation, link):
    job = c.GetMeshJsonFileJob()
    workstation.call("mesh_file", data=base64.b64encode(b"first mesh").decode())
    run(link, job)
    first = job.get_job_result()
    workstation.call("mesh_file", data=base64.b64encode(b"second, longer mesh").decode())
    run(link, job)
    assert (first, job.get_job_result()) == (b"first mesh", b"second, longer mesh")


MESH_ERRORS = [
    ("file", '"result" member "file" is missing'),
    ("content", '"result" member "file" member "content" is missing'),
]


@pytest.mark.parametrize("omit, text", MESH_ERRORS, ids=[r[0] for r in MESH_ERRORS])
def test_mesh_file_errors_fail_the_run(workstation, link, omit, text):
    workstation.call("mesh_file", data=base64.b64encode(b"kept").decode())
    job = c.GetMeshJsonFileJob()
    run(link, job)
    workstation.call("mesh_file", data=base64.b64encode(b"lost").decode(), omit=omit)
    error = link.do_job(job)
    assert error.get_error_code_enum() is o.ErrorCodeEnum.JSON_MALFORMED
    assert str(error) == "json malformed: the result of job 'job-0002' could not be read: its JOB_DONE's " + text
    assert job.get_job_result() is None


def test_set_mesh_file_from_a_resource(workstation, link):
    mesh = b'{"mesh": [[0, 2], [2, 4]], "name": "replaced"}'
    resource = link.create_resource(o.ResourceTypeEnum.CALIB_MESH, "mesh.json")
    assert not link.append_to_resource(resource, mesh)
    job = c.SetMeshJsonFileJob(resource.get_id())
    run(link, job)
    assert mesh_job_result(link) == mesh
    sent = start_requests(workstation, 2)[0]
    assert sent["type"].encode() == SERVICE_PREFIX + b"/set_mesh_json_file"
    assert sent["parameters"] == {"resource_id": resource.get_id()}


def test_filter_usage_matrix(workstation, link):
    job = c.GetFilterUsageMatrixJob("KIRO:1:KIRO_U")
    run(link, job)
    [sent] = start_requests(workstation, 1)
    assert sent["type"].encode() == SERVICE_PREFIX + b"/get_filter_usage_matrix"
    assert sent["parameters"] == {"kiro_path": "KIRO:1:KIRO_U"}
    result = job.get_job_result()
    assert result.matrix == [(0, 1), (1, 3), (2, 3)]
    result.matrix = []
    assert job.get_job_result().matrix == [(0, 1), (1, 3), (2, 3)]
    workstation.call("filter_usage_matrix", matrix=[[4, 2**64 - 1]])
    run(link, job)
    assert job.get_job_result().matrix == [(4, 2**64 - 1)]
    assert result.matrix == []


REFUSED_REPLY_MATRICES = [
    ("three numbers", [[1, 2, 3]]),
    ("negative number", [[-1, 2]]),
    ("not a list", {"a": 1}),
]


@pytest.mark.parametrize("matrix", [r[1] for r in REFUSED_REPLY_MATRICES], ids=[r[0] for r in REFUSED_REPLY_MATRICES])
def test_refused_reply_matrix_fails_the_run(workstation, link, matrix):
    job = c.GetFilterUsageMatrixJob("KIRO:1:KIRO_U")
    run(link, job)
    workstation.call("filter_usage_matrix", matrix=matrix)
    error = link.do_job(job)
    assert error.get_error_code_enum() is o.ErrorCodeEnum.JSON_MALFORMED
    assert '"result" member "matrix" cannot be read: ' in str(error)
    assert job.get_job_result() is None
