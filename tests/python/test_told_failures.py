"""A failure is told as what it is, on both connection classes: a reply "FAILED" that says nothing of how is never
success, a reply whose record cannot be read is JSON_MALFORMED and never an exception outside the error model, a
call ended by the caller's own disconnect says so, and an offset past a resource's end is the caller's argument."""

import errno
import os

import pytest

import _ostrel_link as o
from background_call import ended_with, on_thread
from test_replaced_files import put, without_permission_overrides, written_apart

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
E = o.ErrorCodeEnum
WAVE = o.ResourceTypeEnum.WAVE
KINDS = [o.OstrelLink, o.OstrelLinkExc]
NONE_ERROR = {"number": 0, "code": "NONE", "message": "no error occoured", "message_parameters": []}


def connected(kind, workstation):
    link = kind(HOST, str(workstation.port))
    link.connect()
    return link


def outcome(link, call):
    """What a call gives: its value, or the error it returns (OstrelLink) or raises (OstrelLinkExc)."""
    if isinstance(link, o.OstrelLinkExc):
        try:
            return call()
        except o.OstrelLinkException as raised:
            return raised.error
    return call()


def code_of(result):
    return result.get_error_code_enum() if isinstance(result, o.ErrorObject) else result


def stored(p, content=b"x" * 300):
    """A resource of the workstation holding `content`, made on another connection."""
    maker = o.OstrelLink(HOST, str(p.workstation.port))
    assert not maker.connect()
    resource = maker.create_resource(WAVE, "stored")
    assert not maker.append_to_resource(resource, content)
    assert not maker.get_updated_resource_info(resource)
    maker.disconnect()
    return resource


def ran_job(workstation):
    """A job that ran to its end on another connection, so that it has an id."""
    job = o.control.ReenumerateHardwareJob()
    runner = o.OstrelLink(HOST, str(workstation.port))
    assert not runner.connect()
    assert not runner.do_job(job)
    runner.disconnect()
    return job


class Prepared:
    """What a row's call needs: the connection, the workstation, a folder, and a stored resource and a job that ran,
    both made before the workstation's replies are scripted."""

    def __init__(self, link, workstation, folder):
        self.link = link
        self.workstation = workstation
        self.folder = folder
        self.resource = stored(self)
        self.job = ran_job(workstation)


def download_kept(p):
    """Downloads over an existing file: the error, and the file's content afterwards."""
    target = p.folder / "kept.bin"
    target.write_bytes(b"what was there")
    result = outcome(p.link, lambda: p.link.download_resource_to_file(p.resource, target))
    return code_of(result), target.read_bytes()


# Each call whose reply the test scripts: the path, and the call.
REPLIED_CALLS = [
    ("get_settings", "/settings/get", lambda p: p.link.get_settings()),
    ("get_workstation_info", "/id", lambda p: p.link.get_workstation_info()),
    ("get_workstation_status", "/status", lambda p: p.link.get_workstation_status()),
    ("get_own_connection_info", "/connection/id", lambda p: p.link.get_own_connection_info()),
    ("get_ecw_connection_list", "/connection/list", lambda p: p.link.get_ecw_connection_list()),
    ("drop_ecw_connection", "/connection/drop",
     lambda p: p.link.drop_ecw_connection(p.link.get_own_connection_info())),
    ("do_job", "/job/start", lambda p: p.link.do_job(o.control.ReenumerateHardwareJob())),
    ("check_job_parameters", "/job/check_parameters",
     lambda p: p.link.check_job_parameters(o.control.ReenumerateHardwareJob())),
    ("wait_for_job_to_finish", "/job/list", lambda p: p.link.wait_for_job_to_finish(p.job)),
    ("get_job_info", "/job/info", lambda p: p.link.get_job_info(p.job)),
    ("get_job_info_list", "/job/list", lambda p: p.link.get_job_info_list()),
    ("get_job_result_data", "/JOB_RESULT/list", lambda p: p.link.get_job_result_data(p.job)),
    ("create_resource", "/WAVE/create", lambda p: p.link.create_resource(WAVE, "made")),
    ("append_to_resource", "/WAVE/append", lambda p: p.link.append_to_resource(p.resource, b"more")),
    ("get_available_resources", "/WAVE/list", lambda p: p.link.get_available_resources(WAVE)),
    ("get_updated_resource_info", "/WAVE/info", lambda p: p.link.get_updated_resource_info(p.resource)),
    ("retrieve_resource", "/WAVE/get", lambda p: p.link.retrieve_resource(p.resource)),
    ("delete_resource", "/WAVE/delete", lambda p: p.link.delete_resource(p.resource)),
]


