"""Every public call of a table, with each of its allocations failing in turn; run as a subprocess.

python allocation_sweep.py PORT [NAME...]

Runs in a process that preloads the failing operator new (hooks/failing_allocation.cpp). For each row
of `CALLS` (or those named): prepares, makes the call once unarmed (what a first call sets up once), once
counting its allocations, then once with each allocation failing that `failing()` picks, on the calling
thread. Prints one JSON line per row: its name, the count, and each outcome other than the row's own
result with the allocations that gave it ("ErrorObject OUT_OF_MEMORY", "OstrelLinkException
OUT_OF_MEMORY", "MemoryError", or anything else). A crash ends the process.
"""

import copy
import ctypes
import json
import os
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable

import _ostrel_link as o

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "simulator"))

import _ostrel_link_testing as testing  # noqa: E402
from control_jobs import HARDWARE_INFO  # noqa: E402
from test_datasets import cv_dataset  # noqa: E402
from test_eis_dataset import dataset as eis_dataset  # noqa: E402

shim = ctypes.CDLL(None)
shim.ostrel_fail_allocation.argtypes = [ctypes.c_size_t]
shim.ostrel_allocations_counted.restype = ctypes.c_size_t
Code = o.ErrorCodeEnum
WAVE = o.ResourceTypeEnum.WAVE
DENSE = 60
STRIDED = 60


