import copy
import gc
import json
import math

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing

pytestmark = pytest.mark.timeout(10)

INF, NAN = math.inf, math.nan
U, I, KIR, POT = "MAIN:1:POT:U", "MAIN:1:POT:I", "KIR:1:KIR_U", "MAIN:1:POT"
JOB_INFO = {"job_id": "job-0001", "status": "RUNNING", "status_detail": "NOT_FINISHED"}
Handler = o.OstrelLinkEventHandler
Eis = o.EisDataset


def columns(*dimensions, urn=""):
    return {"dimensions": list(dimensions), "units": [""] * len(dimensions), "urns": [urn] * len(dimensions)}


def header(**changes):
    """Sync paths voltage and Current (index order differs from name order), one async path, one potentiostat;
    the impedances voltage/Current (unnamed) and Current/voltage (named "reverse")."""
    base = {
        "measurement_type": "Impedance Spectroscopy", "measurement_type_short": "EIS",
        "meta": columns("frequency", "periods", "time", "wave_id", "wave_size"),
        "impedances": [
            {"paths": {"numerator": U, "denominator": I}, **columns("|impedance|", "phase", "impedance error")},
            {"paths": {"numerator": I, "denominator": U}, "impedance_name": "reverse",
             **columns("|impedance|", "phase")},
        ],
        "paths": [{"uri": U, "name": "voltage", **columns("dc", "gain", urn=U), "polynomial": [0, 2]},
                  {"uri": I, "name": "Current", **columns("dc", urn=I)}],
        "async_paths": [{"uri": KIR, "name": "kir_voltage", **columns("dc", urn=KIR)}],
        "potentiostats": [{"uri": POT, **columns("bias", urn=POT), "potentiostatic_polynomial": [1, 1]}],
    }
    base.update(changes)
    return base


def dataset(magnitude=(2.0, 3.0, INF), phase=(0.0, math.pi / 2, 0.0), frequency=(100.0, 10.0, 100.0),
            wave_ids=(0.0, -1.0, 0.0), time=(0.0, 1.0, 2.0), reverse_phase=(0.0, 0.0, 0.0), job_id="job-0001",
            head=None):
    rows = len(time)
    return testing.eis_dataset(
        json.dumps(head or header()),
        impedances=[[list(magnitude), list(phase), [0.1] * rows], [[1.0] * rows, list(reverse_phase)]],
        paths=[[[1.0] * rows, [5.0] * rows], [[2.0] * rows]],
        waves=[[[0.1, 0.2]], [[0.3, 0.4]]],
        async_paths=[[[7.0] * rows]],
        potentiostats=[[[0.5] * rows]],
        meta=[list(frequency), [1.0] * rows, list(time), list(wave_ids), [2.0] * rows],
        job_id=job_id)


def event(type_name, **members):
    return json.dumps({"type": "EVENT", "event": {"type": type_name, **members}})


def received_header(head):
    kept = []
    handler = Handler.make_live_data_header_eis_event_handler(lambda h, info: kept.append(h))
    testing.dispatch_from_library_thread([handler], [event("LIVE_DATA_HEADER_EIS", header=head, job_info=JOB_INFO)])
    return kept[0]


# --- headers --------------------------------------------------------------------------------------------


def test_header_getters():
    h = received_header(header())
    assert [c.get_dimension() for c in h.get_meta_data_header()] == ["frequency", "periods", "time", "wave_id",
                                                                     "wave_size"]
    impedances = h.get_impedances_headers()
    assert [(z.get_numerator_path(), z.get_denominator_path(), z.get_impedance_name()) for z in impedances] == [
        (U, I, "MAIN.1.POT.U/MAIN.1.POT.I"), (I, U, "reverse")]
    assert [c.get_dimension() for c in impedances[1].get_columns()] == ["|impedance|", "phase"]
    paths = h.get_paths_data_headers()
    assert [(p.get_uri(), p.get_name()) for p in paths] == [(U, "voltage"), (I, "Current")]
    assert paths[0].get_polynomial().coefficients == [0.0, 2.0]
    assert [c.get_urn() for c in paths[0].get_columns()] == [U, U]
    assert [p.get_name() for p in h.get_async_paths_data_headers()] == ["kir_voltage"]
    potentiostat, = h.get_potentiostats_data_headers()
    assert (potentiostat.get_uri(), potentiostat.get_polynomial().coefficients) == (POT, [1.0, 1.0])
    assert [c.get_dimension() for c in potentiostat.get_columns()] == ["bias"]
    # A sub-header keeps the whole header alive.
    path = h.get_paths_data_headers()[1]
    del h, paths, impedances, potentiostat
    gc.collect()
    assert path.get_name() == "Current"


