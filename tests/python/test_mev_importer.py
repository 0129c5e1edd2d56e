"""MevImporter: ".mev" snapshot files, as the test workstation's resource browser writes them, to datasets."""
import json
import struct

import pytest

import _ostrel_link as o
import snapshots
from test_xml_files import assert_error

pytestmark = pytest.mark.timeout(10)

Code = o.ErrorCodeEnum
MISMATCH = "imported dataset type does not match the requested type"
NEWER = o.OstrelLink.get_supported_protocol_version() + 1


def assert_holds(dataset, measurement):
    """The dataset holds what the snapshot encodes."""
    if type(dataset) is o.DcDataset:
        assert dataset.get_tracks() == measurement["columns"]
        assert dataset.get_row_count() == len(measurement["columns"][0])
        return
    assert type(dataset) is o.EisDataset
    assert dataset.get_row_count() == measurement["rows"]
    assert dataset.get_frequencies() == measurement["meta"][0]
    magnitude, phase = measurement["impedances"][0]
    impedance = dataset.get_impedance_data()
    assert (impedance["|impedance|"], impedance["phase"]) == (magnitude, phase)
    names = [path["name"] for path in measurement["header"]["paths"]]
    assert [dataset.get_path_data(name).get_waves() for name in names] == measurement["waves"]


def test_protocol_flag_accessors():
    assert o.MevImporter().get_ignore_protocol_version_mismatch() is False
    importer = o.MevImporter(True)
    assert importer.get_ignore_protocol_version_mismatch() is True
    importer.set_ignore_protocol_version_mismatch(False)
    assert importer.get_ignore_protocol_version_mismatch() is False
    assert o.MevImporter(ignore_protocol_version_mismatch=True).get_ignore_protocol_version_mismatch() is True
    with pytest.raises(TypeError):
        o.MevImporter("yes")


@pytest.mark.parametrize("job_type, cls", [("cv", o.DcDataset), ("ocv", o.DcDataset), ("eis", o.EisDataset),
                                           ("geis_va", o.EisDataset)])
def test_snapshots_import_to_their_class(job_type, cls, tmp_path):
    data, measurement = snapshots.snapshot(job_type, 9, job={"job_meta": {"sample": "cell 7"}})
    path = tmp_path / "snapshot.mev"
    path.write_bytes(data)
    importer = o.MevImporter()
    for dataset in (importer.import_from_memory(data), importer.import_from_file(path),
                    importer.import_from_file(str(path))):
        assert type(dataset) is cls and isinstance(dataset, o.DataSet)
        assert_holds(dataset, measurement)
        info = dataset.get_job_info()
        assert (info.get_job_id(), info.get_user_metadata()) == ("job-snapshot", {"sample": "cell 7"})


# Job information of another program's job, or of another protocol version, that this library's record cannot take
# whole: (what the job's start request carried, the member left out).
OTHER_PROGRAMS_JOBS = [
    ("parameters short of a member", "cv", {"parameters": {"start_value": 0.0}}, "parameters"),
    ("parameters short of a member, ocv", "ocv", {"parameters": {"duration": 1.0}}, "parameters"),
    ("meta data of numbers", "eis", {"job_meta": {"cell": 7, "sample": "A1"}}, "job_meta"),
]


@pytest.mark.parametrize("job_type, job, member", [r[1:] for r in OTHER_PROGRAMS_JOBS],
                         ids=[r[0] for r in OTHER_PROGRAMS_JOBS])
def test_a_snapshot_of_another_programs_job_gives_its_rows(job_type, job, member, capfd):
    """As the job list gives such a job: without the member it cannot read, which is named on standard error."""
    data, measurement = snapshots.snapshot(job_type, 9, job=job)
    dataset = o.MevImporter().import_from_memory(data)
    assert_holds(dataset, measurement)
    info = dataset.get_job_info()
    assert (info.get_job_id(), info.get_status()) == ("job-snapshot", o.JobStatusEnum.FINISHED)
    told = capfd.readouterr().err
    assert told.startswith(f'snapshot job information read in part: member "{member}" cannot be read: ')
    assert told.count("\n") == 1
    if member == "parameters":
        assert dataset.recreate_original_job() is None
    else:
        assert info.get_user_metadata() == {}


OCV_PARAMETERS = {"duration": 1.0, "output_data_rate": 2.0}
MAX_VOLTAGE = {"type": "max", "parameters": {"for_dimension": "voltage", "maximum": 1.5}}
# A stop condition of a later firmware, of a type this library has no class for.
MAX_POWER = {"type": "power", "parameters": {"for_dimension": "power", "maximum": 0.2}}
POWER_LEFT_OUT = 'member "stop_conditions[1]" is of the type "power", which this library has no class for\n'