def failing(total):
    """Each of the first and last DENSE allocations, and STRIDED spread over those between."""
    if total <= 2 * DENSE + STRIDED:
        return list(range(1, total + 1))
    middle = total - 2 * DENSE
    return sorted(set(list(range(1, DENSE + 1)) + [DENSE + i * middle // (STRIDED + 1) for i in range(1, STRIDED + 1)]
                      + list(range(total - DENSE + 1, total + 1))))


def outcome(call, state, n):
    """The call's outcome with allocation n failing (0: none), as a text: the type of what it returned or
    raised, with the error code; and the allocations it counted. Only the call itself runs armed."""
    shim.ostrel_fail_allocation(n)
    try:
        result, raised = call(state), None
    except BaseException as e:  # noqa: BLE001 - every outcome is reported
        result, raised = None, e
    finally:
        counted = shim.ostrel_allocations_counted()
    if isinstance(raised, o.OstrelLinkException):
        return f"OstrelLinkException {raised.error.get_error_code_enum().name}", counted
    if isinstance(raised, MemoryError):
        return "MemoryError", counted
    if raised is not None:
        return f"{type(raised).__name__}: {raised}", counted
    if isinstance(result, o.ErrorObject) and result:
        return f"ErrorObject {result.get_error_code_enum().name}", counted
    return type(result).__name__, counted


@dataclass
class Call:
    name: str
    call: Callable
    prepare: Callable = lambda link, port: {}


def connection(link_class):
    def prepare(link, port):
        made = link_class("127.0.0.1", str(port))
        # OstrelLinkExc raises where OstrelLink returns the error.
        assert not made.connect()
        return {"link": made}
    return prepare


def finished_job(link, port):
    state = connection(o.OstrelLink)(link, port)
    job = o.control.ReenumerateHardwareJob()
    assert not state["link"].do_job(job)
    return {**state, "job": job}


def stored_resource(link, port):
    state = connection(o.OstrelLink)(link, port)
    resource = state["link"].create_resource(WAVE, "swept")
    assert not state["link"].append_to_resource(resource, b"0123456789" * 10)
    return {**state, "resource": resource}


def measurement():
    made = o.xml.Measurement(testing.hardware_info(json.dumps(HARDWARE_INFO)), cv_dataset())
    made.append_dataset(eis_dataset())
    return made


def xml_file(link, port):
    text = o.xml.OXmlExporter().serialize_as_file_standalone(measurement(), "comment")
    path = os.path.join(tempfile.mkdtemp(), "measurement.xml")
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    return {"text": text.encode(), "path": path, "broken": text.encode()[:-20]}


def datasets(link, port):
    return {"dc": cv_dataset(), "eis": eis_dataset(), "measurement": measurement()}


LINK_CALLS = [
    ("get_settings", lambda s: s["link"].get_settings()),
    ("get_workstation_info", lambda s: s["link"].get_workstation_info()),
    ("get_workstation_status", lambda s: s["link"].get_workstation_status()),
    ("get_own_connection_info", lambda s: s["link"].get_own_connection_info()),
    ("get_ecw_connection_list", lambda s: s["link"].get_ecw_connection_list()),
    ("get_job_info_list", lambda s: s["link"].get_job_info_list()),
    ("update_settings", lambda s: s["link"].update_settings(o.SettingsSet([("level", 2)]))),
    ("check_job_parameters", lambda s: s["link"].check_job_parameters(o.control.ReenumerateHardwareJob())),
    ("get_available_resources", lambda s: s["link"].get_available_resources(WAVE)),
]

CALLS = [
    Call(f"{cls.__name__}.{name}", call, connection(cls))
    for cls in (o.OstrelLink, o.OstrelLinkExc) for name, call in LINK_CALLS
] + [
    Call("OstrelLink.do_job", lambda s: s["link"].do_job(o.control.ReenumerateHardwareJob()),
         connection(o.OstrelLink)),
    Call("OstrelLink.get_job_info", lambda s: s["link"].get_job_info(s["job"]), finished_job),
    Call("OstrelLink.get_job_result_data", lambda s: s["link"].get_job_result_data(s["job"]), finished_job),
    Call("OstrelLink.wait_for_job_to_finish", lambda s: s["link"].wait_for_job_to_finish(s["job"]), finished_job),
    Call("OstrelLink.retrieve_resource", lambda s: s["link"].retrieve_resource(s["resource"]), stored_resource),
    Call("OstrelLink.get_updated_resource_info", lambda s: s["link"].get_updated_resource_info(s["resource"]),
         stored_resource),
    Call("OstrelLink.create_resource", lambda s: s["link"].create_resource(WAVE, "made"), connection(o.OstrelLink)),
    Call("OstrelLink()", lambda s: o.OstrelLink("127.0.0.1", "1")),
    Call("OXmlImporter()", lambda s: o.xml.OXmlImporter()),
    Call("OXmlExporter()", lambda s: o.xml.OXmlExporter()),
    Call("MevImporter()", lambda s: o.MevImporter()),
    Call("OXmlImporter.import_from_memory", lambda s: o.xml.OXmlImporter().import_from_memory(s["text"]), xml_file),
    Call("OXmlImporter.import_from_memory(broken)", lambda s: o.xml.OXmlImporter().import_from_memory(s["broken"]),
         xml_file),
    Call("OXmlImporter.import_from_file", lambda s: o.xml.OXmlImporter().import_from_file(s["path"]), xml_file),
    Call("OXmlImporter.read_file_info", lambda s: o.xml.OXmlImporter().read_file_info(s["path"]), xml_file),
    Call("OXmlExporter.serialize", lambda s: o.xml.OXmlExporter().serialize(s["measurement"]), datasets),
    Call("OXmlExporter.serialize_as_file_standalone",
         lambda s: o.xml.OXmlExporter().serialize_as_file_standalone(s["measurement"], "c"), datasets),
    Call("DcDataset.get_tracks", lambda s: s["dc"].get_tracks(), datasets),
    Call("DcDataset.copy", lambda s: copy.deepcopy(s["dc"]), datasets),
    Call("EisDataset.get_paths_data", lambda s: s["eis"].get_paths_data(), datasets),
    Call("EisDataset.get_impedances_data", lambda s: s["eis"].get_impedances_data(), datasets),
    Call("EisDataset.get_job_info", lambda s: s["eis"].get_job_info(), datasets),
    Call("EisDataset.copy", lambda s: copy.deepcopy(s["eis"]), datasets),
    Call("Measurement.get_datasets", lambda s: s["measurement"].get_datasets(), datasets),
    Call("ErrorObject.get_message_parameters",
         lambda s: testing.make_error(Code.QUEUE_FULL, "{0} {1}", ["t" * 40, 1.5]).get_message_parameters()),
    Call("SettingsSet", lambda s: o.SettingsSet([("name", "t" * 40), ("level", 2)])),
]


def sweep(row, port):
    state = row.prepare(None, port)
    reference, _ = outcome(row.call, state, 0)
    _, total = outcome(row.call, state, 0)
    found = {}
    for n in failing(total):
        seen, _ = outcome(row.call, state, n)
        if seen != reference:
            found.setdefault(seen, []).append(n)
    print(json.dumps({"name": row.name, "reference": reference, "allocations": total, "outcomes": found}), flush=True)


def main():
    port = int(sys.argv[1])
    names = set(sys.argv[2:])
    for row in CALLS:
        if not names or row.name in names:
            sweep(row, port)


if __name__ == "__main__":
    main()