def test_header_without_names_and_groups():
    head = header(impedances=[{"paths": {"numerator": "", "denominator": ""}, **columns("phase")}], async_paths=[],
                  potentiostats=[])
    h = received_header(head)
    assert h.get_impedances_headers()[0].get_impedance_name() == ""
    assert h.get_async_paths_data_headers() == h.get_potentiostats_data_headers() == []


def changed(path, value):
    head = header()
    target = head
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return head


# (change, equal): what the comparison of a whole header looks at.
HEADER_CHANGES = [
    ("measurement_type", changed(["measurement_type"], "other"), True),
    ("meta_columns", changed(["meta"], columns("frequency")), True),
    ("path_name", changed(["paths", 0, "name"], "u"), True),
    ("path_polynomial", changed(["paths", 0, "polynomial"], [3, 3]), True),
    ("impedance_name_and_columns", changed(["impedances", 0], {"paths": {"numerator": U, "denominator": I},
                                                                "impedance_name": "Z", **columns("x")}), True),
    ("path_uri", changed(["paths", 1, "uri"], "x"), False),
    ("path_unit_case", changed(["paths", 0, "units"], ["V", ""]), False),
    ("sync_paths_swapped", changed(["paths"], list(reversed(header()["paths"]))), False),
    ("async_path_added", changed(["async_paths"], header()["async_paths"] * 2), False),
    ("potentiostat_uri", changed(["potentiostats", 0, "uri"], "x"), False),
]


@pytest.mark.parametrize("head, equal", [c[1:] for c in HEADER_CHANGES], ids=[c[0] for c in HEADER_CHANGES])
def test_header_equality(head, equal):
    a, b = received_header(header()), received_header(head)
    assert (a == b, b == a, a != b) == (equal, equal, not equal)


def test_sub_header_equality_is_partial_and_a_plain_method():
    a, b = received_header(header()), received_header(changed(["paths", 0, "name"], "u"))
    b_paths = b.get_paths_data_headers()
    assert a.get_paths_data_headers()[0] == b_paths[0]
    assert not a.get_paths_data_headers()[0] == b_paths[1]
    named = received_header(changed(["impedances", 0, "impedance_name"], "Z"))
    assert a.get_impedances_headers()[0] == named.get_impedances_headers()[0]
    assert a.get_potentiostats_data_headers()[0] == b.get_potentiostats_data_headers()[0]
    assert (a == None) is False  # noqa: E711
    for sub in (a.get_paths_data_headers()[0], a.get_impedances_headers()[0], a.get_potentiostats_data_headers()[0]):
        with pytest.raises(TypeError):
            sub == None  # noqa: E711
    for unhashable in (a, a.get_paths_data_headers()[0], a.get_impedances_headers()[0]):
        with pytest.raises(TypeError):
            hash(unhashable)


def test_impedance_header_compared_with_a_dc_header_compares_columns():
    h = received_header(header())
    dc = testing.dc_dataset(json.dumps({"measurement_type": "", "measurement_type_short": "",
                                        "columns": columns("frequency", "periods", "time", "wave_id", "wave_size")}),
                            [[0.0]] * 5).get_header()
    assert h == dc and dc == h


# --- live data delivered to callbacks --------------------------------------------------------------------


ROW = {"impedances": [[2.0, 0.5, 0.1], [1.0, 0.0]], "paths": [[1.0, 5.0], [2.0]], "paths_waves": [[0.1, 0.2], []],
       "async_paths": [[7.0]], "potentiostats": [[0.5]], "meta": [100.0, 1.0, 0.0, 0.0, 2.0]}


