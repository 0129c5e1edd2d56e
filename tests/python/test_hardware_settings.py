import gc
import math

import pytest

import _ostrel_link as o

pytestmark = pytest.mark.timeout(20)

Helper = o.HardwareSettingsHelper
U = "MAIN:1:POT:U~KIR:1:KIR_U"
I = "MAIN:1:POT:I~KIR:1:KIR_I"  # noqa: E741


def channel(uri, dimension="voltage", unit="V", coefficients=(0.0, 1.0)):
    return o.Channel(uri, dimension, unit, o.UserPolynomial(list(coefficients)))


def uris(channels):
    return [c.uri for c in channels]


def impedances(configurations):
    return [(c.numerator, c.denominator, c.impedance_name) for c in configurations]


def registered_after(first, names):
    """The names in the module's order of registration, from `first` on."""
    order = list(vars(o))
    return [n for n in order[order.index(first):] if n in names]


def test_classes_are_registered_in_order():
    hardware_info = ["BandwidthRange", "CurrentRange", "VoltageRange", "ComplianceRange", "GainRange", "FilterRange",
                     "PathInfo", "PotentiostatInfo", "CardInfo", "HardwareInfo"]
    settings = ["HardwareSettings", "UserPolynomial", "Channel", "ImpedanceConfiguration",
                "KiroImpedanceConfiguration", "PotentiostatConfiguration", "PotConnection", "KiroConnection"]
    helper = ["UserHardwareSettings", "HardwareSettingsHelper"]
    everything = hardware_info + settings + helper
    assert registered_after("BandwidthRange", everything) == everything


# --- HardwareSettings -------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def adopted(module_link):
    """The settings the workstation adopted from two KIR channels, one converter channel and its impedance;
    every `adopted()` is a fresh copy."""
    channels = [channel(U), channel(I, "current", "A"), channel("MAIN:1:ADC", "aux", "V", (0.5, 2.0))]
    sent = o.control.SetHardwareSettingsJob(channels, [o.ImpedanceConfiguration(U, I)], ["MAIN:1:POT"])
    assert not module_link.do_job(sent)
    query = o.control.GetHardwareSettingsJob()
    assert not module_link.do_job(query)
    return query.get_job_result


def test_hardware_settings_class():
    with pytest.raises(TypeError, match="^_ostrel_link.HardwareSettings: No constructor defined!$"):
        o.HardwareSettings()
    assert o.HardwareSettings.__doc__.startswith("\n    Class which contains the settings adopted by the VQ3.")
    assert [n for n, v in vars(o.HardwareSettings).items() if isinstance(v, property)] == [
        "sync_channels", "impedance_configurations", "async_channels", "output_potentiostats"]
    assert o.HardwareSettings.async_channels.__doc__.splitlines()[1:] == [
        "    * channels which are sampled sequentially after the synchronous channels",
        "    * async_channels can only be measured sequentially, which slows down the internal oversampling"]


def test_hardware_settings_read_as_adopted(adopted):
    settings = adopted()
    assert uris(settings.sync_channels) == [U, I]
    assert [(c.uri, c.dimension, c.unit, c.polynomial.coefficients) for c in settings.async_channels] == [
        ("MAIN:1:ADC", "aux", "V", [0.5, 2.0])]
    assert impedances(settings.impedance_configurations) == [(U, I, f"{U}/{I}")]
    [output] = settings.output_potentiostats
    assert (output.uri, output.potentiostatic_polynomial.coefficients) == ("MAIN:1:POT", [0.0, 1.0])


def test_hardware_settings_lists(adopted):
    settings = adopted()
    settings.sync_channels.append(channel("KIRO:1:CH1~KIRO:1:ADC1"))
    assert uris(settings.sync_channels) == [U, I]
    extended = settings.sync_channels + [channel("KIRO:1:CH1~KIRO:1:ADC1")]
    settings.sync_channels = extended
    assert uris(settings.sync_channels) == [U, I, "KIRO:1:CH1~KIRO:1:ADC1"]
    settings.sync_channels[0].unit = "mV"
    settings.output_potentiostats[0].galvanostatic_polynomial.coefficients = [1.0]
    assert settings.sync_channels[0].unit == "mV"
    assert settings.output_potentiostats[0].galvanostatic_polynomial.coefficients == [1.0]
    for refused in ([channel(U), o.ImpedanceConfiguration(U, I)], "channels", None):
        with pytest.raises(TypeError):
            settings.sync_channels = refused
    assert len(settings.sync_channels) == 3