@pytest.mark.parametrize("kind", KINDS, ids=[kind.__name__ for kind in KINDS])
@pytest.mark.parametrize("path, call", [c[1:] for c in REPLIED_CALLS], ids=[c[0] for c in REPLIED_CALLS])
def test_a_failure_whose_error_is_none_is_an_unknown_error(workstation, tmp_path, kind, path, call):
    link = connected(kind, workstation)
    prepared = Prepared(link, workstation, tmp_path)
    workstation.call("script", do=path, reply={"status": "FAILED", "error": NONE_ERROR})
    result = outcome(link, lambda: call(prepared))
    link.disconnect()
    assert code_of(result) is E.UNKNOWN_ERR


@pytest.mark.parametrize("kind", KINDS, ids=[kind.__name__ for kind in KINDS])
def test_a_download_that_fails_without_saying_how_leaves_the_file_as_it_was(workstation, tmp_path, kind):
    link = connected(kind, workstation)
    prepared = Prepared(link, workstation, tmp_path)
    workstation.call("script", do="/WAVE/get", reply={"status": "FAILED", "error": NONE_ERROR})
    assert download_kept(prepared) == (E.UNKNOWN_ERR, b"what was there")
    link.disconnect()


CONNECTION = {"connection_id": "c-1", "connected_since": "t", "remote_addr": "127.0.0.1", "remote_port": 1,
              "target": "/default", "using_tls": False}


def job_result_listed(p):
    p.workstation.call("script", do="/JOB_RESULT/list", reply={"resources": [
        {"resource_id": "r-1", "type": "JOB_RESULT", "job_id": p.job.get_last_job_info().get_job_id(), "size": -1}]})
    return p.link.get_job_result_data(p.job)


def downloaded_over_a_file(p):
    p.workstation.call("script", do="/WAVE/get", reply={"data": "", "resource_total_size": -1})
    return download_kept(p)


# Replies whose record lacks a member or holds one of another kind: the call, with its scripted reply.
UNREADABLE = [
    ("status without a member", lambda p: p.link.get_workstation_status(), "/status",
     {"workstation_status": {"busy": False, "uptime": 5}}),
    ("own connection without a member", lambda p: p.link.get_own_connection_info(), "/connection/id",
     {"connection": CONNECTION}),
    ("listed connection without a member", lambda p: p.link.get_ecw_connection_list(), "/connection/list",
     {"connections": [CONNECTION]}),
    ("created resource of size -1", lambda p: p.link.create_resource(WAVE, "made"), "/WAVE/create",
     {"resource": {"resource_id": "r-1", "type": "WAVE", "size": -1}}),
    ("listed resource of size -1", lambda p: p.link.get_available_resources(WAVE), "/WAVE/list",
     {"resources": [{"resource_id": "r-1", "type": "WAVE", "size": -1}]}),
    ("listed resource of text size", lambda p: p.link.get_available_resources(WAVE), "/WAVE/list",
     {"resources": [{"resource_id": "r-1", "type": "WAVE", "size": "300"}]}),
    ("described resource of size -1", lambda p: p.link.get_updated_resource_info(o.Resource.from_id(WAVE, "r-1")),
     "/WAVE/info", {"resource": {"resource_id": "r-1", "type": "WAVE", "size": -1}}),
    ("piece of total size -1", lambda p: p.link.retrieve_resource(o.Resource.from_id(WAVE, "r-1")), "/WAVE/get",
     {"data": "", "resource_total_size": -1}),
    ("job meta not text", lambda p: p.link.get_job_info(p.job), "/job/info",
     {"job_info": {"job_id": "job-0001", "status": "FINISHED", "job_meta": {"sample": 1}}}),
    ("job result of size -1", job_result_listed, None, None),
]