def test_a_stop_condition_it_has_no_class_for_is_named_and_no_job_runs_without_it(capfd):
    """The snapshot gives its rows and names the stop condition it leaves out; the job is not recreated, here or
    from the XML file saved from the dataset, as it would run without that limit."""
    def imported(stop_conditions):
        data, measurement = snapshots.snapshot(
            "ocv", 5, job={"parameters": OCV_PARAMETERS, "stop_conditions": stop_conditions})
        dataset = o.MevImporter().import_from_memory(data)
        assert_holds(dataset, measurement)
        return dataset

    whole = imported([MAX_VOLTAGE])
    assert capfd.readouterr().err == ""
    assert type(whole.recreate_original_job()) is o.meas.OcvJob

    dataset = imported([MAX_VOLTAGE, MAX_POWER])
    assert capfd.readouterr().err == "snapshot job information read in part: " + POWER_LEFT_OUT
    assert dataset.recreate_original_job() is None
    saved = o.xml.OXmlExporter().serialize_as_file_standalone(dataset, "").encode()
    again = o.xml.OXmlImporter().import_from_memory(saved).object
    assert capfd.readouterr().err == "XML job information read in part: " + POWER_LEFT_OUT
    assert again.get_row_count() == dataset.get_row_count()
    assert again.recreate_original_job() is None


def test_a_job_id_that_is_a_number_leaves_out_the_id_alone(capfd):
    data, measurement = snapshots.snapshot("ocv", 5, job={"parameters": OCV_PARAMETERS, "job_meta": {"cell": "7"}})
    description, payload = data.split(b"\0", 1)
    description = json.loads(description)
    description["header"]["job_info"]["job_id"] = 55555
    dataset = o.MevImporter().import_from_memory(json.dumps(description).encode() + b"\0" + payload)
    assert_holds(dataset, measurement)
    assert capfd.readouterr().err == 'snapshot job information read in part: member "job_id" is not a text\n'
    info = dataset.get_job_info()
    assert (info.get_job_id(), info.get_status(), info.get_user_metadata()) == (
        "", o.JobStatusEnum.FINISHED, {"cell": "7"})
    assert type(dataset.recreate_original_job()) is o.meas.OcvJob


@pytest.mark.parametrize("job_type, wrong, right", [("eis", "dc_dataset", "eis_dataset"),
                                                    ("cv", "eis_dataset", "dc_dataset")])
def test_typed_imports(job_type, wrong, right, tmp_path):
    data, measurement = snapshots.snapshot(job_type, 5)
    path = tmp_path / "snapshot.mev"
    path.write_bytes(data)
    importer = o.MevImporter()
    for result in (getattr(importer, f"import_from_memory_as_{wrong}")(data),
                   getattr(importer, f"import_from_file_as_{wrong}")(path)):
        assert_error(result, Code.RESOURCE_CONTENT_INVALID, MISMATCH)
        assert result.get_message_format_string() == "resource content invalid: {0}"
    for result in (getattr(importer, f"import_from_memory_as_{right}")(data),
                   getattr(importer, f"import_from_file_as_{right}")(path)):
        assert_holds(result, measurement)


@pytest.mark.parametrize("method", ["import_from_memory", "import_from_memory_as_dc_dataset",
                                    "import_from_memory_as_eis_dataset"])
@pytest.mark.parametrize("damage", ["empty", "no separator", "description not JSON", "payload cut"])
def test_damaged_snapshots_give_the_importers_own_error(method, damage):
    data, _ = snapshots.snapshot("cv", 5)
    data = {"empty": b"", "no separator": data.replace(b"\0", b" "), "description not JSON": b"{\0" + data,
            "payload cut": data[:-7]}[damage]
    result = getattr(o.MevImporter(), method)(data)
    assert type(result) is o.ErrorObject and result
    assert MISMATCH not in result.get_message_parameters()
    assert result == o.MevImporter().import_from_memory(data)


@pytest.mark.parametrize("job_type", ["cv", "eis"])
def test_a_newer_protocol_is_refused_unless_ignored(job_type):
    data, measurement = snapshots.snapshot(job_type, 4, protocol_version=NEWER)
    importer = o.MevImporter()
    assert_error(importer.import_from_memory(data), Code.PROTOCOL_VERSION_MISMATCH)
    assert_error(importer.import_from_memory_as_dc_dataset(data), Code.PROTOCOL_VERSION_MISMATCH)
    importer.set_ignore_protocol_version_mismatch(True)
    assert_holds(importer.import_from_memory(data), measurement)
    assert_holds(o.MevImporter(True).import_from_memory(data), measurement)


def test_a_snapshot_without_workstation_info_needs_the_flag():
    data, measurement = snapshots.snapshot("cv", 4, workstation_info=False)
    refused = o.MevImporter().import_from_memory(data)
    assert type(refused) is o.ErrorObject and refused
    assert_holds(o.MevImporter(True).import_from_memory(data), measurement)


