"""Datasets fetched from the test workstation after CV and EIS runs, and the live data of a run."""
import copy
import math

import pytest

import _ostrel_link as o

pytestmark = pytest.mark.timeout(30)

Handler = o.OstrelLinkEventHandler


def cv_job():
    return o.meas.CvJob(start_value=0.0, first_vertex=0.5, second_vertex=-0.5, end_value=0.0, scan_rate=0.1,
                        output_data_rate=10.0, num_cycles=1.0, autorange=True, current_range=0.01,
                        turn_limit_check=False, upper_turn_boundary=0.0, lower_turn_boundary=0.0, step_height=0.001,
                        ir_drop=0.0)


def eis_job():
    return o.meas.EisGenerateJob(bias=0.0, min_frequency=1.0, max_frequency=1e5, start_frequency=1e3,
                                 points_per_decade_upper=5, points_per_decade_lower=5, pre_duration=0.0,
                                 pre_waves=1, meas_duration=0.0, meas_waves=2, amplitude=0.01)


def run(link, workstation, job, rows, steps=()):
    """Runs the job with a result of that many rows; the fetched dataset and what the workstation encoded."""
    workstation.call("job_plan", result_rows=rows, steps=list(steps))
    assert not link.do_job(job)
    result = link.get_job_result_data(job)
    stored = workstation.call("job_result_data", job_id=job.get_last_job_info().get_job_id())
    return result, stored["measurement"]


def test_cv_result(link, workstation):
    dataset, measurement = run(link, workstation, cv_job(), 21)
    assert type(dataset) is o.DcDataset
    assert dataset.get_row_count() == 21 and dataset.get_job_info().get_job_id() == "job-0001"
    assert dataset.get_dc_dimensions() == ["time", "potential", "current"]
    assert dataset.get_tracks() == measurement["columns"]
    assert dataset.get_dc_track("potential") == measurement["columns"][1]
    assert list(dataset.get_dc_tracks()) == ["current", "potential", "time"]
    current = dataset.get_header().get_columns()[2]
    assert (dataset.index_of(current), dataset.index_of_dimension("time"), dataset.index_of_urn("x")) == (2, 0, -1)

    snapshot = copy.deepcopy(dataset)
    second, _ = run(link, workstation, cv_job(), 21)
    # A fetched dataset handed back into the library is the object it is.
    assert dataset.append(second, 1.0) is True
    time = dataset.get_dc_track("time")
    assert len(time) == 42 and time[21] == time[20] + 1.0 + second.get_dc_track("time")[0]
    assert [info.jobInfo.get_job_id() for info in dataset.get_included_datasets()] == ["job-0001", "job-0002"]
    assert snapshot.get_row_count() == 21 and snapshot.get_included_datasets() == []


def test_empty_results(link, workstation):
    dc, _ = run(link, workstation, cv_job(), 0)
    eis, _ = run(link, workstation, eis_job(), 0)
    assert (type(dc), dc.get_row_count(), dc.get_dc_track("time")) == (o.DcDataset, 0, [])
    assert (type(eis), eis.get_row_count(), eis.get_frequencies()) == (o.EisDataset, 0, [])
    assert eis.get_wave_for_row("voltage", 0) == []
    assert eis.get_impedance_data().get_calculated_spectra() == {}


# Protocol versions of either wave layout, by the rows of their results.
VERSIONS = [("none told", 0), ("first", 1), ("last older", 9), ("first newer", 10), ("default", 12), ("later", 13)]


@pytest.mark.parametrize("version", [c[1] for c in VERSIONS], ids=[c[0] for c in VERSIONS])
def test_eis_results_of_every_size_come_whole_at_every_protocol_version(workstation, version):
    workstation.call("identity", identity={"protocol_version": version})
    link = o.OstrelLink("127.0.0.1", str(workstation.port))
    assert not link.connect()
    wrong = []
    for rows in (0, 1, 2, 3, 4, 5, 8, 33):
        dataset, m = run(link, workstation, eis_job(), rows)
        if not isinstance(dataset, o.EisDataset):
            wrong.append((rows, str(dataset)))
        elif (dataset.get_row_count(), dataset.get_frequencies()) != (rows, m["meta"][0]) or rows and [
                dataset.get_path_data(p).get_waves() for p in ("voltage", "current")] != m["waves"]:
            wrong.append((rows, "read otherwise than sent"))
    link.disconnect()
    assert not wrong


