import copy
import json
import math

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing

pytestmark = pytest.mark.timeout(10)

NAN = math.nan


def dc_header(dimensions, units=None, urns=None, kind=("Cyclic Voltammetry", "CV")):
    columns = {"dimensions": dimensions, "units": units or [""] * len(dimensions)}
    if urns is not None:
        columns["urns"] = urns
    return json.dumps({"measurement_type": kind[0], "measurement_type_short": kind[1], "columns": columns})


def cv_dataset(job_id="job-0001", offset=0.0):
    """Columns voltage, current, time, in that order, three rows."""
    return testing.dc_dataset(
        dc_header(["voltage", "current", "time"], ["V", "A", "s"], ["MAIN:1:POT:U", "MAIN:1:POT:I", ""]),
        [[0.1, 0.2, 0.3], [1.0, 2.0, 3.0], [offset, offset + 1, offset + 2]], job_id)


# --- xml submodule ---------------------------------------------------------------------------------


@pytest.mark.parametrize("version, supported", [(0, False), (1, True), (2, True), (3, True), (4, True),
                                                (5, False), (2**64 - 1, False)])
def test_format_version_range(version, supported):
    assert o.xml.XmlFormatVersion.is_supported(version) is supported


@pytest.mark.parametrize("version", [-1, 2.0, 2**64, "4"])
def test_format_version_refuses_what_is_no_unsigned_integer(version):
    with pytest.raises(TypeError):
        o.xml.XmlFormatVersion.is_supported(version)


def test_format_version_constants_are_read_only():
    version = o.xml.XmlFormatVersion
    assert (version.CURRENT, version.MINIMUM_SUPPORTED, version.supported_range()) == (4, 1, "1..4")
    with pytest.raises(AttributeError):
        version.CURRENT = 5


# --- classes that only the library makes ------------------------------------------------------------

NO_CONSTRUCTOR = [o.xml.XmlFormatVersion, o.xml.XmlSerializable, o.AbstractDataset, o.DataSet, o.LiveDataHeader,
                  o.ColumnHeader, o.PathDataHeader, o.ImpedanceDataHeader, o.PotentiostatDataHeader,
                  o.LiveDataHeaderEis, o.ImpedanceData, o.PathData, o.PotentiostatData, o.LiveDataRowEis,
                  o.LiveDataWavesEis]


@pytest.mark.parametrize("cls", NO_CONSTRUCTOR, ids=[c.__name__ for c in NO_CONSTRUCTOR])
def test_class_without_constructor(cls):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        cls()


# --- DatasetType and DatasetInfo ---------------------------------------------------------------------


def test_dataset_type_is_a_plain_enum():
    assert (o.DatasetType.DC.value, o.DatasetType.AC.value) == (0, 1)
    assert o.DatasetType(1) is o.DatasetType.AC
    assert o.DatasetType.DC != 0
    assert not hasattr(o, "DC") and not hasattr(o, "AC")


def test_dataset_info_defaults():
    info = o.DatasetInfo()
    assert (info.type, info.job_type, info.job_type_short, info.num_rows, info.first_time_value) == (
        o.DatasetType.DC, "", "", 0, 0.0)
    assert info.jobInfo.get_job_id() == ""


@pytest.mark.parametrize("name, value", [("num_rows", -1), ("num_rows", 2.5), ("num_rows", 2**64),
                                         ("type", 1), ("job_type", 3), ("first_time_value", "1")])
def test_dataset_info_refuses_values_of_another_type(name, value):
    info = o.DatasetInfo()
    with pytest.raises(TypeError):
        setattr(info, name, value)


def test_dataset_info_stores_copies():
    info = o.DatasetInfo()
    info.first_time_value = 3
    info.num_rows = 2**64 - 1
    assert (info.first_time_value, type(info.first_time_value), info.num_rows) == (3.0, float, 2**64 - 1)
    source = testing.job_info_with_values(2, 1)
    info.jobInfo = source
    kept = info.jobInfo
    assert kept is not source and kept.get_status() == source.get_status()
    # The member view keeps its record alive.
    del info
    assert kept.get_status() == o.JobStatusEnum.RUNNING


# --- DcDataset ----------------------------------------------------------------------------------------


def test_library_datasets_come_as_their_concrete_class_and_go_back_as_one_object():
    dataset = cv_dataset()
    assert type(dataset) is o.DcDataset
    assert isinstance(dataset, o.AbstractDataset) and isinstance(dataset, o.xml.XmlSerializable)
    # Reached through the second base, it is still the same object.
    assert testing.same_dataset(dataset, dataset)
    assert not testing.same_dataset(dataset, cv_dataset())
    receiver = o.DcDataset()
    assert receiver.append(dataset) is True
    assert receiver.get_job_info().get_job_id() == "job-0001"


