import gc
import weakref

import pytest

import _ostrel_link as o
import ostrel_link
from allocated_memory import allocated_bytes

pytestmark = pytest.mark.timeout(20)


def gain(index, enabled=True, nominal_gain=1.0):
    return {"index": index, "enabled": enabled, "nominal_gain": nominal_gain}


def path(url, urn, gains=(gain(0), gain(1, False, 10.0)), filters=()):
    return {"url": url, "urn": urn, "sampling": "simultan", "source": "voltage", "relevance": 1.0,
            "gain_ranges": list(gains), "filter_ranges": list(filters)}


def potentiostat(url, urn):
    return {"url": url, "urn": urn, "identifier": urn, "serialnumber": urn, "software": "1",
            "has_calibration_data": True, "dac_resolution": 16,
            "current_ranges": [{"index": 0, "enabled": True, "current": 1.0, "resistance": 1.0}],
            "voltage_ranges": [{"index": 0, "voltage": 4.0}], "bandwidth_ranges": [{"index": 0, "enabled": True}],
            "compliance_ranges": [{"index": 0, "compliance": 14.0}]}


def card(*texts):
    return dict(zip(["name", "symbol", "serialnumber", "firmware", "hardware"], texts))


@pytest.fixture(scope="module")
def fetch(module_workstation, module_link):
    """Runs the device-tree query against a tree the workstation is scripted with (its own tree when nothing is
    given) and returns the job; every `get_job_result()` of it is a fresh copy of that tree."""
    def run(**tree):
        module_workstation.call("hardware_info", **tree)
        job = o.control.GetHardwareInfoJob()
        assert not module_link.do_job(job)
        assert job.was_successful()
        return job
    return run


@pytest.fixture(scope="module")
def default_tree(fetch):
    """The workstation's own tree: two paths, one potentiostat with every kind of range, one card."""
    return fetch().get_job_result


# --- the range records -------------------------------------------------------------------------------

# Class, where a view of one is read from, and its properties in order.
RANGES = [
    ("BandwidthRange", lambda hw: hw.potentiostats[0].bandwidth_ranges[0], ["index"]),
    ("CurrentRange", lambda hw: hw.potentiostats[0].current_ranges[0], ["index", "current", "resistance"]),
    ("VoltageRange", lambda hw: hw.potentiostats[0].voltage_ranges[0], ["index", "voltage"]),
    ("ComplianceRange", lambda hw: hw.potentiostats[0].compliance_ranges[0], ["index", "compliance"]),
    ("GainRange", lambda hw: hw.paths[0].gain_ranges[0], ["index", "enabled", "nominal_gain"]),
    ("FilterRange", lambda hw: hw.paths[0].filter_ranges[0], ["index", "enabled", "frequency"]),
]


@pytest.mark.parametrize("name, read, properties", RANGES, ids=[r[0] for r in RANGES])
def test_range_classes_expose_their_properties_only(default_tree, name, read, properties):
    cls = getattr(o, name)
    assert [n for n, value in vars(cls).items() if isinstance(value, property)] == properties
    item = read(default_tree())
    assert type(item) is cls
    if "enabled" not in properties:
        with pytest.raises(AttributeError):
            item.enabled
        with pytest.raises(AttributeError):
            item.enabled = True
    with pytest.raises(TypeError, match=f"^_ostrel_link.{name}: No constructor defined!$"):
        cls()


@pytest.mark.parametrize("name, read", [r[:2] for r in RANGES], ids=[r[0] for r in RANGES])
def test_range_index_takes_32_bit_ints_only(default_tree, name, read):
    hw = default_tree()
    item = read(hw)
    item.index = 5
    for refused in (2**31, -2**31 - 1, 2.0, "1", None):
        with pytest.raises(TypeError):
            item.index = refused
        assert read(hw).index == 5
    item.index = -1
    assert read(hw).index == -1
    item.index = 2**31 - 1
    assert read(hw).index == 2**31 - 1


