"""Results of the test workstation written to an XML file, read back, and their jobs recreated and run again."""
import copy
import json
import xml.etree.ElementTree as ElementTree

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing
import snapshots
from test_dataset_runs import run
from test_measurement_jobs import JOBS, JOB_IDS, sample_values

pytestmark = pytest.mark.timeout(30)

META = {"sample": "cell 7", "operator": "Ana"}


def cv_job():
    return o.meas.CvJob(start_value=0.1, first_vertex=0.5, second_vertex=-0.5, end_value=0.0, scan_rate=0.05,
                        output_data_rate=10.0, num_cycles=1.5, autorange=False, current_range=0.01,
                        turn_limit_check=True, upper_turn_boundary=0.002, lower_turn_boundary=-0.002,
                        step_height=0.001, ir_drop=0.5, meta_data=META,
                        stop_conditions=[o.meas.stop.MinMaxLimitStopCondition("current", -0.01, 0.01),
                                         o.meas.stop.MaxLimitStopCondition("time", 60.0)])


def eis_job():
    return o.meas.EisGenerateJob(bias=0.05, min_frequency=1.0, max_frequency=1e5, start_frequency=1e3,
                                 points_per_decade_upper=5, points_per_decade_lower=3, pre_duration=0.5,
                                 pre_waves=1, meas_duration=0.25, meas_waves=2, amplitude=0.01, meta_data=META)


def job_information(info):
    error, options = info.get_error(), info.get_job_options()
    return (info.get_job_id(), info.get_status_string(), info.get_status_detail_string(), info.get_creation_date(),
            info.get_start_date(), info.get_end_date(), info.get_user_metadata(), info.get_error_message(),
            error.get_error_code_enum(), error.get_message_format_string(), error.get_message_parameters(),
            options.bypass_queue, options.discard_result_data)


def content(dataset):
    """Tracks, waves and job information, comparable with ==."""
    job = job_information(dataset.get_job_info())
    if type(dataset) is o.DcDataset:
        return dataset.get_dc_dimensions(), dataset.get_tracks(), job
    impedances = {name: (z["|impedance|"], z["phase"])
                  for name, z in zip(dataset.get_impedances_names(), dataset.get_impedances_data().values())}
    paths = {name: (path.get_dc_track(), path.get_waves()) for name, path in dataset.get_paths_data().items()}
    potentiostats = {name: p.get_tracks() for name, p in dataset.get_potentiostats_data().items()}
    return (dataset.get_frequencies(), dataset.get_times(), dataset.get_wave_ids(), dataset.get_wave_sizes(),
            impedances, paths, potentiostats, job)


def test_results_written_read_back_and_measured_again(link, workstation, tmp_path):
    # The impedance job runs past the workstation's queue, and so does the job recreated from its result.
    queued_ahead = eis_job()
    queued_ahead.set_job_options(o.JobOptions(True, False))
    eis, _ = run(link, workstation, queued_ahead, 8)
    cv, _ = run(link, workstation, cv_job(), 21)
    path = tmp_path / "results" / "run.xml"
    measurement = o.xml.Measurement(eis)
    measurement.append_dataset(cv)
    assert not o.xml.OXmlExporter("file runs", "1.0").save_as_file_standalone(measurement, path, "two jobs")

    imported = o.xml.OXmlImporter().import_from_file_as_measurement(path)
    assert type(imported) is o.xml.ImportedFile
    assert (imported.file_info.generator, imported.file_info.comment) == ("file runs", "two jobs")
    read_eis, read_cv = imported.object.get_datasets()
    assert (type(read_eis), type(read_cv)) == (o.EisDataset, o.DcDataset)
    assert content(read_eis) == content(eis)
    assert content(read_cv) == content(cv)

    for dataset in (read_eis, read_cv):
        assert not link.do_job(dataset.recreate_original_job())
    requests = workstation.call("requests", do="/job/start", count=4)["requests"]
    assert [request.get("bypass_queue") for request in requests] == [True, None, True, None]
    starts = [request["job"] for request in requests]
    assert [job["type"] for job in starts] == ["eis", "cv", "eis", "cv"]
    for first, again in zip(starts[:2], starts[2:]):
        assert json.dumps(again, sort_keys=True) == json.dumps(first, sort_keys=True)
    assert starts[1]["job_meta"] == META and len(starts[1]["stop_conditions"]) == 2


# Doubles that only an exact reader keeps: a third, a signed zero, the smallest subnormal, the largest double.
AWKWARD_VALUES = [1 / 3, -0.0, 5e-324, 1.7976931348623157e308, -0.1]
# Meta data with a note pasted with a manual line break and a page break.
ROUND_TRIP_META = {**META, "note": "line\vbreak\fpage"}


def measured_job(row):
    """A job of the class with distinct values, the wave's values awkward, meta data, for DC stop conditions, run
    past the workstation's queue."""
    stops = [o.meas.stop.MinMaxLimitStopCondition("current", -0.01, 0.01)] if row.dc else []
    job = getattr(o.meas, row.cls)(*sample_values(row.args).values(), meta_data=ROUND_TRIP_META,
                                   **({"stop_conditions": stops} if row.dc else {}))
    if row.type == "wave":
        job.parameters.values = AWKWARD_VALUES
    job.set_job_options(o.JobOptions(True, False))
    return job


