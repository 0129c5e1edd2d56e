import math

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing

Code = o.ErrorCodeEnum


def error(code=Code.QUEUE_FULL, message="queue full", parameters=()):
    return testing.make_error(code, message, list(parameters))


def test_success_object():
    success = error(Code.NONE, "no error occoured")
    assert success.is_none()
    assert not success
    assert success == False  # noqa: E712
    assert str(success) == "no error occoured"
    assert success.get_message_parameters() == []
    assert success.get_error_code_enum() is Code.NONE


@pytest.mark.parametrize("code", [Code.NONE, Code.QUEUE_FULL], ids=["success", "failure"])
def test_comparison_with_other_objects(code):
    subject = error(code)
    failed = code is not Code.NONE
    assert bool(subject) == failed
    assert subject.is_none() != failed
    # The bool overload takes what converts to a bool; anything else falls back to identity.
    for other, expected in [(False, not failed), (0, not failed), (None, not failed), (True, failed), (1.5, failed)]:
        assert (subject == other) is expected, other
    assert (subject == "queue full") is False
    for other in (False, None, subject.get_message_format_string()):
        assert (subject != other) is True


EQUALITY_CASES = [
    ("same", error(parameters=[1, "x"]), error(parameters=[1, "x"]), True),
    ("code", error(Code.QUEUE_FULL), error(Code.FILE_IS_EMPTY), False),
    ("message", error(message="a"), error(message="b"), False),
    ("count", error(parameters=[1]), error(parameters=[1, 1]), False),
    ("int and float", error(parameters=[1]), error(parameters=[1.0]), False),
    ("int and bool", error(parameters=[1]), error(parameters=[True]), False),
    ("signed and unsigned", error(parameters=[2**62]), error(parameters=[2**63]), False),
    ("NaN", error(parameters=[math.nan]), error(parameters=[math.nan]), False),
]


@pytest.mark.parametrize("a, b, equal", [case[1:] for case in EQUALITY_CASES], ids=[case[0] for case in EQUALITY_CASES])
def test_memberwise_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is not equal


def test_nan_parameter_makes_an_object_unequal_to_itself():
    subject = error(parameters=[math.nan])
    assert subject != subject


FORMAT_CASES = [
    ("no parameters", "left {0} as it is", [], "left {0} as it is"),
    ("positional", "{1} of {0}", [3, "x"], "x of 3"),
    ("kinds", "{0} {1} {2} {3} {4}", [True, 2.5, -7, 2**63, "text"], "true 2.5 -7 9223372036854775808 text"),
    ("more than six as they came", "{0}", list(range(7)), "{0} (parameters: 0, 1, 2, 3, 4, 5, 6)"),
]


@pytest.mark.parametrize("message, parameters, text", [c[1:] for c in FORMAT_CASES], ids=[c[0] for c in FORMAT_CASES])
def test_formatted_message(message, parameters, text):
    subject = error(message=message, parameters=parameters)
    assert subject.get_message_formatted() == text
    assert str(subject) == text
    assert subject.get_message_format_string() == message


@pytest.mark.parametrize("message", ["{1}", "{0:d}", "{0"])
def test_a_text_that_does_not_format_is_shown_as_it_came_with_its_parameters(message):
    subject = error(message=message, parameters=["x"])
    assert subject.get_message_formatted() == str(subject) == message + ' (parameters: "x")'


def test_parameters_come_back_as_plain_values():
    values = error(parameters=[True, 2.5, -7, 2**63, "text"]).get_message_parameters()
    assert values == [True, 2.5, -7, 2**63, "text"]
    assert [type(value) for value in values] == [bool, float, int, int, str]


def test_invalid_utf8_raises_decode_error():
    bad_message = error(message=b"\xff {0}", parameters=[1])
    for read in (bad_message.get_message_format_string, bad_message.get_message_formatted, bad_message.__str__):
        with pytest.raises(UnicodeDecodeError):
            read()
    with pytest.raises(UnicodeDecodeError):
        error(parameters=[b"\xff"]).get_message_parameters()


def test_no_constructor_and_no_hash():
    for cls in (o.ErrorObject, o.ErrorParameter):
        with pytest.raises(TypeError, match=f"^_ostrel_link.{cls.__name__}: No constructor defined!$"):
            cls()
    with pytest.raises(TypeError):
        hash(error())


PARAMETER_TEXTS = [
    (True, "true"),
    (False, "false"),
    (2.5, "2.500000"),
    (0.1, "0.100000"),
    (-7, "-7"),
    (-(2**63), "-9223372036854775808"),
    (2**63, "9223372036854775808"),
    (2**64, "true"),
    (None, "false"),
    ("say \"hi\"\\", "say \"hi\"\\"),
    (b"bytes", "bytes"),
]


@pytest.mark.parametrize("value, text", PARAMETER_TEXTS)
def test_parameter_text(value, text):
    assert o.ErrorParameter.__str__(value) == text
    quoted = f'"{text}"' if isinstance(value, (str, bytes)) else text
    assert o.ErrorParameter.__repr__(value) == f"ErrorParameter({quoted})"


def test_parameter_refuses_what_fits_no_alternative():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        o.ErrorParameter.__str__([1])


DOCSTRINGS = [
    ("get_error_code_enum", "Get the error code enum.", "error code"),
    ("get_message_format_string", "Get the format string for the error message.", "format string"),
    ("get_message_parameters", "Get the parameters for formatting the error message.", "list with the parameters"),
    ("get_message_formatted", "Get the formatted error message.", "formatted error message"),
    ("__eq__", "Compare two ErrorObject instances for equality.", "True if the objects are equal, False otherwise"),
    ("__eq__", "Compare ErrorObject with a boolean.", "True if the boolean representation matches"),
    ("__ne__", "Compare two ErrorObject instances for inequality.",
     "True if the objects are not equal, False otherwise"),
    ("is_none", "Check if the error code is NONE (no error).", "True if the error code is NONE, False otherwise"),
    ("__bool__", "Convert ErrorObject to boolean.", "True if the error code is not NONE, False otherwise"),
    ("__str__", "Get string representation of the ErrorObject.", "formatted error message"),
]


@pytest.mark.parametrize("method, summary, returns", DOCSTRINGS)
def test_docstrings(method, summary, returns):
    assert o.ErrorObject.__doc__ == "\n    Class which contains information about an error.\n"
    doc = getattr(o.ErrorObject, method).__doc__
    assert f"\n    {summary}\n\n" in doc
    assert f"\n    :returns: {returns}\n" in doc