@pytest.mark.parametrize("kind", KINDS, ids=[kind.__name__ for kind in KINDS])
@pytest.mark.parametrize("call, path, reply", [c[1:] for c in UNREADABLE], ids=[c[0] for c in UNREADABLE])
def test_a_record_that_cannot_be_read_is_malformed(workstation, tmp_path, kind, call, path, reply):
    link = connected(kind, workstation)
    prepared = Prepared(link, workstation, tmp_path)
    if path is not None:
        workstation.call("script", do=path, reply=reply)
    result = outcome(link, lambda: call(prepared))
    link.disconnect()
    assert code_of(result) is E.JSON_MALFORMED


@pytest.mark.parametrize("kind", KINDS, ids=[kind.__name__ for kind in KINDS])
def test_a_download_whose_piece_cannot_be_read_leaves_the_file_as_it_was(workstation, tmp_path, kind):
    link = connected(kind, workstation)
    assert downloaded_over_a_file(Prepared(link, workstation, tmp_path)) == (E.JSON_MALFORMED, b"what was there")
    link.disconnect()


SERVICE = "\U0001F6E0\uFE0F/"
HARDWARE_SETTINGS = {"sync_channels": [], "impedance_configurations": [], "async_channels": [],
                     "output_potentiostats": []}

# Each query job, the type its JOB_DONE names, and a whole result of it.
QUERY_JOBS = [
    ("switch_on", lambda: o.control.SwitchOnJob("MAIN:1:POT", o.PotentiostatCoupling.POTENTIOSTATIC, 0.5), "switch_on",
     {"applied_bias": 0.5, "voltage": 0.5, "current": 1e-6}),
    ("get_potentiostat_state", lambda: o.control.GetPotentiostatStateJob("MAIN:1:POT"), "get_potentiostat_state",
     {"switched_on": True, "autocompensation_on": False, "bias": 0.5, "coupling": "POTENTIOSTATIC",
      "voltage_range_index": 1, "compliance_range_index": 0, "current_range_index": 2, "bandwidth_index": 0,
      "current_range_integration_time": 0.1, "current_range_relaxation_time": 0.2,
      "active_current_range_indexes": [1], "active_bandwidth_indexes": [0]}),
    ("get_hardware_info", o.control.GetHardwareInfoJob, "get_hardware_info",
     {"workstation": {}, "paths": [], "potentiostats": [], "cards": []}),
    ("get_adc_state", lambda: o.control.GetAdcStateJob("KIR:1:KIR_U"), "get_adc_state", {"active_gain_indexes": [0]}),
    ("get_date_time", o.control.GetDateTimeJob, "get_date_time", {"datetime": "2025-01-01T00:00:00"}),
    ("get_hardware_settings", o.control.GetHardwareSettingsJob, "get_hardware_settings", HARDWARE_SETTINGS),
    ("get_hardware_property", lambda: o.control.GetHardwarePropertyJob("YLD:1", "DIGITAL_OUT"),
     "get_hardware_property", {"value": "ON"}),
    ("measure_integral", lambda: o.control.MeasureIntegralJob("MAIN:1:POT:I", 1), "measure_integral", {"value": 1e-3}),
    ("get_mesh_json_file", o.calibration.GetMeshJsonFileJob, SERVICE + "get_mesh_json_file",
     {"file": {"content": "e30="}}),
    ("get_filter_usage_matrix", lambda: o.calibration.GetFilterUsageMatrixJob("KIRO:1:KIRO_U"),
     SERVICE + "get_filter_usage_matrix", {"matrix": [[0, 1]]}),
    ("get_calibration_data", lambda: o.calibration.GetCalibrationDataJob("dc"), SERVICE + "get_calibration_data",
     {"data": {"type": "float", "value": 1.5}}),
]


def of_another_kind(value):
    return {"v": value} if isinstance(value, list) else [value]