def test_range_numbers_and_flags_convert(default_tree):
    hw = default_tree()
    voltage = hw.potentiostats[0].voltage_ranges[0]
    voltage.voltage = 5
    assert type(voltage.voltage) is float and voltage.voltage == 5.0
    gain_range = hw.paths[0].gain_ranges[0]
    for value, stored in ((0, False), (1, True), (None, False), (True, True), (0.0, False)):
        gain_range.enabled = value
        assert hw.paths[0].gain_ranges[0].enabled is stored
    for refused in ("yes", "", b"1"):
        with pytest.raises(TypeError):
            gain_range.enabled = refused
        assert hw.paths[0].gain_ranges[0].enabled is False


def test_range_docstrings():
    assert o.FilterRange.frequency.__doc__ == "maximum impedance frequnecy"
    assert o.BandwidthRange.index.__doc__ == "index of the bandwidth"
    assert o.CurrentRange.resistance.__doc__ == "nominal shunt resistance"
    assert o.ComplianceRange.compliance.__doc__ == "maximum compliance voltage"


# --- the description classes -------------------------------------------------------------------------

def test_description_classes_have_no_constructor():
    for cls in (o.PathInfo, o.PotentiostatInfo, o.CardInfo, o.HardwareInfo):
        with pytest.raises(TypeError, match=f"^_ostrel_link.{cls.__name__}: No constructor defined!$"):
            cls()


def test_description_reads_the_whole_tree(default_tree):
    hw = default_tree()
    assert hw.workstation.serial_number == "SIM-000042"
    assert hw.workstation.mode is o.WorkstationModeEnum.EMULATION
    assert [(p.url, p.urn, p.sampling, p.source, p.relevance) for p in hw.paths] == [
        ("MAIN:1:POT:U", "354531:POT:U", "simultan", "voltage", 1.0),
        ("MAIN:1:POT:I", "354531:POT:I", "simultan", "shunt", 0.5)]
    [pot] = hw.potentiostats
    assert (pot.url, pot.identifier, pot.software, pot.has_calibration_data, pot.dac_resolution) == (
        "MAIN:1:POT", "354531", "2.1.0", True, 16)
    assert [(r.index, r.current, r.resistance) for r in pot.current_ranges] == [
        (0, 1.0, 1.0), (1, 1e-3, 1e3), (2, 1e-6, 1e6)]
    assert [r.index for r in pot.bandwidth_ranges] == [0, 1]
    [kiro] = hw.cards
    assert (kiro.name, kiro.symbol, kiro.serialnumber, kiro.firmware, kiro.hardware) == (
        "KIRO", "KIRO", "C-0042", "3.4", "B")


PROPERTY_ORDER = [
    (o.PathInfo, ["url", "urn", "sampling", "source", "relevance", "gain_ranges", "filter_ranges"]),
    (o.PotentiostatInfo, ["url", "urn", "identifier", "serialnumber", "has_calibration_data", "software",
                          "dac_resolution", "current_ranges", "voltage_ranges", "compliance_ranges",
                          "bandwidth_ranges"]),
    (o.CardInfo, ["name", "symbol", "serialnumber", "firmware", "hardware"]),
    (o.HardwareInfo, ["workstation", "paths", "potentiostats", "cards"]),
]


@pytest.mark.parametrize("cls, properties", PROPERTY_ORDER, ids=[r[0].__name__ for r in PROPERTY_ORDER])
def test_description_properties_in_order(cls, properties):
    assert [n for n, value in vars(cls).items() if isinstance(value, property)] == properties


def test_description_docstrings():
    assert o.PotentiostatInfo.bandwidth_ranges.__doc__ in ("", None)
    assert o.PotentiostatInfo.current_ranges.__doc__.startswith(
        "\n    Array with json objects, that describe the current ranges.\n")
    assert o.PathInfo.sampling.__doc__.splitlines()[1:] == [
        "    Sampling type of the path:", "",
        "    * `simultan` for parallel channels like KIR and KIRO that are sampled at the same time",
        "    * `acq` for sequential aquisition channels that are sampled after the parallel channels one after the "
        "other",
        "    * `high_precision` for slow high precision 32 bit channels"]
    assert o.HardwareInfo.workstation.__doc__ == ":class:`ostrel_link.WorkstationInfo` object"
    assert o.HardwareInfo.paths.__doc__ == "list of :class:`ostrel_link.PathInfo` objects"
    assert "device tree must first be retrieved" in o.HardwareInfo.constains_url.__doc__
    assert o.HardwareInfo.paths.fget.__doc__.endswith("-> list[_ostrel_link.PathInfo]\n")
    assert "collections.abc.Sequence[_ostrel_link.PathInfo]" in o.HardwareInfo.paths.fset.__doc__