# --- Channel and UserPolynomial members -------------------------------------------------------------------

def test_channel():
    polynomial = o.UserPolynomial([1.0, 2.0])
    made = o.Channel(uri=U, dimension="voltage", unit="V", polynomial=polynomial)
    assert [n for n, v in vars(o.Channel).items() if isinstance(v, property)] == ["uri", "dimension", "unit",
                                                                                  "polynomial"]
    polynomial.coefficients = [9.0]
    assert made.polynomial.coefficients == [1.0, 2.0]
    made.polynomial.coefficients = [3.0]
    assert made.polynomial.coefficients == [3.0]
    made.polynomial = polynomial
    polynomial.coefficients = [4.0]
    assert made.polynomial.coefficients == [9.0]
    assert made != channel(U) and channel(U) != channel(U)
    for refused in ([1.0, 2.0], None, (1.0,)):
        with pytest.raises(TypeError):
            made.polynomial = refused
        with pytest.raises(TypeError):
            o.Channel(U, "voltage", "V", refused)
    with pytest.raises(TypeError):
        o.Channel(U, "voltage", "V")


def test_polynomial_view_keeps_its_channel_alive():
    view = channel(U, coefficients=(5.0,)).polynomial
    gc.collect()
    assert view.coefficients == [5.0]


# --- PotentiostatConfiguration -----------------------------------------------------------------------------