def unreadable_results():
    """Each query job's result with its first member left out, with it of another kind, and of another kind itself:
    the name of the row, the job, its type, the result, and how the error names what it cannot read. A calibration
    data result without "data" is the workstation's answer that it holds no item."""
    for name, make, job_type, whole in QUERY_JOBS:
        first, value = next(iter(whole.items()))
        named = f'"result" member "{first}"'
        if name != "get_calibration_data":
            yield f"{name} {first} left out", make, job_type, {k: v for k, v in whole.items() if k != first}, \
                named + " is missing"
        yield f"{name} {first} of another kind", make, job_type, {**whole, first: of_another_kind(value)}, named
        yield f"{name} not an object", make, job_type, [whole], '"result" is not an object'


def result_of(job):
    return job.get_data() if isinstance(job, o.calibration.GetCalibrationDataJob) else job.get_job_result()


UNREADABLE_RESULTS = list(unreadable_results())


# A result its JOB_DONE carries is read as every record of a reply: one that cannot be read fails the run with
# JSON_MALFORMED naming the member, in both classes, and leaves no result.
@pytest.mark.parametrize("kind", KINDS, ids=[kind.__name__ for kind in KINDS])
@pytest.mark.parametrize("make, job_type, result, names", [r[1:] for r in UNREADABLE_RESULTS],
                         ids=[r[0] for r in UNREADABLE_RESULTS])
def test_a_result_that_cannot_be_read_fails_the_run(module_workstation, kind, make, job_type, result, names):
    link = connected(kind, module_workstation)
    module_workstation.call("job_result", job_type=job_type, result=result)
    job = make()
    try:
        error = outcome(link, lambda: link.do_job(job))
    finally:
        module_workstation.call("job_result", job_type=job_type)
        link.disconnect()
    assert code_of(error) is E.JSON_MALFORMED
    assert str(error).startswith("json malformed: the result of job '"), str(error)
    assert str(error).partition("could not be read: its JOB_DONE's ")[2].startswith(names), str(error)
    assert not job.was_successful()
    info = job.get_last_job_info()
    assert (info.get_status(), info.get_status_detail()) == (o.JobStatusEnum.FAILED, o.JobStatusDetailEnum.RUNTIME_ERROR)
    assert info.get_error() == error
    assert result_of(job) is None


def waiting_for_settings(link, workstation, folder):
    workstation.call("script", do="/settings/get", no_reply=True)
    return "/settings/get", link.get_settings


def holding_a_job(link, workstation, folder):
    workstation.call("job_plan", steps=[{"hold": True}])
    return "/job/start", lambda: link.do_job(o.control.ReenumerateHardwareJob())


def uploading(link, workstation, folder):
    (folder / "upload.bin").write_bytes(b"ten bytes!")
    workstation.call("script", do="/WAVE/append", no_reply=True)
    return "/WAVE/append", lambda: link.create_resource_from_file(WAVE, folder / "upload.bin")


# Calls that wait for the workstation: each makes its request and waits for what does not come.
WAITING = [
    ("get_settings waiting for its reply", waiting_for_settings),
    ("do_job holding its job", holding_a_job),
    ("upload waiting for its append", uploading),
]


@pytest.mark.parametrize("kind", KINDS, ids=[kind.__name__ for kind in KINDS])
@pytest.mark.parametrize("wait", [c[1] for c in WAITING], ids=[c[0] for c in WAITING])
def test_a_call_ended_by_the_callers_own_disconnect_says_so(workstation, tmp_path, kind, wait):
    link = connected(kind, workstation)
    link.set_request_timeout(20.0)
    path, call = wait(link, workstation, tmp_path)
    thread, results = on_thread(lambda: outcome(link, call))
    workstation.call("requests", do=path, count=1)
    link.disconnect()
    ended = ended_with(thread, results)
    assert isinstance(ended, o.ErrorObject)
    # Not "network connection closed by remote peer": the workstation and the network did nothing.
    assert ended.get_error_code_enum() is E.STOPPED_MANUALLY, str(ended)


def parent_not_writable(folder):
    (folder / "locked").mkdir(mode=0o555)
    return folder / "locked" / "new" / "copy.bin", errno.EACCES


def a_regular_file_in_the_path(folder):
    (folder / "file").write_bytes(b"")
    return folder / "file" / "new" / "copy.bin", errno.ENOTDIR