def test_dc_queries():
    dataset = cv_dataset()
    assert dataset.get_row_count() == 3
    assert dataset.get_dc_dimensions() == ["voltage", "current", "time"]
    assert list(dataset.get_dc_tracks()) == ["current", "time", "voltage"]
    assert dataset.get_dc_track("current") == [1.0, 2.0, 3.0]
    assert dataset.get_tracks() == [[0.1, 0.2, 0.3], [1.0, 2.0, 3.0], [0.0, 1.0, 2.0]]
    assert (dataset.index_of_dimension("time"), dataset.index_of_urn("MAIN:1:POT:I")) == (2, 1)
    header = dataset.get_header()
    assert (header.get_type(), header.get_short_type(), header.get_number_of_columns()) == (
        "Cyclic Voltammetry", "CV", 3)
    current = header.get_columns()[1]
    assert (current.get_dimension(), current.get_unit(), current.get_urn()) == ("current", "A", "MAIN:1:POT:I")
    assert dataset.index_of(current) == 1
    info = dataset.get_info()
    assert info is not dataset.get_info() and info.num_rows == 3 and info.type == o.DatasetType.DC


@pytest.mark.parametrize("query, argument", [("get_dc_track", "Current"), ("index_of_dimension", "Time"),
                                             ("index_of_urn", "MAIN:1:POT:X")])
def test_dc_lookups_that_find_nothing(query, argument):
    result = getattr(cv_dataset(), query)(argument)
    assert result == ([] if query == "get_dc_track" else -1)


def test_dc_column_match_needs_the_unit_too():
    dataset = cv_dataset()
    column = dataset.get_header().get_columns()[1]
    other_unit = testing.dc_dataset(dc_header(["current"], ["mA"], ["MAIN:1:POT:I"]), [[1.0]]).get_header()
    assert dataset.index_of(other_unit.get_columns()[0]) == -1
    with pytest.raises(TypeError):
        dataset.index_of(None)
    assert column == dataset.get_header().get_columns()[1]


def test_dc_first_column_of_a_dimension_wins():
    dataset = testing.dc_dataset(dc_header(["time", "x", "x"]), [[0.0], [1.0], [2.0]])
    assert dataset.get_dc_dimensions() == ["time", "x", "x"]
    assert dataset.get_dc_tracks() == {"time": [0.0], "x": [1.0]}
    assert (dataset.get_dc_track("x"), dataset.index_of_dimension("x")) == ([1.0], 1)


def test_empty_dc_dataset():
    dataset = o.DcDataset()
    assert dataset.get_row_count() == 0
    assert dataset.get_dc_dimensions() == dataset.get_tracks() == dataset.get_included_datasets() == []
    assert dataset.get_dc_tracks() == {}
    assert dataset.get_dc_track("time") == o.DcDataset.EMPTY_TRACK == dataset.EMPTY_TRACK == []
    assert dataset.get_header().get_columns() == []
    with pytest.raises(AttributeError):
        o.DcDataset.EMPTY_TRACK = [1.0]


def test_dc_append_shifts_the_first_track_of_the_appended_rows():
    def time_first(job_id):
        return testing.dc_dataset(dc_header(["time", "current"]), [[0.0, 1.0, 2.0], [5.0, 6.0, 7.0]], job_id)

    for offset, expected in [((), [0.0, 1.0, 2.0, 2.0, 3.0, 4.0]), ((0.5,), [0.0, 1.0, 2.0, 2.5, 3.5, 4.5])]:
        dataset = time_first("job-0001")
        assert dataset.append(time_first("job-0002"), *offset) is True
        assert dataset.get_tracks() == [expected, [5.0, 6.0, 7.0] * 2]
        assert [info.jobInfo.get_job_id() for info in dataset.get_included_datasets()] == ["job-0001", "job-0002"]


def test_dc_copies_are_independent():
    source = cv_dataset()
    copies = [copy.copy(source), copy.deepcopy(source), source.__deepcopy__({})]
    source.append(cv_dataset())
    source.get_tracks()[0].append(9.0)
    for made in copies:
        assert type(made) is o.DcDataset and made is not source
        assert made.get_row_count() == 3 and made.get_dc_track("time") == [0.0, 1.0, 2.0]
    with pytest.raises(TypeError):
        source.__deepcopy__([])


def test_dc_views_survive_an_append_that_grows_the_header():
    """An append may reallocate the header's columns and the included-dataset list."""
    dataset = cv_dataset()
    dataset.append(cv_dataset("job-0002"))
    header = dataset.get_header()
    column = header.get_columns()[0]
    included = dataset.get_included_datasets()
    job_info = dataset.get_job_info()
    extra = [f"extra{i}" for i in range(40)]
    wider = testing.dc_dataset(dc_header(["voltage", "current", "time"] + extra, ["V", "A", "s"] + [""] * 40,
                                         ["MAIN:1:POT:U", "MAIN:1:POT:I", ""] + [""] * 40),
                               [[0.0]] * 43, "job-0003")
    assert dataset.append(wider) is True
    assert header.get_number_of_columns() == 43 and "extra39" in dataset.get_dc_dimensions()
    assert (column.get_dimension(), column.get_unit()) == ("voltage", "V")
    assert [info.jobInfo.get_job_id() for info in included] == ["job-0001", "job-0002"]
    assert len(dataset.get_included_datasets()) == 3
    assert job_info.get_job_id() == "job-0001"
    del dataset
    assert header.get_columns()[0] == column