def test_text_members_take_bytes_and_read_strict_utf8(default_tree):
    hw = default_tree()
    first = hw.paths[0]
    first.url = b"MAIN:2:POT:U"
    assert hw.paths[0].url == "MAIN:2:POT:U"
    first.urn = bytearray(b"\xc3\xa9")
    assert hw.paths[0].urn == "\u00e9"
    first.sampling = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        hw.paths[0].sampling
    with pytest.raises(AttributeError):
        del first.url
    with pytest.raises(AttributeError):
        first.undeclared = 1


def test_workstation_is_a_view_and_assignment_copies(fetch):
    hw = fetch().get_job_result()
    view = hw.workstation
    other = fetch(workstation={"serial_number": "OTHER", "mode": "FAILSAFE"}).get_job_result()
    fetch(workstation={"serial_number": "SIM-000042", "mode": "EMULATION"})
    hw.workstation = other.workstation
    # Assigned in place: the view taken before shows the new values.
    assert (view.serial_number, view.mode, view.system_name) == ("OTHER", o.WorkstationModeEnum.FAILSAFE, "simulator")
    # A copy: the source's own change does not reach it.
    other.workstation = fetch().get_job_result().workstation
    assert (other.workstation.serial_number, hw.workstation.serial_number) == ("SIM-000042", "OTHER")
    for refused in (None, "SIM", hw.paths[0]):
        with pytest.raises(TypeError):
            hw.workstation = refused
    assert hw.workstation.serial_number == "OTHER"


# Owner, list property, what an item is, a field of it and a value to write.
LISTS = [
    ("paths", lambda hw: hw, "paths", "url", "written"),
    ("potentiostats", lambda hw: hw, "potentiostats", "serialnumber", "written"),
    ("cards", lambda hw: hw, "cards", "firmware", "written"),
    ("gain ranges", lambda hw: hw.paths[0], "gain_ranges", "nominal_gain", 7.5),
    ("filter ranges", lambda hw: hw.paths[0], "filter_ranges", "frequency", 7.5),
    ("current ranges", lambda hw: hw.potentiostats[0], "current_ranges", "current", 7.5),
    ("voltage ranges", lambda hw: hw.potentiostats[0], "voltage_ranges", "voltage", 7.5),
    ("compliance ranges", lambda hw: hw.potentiostats[0], "compliance_ranges", "compliance", 7.5),
    ("bandwidth ranges", lambda hw: hw.potentiostats[0], "bandwidth_ranges", "index", 7),
]


@pytest.mark.parametrize("owner, name, field, value", [r[1:] for r in LISTS], ids=[r[0] for r in LISTS])
def test_list_items_are_views_and_lists_are_new(default_tree, owner, name, field, value):
    hw = default_tree()
    first, second = getattr(owner(hw), name), getattr(owner(hw), name)
    assert type(first) is list and first is not second and len(first) == len(second) >= 1
    setattr(first[0], field, value)
    assert getattr(getattr(owner(hw), name)[0], field) == value
    first.append(first[0])
    first.clear()
    assert len(getattr(owner(hw), name)) == len(second)


