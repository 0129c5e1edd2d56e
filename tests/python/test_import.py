import importlib
import math
import operator
import re
import sys
import types

import pytest

import _ostrel_link
import _ostrel_link_testing as testing
import ostrel_link

SUBMODULES = [
    ("xml", "Submodule with xml utilities."),
    ("control", "Submodule with control jobs."),
    ("meas", "Submodule with measurement jobs."),
    ("meas.stop", "Submodule with measurement jobs."),
    ("calibration", "Submodule with calibration jobs."),
]


def test_module_doc_and_version():
    assert _ostrel_link.__doc__ == "ostrel_link library enabling programmatic control of Ostrel VQ3 potentiostats"
    assert ostrel_link.__version__ == _ostrel_link.__version__ == "26.40.1+491aaa72"


@pytest.mark.parametrize("name, doc", SUBMODULES, ids=[name for name, _ in SUBMODULES])
def test_submodule_is_registered_under_both_names(name, doc):
    module = operator.attrgetter(name)(_ostrel_link)
    assert isinstance(module, types.ModuleType)
    assert module.__doc__ == doc
    assert module.__file__ == _ostrel_link.__file__
    assert sys.modules[f"_ostrel_link.{name}"] is module
    assert importlib.import_module(f"ostrel_link.{name}") is module
    assert operator.attrgetter(name)(ostrel_link) is module


def test_second_import_returns_the_cached_module():
    del sys.modules["_ostrel_link"]
    try:
        again = importlib.import_module("_ostrel_link")
    finally:
        sys.modules["_ostrel_link"] = _ostrel_link
    assert again is _ostrel_link


VERSION_CASES = [
    ("3.11", "3.11.7 (main, May  9 2026, 07:35:25) [GCC 12.2.0]", True),
    ("3.11", "3.11", True),
    ("3.14", "3.14.0 free-threading build", True),
    ("3.14", "3.13.5 (main)", False),
    ("3.14", "3.140.1", False),
    ("3.14", "3.1", False),
    ("3.1", "3.14.0", False),
    ("3.14", "", False),
]


@pytest.mark.parametrize("built_for, running, accepted", VERSION_CASES)
def test_interpreter_version_check(built_for, running, accepted):
    mismatch = testing.interpreter_version_mismatch(built_for, running)
    if accepted:
        assert mismatch is None
    else:
        assert mismatch == (
            f"Python version mismatch: module was compiled for Python {built_for}, "
            f"but the interpreter version is incompatible: {running}."
        )


# Preparing the binding library in a sub-interpreter would hang this process.
@pytest.mark.timeout(20, method="thread")
def test_sub_interpreter_is_refused_and_the_main_one_keeps_working():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    sub = interpreters.create()
    try:
        refused = "ImportError.*does not support loading in subinterpreters"
        with pytest.raises(interpreters.RunFailedError, match=refused):
            interpreters.run_string(sub, "import _ostrel_link")
    finally:
        interpreters.destroy(sub)
    # The binding library's state still belongs to this interpreter: classes of
    # the module are found from another module's results.
    error = testing.make_error(_ostrel_link.ErrorCodeEnum.QUEUE_FULL, "queue full", [])
    assert isinstance(error, _ostrel_link.ErrorObject)
    assert error.get_error_code_enum() is _ostrel_link.ErrorCodeEnum.QUEUE_FULL


ADD_CASES = [((2, 3), 5), ((2147483647, 1), -2147483648), ((-2147483648, -1), 2147483647)]


@pytest.mark.parametrize("arguments, expected", ADD_CASES)
def test_add_wraps_around(arguments, expected):
    assert _ostrel_link.add(*arguments) == expected


@pytest.mark.parametrize("arguments", [(2147483648, 0), (1.5, 1), ("1", 1)])
def test_add_refuses_what_is_no_32_bit_integer(arguments):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _ostrel_link.add(*arguments)


FACTORIAL_CASES = [
    (5, 120.0),
    (5.9, 120.0),
    (2, 2.0),
    (2.5, 2.0),
    (1, 1.0),
    (0, 1.0),
    (-3, 1.0),
    (math.nan, 1.0),
    (-math.inf, 1.0),
    (170, 7.257415615307994e306),
    (171, math.inf),
    # Arguments the counting loop could never pass answer at once.
    (2.0**53, math.inf),
    (1e308, math.inf),
    (math.inf, math.inf),
]


@pytest.mark.timeout(20)
@pytest.mark.parametrize("x, expected", FACTORIAL_CASES)
def test_factorial(x, expected):
    assert _ostrel_link.factorial(x) == expected


def test_signatures_of_the_test_functions():
    assert _ostrel_link.add.__doc__.startswith("add(arg0: typing.SupportsInt, arg1: typing.SupportsInt) -> int\n")
    assert _ostrel_link.factorial.__doc__.startswith("factorial(arg0: typing.SupportsFloat) -> float\n")
    for function in (_ostrel_link.add, _ostrel_link.factorial):
        assert "binding between the native library and Python" in function.__doc__


def signature_lines():
    """(where, line) for every signature line of every function of the module's classes and submodules."""
    seen = set()

    def functions(scope, where):
        for name, value in vars(scope).items():
            if isinstance(value, types.ModuleType) and value.__name__.startswith("_ostrel_link"):
                yield from functions(value, value.__name__)
            elif isinstance(value, type) and value.__module__.startswith("_ostrel_link") and value not in seen:
                seen.add(value)
                yield from functions(value, f"{value.__module__}.{value.__qualname__}")
            elif isinstance(value, property):
                yield f"{where}.{name}", value.fget
            else:
                yield f"{where}.{name}", getattr(value, "__func__", value)

    for where, function in functions(_ostrel_link, "_ostrel_link"):
        name = getattr(function, "__name__", None)
        for line in (getattr(function, "__doc__", None) or "").splitlines():
            if name and re.match(rf"^(\d+\. )?{re.escape(name)}\(", line):
                yield where, line


def importable(dotted):
    module, _, attribute = dotted.rpartition(".")
    while module:
        try:
            return operator.attrgetter(attribute)(importlib.import_module(module)) is not None
        except ModuleNotFoundError:
            module, _, parent = module.rpartition(".")
            attribute = f"{parent}.{attribute}"
        except AttributeError:
            return False
    return False


# Every class a signature names is given by a name that can be imported, also
# where the signature was made before that class was registered.
def test_signatures_name_classes_by_importable_names():
    lines = list(signature_lines())
    assert len(lines) > 300
    unimportable = []
    for where, line in lines:
        for name in re.findall(r"(?<![\w.'])[A-Za-z_][\w.]*(?:::\w+)*", line.partition("(")[2]):
            bare = name[0].isupper() and "." not in name and name not in ("None", "True", "False")
            # The binding library names buffers after typing_extensions, which may not be installed.
            foreign = name.startswith("typing_extensions.")
            if bare or "::" in name or ("." in name and not foreign and not importable(name)):
                unimportable.append((where, name))
    assert unimportable == []