def test_eis_result(link, workstation):
    dataset, m = run(link, workstation, eis_job(), 8)
    assert type(dataset) is o.EisDataset and dataset.get_row_count() == 8
    assert [c.get_dimension() for c in dataset.get_meta_data_header()] == [
        "frequency", "periods", "time", "wave_id", "wave_size"]
    assert (dataset.get_frequencies(), dataset.get_times(), dataset.get_wave_ids()) == (
        m["meta"][0], m["meta"][2], m["meta"][3])
    assert dataset.get_paths_dimensions() == ["current", "temperature", "voltage"]
    assert dataset.get_potentiostats_identifiers() == ["MAIN:1:POT"]
    assert dataset.get_potentiostat_data()["shunt"] == m["potentiostats"][0][1]

    impedance = dataset.get_impedance_data("voltage", "current")
    assert impedance == dataset.get_impedance_data_by_name(dataset.get_impedances_names()[0])
    magnitude, phase = m["impedances"][0]
    assert (impedance["|impedance|"], impedance["phase"]) == (magnitude, phase)
    expected = [abs_ * complex(math.cos(p), math.sin(p)) for abs_, p in zip(magnitude, phase)]
    assert impedance.get_calculated_complex_impedance_track() == pytest.approx(expected)
    spectra = impedance.get_calculated_spectra()
    assert list(spectra) == sorted(m["meta"][0]) and spectra[m["meta"][0][0]] == pytest.approx(expected[0])

    voltage = dataset.get_path_data("voltage")
    assert voltage.get_waves() == m["waves"][0] and voltage.get_dc_track() == m["paths"][0][1]
    assert dataset.get_path_data("temperature").get_waves() == []
    # Rows 0 and 1 share wave 0, row 3 has none.
    assert [dataset.get_wave_id_for_row(r) for r in (0, 1, 3)] == [0, 0, -1]
    assert dataset.get_wave_for_row(0, 1) == dataset.get_wave_for_row("voltage", 0) == m["waves"][0][0]
    assert dataset.get_wave_for_row(1, 3) == dataset.get_wave_for_row("current", 3) == []

    second, _ = run(link, workstation, eis_job(), 8)
    kept = voltage.get_impedance_data()
    assert dataset.append(second, 0.5) is True
    # Part objects taken before the append find their part again and read the joined data.
    assert len(voltage.get_dc_track()) == 16 and len(kept["phase"]) == 16
    assert dataset.get_wave_ids()[8:] == [w + len(m["waves"][0]) if w >= 0 else -1 for w in m["meta"][3]]
    assert dataset.get_times()[8] == pytest.approx(m["meta"][2][-1] + 0.5 + m["meta"][2][0])


def test_live_data_reaches_callbacks_during_a_run(link, workstation):
    calls = []
    handlers = [
        Handler.make_live_data_header_eis_event_handler(lambda h, info: calls.append(("header", h, info))),
        Handler.make_live_data_row_eis_event_handler(lambda row: calls.append(("row", row))),
        Handler.make_live_data_wave_event_handler(lambda waves: calls.append(("waves", waves))),
        Handler.make_live_data_finished_event_handler(lambda info: calls.append(("finished", info))),
    ]
    for handler in handlers:
        link.set_event_handler(handler)
    header = {
        "measurement_type": "Electrochemical Impedance Spectroscopy", "measurement_type_short": "EIS",
        "meta": {"dimensions": ["frequency", "periods", "time", "wave_id", "wave_size"], "units": [""] * 5},
        "impedances": [{"paths": {"numerator": "MAIN:1:POT:U", "denominator": "MAIN:1:POT:I"},
                        "dimensions": ["|impedance|", "phase"], "units": ["Ohm", "rad"]}],
        "paths": [{"uri": "MAIN:1:POT:U", "name": "voltage", "dimensions": ["dc"], "units": ["V"]},
                  {"uri": "MAIN:1:POT:I", "name": "current", "dimensions": ["dc"], "units": ["A"]}],
        "async_paths": [], "potentiostats": []}
    row = {"impedances": [[110.0, -0.1]], "paths": [[0.1], [1e-4]], "paths_waves": [[0.0, 0.01], [0.0, 0.001]],
           "async_paths": [], "potentiostats": [], "meta": [1e5, 100.0, 0.001, 0.0, 2.0]}
    steps = [{"header_eis": header},
             {"waves": {"paths_waves": [[0.0], [0.0]], "offset": 0, "full_wave_size": 2}},
             {"row_eis": row},
             {"row_eis": {**row, "paths_waves": [[], []], "meta": [1e4, 10.0, 0.002, 0.0, 2.0]}},
             {"live_data_finished": True}]
    dataset, _ = run(link, workstation, eis_job(), 2, steps)
    assert [c[0] for c in calls] == ["header", "waves", "row", "row", "finished"]
    received = calls[0][1]
    assert [p.get_name() for p in received.get_paths_data_headers()] == ["voltage", "current"]
    assert calls[0][2].get_job_id() == calls[4][1].get_job_id() == "job-0001"
    assert calls[1][1].get_waves() == [[0.0], [0.0]] and calls[1][1].get_full_wave_size() == 2
    assert calls[2][1].get_paths_waves() == row["paths_waves"] and calls[3][1].get_paths_waves() == [[], []]
    assert [c[1].get_meta()[0] for c in calls[2:4]] == [1e5, 1e4]
    assert type(dataset) is o.EisDataset