@pytest.mark.parametrize("owner, name, field, value", [r[1:] for r in LISTS], ids=[r[0] for r in LISTS])
def test_list_assignment_copies_the_items(default_tree, owner, name, field, value):
    hw = default_tree()
    item = getattr(owner(hw), name)[0]
    before = getattr(item, field)
    setattr(owner(hw), name, (item, item))
    stored = getattr(owner(hw), name)
    assert len(stored) == 2 and [getattr(i, field) for i in stored] == [before, before]
    setattr(item, field, value)
    setattr(stored[1], field, value)
    assert [getattr(i, field) for i in getattr(owner(hw), name)] == [before, value]
    setattr(owner(hw), name, [stored[1]])
    assert [getattr(i, field) for i in getattr(owner(hw), name)] == [value]
    setattr(owner(hw), name, [])
    assert getattr(owner(hw), name) == []


@pytest.mark.parametrize("owner, name", [r[1:3] for r in LISTS], ids=[r[0] for r in LISTS])
def test_refused_list_assignment_keeps_the_old_list(default_tree, owner, name):
    hw = default_tree()
    count = len(getattr(owner(hw), name))
    item = getattr(owner(hw), name)[0]
    wrong = hw.cards[0] if name != "cards" else hw.paths[0]
    for refused in ("text", b"bytes", 5, None, [item, 1], [item, wrong], [item, None]):
        with pytest.raises(TypeError):
            setattr(owner(hw), name, refused)
        assert len(getattr(owner(hw), name)) == count


def test_views_keep_their_owner_alive(default_tree):
    hw = default_tree()
    gone = weakref.ref(hw)
    gain_range = hw.paths[0].gain_ranges[0]
    del hw
    gc.collect()
    assert gone() is not None
    gain_range.nominal_gain = 3.0
    assert gone().paths[0].gain_ranges[0].nominal_gain == 3.0
    del gain_range
    gc.collect()
    assert gone() is None


# --- views whose list was replaced ---------------------------------------------------------------------

def test_views_survive_the_replacement_of_their_list_detached(default_tree):
    hw = default_tree()
    paths, ranges = hw.paths, hw.paths[0].gain_ranges
    first, gain_range = paths[0], ranges[0]
    hw.paths = [paths[1]]
    del paths, ranges
    gc.collect()
    assert (first.url, gain_range.index, gain_range.nominal_gain) == ("MAIN:1:POT:U", 0, 1.0)
    first.url = "detached"
    gain_range.nominal_gain = 9.0
    assert [p.url for p in hw.paths] == ["MAIN:1:POT:I"]
    assert [r.nominal_gain for r in hw.paths[0].gain_ranges] == [1.0]
    # The detached path still hands out views of its own ranges, and keeps them after another replacement.
    assert first.gain_ranges[0].nominal_gain == 9.0
    inner = first.gain_ranges[1]
    first.gain_ranges = []
    inner.index = 12
    assert (inner.index, inner.nominal_gain, first.gain_ranges) == (12, 10.0, [])


def test_views_survive_their_owner_and_repeated_replacements(default_tree):
    hw = default_tree()
    views = []
    for round_ in range(20):
        views.extend(hw.potentiostats[0].current_ranges)
        views.append(hw.potentiostats[0])
        hw.potentiostats = hw.potentiostats + hw.potentiostats[:1]
        views[-1].serialnumber = f"round {round_}"
    del hw
    gc.collect()
    assert [v.index for v in views[:3]] == [0, 1, 2]
    assert views[-1].serialnumber == "round 19"
    assert all(view.current_ranges[2].resistance == 1e6 for view in views if isinstance(view, o.PotentiostatInfo))


def test_replaced_records_go_with_their_last_view(default_tree):
    hw = default_tree()
    many = [hw.paths[0]] * 2000
    before = allocated_bytes()
    hw.paths = many
    # What 2000 path records hold (the tree had two before).
    records = allocated_bytes() - before
    # Once, so that the views' registry has grown to 2000 views before counting.
    view = hw.paths[0]
    hw.paths = many
    del view
    gc.collect()
    before = allocated_bytes()
    for _ in range(8):
        view = hw.paths[0]
        # Each replacement would keep its 2000 records for as long as their view lived.
        hw.paths = many
        del view
    gc.collect()
    assert allocated_bytes() - before < records


# --- locator lookups -------------------------------------------------------------------------------------

