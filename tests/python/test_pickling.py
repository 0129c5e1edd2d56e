"""Objects of the module and pickle, which process pools use to hand values between processes: an ErrorObject
and an OstrelLinkException cross whole (code, message, every parameter with its kind) at every protocol, from a
worker of every start method too; the enums cross as any enum member; every other object refuses with TypeError,
at every protocol and through __reduce__, and never takes the process down."""

import concurrent.futures
import json
import multiprocessing
import pickle

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing
import pool_tasks
from control_jobs import HARDWARE_INFO
from test_datasets import cv_dataset
from test_eis_dataset import dataset as eis_dataset

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
E = o.ErrorCodeEnum
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def unpickled(value, protocol):
    return pickle.loads(pickle.dumps(value, protocol))


def kinds(error):
    return [type(parameter) for parameter in error.get_message_parameters()]


ERRORS = [
    ("success", lambda: testing.make_error(E.NONE, "no error occoured", [])),
    ("every parameter kind", pool_tasks.error_of_every_parameter_kind),
    ("texts that are not UTF-8", lambda: testing.make_error(E.QUEUE_FULL, b"\xff {0}", [b"\xfe"])),
    ("a job information's error", lambda: testing.job_info_with_values(4, 9).get_error()),
]


@pytest.mark.parametrize("make", [c[1] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_an_error_object_crosses_whole(make):
    error = make()
    for protocol in PROTOCOLS:
        restored = unpickled(error, protocol)
        # Equal member by member: code, message and each parameter with its kind, texts byte for byte.
        assert type(restored) is o.ErrorObject and restored == error, protocol
        assert (restored.get_error_code_enum(), bool(restored)) == (error.get_error_code_enum(), bool(error))
    assert unpickled(error, pickle.HIGHEST_PROTOCOL) is not error


def test_the_kinds_of_the_parameters_cross():
    restored = unpickled(pool_tasks.error_of_every_parameter_kind(), 0)
    assert restored.get_message_parameters() == [True, 2.5, -7, 2**63, "text"]
    assert kinds(restored) == [bool, float, int, int, str]
    assert str(restored) == "true 2.5 -7 9223372036854775808 text"


def test_the_librarys_exception_crosses_whole():
    with pytest.raises(o.OstrelLinkException) as raised:
        pool_tasks.refused_connect()
    for protocol in PROTOCOLS:
        restored = unpickled(raised.value, protocol)
        assert type(restored) is o.OstrelLinkException
        assert (restored.args, str(restored)) == (raised.value.args, str(raised.value))
        assert restored.error == raised.value.error and restored.error.get_message_parameters() == [
            f"{pool_tasks.REFUSED_HOST}:1"]


@pytest.mark.parametrize("method", ["spawn", "forkserver", "fork"])
def test_a_workers_error_and_exception_reach_the_parent_whole(method):
    expected_error = pool_tasks.error_of_every_parameter_kind()
    with pytest.raises(o.OstrelLinkException) as expected:
        pool_tasks.refused_connect()
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        returned = pool.submit(pool_tasks.error_of_every_parameter_kind).result(timeout=30)
        with pytest.raises(o.OstrelLinkException) as raised:
            pool.submit(pool_tasks.refused_connect).result(timeout=30)
    with context.Pool(1) as pool:
        applied = pool.apply(pool_tasks.error_of_every_parameter_kind)
        with pytest.raises(o.OstrelLinkException) as applied_raised:
            pool.apply(pool_tasks.refused_connect)
    for error in (returned, applied):
        assert error == expected_error and kinds(error) == kinds(expected_error)
    for exception in (raised.value, applied_raised.value):
        assert (str(exception), exception.error) == (str(expected.value), expected.value.error)


@pytest.mark.parametrize("member", [E.QUEUE_FULL, o.JobStatusEnum.FINISHED, o.DriftCorrection.OFF],
                         ids=lambda member: type(member).__name__)
def test_an_enum_member_crosses_as_itself(member):
    assert all(unpickled(member, protocol) is member for protocol in PROTOCOLS)


# Objects of the module that a script or a worker holds; none of them crosses.
REFUSED = [
    ("a job", lambda link: o.control.ReenumerateHardwareJob()),
    ("a measurement job", lambda link: o.meas.OcvJob(1.0, 2.0)),
    ("a job's parameters", lambda link: o.meas.OcvJob(1.0, 2.0).parameters),
    ("job options", lambda link: o.JobOptions()),
    ("a job information", lambda link: testing.job_info_with_values(3, 1)),
    ("a connection", lambda link: o.OstrelLink(HOST)),
    ("a connection that raises", lambda link: o.OstrelLinkExc(HOST)),
    ("an event handler", lambda link: o.OstrelLinkEventHandler.make_job_done_event_handler(print)),
    ("the exporter", lambda link: o.xml.OXmlExporter()),
    ("a DC dataset", lambda link: cv_dataset()),
    ("an impedance dataset", lambda link: eis_dataset()),
    ("a hardware description", lambda link: testing.hardware_info(json.dumps(HARDWARE_INFO))),
    ("a TLS configuration", lambda link: o.TlsConfiguration()),
    ("a discovery", lambda link: o.AutoDiscovery(0.5)),
    ("the workstation's identity", lambda link: link.get_workstation_info()),
    ("the workstation's status", lambda link: link.get_workstation_status()),
    ("the own connection's information", lambda link: link.get_own_connection_info()),
    ("the settings", lambda link: link.get_settings()),
    ("an iterator over the settings", lambda link: iter(link.get_settings())),
]


@pytest.mark.parametrize("make", [c[1] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_every_other_object_refuses_at_every_protocol(module_link, make):
    value = make(module_link)
    # Python's own words for an object it cannot pickle, with the name of the object's type.
    message = rf"^cannot pickle '([\w.]+\.)?{type(value).__qualname__}' object$"
    for protocol in PROTOCOLS:
        with pytest.raises(TypeError, match=message):
            pickle.dumps(value, protocol)
    with pytest.raises(TypeError, match=message):
        value.__reduce__()
    with pytest.raises(TypeError, match=message):
        value.__reduce_ex__(0)


def classes_of_the_module():
    """Every class the module registered, found from the binding library's base of all its classes."""
    found, unseen = [], [o.JobOptions.__base__]
    while unseen:
        for subclass in unseen.pop().__subclasses__():
            unseen.append(subclass)
            found.append(subclass)
    return [cls for cls in found if cls.__module__.startswith("_ostrel_link")]


def test_every_class_of_the_module_has_pickling_of_its_own():
    classes = classes_of_the_module()
    assert len(classes) > 150
    # Python's own road for the protocols 0 and 1 would call the binding library's base with the object.
    assert [cls.__qualname__ for cls in classes if cls.__reduce__ is object.__reduce__] == []