def test_live_data_reaches_callbacks_in_order_and_stays_readable():
    calls = []
    handlers = [
        Handler.make_live_data_header_eis_event_handler(lambda h, info: calls.append(("header", h, info))),
        Handler.make_live_data_row_eis_event_handler(lambda row: calls.append(("row", row))),
        Handler.make_live_data_wave_event_handler(lambda waves: calls.append(("waves", waves))),
        Handler.make_live_data_finished_event_handler(lambda info: calls.append(("finished", info))),
    ]
    testing.dispatch_from_library_thread(handlers, [
        event("LIVE_DATA_HEADER_EIS", header=header(), job_info=JOB_INFO),
        event("LIVE_DATA_WAVES", paths_waves=[[0.1], [0.3]], offset=4, full_wave_size=16),
        event("LIVE_DATA_ROW_EIS", **ROW),
        event("LIVE_DATA_ROW_EIS", **{**ROW, "paths_waves": [[], []]}),
        event("LIVE_DATA_ROW_EIS", **{**ROW, "meta": []}),
        event("LIVE_DATA_WAVES", paths_waves=[[0.1, 0.2], [0.3, 0.4]]),
        event("LIVE_DATA_WAVES", offset=1, full_wave_size=2),
        event("LIVE_DATA_FINISHED", job_info=JOB_INFO),
    ])
    assert [c[0] for c in calls] == ["header", "waves", "row", "row", "waves", "finished"]
    h = calls[0][1]
    assert type(h) is o.LiveDataHeaderEis and calls[0][2].get_job_id() == "job-0001"
    assert len(h.get_paths_data_headers()) == 2
    first, second = calls[2][1], calls[3][1]
    assert (first.get_impedances(), first.get_paths(), first.get_paths_waves(), first.get_async_paths(),
            first.get_potentiostats(), first.get_meta()) == tuple(ROW[k] for k in ROW)
    assert second.get_paths_waves() == [[], []] and second.get_meta() == ROW["meta"]
    fragment, whole = calls[1][1], calls[4][1]
    assert (fragment.get_waves(), fragment.get_offset(), fragment.get_full_wave_size()) == ([[0.1], [0.3]], 4, 16)
    assert (whole.get_offset(), whole.get_full_wave_size()) == (0, 0)
    # The objects own their copies: changing a returned list changes nothing.
    first.get_meta().append(9.0)
    first.get_paths_waves()[0].clear()
    assert first.get_meta() == ROW["meta"] and first.get_paths_waves()[0] == [0.1, 0.2]


# --- the dataset ---------------------------------------------------------------------------------------------


def test_empty_dataset():
    d = Eis()
    assert d.get_row_count() == 0
    assert d.get_frequencies() == d.get_meta_data_header() == d.get_wave_ids() == []
    assert d.get_paths_dimensions() == d.get_impedances_dimensions() == d.get_potentiostats_identifiers() == []
    assert d.get_paths_data() == d.get_impedances_data() == d.get_potentiostats_data() == {}
    assert (d.get_wave_id_for_row(7), d.get_wave_for_row(0, 0), d.get_meta_column(0)) == (7, [], [])
    assert d.get_impedance_data() == Eis.INVALID_IMPEDANCE_DATA
    assert d.get_path_data("voltage") == Eis.INVALID_PATH
    assert d.get_potentiostat_data() == Eis.INVALID_POTENTIOSTAT
    assert type(Eis.INVALID_PATH) is o.PathData


def test_class_attributes_are_empty_and_read_only():
    assert Eis.EMPTY_TRACK == Eis.EMPTY_COMPLEX_TRACK == Eis.EMPTY_TRACKWAVE == [] and Eis.EMPTY_SPECTRA == {}
    assert Eis().EMPTY_TRACK == []
    for name in ("EMPTY_TRACK", "EMPTY_COMPLEX_TRACK", "EMPTY_SPECTRA", "EMPTY_TRACKWAVE", "INVALID_PATH",
                 "INVALID_IMPEDANCE_DATA", "INVALID_POTENTIOSTAT"):
        with pytest.raises(AttributeError):
            setattr(Eis, name, None)
    invalid = Eis.INVALID_PATH
    assert (invalid.get_waves(), invalid.get_impedances_data(), invalid.get_dimension()) == ([], {}, "")
    assert invalid.get_impedance_data() == Eis.INVALID_IMPEDANCE_DATA
    assert Eis.INVALID_IMPEDANCE_DATA.get_calculated_spectra() == {}


def test_meta_columns_and_waves():
    d = dataset()
    assert type(d) is Eis and testing.same_dataset(d, d)
    assert (d.get_row_count(), d.get_frequencies(), d.get_times(), d.get_periods()) == (
        3, [100.0, 10.0, 100.0], [0.0, 1.0, 2.0], [1.0] * 3)
    assert (d.get_wave_ids(), d.get_wave_sizes()) == ([0.0, -1.0, 0.0], [2.0] * 3)
    names = [c.get_dimension() for c in d.get_meta_data_header()]
    assert d.get_meta_column(names.index("time")) == [0.0, 1.0, 2.0]
    assert d.get_meta_column(len(names)) == []
    for bad in (-1, 1.0):
        with pytest.raises(TypeError):
            d.get_meta_column(bad)
    # Rows 0 and 2 share wave 0; row 1 has none. Index 1 is "Current", which sorts first by name.
    assert d.get_paths_dimensions() == list(d.get_paths_data()) == ["Current", "kir_voltage", "voltage"]
    assert [d.get_wave_id_for_row(r) for r in range(3)] == [0, -1, 0]
    assert d.get_wave_for_row(1, 0) == d.get_wave_for_row("Current", 2) == [0.3, 0.4]
    assert d.get_wave_for_row(0, 0) == d.get_wave_for_row("voltage", 0) == [0.1, 0.2]
    assert d.get_wave_for_row(0, 1) == d.get_wave_for_row("voltage", 1) == []
    assert d.get_wave_for_row(2, 0) == d.get_wave_for_row("nope", 0) == d.get_wave_for_row(0, 99) == []