OPTIONS = ("bypass_queue", "discard_result_data")


def start_request(job):
    """The job's start request as text, the job and its options (keys sorted, -0.0 apart from 0.0); None for no
    job."""
    if job is None:
        return None
    request = json.loads(testing.job_start_request(job))
    return json.dumps({"job": request["job"], **{key: request[key] for key in OPTIONS if key in request}},
                      sort_keys=True)


def record(dataset):
    """Everything a dataset holds, its job information and the job recreated from it, comparable with ==."""
    return content(dataset), job_information(dataset.get_job_info()), start_request(dataset.recreate_original_job())


def fetched(link, workstation, row, rows):
    workstation.call("job_plan", result_rows=rows)
    job = measured_job(row)
    assert not link.do_job(job)
    return job, link.get_job_result_data(job)


def from_snapshot(row, rows):
    """The dataset of a .mev snapshot of the job's run, whose payload has the older wave layout (protocol 9)."""
    job = measured_job(row)
    sent = json.loads(testing.job_start_request(job))["job"]
    data, _ = snapshots.snapshot(row.type, rows, protocol_version=9, job={
        key: sent[key] for key in ("job_meta", "parameters", "stop_conditions")}, options={"bypass_queue": True})
    return job, o.MevImporter().import_from_memory(data)


def dataset_class(row):
    return o.DcDataset if row.dc else o.EisDataset


def joined(receiver, to_append, capfd):
    """What appending gives (its result and the content of a copy of the receiver then), and what it writes on
    standard error."""
    receiver = copy.deepcopy(receiver)
    capfd.readouterr()
    result = receiver.append(to_append, 1.0)
    return result, content(receiver), capfd.readouterr().err


# Each writer and reader of a dataset: (name, read(exporter, importer, dataset, kind, path) -> the dataset read).
READS = [
    ("file", lambda e, i, d, k, p: (e.save_as_file_standalone(d, p, "round trip"), i.import_from_file(p))[1].object),
    ("file as its class", lambda e, i, d, k, p: (e.save_as_file_standalone(d, p, ""),
                                                 getattr(i, f"import_from_file_as_{k}_dataset")(p))[1].object),
    ("memory", lambda e, i, d, k, p: i.import_from_memory(e.serialize_as_file_standalone(d).encode()).object),
    ("memory as its class", lambda e, i, d, k, p: getattr(i, f"import_from_memory_as_{k}_dataset")(
        e.serialize_as_file_standalone(d).encode()).object),
    ("plain element", lambda e, i, d, k, p: i.deserialize(e.serialize(d).encode())),
    ("measurement", lambda e, i, d, k, p: i.import_from_memory_as_measurement(
        e.serialize_as_file_standalone(o.xml.Measurement(dataset=d)).encode()).object.get_datasets()[0]),
]


@pytest.mark.parametrize("row", JOBS, ids=JOB_IDS)
def test_every_job_class_round_trips_through_every_writer_and_reader(row, link, workstation, tmp_path, capfd):
    """Every measurement job class, its result fetched or imported from a snapshot with 0, 1 and 5 rows, written by
    every XML writer and read by every reader: each field comes back (rows, waves, job information, the parameters
    and options through the job recreated from it, which is the job that ran), ElementTree parses the file, what is
    read writes the same element again, and joins the dataset written as that joins itself, either way round."""
    exporter, importer = o.xml.OXmlExporter(), o.xml.OXmlImporter()
    kind = "dc" if row.dc else "eis"
    wrong = []
    for source in ("fetch", "snapshot"):
        for rows in (0, 1, 5):
            job, dataset = fetched(link, workstation, row, rows) if source == "fetch" else from_snapshot(row, rows)
            assert type(dataset) is dataset_class(row), str(dataset)
            expected = record(dataset)
            if expected[2] != start_request(job):
                wrong.append((source, rows, "source", "recreated job"))
            ElementTree.fromstring(exporter.serialize_as_file_standalone(dataset))
            for name, read in READS:
                back = read(exporter, importer, dataset, kind, tmp_path / "round-trip.xml")
                if type(back) is not dataset_class(row):
                    wrong.append((source, rows, name, str(back)))
                    continue
                wrong += [(source, rows, name, part) for part, a, b in zip(
                    ("content", "job information", "recreated job"), record(back), expected) if a != b]
                if exporter.serialize(back) != exporter.serialize(dataset):
                    wrong.append((source, rows, name, "written again"))
                # What is read back joins as what was written does, either way round.
                if name == "file":
                    itself = joined(dataset, dataset, capfd)
                    wrong += [(source, rows, name, f"joined {order}") for order, pair in (
                        ("to what was written", (back, dataset)), ("to what was read", (dataset, back)))
                        if joined(*pair, capfd) != itself]
    assert not wrong
