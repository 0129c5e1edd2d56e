import copy
import time

import pytest

import _ostrel_link as o

pytestmark = pytest.mark.timeout(20)

T = o.SettingType
BAD_VARIANT = "^bad variant access$"


def typed(setting):
    """(type, value) of a setting, read with the getter of its type."""
    getter = {
        T.UNINITIALIZED: o.Setting.get_bool_value,
        T.BOOL: o.Setting.get_bool_value,
        T.INT: o.Setting.get_int_value,
        T.DOUBLE: o.Setting.get_double_value,
        T.STRING: o.Setting.get_string_value,
    }[setting.get_type()]
    return setting.get_type(), getter(setting)


class Index:
    """An int-like object of the caller's own class."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# Constructor argument, (type, value), text form. An int within 32 bits is the int, any other the double of its
# value.
CONSTRUCTED = [
    ("none", (), (T.UNINITIALIZED, False), "false"),
    ("True", (True,), (T.BOOL, True), "true"),
    ("int", (1,), (T.INT, 1), "1"),
    ("negative int", (-7,), (T.INT, -7), "-7"),
    ("smallest int", (-(2**31),), (T.INT, -(2**31)), "-2147483648"),
    ("largest int", (2**31 - 1,), (T.INT, 2**31 - 1), "2147483647"),
    ("int beyond 32 bits", (2**31,), (T.DOUBLE, 2147483648.0), "2.14748e+09"),
    ("int below 32 bits", (-(2**31) - 1,), (T.DOUBLE, -2147483649.0), "-2.14748e+09"),
    ("int beyond 64 bits", (2**70,), (T.DOUBLE, float(2**70)), "1.18059e+21"),
    ("int-like within 32 bits", (Index(-3),), (T.INT, -3), "-3"),
    ("int-like beyond 32 bits", (Index(2**33 + 5),), (T.DOUBLE, 8589934597.0), "8.58993e+09"),
    ("float 1.0", (1.0,), (T.DOUBLE, 1.0), "1"),
    ("float 0.1", (0.1,), (T.DOUBLE, 0.1), "0.1"),
    ("float with exponent", (1234567.0,), (T.DOUBLE, 1234567.0), "1.23457e+06"),
    ("small float", (0.00001,), (T.DOUBLE, 0.00001), "1e-05"),
    ("str", ("text",), (T.STRING, "text"), "text"),
    ("bytes", (b"raw",), (T.STRING, "raw"), "raw"),
]


@pytest.mark.parametrize("args, value, text", [c[1:] for c in CONSTRUCTED], ids=[c[0] for c in CONSTRUCTED])
def test_setting_constructors(args, value, text):
    setting = o.Setting(*args)
    assert typed(setting) == value
    assert setting.as_string() == str(setting) == text
    assert not setting.successfully_updated()
    reason = setting.get_update_failure_reason()
    assert not reason and reason.get_error_code_enum() is o.ErrorCodeEnum.NONE


def test_setting_from_none_is_refused_and_value_is_a_keyword():
    with pytest.raises(TypeError, match="None"):
        o.Setting(None)
    assert typed(o.Setting(value=5)) == (T.INT, 5)


def test_typed_reads_test_the_value_not_the_type_and_assignments_chain():
    setting = o.Setting("text")
    assert setting.assign_int(5) is setting
    assert typed(setting) == (T.INT, 5)
    with pytest.raises(RuntimeError, match=BAD_VARIANT):
        setting.get_string_value()
    assert setting.assign_double(2).as_string() == "2"
    assert typed(setting.assign_bool(False).assign_string("x")) == (T.STRING, "x")
    for getter in (o.Setting.get_int_value, o.Setting.get_double_value, o.Setting.get_string_value):
        with pytest.raises(RuntimeError, match=BAD_VARIANT):
            getter(o.Setting())


@pytest.mark.parametrize(
    "method, value",
    [("assign_int", 1.5), ("assign_int", 2**31), ("assign_string", None), ("__deepcopy__", [])],
    ids=["float to int", "int beyond 32 bits", "None to str", "memo not a dict"],
)
def test_setting_refuses_unconvertible_arguments(method, value):
    setting = o.Setting(3)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(setting, method)(value)
    assert typed(setting) == (T.INT, 3)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_setting_copies_are_independent(copier):
    setting = o.Setting(3)
    duplicate = copier(setting)
    assert duplicate is not setting
    duplicate.assign_int(4)
    assert (setting.get_int_value(), duplicate.get_int_value()) == (3, 4)


def test_empty_set():
    settings = o.SettingsSet()
    assert (len(settings), settings.size(), settings.keys(), list(settings)) == (0, 0, [], [])
    assert settings.all_successfully_updated()


def test_reading_a_missing_key_adds_an_uninitialized_entry():
    settings = o.SettingsSet([("a", 1)])
    assert typed(settings["b"]) == (T.UNINITIALIZED, False)
    assert sorted(settings.keys()) == ["a", "b"]
    assert not settings.all_successfully_updated()


# Plain value stored, (type, value) of the entry.
AUTOMATIC = [
    ("int", 5, (T.INT, 5)),
    ("bool is not int", True, (T.BOOL, True)),
    ("int beyond 32 bits", 2**31, (T.DOUBLE, 2147483648.0)),
    ("int below 32 bits", -(2**31) - 1, (T.DOUBLE, -2147483649.0)),
    ("int beyond 64 bits", 2**70, (T.DOUBLE, float(2**70))),
    ("float", 2.5, (T.DOUBLE, 2.5)),
    ("str", "x", (T.STRING, "x")),
    ("None as text", None, (T.STRING, "None")),
    ("list as text", [1, 2], (T.STRING, "[1, 2]")),
    ("other object as text", o.ErrorCodeEnum.NONE, (T.STRING, "ErrorCodeEnum.NONE")),
]


@pytest.mark.parametrize("value, entry", [c[1:] for c in AUTOMATIC], ids=[c[0] for c in AUTOMATIC])
def test_plain_values_are_typed_automatically(value, entry):
    settings = o.SettingsSet()
    settings["key"] = value
    assert typed(settings["key"]) == entry
    assert typed(o.SettingsSet([("key", value)])["key"]) == entry


BEYOND_DOUBLE = "^the int is beyond the range of a double, which holds a setting's int beyond 32 bits$"


@pytest.mark.parametrize("value", [10**400, -(10**400), Index(10**400)], ids=["positive", "negative", "int-like"])
def test_int_beyond_the_double_is_refused(value):
    with pytest.raises(OverflowError, match=BEYOND_DOUBLE):
        o.Setting(value)
    with pytest.raises(OverflowError, match=BEYOND_DOUBLE):
        o.Setting(value=value)


def test_a_failing_value_leaves_the_set_unchanged():
    settings = o.SettingsSet([("a", 1)])
    with pytest.raises(OverflowError, match=BEYOND_DOUBLE):
        settings["a"] = 10**400
    with pytest.raises(OverflowError, match=BEYOND_DOUBLE):
        o.SettingsSet([("b", 1), ("c", 10**400)])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        settings[3] = 1
    assert settings.keys() == ["a"] and settings["a"].get_int_value() == 1


def test_stored_settings_are_copies_and_views_change_the_set():
    stored = o.Setting(1)
    settings = o.SettingsSet([("first", 1), ("first", 2)])
    settings["key"] = stored
    stored.assign_int(2)
    assert settings["key"].get_int_value() == 1
    assert settings["first"].get_int_value() == 1
    view = settings["key"]
    assert view is settings["key"]
    view.assign_int(7)
    assert settings["key"].get_int_value() == 7
    del settings
    assert view.get_int_value() == 7  # the view keeps the set alive


def test_constructor_overloads():
    assert len(o.SettingsSet([])) == 0
    mixed = o.SettingsSet([("setting", o.Setting(4)), ("plain", 5)])
    assert typed(mixed["setting"]) == (T.STRING, "4")
    assert typed(o.SettingsSet([("setting", o.Setting(4))])["setting"]) == (T.INT, 4)


def test_iteration_yields_views_and_survives_insertions():
    settings = o.SettingsSet([(f"k{i}", i) for i in range(20)])
    seen = []
    iterator = iter(settings)
    for key, setting in iterator:
        assert setting is settings[key]
        seen.append(key)
        settings[f"added-{key}"] = True  # rehashes the map while iterating
    assert sorted(seen) == sorted(f"k{i}" for i in range(20))
    assert len(settings) == 40
    with pytest.raises(StopIteration):
        next(iterator)
    assert [key for key, _ in settings] == settings.keys()


def test_mapping_protocol_and_membership():
    settings = o.SettingsSet([("a", 1)])
    assert dict(settings)["a"] is settings["a"]
    assert "a" not in settings  # membership falls back to iteration over pairs


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_set_copies_are_independent(copier):
    settings = o.SettingsSet([("a", 1)])
    duplicate = copier(settings)
    duplicate["a"].assign_int(2)
    duplicate["b"]
    assert settings["a"].get_int_value() == 1 and settings.keys() == ["a"]


# Against the test workstation.


def test_get_settings_types_every_entry(link):
    settings = link.get_settings()
    assert isinstance(settings, o.SettingsSet)
    assert {key: typed(setting) for key, setting in settings} == {
        "system_name": (T.STRING, "simulator"),
        "beep_enabled": (T.BOOL, True),
        "display_brightness": (T.INT, 80),
        "line_frequency": (T.DOUBLE, 50.0),
    }


# A number the workstation holds, and the setting it reads as: an int within 32 bits is the int, any other the
# double of its value.
HELD_NUMBERS = [
    ("largest 32-bit", 2**31 - 1, (T.INT, 2**31 - 1)),
    ("smallest 32-bit", -(2**31), (T.INT, -(2**31))),
    ("2**31", 2**31, (T.DOUBLE, 2147483648.0)),
    ("below 32 bits", -(2**31) - 1, (T.DOUBLE, -2147483649.0)),
    ("2**33 + 5", 2**33 + 5, (T.DOUBLE, 8589934597.0)),
    ("-2**40", -(2**40), (T.DOUBLE, -1099511627776.0)),
    ("unsigned 64-bit", 2**63 + 3, (T.DOUBLE, float(2**63 + 3))),
    ("beyond 64 bits", 2**70 + 1, (T.DOUBLE, float(2**70 + 1))),
    ("double", 2.5, (T.DOUBLE, 2.5)),
]


def test_numbers_keep_their_value_when_read_and_written_back(link, workstation):
    held = {name: number for name, number, _ in HELD_NUMBERS}
    workstation.call("settings", values={"system_name": "simulator", **held})
    settings = link.get_settings()
    assert {name: typed(settings[name]) for name in held} == {name: read for name, _, read in HELD_NUMBERS}
    # Only the text changes; every number goes back as it was read.
    settings["system_name"] = "renamed"
    link.update_settings(settings)
    (request,) = workstation.call("requests", do="/settings/set")["requests"]
    assert {name: (type(value), value) for name, value in request["settings"].items()} == {
        "system_name": (str, "renamed"),
        **{name: (type(value), value) for name, _, (_, value) in HELD_NUMBERS},
    }


def test_update_settings_records_the_outcome_per_entry(link, workstation):
    settings = o.SettingsSet([("display_brightness", 60), ("beep_enabled", "yes"), ("unknown", 1)])
    settings["left_out"]
    assert link.update_settings(settings) is None
    outcome = {key: (s.successfully_updated(), s.get_update_failure_reason().get_error_code_enum())
               for key, s in settings}
    assert outcome == {
        "display_brightness": (True, o.ErrorCodeEnum.NONE),
        "beep_enabled": (False, o.ErrorCodeEnum.INVALID_PARAMETER),
        "unknown": (False, o.ErrorCodeEnum.ID_NOT_FOUND),
        "left_out": (False, o.ErrorCodeEnum.NONE),
    }
    assert not settings.all_successfully_updated()
    (request,) = workstation.call("requests", do="/settings/set")["requests"]
    assert request["settings"] == {"display_brightness": 60, "beep_enabled": "yes", "unknown": 1}
    assert workstation.call("settings")["settings"]["display_brightness"] == 60


def test_update_settings_time_out_fails_every_entry(link, workstation):
    workstation.call("script", do="/settings/set", no_reply=True)
    link.set_request_timeout(0.3)
    settings = o.SettingsSet([("display_brightness", 60), ("beep_enabled", False)])
    started = time.monotonic()
    link.update_settings(settings)
    assert time.monotonic() - started < 3
    assert {key: (s.successfully_updated(), s.get_update_failure_reason().get_error_code_enum())
            for key, s in settings} == {
        "display_brightness": (False, o.ErrorCodeEnum.OPERATION_TIMED_OUT),
        "beep_enabled": (False, o.ErrorCodeEnum.OPERATION_TIMED_OUT),
    }


def test_settings_without_a_session():
    link = o.OstrelLink("127.0.0.1")
    error = link.get_settings()
    assert isinstance(error, o.ErrorObject)
    assert error.get_error_code_enum() is o.ErrorCodeEnum.CONNECTION_NOT_ESTABLISHED
    settings = o.SettingsSet([("a", 1)])
    assert link.update_settings(settings) is None
    assert not settings["a"].successfully_updated()
    assert settings["a"].get_update_failure_reason().get_error_code_enum() is o.ErrorCodeEnum.CONNECTION_NOT_ESTABLISHED