SCRIPTED_TREE = {
    "paths": [path("MAIN:1:POT:U", "354531:POT:U"), path("SHARED:URL", "first:shared"),
              path("SHARED:URL", "second:shared"), path("NO:URN", ""), path("BOTH:PATH", "both"),
              path("\u00c9:POT", "\u00e9:pot")],
    "potentiostats": [potentiostat("BOTH:POT", "both"), potentiostat("MAIN:1:POT", "354531:POT"),
                      potentiostat("", "pot:without:url")],
    "cards": [card("card:urn", "card:url", "KIRO:1", "CARD:URL", "x")],
}

# Locator, then constains_urn, convert_urn_to_url, constains_url, convert_url_to_urn.
LOOKUPS = [
    ("urn of a path", "354531:POT:U", True, "MAIN:1:POT:U", False, ""),
    ("url of a path", "MAIN:1:POT:U", False, "", True, "354531:POT:U"),
    ("urn only a potentiostat has", "354531:POT", True, "MAIN:1:POT", False, ""),
    ("url of a potentiostat", "MAIN:1:POT", False, "", True, "354531:POT"),
    ("path before potentiostat", "both", True, "BOTH:PATH", False, ""),
    ("earliest of equal urls", "SHARED:URL", False, "", True, "first:shared"),
    ("empty matches the first empty locator", "", True, "NO:URN", True, "pot:without:url"),
    ("letter case differs", "main:1:pot", False, "", False, ""),
    ("trailing space", "MAIN:1:POT ", False, "", False, ""),
    ("exact bytes of a composed letter", "\u00c9:POT", False, "", True, "\u00e9:pot"),
    ("decomposed letter is other bytes", "E\u0301:POT", False, "", False, ""),
    ("cards never searched by urn", "card:urn", False, "", False, ""),
    ("cards never searched by url", "CARD:URL", False, "", False, ""),
]


@pytest.fixture(scope="module")
def scripted_tree(fetch):
    return fetch(**SCRIPTED_TREE).get_job_result()


@pytest.mark.parametrize("locator, has_urn, url, has_url, urn", [r[1:] for r in LOOKUPS], ids=[r[0] for r in LOOKUPS])
def test_lookups_on_a_scripted_tree(scripted_tree, locator, has_urn, url, has_url, urn):
    assert scripted_tree.constains_urn(locator) is has_urn
    assert scripted_tree.convert_urn_to_url(locator) == url
    assert scripted_tree.constains_url(url=locator) is has_url
    assert scripted_tree.convert_url_to_urn(url=locator) == urn


def test_lookups_on_empty_lists(fetch):
    hw = fetch(paths=[], potentiostats=[], cards=[card("", "MAIN:1:POT", "", "", "")]).get_job_result()
    for locator in ("", "MAIN:1:POT", "354531:POT"):
        assert (hw.constains_urn(locator), hw.constains_url(locator)) == (False, False)
        assert (hw.convert_urn_to_url(locator), hw.convert_url_to_urn(locator)) == ("", "")


def test_lookups_see_changes_made_through_views(default_tree):
    hw = default_tree()
    assert hw.convert_url_to_urn("MAIN:1:POT:I") == "354531:POT:I"
    hw.paths[1].urn = "changed"
    assert hw.convert_url_to_urn("MAIN:1:POT:I") == "changed"
    hw.paths = []
    assert hw.convert_urn_to_url("354531:POT") == "MAIN:1:POT"
    assert not hw.constains_url("MAIN:1:POT:I")


def test_lookups_refuse_what_is_no_text(default_tree):
    hw = default_tree()
    for method in (hw.constains_urn, hw.constains_url, hw.convert_urn_to_url, hw.convert_url_to_urn):
        for refused in (5, None, ["MAIN:1:POT"]):
            with pytest.raises(TypeError):
                method(refused)
    assert hw.convert_url_to_urn(b"MAIN:1:POT") == "354531:POT"


def test_the_conversions_are_methods_only():
    for name in ("convert_urn_to_url", "convert_url_to_urn", "constains_urn", "constains_url"):
        assert not hasattr(o, name) and not hasattr(ostrel_link, name)
        assert callable(getattr(o.HardwareInfo, name))
