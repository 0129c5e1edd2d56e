"""Results of the test workstation written to an XML file, read back, and their jobs recreated and run again."""
import json

import pytest

import _ostrel_link as o
from test_dataset_runs import run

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
    return (info.get_job_id(), info.get_status_string(), info.get_status_detail_string(), info.get_creation_date(),
            info.get_start_date(), info.get_end_date(), info.get_user_metadata(), info.get_error_message())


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
    eis, _ = run(link, workstation, eis_job(), 8)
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
    starts = [request["job"] for request in workstation.call("requests", do="/job/start", count=4)["requests"]]
    assert [job["type"] for job in starts] == ["eis", "cv", "eis", "cv"]
    for first, again in zip(starts[:2], starts[2:]):
        assert json.dumps(again, sort_keys=True) == json.dumps(first, sort_keys=True)
    assert starts[1]["job_meta"] == META and len(starts[1]["stop_conditions"]) == 2
