import datetime
import pathlib
import subprocess
import sys
import threading
import weakref

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing
from callback_recorder import Recorder


class Seconds(float):
    pass


class Span(datetime.timedelta):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        if isinstance(self.path, Exception):
            raise self.path
        return self.path


MILLISECONDS = [
    ("microseconds truncated", datetime.timedelta(microseconds=1500), 1),
    ("negative toward zero", datetime.timedelta(microseconds=-1500), -1),
    ("days and seconds", datetime.timedelta(days=1, seconds=3661, microseconds=1000), 90061001),
    ("float seconds", 1.9999, 1999),
    ("negative float", -0.0015, -1),
    ("timedelta subclass", Span(seconds=2), 2000),
    ("float subclass", Seconds(0.25), 250),
    # To the library 0 means no limit or its default: a duration that is not zero never becomes 0.
    ("under a millisecond", datetime.timedelta(microseconds=500), 1),
    ("one microsecond", datetime.timedelta(microseconds=1), 1),
    ("negative under a millisecond", datetime.timedelta(microseconds=-1), -1),
    ("float under a millisecond", 0.0009, 1),
    ("smallest float", 5e-324, 1),
    ("negative float under a millisecond", -0.0005, -1),
    ("zero", datetime.timedelta(0), 0),
    ("float zero", 0.0, 0),
    ("negative float zero", -0.0, 0),
    # Seconds as an int, as Python's own time-outs take them.
    ("int seconds", 2, 2000),
    ("negative int seconds", -3, -3000),
    ("int zero", 0, 0),
    ("integer index", Index(5), 5000),
    ("int beyond the longest time-out", 2**31, 2**31 - 1),
    ("int beyond 64 bits", 2**70, 2**31 - 1),
    ("negative int beyond 64 bits", -(2**70), -(2**31 - 1)),
]


@pytest.mark.parametrize("value, milliseconds", [c[1:] for c in MILLISECONDS], ids=[c[0] for c in MILLISECONDS])
def test_duration_parameter(value, milliseconds):
    assert testing.milliseconds(value) == milliseconds


@pytest.mark.parametrize("value", ["1.5", b"2", None])
def test_duration_parameter_refuses_other_types(value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        testing.milliseconds(value)


@pytest.mark.parametrize(
    "milliseconds, duration",
    [
        (90061001, datetime.timedelta(days=1, seconds=3661, microseconds=1000)),
        (-1, datetime.timedelta(milliseconds=-1)),
        (0, datetime.timedelta(0)),
    ],
)
def test_duration_result(milliseconds, duration):
    assert testing.duration(milliseconds) == duration


@pytest.mark.parametrize(
    "ticks, expected",
    [
        (0, datetime.datetime.fromtimestamp(0)),
        (15, datetime.datetime.fromtimestamp(0).replace(microsecond=1)),
        # Before the epoch the microseconds stay non-negative; digits below them go.
        (-15, datetime.datetime.fromtimestamp(-1).replace(microsecond=999999)),
        (17_000_000_000_000_000, datetime.datetime.fromtimestamp(1_700_000_000)),
        # Past 2262, where nanoseconds since the epoch no longer fit 64 bits.
        (2_533_920_000_000_000_000, datetime.datetime.fromtimestamp(253_392_000_000)),
    ],
)
def test_time_point_result_is_naive_local_time(ticks, expected):
    result = testing.local_datetime(ticks)
    assert result.tzinfo is None
    assert result == expected


def test_time_point_beyond_datetime_range_raises():
    with pytest.raises(RuntimeError, match="^Unable to represent system_clock in local time$"):
        testing.local_datetime(9_000_000_000_000_000_000)


@pytest.mark.parametrize("path", ["a/b", b"a/b", pathlib.PurePosixPath("a/b"), FsPath("a/b")], ids=repr)
def test_path_parameter_and_result(path):
    assert testing.path(path) == pathlib.Path("a/b")
    assert isinstance(testing.path(path), pathlib.Path)


@pytest.mark.parametrize("path", [3, FsPath(ValueError("no path")), FsPath(3)], ids=repr)
def test_failing_path_does_not_match(path):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        testing.path(path)


UNIONS = [
    ("text", testing.text_or_error, "x", "x", "str"),
    ("bytes", testing.bytes_or_error, "ab", b"ab", "bytes"),
    ("empty bytes", testing.bytes_or_error, "", b"", "bytes"),
    ("empty list", testing.errors_or_error, 0, [], "list[_ostrel_link.ErrorObject]"),
]


@pytest.mark.parametrize("function, argument, value, annotation", [c[1:] for c in UNIONS], ids=[c[0] for c in UNIONS])
def test_value_or_error_result(function, argument, value, annotation):
    result = function(argument)
    assert result == value
    assert type(result) is type(value)
    failure = function(None)
    assert type(failure) is o.ErrorObject
    assert failure
    assert f"-> {annotation} | _ostrel_link.ErrorObject\n" in function.__doc__


def test_signatures_name_the_binding_classes_whichever_module_is_imported_first():
    source = "import _ostrel_link_testing as testing; print(testing.text_or_error.__doc__)"
    run = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert "-> str | _ostrel_link.ErrorObject\n" in run.stdout


def test_list_result_holds_new_objects():
    errors = testing.errors_or_error(2)
    assert [type(e) for e in errors] == [o.ErrorObject, o.ErrorObject]
    assert errors[0] is not errors[1]


@pytest.mark.parametrize("code", [o.ErrorCodeEnum.QUEUE_FULL.value, o.OstrelLinkConnectionStatusEnum.CONNECTED])
def test_enum_parameter_takes_only_its_members(code):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        testing.make_error(code, "", [])


@pytest.mark.timeout(10)
@pytest.mark.parametrize("fail, reported", [(False, [UnicodeDecodeError]),
                                            (True, [ValueError, UnicodeDecodeError, ValueError])],
                         ids=["returns", "raises"])
def test_callable_called_from_library_thread(fail, reported, monkeypatch):
    recorder = Recorder(fail)
    released = weakref.ref(recorder)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda raised: unraisable.append(raised.exc_type))
    # The second text is not UTF-8: that call is dropped, the others go on.
    testing.call_from_library_thread(recorder, [b"first", b"\xff", b"third"])
    calls = recorder.calls
    assert [thread != threading.get_ident() for thread, _ in calls] == [True, True]
    code, text, error, rows = calls[0][1]
    assert code is o.ErrorCodeEnum.QUEUE_FULL
    assert (text, rows) == ("first", [[0.0, 0.5], []])
    # Records are copies: the one kept from the first call keeps its values.
    assert str(error) == "event 0"
    assert str(calls[1][1][2]) == "event 2"
    # What the callable raised, and the failed conversion, as exceptions Python cannot raise.
    assert unraisable == reported
    del recorder
    assert released() is None