# --- live-data header equality ------------------------------------------------------------------------


def test_dc_header_equality():
    base = cv_dataset().get_header()
    renamed = testing.dc_dataset(dc_header(["voltage", "current", "time"], ["V", "A", "s"],
                                           ["MAIN:1:POT:U", "MAIN:1:POT:I", ""], kind=("other", "o")),
                                 [[0.0]] * 3).get_header()
    reordered = testing.dc_dataset(dc_header(["current", "voltage", "time"], ["A", "V", "s"],
                                             ["MAIN:1:POT:I", "MAIN:1:POT:U", ""]), [[0.0]] * 3).get_header()
    lower_unit = testing.dc_dataset(dc_header(["voltage"], ["v"], ["MAIN:1:POT:U"]), [[0.0]]).get_header()
    assert base == renamed and not base != renamed
    assert base != reordered
    assert base.get_columns()[0] != lower_unit.get_columns()[0]
    assert (base == None) is False and (base == 3) is False  # noqa: E711
    for unhashable in (base, base.get_columns()[0]):
        with pytest.raises(TypeError):
            hash(unhashable)


# --- UserPolynomial ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("args, kwargs, coefficients", [
    (([],), {}, [0.0, 1.0]),
    (((),), {}, [0.0, 1.0]),
    (([1, 2],), {}, [1.0, 2.0]),
    (([1.0, 2.0],), {}, [1.0, 2.0]),
    ((), {"coefficients": [1, 2]}, [1.0, 2.0]),
    (((1, 2.5),), {}, [1.0, 2.5]),
])
def test_polynomial_from_numbers(args, kwargs, coefficients):
    assert o.UserPolynomial(*args, **kwargs).coefficients == coefficients


@pytest.mark.parametrize("args, error", [((), TypeError), ((None,), TypeError), (([1, "x"],), RuntimeError)])
def test_polynomial_refuses(args, error):
    with pytest.raises(error):
        o.UserPolynomial(*args)


@pytest.mark.parametrize("coefficients", [
    pytest.param(lambda: {3.0, 1.0, 2.0}, id="set"),
    pytest.param(lambda: frozenset({3.0, 1.0}), id="frozenset"),
    pytest.param(lambda: {1.0: 2.0}, id="dict"),
    pytest.param(lambda: {3.0: 0, 1.0: 0}.keys(), id="dict-keys"),
    pytest.param(lambda: {0: 3.0, 1: 1.0}.values(), id="dict-values"),
    pytest.param(lambda: iter([3.0, 1.0]), id="iterator"),
    pytest.param(lambda: (c for c in [3.0, 1.0]), id="generator"),
    pytest.param(lambda: map(float, [3, 1]), id="map"),
])
def test_polynomial_refuses_coefficients_without_order_or_read_once(coefficients):
    # A set or a dict view has an order not the caller's; an iterator or generator can be read only once.
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        o.UserPolynomial(coefficients())
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        o.UserPolynomial(coefficients=coefficients())
    polynomial = o.UserPolynomial([1.0])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        polynomial.coefficients = coefficients()
    assert polynomial.coefficients == [1.0]


def test_polynomial_coefficients_are_copies_and_may_be_emptied():
    polynomial = o.UserPolynomial([1.0])
    polynomial.coefficients.append(2.0)
    assert polynomial.coefficients == [1.0]
    polynomial.coefficients = []
    assert polynomial.coefficients == []


@pytest.mark.parametrize("left, right, less, greater", [
    ([1.0, 2.0], [1.0, 2.0, 0.0], True, False),
    ([1.0, 2.0], [1.0, 2.0], False, False),
    ([NAN, 0.0], [1.0, 2.0], False, False),
    ([1.0, NAN, 0.0], [1.0, NAN, 5.0], False, False),
    ([-0.0, 1.0], [0.0, 2.0], True, False),
    ([2.0], [1.0, 9.0], False, True),
])
def test_polynomial_order(left, right, less, greater):
    a, b = o.UserPolynomial(left), o.UserPolynomial(right)
    assert (a < b, a > b) == (less, greater)


def test_polynomial_order_has_no_other_comparisons():
    a = o.UserPolynomial([1.0])
    with pytest.raises(TypeError):
        a <= a
    with pytest.raises(TypeError):
        a < [1.0]
    assert a != o.UserPolynomial([1.0])