def test_impedance_lookups():
    d = dataset()
    assert d.get_impedances_dimensions() == [("Current", "voltage"), ("voltage", "Current")]
    assert d.get_impedances_names() == ["reverse", "MAIN.1.POT.U/MAIN.1.POT.I"]
    assert list(d.get_impedances_data()) == d.get_impedances_dimensions()
    assert d.get_impedance_data().get_impedance_name() == "reverse"
    assert d.get_impedance_data("voltage").get_impedance_name() == "reverse"
    assert d.get_impedance_data("voltage", "Current").get_numerator_dimension() == "voltage"
    assert d.get_impedance_data_by_name("MAIN.1.POT.U/MAIN.1.POT.I").get_denominator_dimension() == "Current"
    for missing in (d.get_impedance_data("x"), d.get_impedance_data("Current", "Current"),
                    d.get_impedance_data_by_name("")):
        assert missing == Eis.INVALID_IMPEDANCE_DATA
    assert d.get_potentiostats_identifiers() == [POT]
    assert d.get_potentiostat_data().get_identifier() == d.get_potentiostat_data(POT).get_identifier() == POT
    assert d.get_potentiostat_data("x") == Eis.INVALID_POTENTIOSTAT
    assert d.get_potentiostat_data()["bias"] == [0.5] * 3


def test_part_objects():
    d = dataset()
    z = d.get_impedance_data("voltage", "Current")
    assert z.get_track_names() == ["impedance error", "phase", "|impedance|"]
    assert list(z.get_tracks()) == z.get_track_names()
    assert z["phase"] == z.get_track("phase") and z["nope"] == z.get_track("nope") == Eis.EMPTY_TRACK
    with pytest.raises(TypeError):
        z[0]
    voltage = d.get_path_data("voltage")
    assert (voltage.get_dimension(), voltage.get_dc_track(), voltage["gain"]) == ("voltage", [1.0] * 3, [5.0] * 3)
    assert voltage.get_waves() == [[0.1, 0.2]]
    assert list(voltage.get_impedances_data()) == [("Current", "voltage"), ("voltage", "Current")]
    assert voltage.get_impedance_data("Current").get_impedance_name() == "reverse"
    assert voltage.get_impedance_data(dimension="x") == Eis.INVALID_IMPEDANCE_DATA
    kir = d.get_path_data("kir_voltage")
    assert (kir.get_waves(), kir.get_impedances_data(), kir.get_dc_track()) == ([], {}, [7.0] * 3)
    # An impedance taken from a path outlives every other reference to the path and the dataset.
    kept = voltage.get_impedances_data()[("voltage", "Current")]
    del d, voltage, z
    gc.collect()
    assert kept.get_impedance_name() == "MAIN.1.POT.U/MAIN.1.POT.I"


def test_complex_impedance_and_spectra():
    z = dataset().get_impedance_data("voltage", "Current")
    track = z.get_calculated_complex_impedance_track()
    assert track[0] == 2 + 0j and track[2] == complex(INF, 0.0)
    assert track[1].real == pytest.approx(0.0, abs=1e-12) and track[1].imag == pytest.approx(3.0)
    spectra = z.get_calculated_spectra()
    assert list(spectra) == [10.0, 100.0] and spectra[100.0] == complex(INF, 0.0)
    nan_frequency = dataset(frequency=(NAN, 10.0, NAN)).get_impedance_data("voltage", "Current")
    keys = list(nan_frequency.get_calculated_spectra())
    assert keys[0] == 10.0 and math.isnan(keys[1]) and len(keys) == 2
    nan_value = dataset(magnitude=(NAN, 1.0, 1.0)).get_impedance_data("voltage", "Current")
    assert math.isnan(nan_value.get_calculated_complex_impedance_track()[0].real)
    unequal_lengths = dataset(phase=(0.0, 0.0, 0.0, 0.0), time=(0.0, 1.0, 2.0, 3.0), frequency=(1.0,) * 4,
                              wave_ids=(0.0,) * 4).get_impedance_data("voltage", "Current")
    assert unequal_lengths.get_calculated_complex_impedance_track() == []
    assert unequal_lengths.get_calculated_spectra() == {}


