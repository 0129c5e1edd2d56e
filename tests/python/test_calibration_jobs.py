import math
import re
import types

import pytest

import _ostrel_link as o

pytestmark = pytest.mark.timeout(10)

c = o.calibration
CT = o.CalibrationTypesEnum
CDT = o.CalibrationDataTypeEnum

# Every class of the submodule, in registration order: job class, its parameter
# class's properties in order (None: no parameter class), whether it has get_job_result.
JOB_CLASSES = [
    ("CalibrateJob", "CalibrateParametersStringPy", ["calibration_type", "calibration_path", "indexes"], False),
    ("SetCalibrationDataJob", "SetCalibrationDataParametersPy",
     ["calibration_type", "calibration_path", "indexes", "data_type", "float_data", "float_vector_data",
      "spectra_data", "string_data"], False),
    ("GetCalibrationDataJob", "GetCalibrationDataParametersPy",
     ["calibration_type", "calibration_path", "indexes"], False),
    ("GetMeshJsonFileJob", None, [], True),
    ("SetMeshJsonFileJob", "SetMeshJsonFileParametersPy", ["resource_id"], False),
    ("GetFilterUsageMatrixJob", "GetFilterUsageMatrixParametersPy", ["kiro_path"], True),
]


def properties(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


def test_registration_order():
    assert [name for name in vars(c) if not name.startswith("_")] == [
        "CalibrateParametersStringPy", "CalibrateParametersPy", "CalibrateJob",
        "SetCalibrationDataParametersPy", "SetCalibrationDataJob",
        "GetCalibrationDataParametersPy", "GetCalibrationDataJob",
        "GetMeshJsonFileJob",
        "SetMeshJsonFileParametersPy", "SetMeshJsonFileJob",
        "FilterUsageMatrix", "GetFilterUsageMatrixParametersPy", "GetFilterUsageMatrixJob",
    ]
    # The reading methods come before `parameters`.
    assert [name for name in vars(c.GetCalibrationDataJob) if not name.startswith("_")] == [
        "get_data", "get_calibration_data_type", "get_float_data", "get_float_vector_data", "get_spectra_data",
        "get_string_data", "parameters"]


@pytest.mark.parametrize("job_class, parameter_class, members, query", JOB_CLASSES, ids=[r[0] for r in JOB_CLASSES])
def test_classes_and_properties(job_class, parameter_class, members, query):
    job_type = getattr(c, job_class)
    assert issubclass(job_type, o.AbstractMeasurementJob)
    assert job_type.__doc__ is None
    assert hasattr(job_type, "get_job_result") == query
    if parameter_class is None:
        assert not hasattr(job_type, "parameters")
        return
    parameter_type = getattr(c, parameter_class)
    assert properties(parameter_type) == members
    assert parameter_type.__doc__ is None
    with pytest.raises(TypeError, match=f"^_ostrel_link.calibration.{parameter_class}: No constructor defined!$"):
        parameter_type()


def test_enum_parameter_class_has_no_constructor_and_no_paths():
    assert properties(c.CalibrateParametersPy) == ["calibration_type", "calibration_path", "indexes"]
    assert "CalibrationTypesEnum" in c.CalibrateParametersPy.calibration_type.fget.__doc__
    with pytest.raises(TypeError, match="No constructor defined!$"):
        c.CalibrateParametersPy()


def parameter_values(job):
    return {name: getattr(job.parameters, name) for name in properties(type(job.parameters))}


CALIBRATE_TEXTS = [
    ("left out", (), {}, "dc"),
    ("DC kept in upper case", ("DC",), {}, "DC"),
    ("empty", ("",), {}, ""),
    ("names no calibration type", ("no such calibration",), {}, "no such calibration"),
    ("enum by keyword", (), {"calibration_type": CT.REFERENCE_ADC}, "reference_adc"),
    ("enum by position", (CT.KIRO_DC_GAIN,), {}, "kiro_dc_gain"),
]


@pytest.mark.parametrize("args, kwargs, text", [r[1:] for r in CALIBRATE_TEXTS], ids=[r[0] for r in CALIBRATE_TEXTS])
def test_calibrate_type_is_kept_as_text(args, kwargs, text):
    job = c.CalibrateJob(*args, **kwargs)
    assert parameter_values(job) == {"calibration_type": text, "calibration_path": "", "indexes": []}
    assert job.get_last_job_status() is o.JobStatusEnum.UNKNOWN


def test_calibrate_forms_are_equal_by_keyword():
    by_text = c.CalibrateJob(calibration_type="shunt_open", calibration_path="MAIN:1:POT", indexes=[0, 3],
                             paths=["a", "b"])
    by_enum = c.CalibrateJob(CT.SHUNT_OPEN, "MAIN:1:POT", [0, 3], ["a", "b"])
    assert parameter_values(by_text) == parameter_values(by_enum) == {
        "calibration_type": "shunt_open", "calibration_path": "MAIN:1:POT", "indexes": [0, 3]}


def test_calibrate_paths_have_no_property():
    job = c.CalibrateJob(indexes=[0, 3], paths=["a", "b"])
    assert not hasattr(job.parameters, "paths")
    with pytest.raises(AttributeError):
        job.parameters.paths = ["c"]


def test_calibrate_indexes_read_as_a_new_list():
    job = c.CalibrateJob(indexes=(0, 3))
    job.parameters.indexes.append(5)
    assert job.parameters.indexes == [0, 3]
    job.parameters.indexes = [5]
    assert job.parameters.indexes == [5]
    job.parameters.calibration_type = "load"
    assert job.parameters.calibration_type == "load"


# Arguments that fit neither overload of the job class.
REFUSED_ARGUMENTS = [
    ("calibrate, type as int", "CalibrateJob", (2,), {}),
    ("calibrate, type as float", "CalibrateJob", (2.0,), {}),
    ("calibrate, type None", "CalibrateJob", (None,), {}),
    ("calibrate, negative index", "CalibrateJob", (), {"indexes": [-1]}),
    ("calibrate, index as float", "CalibrateJob", (), {"indexes": [1.0]}),
    ("calibrate, index of 2**64", "CalibrateJob", (), {"indexes": [2**64]}),
    ("calibrate, path as int", "CalibrateJob", (), {"paths": [1]}),
    ("calibrate, paths as text", "CalibrateJob", (), {"paths": "ab"}),
    ("calibrate, extra argument", "CalibrateJob", ("dc", "", [], [], 1), {}),
    ("set data without type", "SetCalibrationDataJob", (), {}),
    ("set data, type as int", "SetCalibrationDataJob", (2,), {}),
    ("set data, negative index", "SetCalibrationDataJob", ("dc",), {"indexes": [-1]}),
    ("set data, text in float vector", "SetCalibrationDataJob", ("dc",), {"float_vector_data": ["a"]}),
    ("set data, text as frequency", "SetCalibrationDataJob", ("dc",), {"spectra_data": {"a": 1}}),
    ("set data, text as spectra value", "SetCalibrationDataJob", ("dc",), {"spectra_data": {1.0: "x"}}),
    ("set data, NaN frequency", "SetCalibrationDataJob", ("dc",), {"spectra_data": {math.nan: 1}}),
    ("set data, spectra as pairs", "SetCalibrationDataJob", ("dc",), {"spectra_data": [(1.0, 1j)]}),
    ("set data, float as text", "SetCalibrationDataJob", ("dc",), {"float_data": "1.5"}),
    ("get data without type", "GetCalibrationDataJob", (), {}),
    ("get data, type as int", "GetCalibrationDataJob", (2,), {}),
    ("get data, index as float", "GetCalibrationDataJob", ("dc",), {"indexes": [1.0]}),
    ("mesh file with argument", "GetMeshJsonFileJob", ("mesh.json",), {}),
    ("set mesh file without resource", "SetMeshJsonFileJob", (), {}),
    ("set mesh file, resource as int", "SetMeshJsonFileJob", (1,), {}),
    ("filter matrix without path", "GetFilterUsageMatrixJob", (), {}),
    ("filter matrix, path None", "GetFilterUsageMatrixJob", (None,), {}),
    ("filter usage matrix record with argument", "FilterUsageMatrix", ([(1, 2)],), {}),
]


@pytest.mark.parametrize("job_class, args, kwargs", [r[1:] for r in REFUSED_ARGUMENTS],
                         ids=[r[0] for r in REFUSED_ARGUMENTS])
def test_refused_arguments(job_class, args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        getattr(c, job_class)(*args, **kwargs)


def test_set_calibration_data_defaults():
    job = c.SetCalibrationDataJob("dc")
    values = parameter_values(job)
    assert values == {"calibration_type": "dc", "calibration_path": "", "indexes": [], "data_type": "",
                      "float_data": 0.0, "float_vector_data": [], "spectra_data": {}, "string_data": ""}
    assert type(values["float_data"]) is float
    assert "float_data: typing.SupportsFloat = 0," in c.SetCalibrationDataJob.__init__.__doc__


def test_set_calibration_data_forms_are_equal():
    arguments = {"calibration_path": "KIRO:1:KIR_U", "indexes": [2, 7], "data_type": "string", "float_data": -1,
                 "float_vector_data": (1, 2.5), "spectra_data": {10: 2j}, "string_data": "läuft"}
    by_text = c.SetCalibrationDataJob("kir_gain", **arguments)
    by_enum = c.SetCalibrationDataJob(CT.KIR_GAIN, **arguments)
    assert parameter_values(by_text) == parameter_values(by_enum) == {
        "calibration_type": "kir_gain", "calibration_path": "KIRO:1:KIR_U", "indexes": [2, 7],
        "data_type": "string", "float_data": -1.0, "float_vector_data": [1.0, 2.5], "spectra_data": {10.0: 2j},
        "string_data": "läuft"}


# spectra_data as given, as read back (keys in this order).
SPECTRA = [
    ("int frequency and value", {1000: 1}, [(1000.0, 1 + 0j)]),
    ("ascending whatever the dict's order", {1e3: 1j, 10: 2, 0.5: -1 - 1j}, [(0.5, -1 - 1j), (10.0, 2 + 0j), (1e3, 1j)]),
    ("read-only mapping", types.MappingProxyType({2.5: 3 + 4j}), [(2.5, 3 + 4j)]),
    ("infinite frequency", {math.inf: 1, -1: 0}, [(-1.0, 0j), (math.inf, 1 + 0j)]),
    ("empty", {}, []),
]


@pytest.mark.parametrize("given, read", [r[1:] for r in SPECTRA], ids=[r[0] for r in SPECTRA])
def test_spectra_data_as_read(given, read):
    job = c.SetCalibrationDataJob("dc", spectra_data=given)
    assert list(job.parameters.spectra_data.items()) == read
    job = c.SetCalibrationDataJob("dc")
    job.parameters.spectra_data = given
    spectra = job.parameters.spectra_data
    assert list(spectra.items()) == read
    assert all(type(key) is float and type(value) is complex for key, value in spectra.items())


REFUSED_SPECTRA = [
    ("NaN frequency", {1.0: 1, math.nan: 2}),
    ("text frequency", {"1000": 1}),
    ("None value", {1.0: None}),
    ("list", [(1.0, 1)]),
]


@pytest.mark.parametrize("value", [r[1] for r in REFUSED_SPECTRA], ids=[r[0] for r in REFUSED_SPECTRA])
def test_refused_spectra_write_changes_nothing(value):
    job = c.SetCalibrationDataJob("dc", spectra_data={5: 1j})
    with pytest.raises(TypeError):
        job.parameters.spectra_data = value
    assert job.parameters.spectra_data == {5.0: 1j}


def test_new_get_calibration_data_job():
    job = c.GetCalibrationDataJob("dc")
    assert parameter_values(job) == {"calibration_type": "dc", "calibration_path": "", "indexes": []}
    assert c.GetCalibrationDataJob(CT.GAIN, "MAIN:1:POT", [1]).parameters.calibration_type == "gain"
    assert job.get_calibration_data_type() is CDT.UNDEFINED
    assert math.isnan(job.get_float_data())
    assert (job.get_float_vector_data(), job.get_spectra_data(), job.get_string_data()) == ([], {}, "")
    # A job that never ran holds no item, as one whose run delivered none.
    assert job.get_data() is None


def test_parameters_of_another_class_are_refused():
    job = c.GetCalibrationDataJob("dc", "MAIN:1:POT", [1])
    with pytest.raises(TypeError):
        job.parameters = c.CalibrateJob("dc", "MAIN:1:POT", [1]).parameters
    with pytest.raises(TypeError):
        c.CalibrateJob().parameters = job.parameters
    assert parameter_values(job) == {"calibration_type": "dc", "calibration_path": "MAIN:1:POT", "indexes": [1]}


def test_service_job_parameters():
    mesh = c.SetMeshJsonFileJob("resource-1")
    assert mesh.parameters.resource_id == "resource-1"
    mesh.parameters.resource_id = "resource-2"
    assert mesh.parameters.resource_id == "resource-2"
    matrix = c.GetFilterUsageMatrixJob(kiro_path="KIRO:1:KIRO_U")
    assert matrix.parameters.kiro_path == "KIRO:1:KIRO_U"
    other = c.GetFilterUsageMatrixJob("KIRO:2:KIRO_U")
    matrix.parameters = other.parameters
    other.parameters.kiro_path = "changed"
    assert matrix.parameters.kiro_path == "KIRO:2:KIRO_U"


def test_query_results_before_a_run():
    mesh = c.GetMeshJsonFileJob()
    assert type(mesh.get_job_result()) is bytes and mesh.get_job_result() == b""
    job = c.GetFilterUsageMatrixJob("KIRO:1:KIRO_U")
    first, second = job.get_job_result(), job.get_job_result()
    assert isinstance(first, c.FilterUsageMatrix) and first is not second
    assert first.matrix == []
    first.matrix = [(1, 2)]
    assert job.get_job_result().matrix == []


def test_filter_usage_matrix_copies():
    m = c.FilterUsageMatrix()
    assert m.matrix == []
    m.matrix = [(1, 2), [3, 4], (0, 2**64 - 1)]
    assert m.matrix == [(1, 2), (3, 4), (0, 2**64 - 1)]
    assert all(type(pair) is tuple for pair in m.matrix)
    m.matrix.append((5, 6))
    assert len(m.matrix) == 3
    m.matrix = ()
    assert m.matrix == []


REFUSED_MATRICES = [
    ("three numbers", [(1, 2, 3)]),
    ("one number", [(1,)]),
    ("negative number", [(-1, 2)]),
    ("2**64", [(1, 2**64)]),
    ("floats", [(1.0, 2.0)]),
    ("a good pair before a bad one", [(7, 8), (1, 2.5)]),
    ("pair of texts", [("1", "2")]),
    ("None", None),
]


@pytest.mark.parametrize("value", [r[1] for r in REFUSED_MATRICES], ids=[r[0] for r in REFUSED_MATRICES])
def test_refused_matrix_leaves_it_unchanged(value):
    m = c.FilterUsageMatrix()
    m.matrix = [(1, 2)]
    with pytest.raises(TypeError):
        m.matrix = value
    assert m.matrix == [(1, 2)]


def overload_texts(function):
    """The docstring texts of a function's overloads, in order, without the
    signature lines that the binding library writes above them."""
    blocks = re.split(r"(?m)^(?:\d+\. )?\w+\(self[^\n]*\n\n", function.__doc__)[1:]
    # Each text ends with a line break of the binding library's, the ones before
    # the last with a blank line too.
    assert all(block.endswith("\n\n") for block in blocks[:-1]) and all(block.endswith("\n") for block in blocks)
    return [block[:-2] for block in blocks[:-1]] + [block[:-1] for block in blocks[-1:]]


CALIBRATE_HEAD = "\n    Calibrate job\n        \n    This job starts a calibration of the passed type.\n\n"
CALIBRATE_EXAMPLE = """    .. collapse:: WebSocket JSON Example

       .. code-block:: json

          {
            "do": "/job/start",
            "job": {
              "type": "calibrate",
              "parameters": {
                "calibration_type": "dc"
              }
            },
            "request_id": "calibrate-job-uuid-example"
          }
"""
SET_DATA_DOC = "\n    SetCalibrationDataJob - No customer should call this job\n"
GET_DATA_DOC = "\n    Set Calibration Data job - No customer should call this job\n"


def parameters_doc(parameter_class):
    return ("object with the parameters that were passed to the constructor of type "
            f":class:`ostrel_link.calibration.{parameter_class}`")


# The function and the texts of its overloads ([] for none).
FUNCTION_DOCS = [
    ("CalibrateJob.__init__", [
        CALIBRATE_HEAD + '    :param calibration_type: calibration type, only "dc" available\n',
        CALIBRATE_HEAD + "    :param calibration_type: calibration type, only CalibrationTypesEnum.DC available\n\n"
        + CALIBRATE_EXAMPLE]),
    ("SetCalibrationDataJob.__init__", [SET_DATA_DOC, SET_DATA_DOC]),
    ("GetCalibrationDataJob.__init__", [GET_DATA_DOC, GET_DATA_DOC]),
    ("GetCalibrationDataJob.get_data", ["\n    "]),
    ("GetCalibrationDataJob.get_calibration_data_type", []),
    ("GetCalibrationDataJob.get_float_data", []),
    ("GetCalibrationDataJob.get_float_vector_data", []),
    ("GetCalibrationDataJob.get_spectra_data", []),
    ("GetCalibrationDataJob.get_string_data", []),
    ("GetMeshJsonFileJob.__init__", ["\n    GetMeshJsonFileJob job - No customer should call this job\n"]),
    ("GetMeshJsonFileJob.get_job_result",
     ["\n    Get the queried mesh file contents.\n\n    :returns: bytes object with the file contents\n"]),
    ("SetMeshJsonFileJob.__init__", ["\n    SetMeshJsonFileJob - No customer should call this job\n"]),
    ("GetFilterUsageMatrixJob.__init__", ["\n     GetFilterUsageMatrixJob job - No customer should call this job\n"]),
    ("GetFilterUsageMatrixJob.get_job_result", ["\n"]),
    ("FilterUsageMatrix.__init__", []),
]


@pytest.mark.parametrize("function, texts", FUNCTION_DOCS, ids=[r[0] for r in FUNCTION_DOCS])
def test_function_docstrings(function, texts):
    class_name, name = function.split(".")
    assert overload_texts(getattr(getattr(c, class_name), name)) == texts


# The property and its docstring ("" for none).
PROPERTY_DOCS = [
    ("CalibrateJob.parameters", parameters_doc("CalibrateParameters")),
    ("SetCalibrationDataJob.parameters", parameters_doc("SetCalibrationDataParametersPy")),
    ("GetCalibrationDataJob.parameters", parameters_doc("GetCalibrationDataParametersPy")),
    ("SetMeshJsonFileJob.parameters", parameters_doc("SetMeshJsonFileParametersPy")),
    ("GetFilterUsageMatrixJob.parameters", parameters_doc("GetFilterUsageMatrixParametersPy")),
    ("FilterUsageMatrix.matrix", "filter matrix"),
    ("CalibrateParametersStringPy.indexes", ""),
    ("SetCalibrationDataParametersPy.spectra_data", ""),
]


@pytest.mark.parametrize("attribute, doc", PROPERTY_DOCS, ids=[r[0] for r in PROPERTY_DOCS])
def test_property_docstrings(attribute, doc):
    class_name, name = attribute.split(".")
    assert getattr(getattr(c, class_name), name).__doc__ == doc


# The signature facts the Parts set: defaults and how values are shown; "*" stands
# for a module prefix.
SIGNATURES = [
    ("CalibrateJob.__init__", "calibration_type: str = 'dc', calibration_path: str = '', "
     "indexes: collections.abc.Sequence[typing.SupportsInt] = [], paths: collections.abc.Sequence[str] = []"),
    ("CalibrateJob.__init__", "CalibrationTypesEnum = <*CalibrationTypesEnum.DC: 2>, calibration_path: str = ''"),
    ("SetCalibrationDataJob.__init__", "calibration_type: str, calibration_path: str = ''"),
    ("SetCalibrationDataJob.__init__",
     "spectra_data: collections.abc.Mapping[typing.SupportsFloat, complex] = {}, string_data: str = ''"),
    ("GetCalibrationDataJob.get_spectra_data", "-> dict[float, complex]"),
    ("GetCalibrationDataJob.get_data", "-> object"),
    ("FilterUsageMatrix.matrix", "list[tuple[int, int]]"),
    ("GetFilterUsageMatrixJob.__init__", "kiro_path: str) -> None"),
    ("GetMeshJsonFileJob.get_job_result", "-> bytes | None"),
]


@pytest.mark.parametrize("function, fragment", SIGNATURES, ids=[f"{r[0]}: {r[1]}" for r in SIGNATURES])
def test_signatures(function, fragment):
    class_name, name = function.split(".")
    attribute = getattr(getattr(c, class_name), name)
    doc = attribute.fget.__doc__ if isinstance(attribute, property) else attribute.__doc__
    assert re.search(re.escape(fragment).replace(r"\*", r"[\w.]*"), doc)