def test_an_older_protocol_is_read_with_its_layout():
    data, measurement = snapshots.snapshot("eis", 4, protocol_version=9)
    dataset = o.MevImporter().import_from_memory(data)
    assert type(dataset) is o.EisDataset and dataset.get_frequencies() == measurement["meta"][0]


def test_a_missing_file(tmp_path):
    missing = tmp_path / "missing.mev"
    for method in ("import_from_file", "import_from_file_as_dc_dataset", "import_from_file_as_eis_dataset"):
        result = getattr(o.MevImporter(), method)(missing)
        assert_error(result, Code.FILE_NOT_FOUND, str(missing))
        assert result.get_message_format_string() == "file not found: '{0}'"


class Payload(bytes):
    pass


@pytest.mark.parametrize("method", ["import_from_memory", "import_from_memory_as_dc_dataset",
                                    "import_from_memory_as_eis_dataset"])
def test_data_is_bytes_only(method):
    data, _ = snapshots.snapshot("cv", 3)
    call = getattr(o.MevImporter(), method)
    for refused in (bytearray(data), memoryview(data), data.decode("latin-1"), None):
        with pytest.raises(TypeError):
            call(refused)
    assert type(call(b"")) is o.ErrorObject
    accepted = call(Payload(data))
    assert type(accepted) is o.DcDataset or accepted.get_message_parameters() == [MISMATCH]


@pytest.mark.parametrize("method", ["import_from_file", "import_from_file_as_dc_dataset"])
def test_filename_of_another_type_is_refused(method):
    with pytest.raises(TypeError):
        getattr(o.MevImporter(), method)(3.5)


def test_waves_stay_where_their_ids_put_them(capfd):
    """Two rows with wave ids 0 and 5 on two paths: each path holds waves 0 to 5, wave 5 ends the first path's
    samples and the second path's waves start after it; the dataset reads back from its XML element."""
    def columns(*dimensions):
        return {"dimensions": list(dimensions), "units": [""] * len(dimensions), "urns": [""] * len(dimensions)}

    paths = [{"name": name, "uri": f"MAIN:1:{name}", "polynomial": [0.0, 1.0], **columns()}
             for name in ("voltage", "current")]
    header = {"measurement_type": "EIS", "measurement_type_short": "EIS",
              "meta": columns("frequency", "periods", "time", "wave_id", "wave_size"), "impedances": [],
              "paths": paths, "async_paths": [], "potentiostats": []}
    values = [1000, 100, 1, 1, 0, 0.5, 0, 5, 2, 2, 10, 11, 15, 16, 20, 21, 25, 26]
    payload = struct.pack(f"<{len(values)}d", *values)
    description = {"sub_type": "DATASET_AC", "size": len(payload), "workstation_info": {"protocol_version": 12},
                   "header": {"job_data_header": header, "number_of_rows": 2}}
    dataset = o.MevImporter().import_from_memory(json.dumps(description).encode() + b"\0" + payload)

    assert [[dataset.get_wave_for_row(path, row) for row in (0, 1)] for path in (0, 1)] == [
        [[10, 11], [15, 16]], [[20, 21], [25, 26]]]
    waves = [dataset.get_path_data(name).get_waves() for name in ("voltage", "current")]
    assert [len(path_waves) for path_waves in waves] == [6, 6]
    back = o.xml.OXmlImporter().deserialize(o.xml.OXmlExporter().serialize(dataset).encode())
    assert [back.get_path_data(name).get_waves() for name in ("voltage", "current")] == waves
    assert capfd.readouterr().err == ""


# Protocol versions of either wave layout.
LAYOUTS = [("older", 1), ("last older", 9), ("first newer", 10), ("default", 12)]


def test_an_empty_result_takes_the_rows_and_waves_of_one_appended():
    """An empty impedance result of any protocol version, with a result of any version and any rows appended, holds
    that result's rows with the waves their ids give them."""
    wrong = []
    for empty_name, empty_version in LAYOUTS:
        for name, version in LAYOUTS:
            for rows in (1, 2, 3, 4, 5, 8, 9, 13):
                empty, other = (o.MevImporter().import_from_memory(snapshots.snapshot("eis", n, protocol_version=v)[0])
                                for n, v in ((0, empty_version), (rows, version)))
                joined = empty.append(other, 1.0)
                waves, expected = ([[d.get_wave_for_row(path, row) for row in range(rows)]
                                    for path in ("voltage", "current")] for d in (empty, other))
                if not joined or empty.get_wave_ids() != other.get_wave_ids() or waves != expected:
                    wrong.append((empty_name, name, rows))
    assert not wrong