class Exploding:
    """A sequence whose indexing fails."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        raise KeyError("exploded")


def emptied_polynomial():
    polynomial = o.UserPolynomial([1.0])
    polynomial.coefficients = []
    return polynomial


# Name, the potentiostatic polynomial argument, its coefficients or the error and the error's text.
CONVERSIONS = [
    ("tuple of ints", (1, 2), [1.0, 2.0]),
    ("bytes", b"\x01\x02", (TypeError, "Expected sequence or UserPolynomial")),
    ("range", range(3), [0.0, 1.0, 2.0]),
    ("empty list", [], [0.0, 1.0]),
    ("polynomial", o.UserPolynomial([2.0, 3.0]), [2.0, 3.0]),
    ("emptied polynomial stays empty", emptied_polynomial(), []),
    ("str of digits", "12", (TypeError, "Expected sequence or UserPolynomial")),
    ("item not a number", [1, "x"], (RuntimeError, "Unable to cast Python instance of type")),
    ("int", 5, (TypeError, "Expected sequence or UserPolynomial")),
    ("dict", {}, (TypeError, "Expected sequence or UserPolynomial")),
    ("None", None, (TypeError, "Expected sequence or UserPolynomial")),
    ("failing sequence", Exploding(), (KeyError, "exploded")),
]


@pytest.mark.parametrize("argument, expected", [r[1:] for r in CONVERSIONS], ids=[r[0] for r in CONVERSIONS])
def test_potentiostat_configuration_polynomial_conversion(argument, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            o.PotentiostatConfiguration("MAIN:1:POT", argument)
        with pytest.raises(expected[0], match=expected[1]):
            o.PotentiostatConfiguration("MAIN:1:POT", galvanostatic_polynomial=argument)
        return
    made = o.PotentiostatConfiguration("MAIN:1:POT", argument)
    assert made.potentiostatic_polynomial.coefficients == expected
    assert made.galvanostatic_polynomial.coefficients == [0.0, 1.0]


def test_potentiostat_configuration():
    made = o.PotentiostatConfiguration("MAIN:1:POT")
    assert (made.uri, made.potentiostatic_polynomial.coefficients, made.galvanostatic_polynomial.coefficients) == (
        "MAIN:1:POT", [0.0, 1.0], [0.0, 1.0])
    source = o.UserPolynomial([1.0, 2.0])
    copied = o.PotentiostatConfiguration("MAIN:1:POT", source, source)
    source.coefficients = [0.0]
    assert copied.potentiostatic_polynomial.coefficients == copied.galvanostatic_polynomial.coefficients == [1.0, 2.0]
    # The first argument is converted first; its failure is raised before the second is looked at.
    with pytest.raises(RuntimeError):
        o.PotentiostatConfiguration("MAIN:1:POT", [1, "x"], 5)
    for refused in ([1.0, 2.0], None):
        with pytest.raises(TypeError):
            made.potentiostatic_polynomial = refused
    assert made.potentiostatic_polynomial.coefficients == [0.0, 1.0]


def test_potentiostat_configuration_assign():
    made = o.PotentiostatConfiguration("MAIN:1:POT", [1.0, 2.0])
    copy = made.__assign__("x")
    assert (made.uri, copy.uri, copy.potentiostatic_polynomial.coefficients) == ("x", "x", [1.0, 2.0])
    copy.uri = "y"
    copy.potentiostatic_polynomial.coefficients = [3.0]
    assert (made.uri, made.potentiostatic_polynomial.coefficients) == ("x", [1.0, 2.0])
    with pytest.raises(TypeError):
        made.__assign__(uri="z")


# --- PotConnection, impedance configurations and KIRO channels ----------------------------------------------

def test_pot_connection():
    made = o.PotConnection(2, 1)
    assert (made.card_index, made.connector_index) == (2, 1)
    assert o.PotConnection(card_index=2**64 - 1, connector_index=0).card_index == 2**64 - 1
    for refused in ((-1, 0), (0, 2**64), (1.0, 0), (1,), ("1", 0)):
        with pytest.raises(TypeError):
            o.PotConnection(*refused)
    with pytest.raises(TypeError):
        made.connector_index = -1
    assert made.connector_index == 1


def test_impedance_configurations():
    plain = o.ImpedanceConfiguration(U, I)
    assert (plain.numerator, plain.denominator, plain.impedance_name) == (U, I, "")
    assert o.ImpedanceConfiguration(U, I, impedance_name="cell").impedance_name == "cell"
    numerator = o.KiroConnection(1, 3)
    kiro = o.KiroImpedanceConfiguration(numerator, o.KiroConnection(2, 0))
    assert kiro.impedance_name == ""
    kiro.numerator.card_index = 7
    kiro.denominator.polynomial.coefficients = [2.0]
    assert (kiro.numerator.card_index, kiro.denominator.polynomial.coefficients) == (7, [2.0])
    assert numerator.card_index == 1
    for refused in ((plain, numerator), (numerator,), (None, numerator)):
        with pytest.raises(TypeError):
            o.KiroImpedanceConfiguration(*refused)
    with pytest.raises(TypeError):
        kiro.numerator = plain


def test_kiro_connection():
    first, second = o.KiroConnection(1, 3), o.KiroConnection(0, 0)
    assert (first.polynomial.coefficients, first.dimension, first.unit) == ([0.0, 1.0], "", "")
    assert (first.getPath(), second.getPath()) == ("KIRO:1:CH3~KIRO:1:ADC3", "KIRO:0:CH0~KIRO:0:ADC0")
    first.polynomial.coefficients = [5.0]
    assert (second.polynomial.coefficients, o.KiroConnection(1, 3).polynomial.coefficients) == ([0.0, 1.0], [0.0, 1.0])
    full = o.KiroConnection(1, 2, o.UserPolynomial([1.0]), "potential", "mV")
    assert (full.polynomial.coefficients, full.dimension, full.unit, full.getPath()) == (
        [1.0], "potential", "mV", "KIRO:1:CH2~KIRO:1:ADC2")
    for refused in ((-1, 0), (1.0, 0), (0, 2**64), (1, 2, [1.0])):
        with pytest.raises(TypeError):
            o.KiroConnection(*refused)


NAN = math.nan
# Name, the two connections' arguments, whether the first is less and whether the second is.
KIRO_ORDER = [
    ("card decides before connector", ((1, 2), (2, 0)), True, False),
    ("connector compared as a number", ((1, 2), (1, 10)), True, False),
    ("polynomial", ((1, 2, [1.0, 2.0]), (1, 2, [1.0, 3.0])), True, False),
    ("dimension A before V", ((1, 2, [0.0], "V"), (1, 2, [0.0], "A")), False, True),
    ("shorter dimension first", ((1, 2, [0.0], "V"), (1, 2, [0.0], "VV")), True, False),
    ("dimension bytes unsigned", ((1, 2, [0.0], "\u00e9"), (1, 2, [0.0], "z")), False, True),
    ("unordered polynomials, unit decides", ((1, 2, [1.0, NAN], "d", "A"), (1, 2, [1.0, 2.0], "d", "B")), True, False),
    ("equal", ((1, 2, [1.0], "d", "u"), (1, 2, [1.0], "d", "u")), False, False),
]


def kiro(card_index, connector_index, coefficients=(0.0, 1.0), dimension="", unit=""):
    return o.KiroConnection(card_index, connector_index, o.UserPolynomial(list(coefficients)), dimension, unit)


@pytest.mark.parametrize("pair, less, reverse", [r[1:] for r in KIRO_ORDER], ids=[r[0] for r in KIRO_ORDER])
def test_kiro_connection_order(pair, less, reverse):
    left, right = kiro(*pair[0]), kiro(*pair[1])
    assert (left < right, right < left) == (less, reverse)
    # Greater-than is reflected onto the other operand's less-than.
    assert (right > left, left > right) == (less, reverse)
    assert left != right


def test_kiro_connection_order_has_no_other_comparisons():
    a = o.KiroConnection(1, 2)
    for compare in (lambda: a <= a, lambda: a >= a, lambda: a < o.PotConnection(1, 2)):
        with pytest.raises(TypeError):
            compare()
    assert sorted([o.KiroConnection(2, 0), o.KiroConnection(1, 10), o.KiroConnection(1, 2)],
                  key=lambda c: c)[0].connector_index == 2


# --- UserHardwareSettings ---------------------------------------------------------------------------------

def test_user_hardware_settings_construction():
    empty = o.UserHardwareSettings([], [], [])
    assert (empty.channels, empty.impedance_configurations, empty.output_potentiostats) == ([], [], [])
    made = o.UserHardwareSettings(channels=(channel(U), channel(I)), impedance_configurations=[
        o.ImpedanceConfiguration(U, I)], output_potentiostats=[o.PotentiostatConfiguration("MAIN:1:POT")])
    assert (uris(made.channels), impedances(made.impedance_configurations)) == ([U, I], [(U, I, "")])
    for refused in (([], []), ([], [], ["MAIN:1:POT"]), (None, [], []), ([o.ImpedanceConfiguration(U, I)], [], [])):
        with pytest.raises(TypeError):
            o.UserHardwareSettings(*refused)
    assert [n for n, v in vars(o.UserHardwareSettings).items() if isinstance(v, property)] == [
        "channels", "impedance_configurations", "output_potentiostats"]


def test_user_hardware_settings_lists_and_add_channel():
    settings = Helper.get_config_for_main_potentiostat()
    settings.channels.append(channel("KIRO:1:CH1~KIRO:1:ADC1"))
    assert uris(settings.channels) == [U, I]
    settings.channels = (channel(I), channel(U))
    assert uris(settings.channels) == [I, U]
    added = channel("MAIN:1:ADC")
    settings.add_channel(added)
    settings.add_channel(channel=added)
    assert uris(settings.channels) == [I, U, "MAIN:1:ADC", "MAIN:1:ADC"]
    added.uri = "changed"
    settings.channels[2].unit = "mV"
    assert [(c.uri, c.unit) for c in settings.channels[2:]] == [("MAIN:1:ADC", "mV"), ("MAIN:1:ADC", "V")]
    settings.add_channel(settings.channels[0])
    settings.remove_duplicates_from_channels()
    assert [(c.uri, c.unit) for c in settings.channels] == [(I, "V"), (U, "V"), ("MAIN:1:ADC", "mV")]
    with pytest.raises(RuntimeError):
        settings.add_channel(None)
    with pytest.raises(TypeError):
        settings.add_channel(o.ImpedanceConfiguration(U, I))
    assert len(settings.channels) == 3


@pytest.mark.parametrize("method, dimension, unit, denominator", [
    ("add_sync_current_channel", "current-KIRO-1-CH2", "A", U),
    ("add_sync_voltage_channel", "voltage-KIRO-1-CH2", "V", I),
], ids=["current", "voltage"])
def test_user_hardware_settings_sync_channels(method, dimension, unit, denominator):
    settings = Helper.get_config_for_main_potentiostat()
    getattr(settings, method)(connections=[o.KiroConnection(1, 2)])
    kiro_path = "KIRO:1:CH2~KIRO:1:ADC2"
    assert [(c.uri, c.dimension, c.unit) for c in settings.channels][2:] == [(kiro_path, dimension, unit)]
    assert impedances(settings.impedance_configurations)[1:] == [(kiro_path, denominator, "KIRO-1-CH2")]
    with pytest.raises(TypeError):
        getattr(settings, method)([o.PotConnection(1, 2)])


# --- HardwareSettingsHelper -------------------------------------------------------------------------------

CONSTANTS = [("CHANNELS", "channels"), ("IMPEDANCE_CONFIGURATIONS", "impedance_configurations"),
             ("OUTPUT_POTENTIOSTATS", "output_potentiostats"), ("MAIN_POT", "MAIN:1:POT"), ("KIR_U", "KIR:1:KIR_U"),
             ("KIR_I", "KIR:1:KIR_I"), ("SEPARATOR", "~"), ("MAIN_POT_U_KIR_U", U), ("MAIN_POT_I_KIR_I", I)]


def test_helper_constants():
    assert [(name, getattr(Helper, name)) for name, _ in CONSTANTS] == CONSTANTS
    assert Helper.MAIN_POT_U_KIR_U == Helper.MAIN_POT + ":U" + Helper.SEPARATOR + Helper.KIR_U
    names = [n for n in vars(Helper) if n.isupper()]
    assert names == [name for name, _ in CONSTANTS]
    methods = [n for n in vars(Helper) if n.startswith("get_config")]
    assert list(vars(Helper)).index(methods[-1]) < list(vars(Helper)).index(names[0])
    for name, _ in CONSTANTS:
        with pytest.raises(AttributeError):
            setattr(Helper, name, "changed")
    assert Helper.CHANNELS == "channels"
    with pytest.raises(TypeError, match="^_ostrel_link.HardwareSettingsHelper: No constructor defined!$"):
        Helper()


KIRO_PATH = "KIRO:1:CH3~KIRO:1:ADC3"
KIRO = [o.KiroConnection(1, 3)]
KIRO_IMPEDANCE = [o.KiroImpedanceConfiguration(o.KiroConnection(2, 1), o.KiroConnection(1, 3))]
SLOT = o.PotConnection(1, 2)
# Factory, arguments, the potentiostat, and the channel and impedance added to the base configuration.
FACTORIES = [
    ("main", "get_config_for_main_potentiostat", (), "MAIN:1:POT", [], []),
    ("by serial number", "get_config_for_potentiostat", ("354531",), "354531:POT", [], []),
    ("by slot", "get_config_for_potentiostat", (SLOT,), "QEV:1:EXT2:POT", [], []),
    ("main, voltage", "get_config_for_main_with_sync_voltage_channel", (KIRO,), "MAIN:1:POT",
     [(KIRO_PATH, "voltage-KIRO-1-CH3")], [(KIRO_PATH, I, "KIRO-1-CH3")]),
    ("serial number, voltage", "get_config_for_potentiostat_with_sync_voltage_channel", ("7", KIRO), "7:POT",
     [(KIRO_PATH, "voltage-KIRO-1-CH3")], [(KIRO_PATH, "7:POT:I~KIR:1:KIR_I", "KIRO-1-CH3")]),
    ("slot, voltage", "get_config_for_potentiostat_with_sync_voltage_channel", (SLOT, KIRO), "QEV:1:EXT2:POT",
     [(KIRO_PATH, "voltage-KIRO-1-CH3")], [(KIRO_PATH, "QEV:1:EXT2:POT:I~KIR:1:KIR_I", "KIRO-1-CH3")]),
    ("main, current", "get_config_for_main_with_sync_current_channel", (KIRO,), "MAIN:1:POT",
     [(KIRO_PATH, "current-KIRO-1-CH3")], [(KIRO_PATH, U, "KIRO-1-CH3")]),
    ("serial number, current", "get_config_for_potentiostat_with_sync_current_channel", ("7", KIRO), "7:POT",
     [(KIRO_PATH, "current-KIRO-1-CH3")], [(KIRO_PATH, "7:POT:U~KIR:1:KIR_U", "KIRO-1-CH3")]),
    ("slot, current", "get_config_for_potentiostat_with_sync_current_channel", (SLOT, KIRO), "QEV:1:EXT2:POT",
     [(KIRO_PATH, "current-KIRO-1-CH3")], [(KIRO_PATH, "QEV:1:EXT2:POT:U~KIR:1:KIR_U", "KIRO-1-CH3")]),
    ("main, impedance", "get_config_for_main_with_sync_channel_impedance", (KIRO_IMPEDANCE,), "MAIN:1:POT",
     [(KIRO_PATH, "KIRO-1-CH3"), ("KIRO:2:CH1~KIRO:2:ADC1", "KIRO-2-CH1")],
     [("KIRO:2:CH1~KIRO:2:ADC1", KIRO_PATH, "KIRO-2-CH1/KIRO-1-CH3")]),
    ("serial number, impedance", "get_config_for_potentiostat_with_sync_channel_impedance", ("7", KIRO_IMPEDANCE),
     "7:POT", [(KIRO_PATH, "KIRO-1-CH3"), ("KIRO:2:CH1~KIRO:2:ADC1", "KIRO-2-CH1")],
     [("KIRO:2:CH1~KIRO:2:ADC1", KIRO_PATH, "KIRO-2-CH1/KIRO-1-CH3")]),
    ("slot, impedance", "get_config_for_potentiostat_with_sync_channel_impedance", (SLOT, KIRO_IMPEDANCE),
     "QEV:1:EXT2:POT", [(KIRO_PATH, "KIRO-1-CH3"), ("KIRO:2:CH1~KIRO:2:ADC1", "KIRO-2-CH1")],
     [("KIRO:2:CH1~KIRO:2:ADC1", KIRO_PATH, "KIRO-2-CH1/KIRO-1-CH3")]),
]


@pytest.mark.parametrize("factory, args, potentiostat, channels, added_impedances", [r[1:] for r in FACTORIES],
                         ids=[r[0] for r in FACTORIES])
def test_helper_factories(factory, args, potentiostat, channels, added_impedances):
    made = getattr(Helper, factory)(*args)
    assert type(made) is o.UserHardwareSettings
    voltage, current = f"{potentiostat}:U~KIR:1:KIR_U", f"{potentiostat}:I~KIR:1:KIR_I"
    assert [(c.uri, c.dimension) for c in made.channels] == [(voltage, "voltage"), (current, "current"), *channels]
    assert impedances(made.impedance_configurations) == [(voltage, current, ""), *added_impedances]
    assert uris(made.output_potentiostats) == [potentiostat]
    assert made is not getattr(Helper, factory)(*args)


def test_helper_overloads_try_the_serial_number_first():
    doc = Helper.get_config_for_potentiostat.__doc__
    assert doc.index("(pot_serial_number: str)") < doc.index("(pot_connection: _ostrel_link.PotConnection)")
    assert doc.count(":returns: object with the settings") == 2
    assert uris(Helper.get_config_for_potentiostat(pot_serial_number="MAIN:1:POT").output_potentiostats) == [
        "MAIN:1:POT"]
    assert uris(Helper.get_config_for_potentiostat(pot_connection=SLOT).output_potentiostats) == ["QEV:1:EXT2:POT"]
    for refused in (5, [SLOT], o.KiroConnection(1, 2)):
        with pytest.raises(TypeError):
            Helper.get_config_for_potentiostat(refused)
    with pytest.raises(TypeError):
        Helper.get_config_for_main_with_sync_voltage_channel([SLOT])


@pytest.mark.parametrize("factory, args", [
    ("get_config_for_potentiostat", (None,)),
    ("get_config_for_potentiostat_with_sync_voltage_channel", (None, KIRO)),
    ("get_config_for_potentiostat_with_sync_current_channel", (None, KIRO)),
    ("get_config_for_potentiostat_with_sync_channel_impedance", (None, KIRO_IMPEDANCE)),
], ids=["base", "voltage", "current", "impedance"])
def test_helper_refuses_none_for_a_pot_connection_with_runtime_error(factory, args):
    with pytest.raises(RuntimeError, match="PotConnection"):
        getattr(Helper, factory)(*args)


# --- views whose list changed -------------------------------------------------------------------------------

def test_views_survive_add_channel_detached():
    settings = Helper.get_config_for_main_potentiostat()
    first, polynomial = settings.channels[0], settings.channels[1].polynomial
    # Enough to move the list's storage several times.
    for index in range(100):
        settings.add_channel(channel(f"MAIN:1:ADC{index}"))
    gc.collect()
    assert (first.uri, first.unit, polynomial.coefficients) == (U, "V", [0.0, 1.0])
    first.unit = "mV"
    polynomial.coefficients = [2.0]
    assert settings.channels[0].unit == "V" and settings.channels[1].polynomial.coefficients == [0.0, 1.0]
    assert len(settings.channels) == 102


# Name, the change, and the lists it replaces or changes.
CHANGES = [
    ("assignment", lambda s: setattr(s, "channels", [channel("other")]), {"channels"}),
    ("duplicates removed", lambda s: s.remove_duplicates_from_channels(), {"channels"}),
    ("current channels added", lambda s: s.add_sync_current_channel([o.KiroConnection(1, n) for n in range(50)]),
     {"channels", "impedance_configurations"}),
    ("voltage channels added", lambda s: s.add_sync_voltage_channel([o.KiroConnection(1, n) for n in range(50)]),
     {"channels", "impedance_configurations"}),
    ("impedances assigned", lambda s: setattr(s, "impedance_configurations", []), {"impedance_configurations"}),
    ("outputs assigned", lambda s: setattr(s, "output_potentiostats", []), {"output_potentiostats"}),
]
# Each list, a field of its items and the value the base configuration holds there.
FIELDS = [("channels", "dimension", ["voltage", "current", "current"]),
          ("impedance_configurations", "impedance_name", [""]),
          ("output_potentiostats", "uri", ["MAIN:1:POT"])]


@pytest.mark.parametrize("change, changed", [r[1:] for r in CHANGES], ids=[r[0] for r in CHANGES])
def test_views_survive_every_change_of_their_list(change, changed):
    settings = Helper.get_config_for_main_potentiostat()
    settings.add_channel(settings.channels[1])
    views = {name: getattr(settings, name) for name, _, _ in FIELDS}
    polynomial = views["output_potentiostats"][0].potentiostatic_polynomial
    change(settings)
    gc.collect()
    for name, field, values in FIELDS:
        assert [getattr(view, field) for view in views[name]] == values
        for view in views[name]:
            setattr(view, field, "written")
        stored = [getattr(item, field) for item in getattr(settings, name)]
        # A view of a list that changed is detached; the others still write into the settings.
        assert ("written" in stored) is (name not in changed)
    polynomial.coefficients = [3.0]
    assert polynomial.coefficients == [3.0]


def test_views_survive_the_settings_they_came_from(adopted):
    settings = adopted()
    synchronous, output = settings.sync_channels[1], settings.output_potentiostats[0]
    settings.sync_channels = []
    settings.output_potentiostats = settings.output_potentiostats * 3
    del settings
    gc.collect()
    assert (synchronous.uri, output.uri) == (I, "MAIN:1:POT")
    output.galvanostatic_polynomial.coefficients = [4.0]
    assert output.galvanostatic_polynomial.coefficients == [4.0]