def a_folder_without_search_right(folder):
    (folder / "closed").mkdir(mode=0o666)
    return folder / "closed" / "new" / "copy.bin", errno.EACCES


def a_folder_at_the_name(folder):
    (folder / "copy.bin").mkdir()
    return folder / "copy.bin", errno.EISDIR


def a_file_it_may_not_write(folder):
    (folder / "copy.bin").write_bytes(b"old")
    (folder / "copy.bin").chmod(0o444)
    return folder / "copy.bin", errno.EACCES


def a_link_into_a_missing_folder(folder):
    (folder / "copy.bin").symlink_to("missing/copy.bin")
    return folder / "copy.bin", errno.ENOENT


def a_fifo_without_a_reader(folder):
    os.mkfifo(folder / "copy.bin")
    return folder / "copy.bin", errno.ENXIO


# Why a save cannot open its file, and the system's reason: a download and an export give the same error for it,
# FILE_COULD_NOT_BE_OPENED with that reason (after the export's "could not open the file for writing: "), whether the
# folder cannot be made, the file cannot be opened at once, or the file a link leads to can be made only once the
# content is ready.
CAUSES = [parent_not_writable, a_regular_file_in_the_path, a_folder_without_search_right, a_folder_at_the_name,
          a_file_it_may_not_write, a_link_into_a_missing_folder, a_fifo_without_a_reader]


def saved_apart(workstation, target, limit="none"):
    """The error code's name and message of a download and of an export to the target, each in a process of its own
    without root's rights over files, of more than 64 KiB each."""
    prefix = without_permission_overrides()
    return {"download": written_apart(limit, "download", workstation.port, put(workstation, 500_000).get_id(), target,
                                      prefix=prefix),
            "export": written_apart(limit, "export", 20_000, target, prefix=prefix)}


@pytest.mark.parametrize("cause", CAUSES, ids=[c.__name__ for c in CAUSES])
def test_a_save_that_cannot_open_its_file_gives_one_code_whichever_writer_saves(workstation, tmp_path, cause):
    target, error_number = cause(tmp_path)
    reason = os.strerror(error_number)
    assert saved_apart(workstation, target) == {
        "download": ["FILE_COULD_NOT_BE_OPENED", f"file '{target}' could not be opened: {reason}"],
        "export": ["FILE_COULD_NOT_BE_OPENED",
                   f"file '{target}' could not be opened: could not open the file for writing: {reason}"]}


def test_a_save_beyond_a_file_size_limit_gives_one_code_whichever_writer_saves(workstation, tmp_path):
    target = tmp_path / "copy.bin"
    reason = os.strerror(errno.EFBIG)
    assert saved_apart(workstation, target, limit=65_536) == {
        "download": ["FILE_COULD_NOT_BE_WRITTEN", f"file '{target}' could not be written: {reason}"],
        "export": ["FILE_COULD_NOT_BE_WRITTEN",
                   f"file '{target}' could not be written: an error occurred while writing the file: {reason}"]}


# Offsets into a resource of 1000 bytes: at its end nothing is left to read; past it, the caller's argument is wrong.
OFFSETS = [
    ("at the end", 1000, b""),
    ("one past the end", 1001, E.PARAMETER_VALUE_TOO_HIGH),
    ("far past the end", 5000, E.PARAMETER_VALUE_TOO_HIGH),
]


@pytest.mark.parametrize("kind", KINDS, ids=[kind.__name__ for kind in KINDS])
@pytest.mark.parametrize("offset, expected", [c[1:] for c in OFFSETS], ids=[c[0] for c in OFFSETS])
def test_an_offset_past_the_end_of_a_resource_is_the_callers_argument(workstation, kind, offset, expected):
    link = connected(kind, workstation)
    resource = put(workstation, 1000)
    result = outcome(link, lambda: link.retrieve_resource(resource, 0, offset))
    link.disconnect()
    assert code_of(result) == expected
    if isinstance(result, o.ErrorObject):
        assert str(result) == f"parameter 'offset' is too high: '{offset}' > '1000' must be false"