def test_part_equality():
    a, b = dataset(), dataset(head=changed(["impedances", 0, "impedance_name"], "Z"))
    assert a.get_impedance_data("voltage", "Current") == b.get_impedance_data("voltage", "Current")
    assert a.get_path_data("voltage") == b.get_path_data("voltage")
    assert a.get_potentiostat_data() == b.get_potentiostat_data()
    assert not a.get_path_data("voltage") == a.get_path_data("Current")
    signed_zero = dataset(reverse_phase=(-0.0, 0.0, 0.0)).get_impedance_data("Current", "voltage")
    assert signed_zero == a.get_impedance_data("Current", "voltage")
    with_nan = dataset(reverse_phase=(NAN, 0.0, 0.0)).get_impedance_data("Current", "voltage")
    assert not with_nan == with_nan
    for part in (a.get_impedance_data(), a.get_path_data("voltage"), a.get_potentiostat_data()):
        with pytest.raises(TypeError):
            part == None  # noqa: E711
        with pytest.raises(TypeError):
            hash(part)


# --- append, copies and the view policy ------------------------------------------------------------------------


def test_append_shifts_times_and_wave_ids():
    d = dataset()
    assert d.append(dataset(job_id="job-0002"), 0.5) is True
    assert d.get_times() == [0.0, 1.0, 2.0, 2.5, 3.5, 4.5]
    assert d.get_wave_ids() == [0.0, -1.0, 0.0, 1.0, -1.0, 1.0]
    assert d.get_wave_for_row("voltage", 3) == [0.1, 0.2] and d.get_path_data("voltage").get_waves() == [
        [0.1, 0.2]] * 2
    one_row = dataset(time=(9.0,), magnitude=(1.0,), phase=(0.0,), frequency=(1.0,), wave_ids=(0.0,),
                      reverse_phase=(0.0,))
    assert d.append(one_row) is True
    assert d.get_row_count() == 7 and d.get_times()[-1] == 4.5 + 9.0


@pytest.mark.parametrize("receiver, appended, result", [
    ("rows", "other_header", False),
    ("rows", "empty", False),
    ("empty", "other_header", True),
])
def test_append_outcomes(receiver, appended, result):
    other = dataset(head=changed(["paths", 1, "uri"], "x"))
    d = dataset() if receiver == "rows" else Eis()
    to_append = other if appended == "other_header" else Eis()
    rows = d.get_row_count()
    assert d.append(to_append) is result
    assert d.get_row_count() == (other.get_row_count() if result else rows)


def test_views_after_append_find_their_part_again():
    d = dataset()
    path, impedance, potentiostat = d.get_path_data("voltage"), d.get_impedance_data(), d.get_potentiostat_data()
    from_path = path.get_impedance_data("Current")
    refused = d.append(dataset(head=changed(["paths", 1, "uri"], "x")))
    assert refused is False and path.get_dc_track() == [1.0] * 3
    for _ in range(3):
        d.append(copy.deepcopy(d))
    assert d.get_row_count() == 24
    assert path.get_dc_track() == [1.0] * 24 and len(path.get_waves()) == 8
    assert impedance["|impedance|"] == [1.0] * 24 and from_path.get_impedance_name() == "reverse"
    assert potentiostat.get_track("bias") == [0.5] * 24


def test_view_whose_part_an_append_took_away_raises():
    receiver = dataset(time=(), magnitude=(), phase=(), frequency=(), wave_ids=(), reverse_phase=())
    gone = receiver.get_path_data("Current")
    other = changed(["paths", 1, "name"], "other")
    other["paths"][1]["uri"] = "x"
    assert receiver.append(dataset(head=other)) is True
    with pytest.raises(RuntimeError, match="the path 'Current' is no longer part of its dataset"):
        gone.get_dc_track()
    assert receiver.get_path_data("other").get_dc_track() == [2.0] * 3


def test_copies_are_independent():
    source = dataset()
    copies = [copy.copy(source), copy.deepcopy(source)]
    source.append(dataset())
    del source
    gc.collect()
    for made in copies:
        assert type(made) is Eis and made.get_row_count() == 3
        assert made.get_wave_for_row("Current", 0) == [0.3, 0.4]
        assert made.get_path_data("voltage").get_waves() == [[0.1, 0.2]]
    with pytest.raises(TypeError):
        copies[0].__deepcopy__(None)
    with pytest.raises(TypeError):
        copies[0].append(None)
