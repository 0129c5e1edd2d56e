"""Writes the seed inputs of the fuzz targets from the test workstation's own
messages, results, snapshot files and identity (tests/simulator):
corpus/messages, corpus/payloads, corpus/live_rows, corpus/job_list and corpus/mev, and corpus/xml through the
library's own XML exporter (write_xml_fuzz_seeds of the test build, named by
the first argument; default build/test/fuzz/write_xml_fuzz_seeds). Run it
again when the test workstation's messages change.

A messages seed is one selector byte, then one batch per request of the run in
messages_fuzzer.cpp, batches separated by a blank line; "@@" is the request id.
"""

import base64
import json
import pathlib
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "simulator"))

from calibration_jobs import (DEFAULT_MATRIX, DEFAULT_MESH, GET_CALIBRATION_DATA, GET_FILTER_USAGE_MATRIX,  # noqa: E402
                              GET_MESH_JSON_FILE, _answered)
from control_jobs import HARDWARE_INFO, Device, main_potentiostat_settings, off_state  # noqa: E402
from identity import DEFAULT_IDENTITY  # noqa: E402
from protocol import error_object  # noqa: E402
from results import dc_measurement, eis_measurement, encode_dc, encode_eis  # noqa: E402
from settings import DEFAULT_SETTINGS  # noqa: E402
from snapshots import snapshot  # noqa: E402

NO_ERROR = error_object("NONE", "no error occoured")
NOT_FOUND = error_object("ID_NOT_FOUND", "could not find {0} with {1} '{2}'", ["resource", "resource_id", "r-1"])


def line(message):
    return json.dumps(message, separators=(",", ":"))


def reply(**fields):
    return {"type": "REPLY", "request_id": "@@", "status": "SUCCESS", **fields}


# The parameters of the jobs messages_fuzzer.cpp runs, as the workstation echoes them in the job information.
PARAMETERS = {
    "cv": {"start_value": 0.0, "first_vertex": 0.5, "second_vertex": -0.5, "end_value": 0.0, "scan_rate": 0.1,
           "output_data_rate": 10.0, "num_cycles": 1.0, "autorange": True, "current_range": 0.0,
           "turn_limit_check": False, "upper_turn_boundary": 0.0, "lower_turn_boundary": 0.0, "step_height": 0.001,
           "ir_drop": 0.0},
    "eis": {"bias": 0.0, "frequency_range": {"type": "generate", "min_frequency": 10.0, "max_frequency": 1000.0,
                                             "start_frequency": 1000.0, "points_per_decade_upper": 1,
                                             "points_per_decade_lower": 1, "pre_duration": 0.0, "pre_waves": 1,
                                             "meas_duration": 0.0, "meas_waves": 1, "amplitude": 0.01}},
    "switch_on": {"potentiostat": "MAIN:1:POT", "coupling": "GALVANOSTATIC", "bias": 0.5, "voltage_range_index": 1,
                  "compliance_range_index": 0},
    "get_potentiostat_state": {"potentiostat": "MAIN:1:POT"},
    "beep": {"frequency": 1000.0, "duration": 0.1},
    "get_adc_state": {"adc": "KIR:1"},
    "get_hardware_property": {"uri": "MAIN:1:POT", "key": "serial"},
    "measure_integral": {"channel": "MAIN:1:POT:I", "duration": 0.5},
    GET_CALIBRATION_DATA: {"calibration_type": "dc_offset", "calibration_path": "MAIN:1:POT", "indexes": [0, 1]},
    GET_FILTER_USAGE_MATRIX: {"kiro_path": "KIRO:1:IN1"},
}


# The cv parameters with the literals NaN and the infinities (an open-ended limit) and doubles of 17 digits.
LITERALS_AND_17_DIGITS = {**PARAMETERS["cv"], "upper_turn_boundary": float("inf"), "lower_turn_boundary": float("-inf"),
                          "ir_drop": float("nan"), "scan_rate": 0.97570192310923609, "first_vertex": 1.9398150076821903,
                          "second_vertex": -7.2718592726760551}


def job_info(job_id, job_type, status="FINISHED", error=NO_ERROR):
    return {"job_id": job_id, "status": status, "status_detail": "RUN_TO_COMPLETION" if status == "FINISHED"
            else "NOT_FINISHED", "created": "2026-01-01T00:00:00.000", "started": "2026-01-01T00:00:01.000",
            "ended": "", "job_meta": {"sample": "A1"}, "error": error, "type": job_type, "parameters": PARAMETERS.get(job_type, {}),
            "stop_conditions": [], "options": {}}


def brief(info):
    """The job information as events may carry it: without parameters, times and options."""
    return {key: info[key] for key in ("job_id", "status", "status_detail", "error", "type")}


def event(**fields):
    return {"type": "EVENT", "event": fields}


def binary_line(payload):
    # A newline would end the line: the value changes a little, the shape stays.
    return "#" + payload.replace(b"\n", b"\x0b").decode("latin-1")


def job_batches(job_type, impedance, protocol_version=12):
    job_id = f"job-{job_type}-01"
    running = job_info(job_id, job_type, "RUNNING")
    done = job_info(job_id, job_type)
    start = [reply(job_info=running),
             event(type="JOB_STATUS_UPDATE", new_status="RUNNING", job_info=brief(running)),
             event(type="MESSAGE_FROM_JOB", message={"severity": "INFO", "message": "started", "job_id": job_id,
                                                    "date_time": "2026-01-01T00:00:01"}),
             event(type="MESSAGE_FROM_SERVER", message={"severity": "WARNING", "message": "warm",
                                                       "date_time": "2026-01-01T00:00:01"})]
    if impedance:
        m = eis_measurement(job_type, 2, protocol_version)
        start.append(event(type="LIVE_DATA_HEADER_EIS", header=m["header"], job_info=brief(running)))
        for row in range(m["rows"]):
            def at(groups):
                return [[column[row] for column in entry] for entry in groups]
            start.append(event(type="LIVE_DATA_ROW_EIS", impedances=at(m["impedances"]), paths=at(m["paths"]),
                               paths_waves=[path[0] for path in m["waves"]], async_paths=at(m["async_paths"]),
                               potentiostats=at(m["potentiostats"]),
                               meta=[column[row] for column in m["meta"]]))
        start.append(event(type="LIVE_DATA_WAVES", offset=0, full_wave_size=len(m["waves"][0][0]),
                           paths_waves=[path[0] for path in m["waves"]]))
        payload, sub_type = encode_eis(m), "DATASET_AC"
        header = {"job_info": done, "job_data_header": m["header"], "number_of_rows": m["rows"]}
    else:
        m = dc_measurement(job_type, 4)
        rows = [list(row) for row in zip(*m["columns"])]
        start.append(event(type="LIVE_DATA_HEADER", header=m["header"], job_info=brief(running)))
        start += [event(type="LIVE_DATA_ROWS", data=rows[i:i + 2]) for i in range(0, len(rows), 2)]
        payload, sub_type = encode_dc(m), "DATASET_DC"
        header = {"job_info": done, "job_data_header": m["header"]}
    start += [event(type="LIVE_DATA_FINISHED", job_info=brief(done)),
              event(type="JOB_STATUS_UPDATE", new_status="FINISHED", job_info=brief(done)),
              {"type": "JOB_DONE", "request_id": "@@", "error": NO_ERROR, "job_info": done}]
    result = {"resource_id": "r-1", "type": "JOB_RESULT", "sub_type": sub_type, "created_by": "JOB",
              "job_id": job_id, "name": f"{job_id}.result", "created": "2026-01-01T00:00:02+00:00",
              "updated": "2026-01-01T00:00:02+00:00", "size": len(payload), "header": header}
    download = [[reply(resources=[result])], [reply(), binary_line(payload)]]
    if impedance:
        download.append([reply(workstation={**DEFAULT_IDENTITY, "protocol_version": protocol_version})])
    return done, [start], download


def query_batches(job_type, result):
    info = job_info(f"job-{job_type}-02", job_type)
    return [[reply(job_info=job_info(info["job_id"], job_type, "RUNNING")),
             {"type": "JOB_DONE", "request_id": "@@", "error": NO_ERROR, "job_info": info, "result": result}]]


WAVE = {"resource_id": "w-1", "type": "WAVE", "sub_type": "DEFAULT", "created_by": "CLIENT", "job_id": "",
        "name": "wave.csv", "created": "2026-01-01T00:00:00+00:00", "updated": "2026-01-01T00:00:00+00:00",
        "size": 12, "header": None}


def later_batches(done):
    connection = {"connection_id": "1", "connected_since": "2026-01-01T00:00:00+00:00", "remote_addr": "127.0.0.1",
                  "remote_port": 50000, "target": "/default", "user_agent": "ostrel_link", "using_tls": False}
    return [
        [reply(job_info=done)],
        [reply(jobs=[brief(done)])],
        [reply(jobs=[brief(done), job_info("job-x-02", "beep", "FAILED", NOT_FOUND)])],
    ], [
        [reply(settings=DEFAULT_SETTINGS)],
        [reply(status="FAILED", error=error_object("SETTINGS_NOT_APPLIED", "settings not applied"),
               settings={"system_name": {"status": "SUCCESS"},
                         "beep_enabled": {"status": "FAILED", "error": error_object(
                             "INVALID_PARAMETER", "invalid value for setting '{0}'", ["beep_enabled"])}})],
        [reply(resources=[WAVE])],
        [reply(resource=WAVE)],
        [reply(data=base64.b64encode(b"0.1,0.2,0.3\n").decode(), resource_total_size=12)],
        [reply(), "#0.1,0.2,0.3;"],
        [reply(workstation=DEFAULT_IDENTITY)],
        [reply(workstation_status={"uptime": 12, "busy": False, "last_dc_calibration": "2026-01-01T00:00:00Z"})],
        [reply(connections=[connection])],
        [reply(connection=connection)],
        [reply(status="FAILED", error=error_object("INVALID_PARAMETER", "parameter '{0}' out of range {1:.3f}",
                                                   ["scan_rate", 0.5]))],
    ]


def messages_seed(selector, batches):
    text = "\n\n".join("\n".join(m if isinstance(m, str) else line(m) for m in batch) for batch in batches)
    return bytes([selector]) + text.encode("latin-1")


def hardware_settings():
    device = Device()
    device.settings = main_potentiostat_settings()
    device.settings["channels"].append({"uri": "MAIN:1:TEMPERATURE~AUX:1", "dimension": "temperature", "unit": "K",
                                        "polynomial": [0.0, 1.0]})
    return device.hardware_settings({"parameters": {}})


# In the order of messages_fuzzer.cpp's query jobs.
QUERY_JOBS = [
    ("switch_on", {"applied_bias": 0.5, "voltage": 0.0, "current": 0.5}),
    ("get_potentiostat_state", off_state()),
    ("get_hardware_info", HARDWARE_INFO),
    ("get_adc_state", {"active_gain_indexes": [0, 1, 2]}),
    ("get_date_time", {"datetime": "2026-01-01T00:00:00"}),
    ("get_hardware_property", {"value": 3000000000}),
    ("measure_integral", {"value": 5e-4}),
    ("get_hardware_settings", hardware_settings()),
    (GET_CALIBRATION_DATA, {"data": _answered({"type": "spectra", "value": {10.0: (1.5, -0.25), 1e5: (2.0, 0.5)}})}),
    (GET_MESH_JSON_FILE, {"file": {"name": "mesh.json", "content": base64.b64encode(DEFAULT_MESH).decode()}}),
    (GET_FILTER_USAGE_MATRIX, {"matrix": DEFAULT_MATRIX}),
]

# The other forms of calibration data, each a seed of its own.
CALIBRATION_DATA = [
    {"type": "float", "value": 1.25},
    {"type": "float_vector", "value": [0.5, 1.5, 2.5]},
    {"type": "string", "value": "KIRO-2026"},
]


def write(folder, name, data):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def live_rows_seeds():
    """Rows events as the test workstation sends them, and in forms that only
    the general parser reads."""
    folder = HERE / "corpus" / "live_rows"
    rows = [list(row) for row in zip(*dc_measurement("cv", 10)["columns"])]
    rows_event = event(type="LIVE_DATA_ROWS", data=rows)
    write(folder, "ten-rows", json.dumps(rows_event, separators=(",", ":")).encode())
    write(folder, "members-and-white-space",
          json.dumps({"id": 7, **event(type="LIVE_DATA_ROWS", data=rows[:2], job_id="job-0001", n=None)},
                     indent=1).encode())
    write(folder, "number-forms",
          b'{"type":"EVENT","event":{"type":"LIVE_DATA_ROWS","data":[[-0,-0.0,1E5,4.9e-324,18446744073709551616],'
          b'[0.30000000000000000004,1.7976931348623157e308,1e400],[]]}}')
    write(folder, "literals-comment-trailing-comma",
          b'{"type":"EVENT",/* c */"event":{"type":"LIVE_DATA_ROWS","data":[[NaN,Infinity,-Infinity],],}}')


def job_list_seeds():
    """Replies to the job list for the waits of job_list_fuzzer.cpp (requests "req-1" and "req-2", jobs "job-0001"
    and "job-0002"), as the test workstation sends them, and in forms that the filter leaves to the general parser."""
    folder = HERE / "corpus" / "job_list"
    failed = error_object("QUEUE_FULL", "queue full")
    listed = [job_info("job-0003", "cv"), job_info("job-0001", "cv", "FAILED", failed), job_info("job-0002", "eis"),
              job_info("job-0001", "cv")]
    write(folder, "three-jobs", json.dumps({**reply(jobs=listed), "request_id": "req-1"}).encode())
    write(folder, "escapes-comments-and-other-members",
          b'{"typ\u0065":"REPLY",/* c */"status":"SUCCESS","x":[1,{"job_id":"job-0001"}],"jo\u0062s":['
          b'7,{"job_id":12},{"status":"RUNNING","job\u005fid":"job-000\u0032","n":[-0,NaN,1e400]},'
          b'{"job_id":"job-0001","status":"FINISHED","name":"\ud83d\ude00\\n"},],"request_id":"req-2"}')
    # Entries of other programs' jobs that the library cannot read whole: the list gives them without those members.
    write(folder, "entries-it-cannot-read-whole", json.dumps({**reply(jobs=[
        {**job_info("job-0003", "cv"), "parameters": {"scan_rate": 0.1}},
        {**job_info("job-0001", "cv"), "job_meta": {"sample": 1}}]), "request_id": "req-1"}).encode())
    write(folder, "refused-forms",
          b'{"type":"REPLY","request_id":"req-1","jobs":[{"job_id":"job-0001","job_id":"job-0002"}],"jobs":[]}')


def write_unreadable_results(messages):
    """Each query job's result with its first member of another kind: the run fails naming it."""
    for index, (query_type, result) in enumerate(QUERY_JOBS):
        done, start, download = job_batches("cv", False)
        first, value = next(iter(result.items()))
        unreadable = {**result, first: {"v": value} if isinstance(value, list) else [value]}
        write(messages, f"cv-{query_type.rpartition('/')[2]}-unreadable",
              messages_seed(index << 1, start + query_batches(query_type, unreadable)))


def main():
    live_rows_seeds()
    job_list_seeds()
    messages = HERE / "corpus" / "messages"
    for impedance, job_type in ((False, "cv"), (True, "eis")):
        for index, (query_type, result) in enumerate(QUERY_JOBS):
            done, start, download = job_batches(job_type, impedance)
            jobs, rest = later_batches(done)
            selector = (index << 1) | int(impedance)
            batches = start + query_batches(query_type, result) + jobs + download + rest
            write(messages, f"{job_type}-{query_type.rpartition('/')[2]}", messages_seed(selector, batches))
    calibration_index = [name for name, _ in QUERY_JOBS].index(GET_CALIBRATION_DATA)
    for data in CALIBRATION_DATA:
        done, start, download = job_batches("cv", False)
        batches = start + query_batches(GET_CALIBRATION_DATA, {"data": data})
        write(messages, f"cv-calibration-{data['type']}", messages_seed(calibration_index << 1, batches))
    write_unreadable_results(messages)
    # An older workstation: one wave per row in the result.
    done, start, download = job_batches("eis", True, protocol_version=9)
    jobs, rest = later_batches(done)
    batches = start + query_batches(*QUERY_JOBS[1]) + jobs + download + rest
    write(messages, "eis-protocol-9", messages_seed((1 << 1) | 1, batches))
    # Every request refused.
    failed = [[reply(status="FAILED", error=NOT_FOUND)]] * 20
    write(messages, "all-failed", messages_seed(0, failed))

    payloads = HERE / "corpus" / "payloads"
    m = dc_measurement("cv", 21)
    write(payloads, "dc-21-rows", struct.pack("<4BQB", 0, 3, 0, 0, 0, 12) + encode_dc(m))
    for version in (9, 12):
        m = eis_measurement("eis", 8, version)
        wave_bits = 0 if version == 9 else 6
        # Meta: frequency (+ wave_id, wave_size) + 2; 1 impedance, 2 paths, 1 asynchronous path, 1 potentiostat.
        groups = 1 | (2 << 2) | (1 << 4) | (1 << 6)
        head = struct.pack("<4BQB", 1 | wave_bits, 2, groups, 2, m["rows"], version)
        write(payloads, f"eis-protocol-{version}", head + encode_eis(m))
        write(payloads, f"eis-protocol-{version}-rows-from-payload",
              struct.pack("<4BQB", 1 | wave_bits, 2, groups, 2, 0, version) + encode_eis(m))

    mev = HERE / "corpus" / "mev"
    write(mev, "cv-21-rows.mev", snapshot("cv", 21)[0])
    write(mev, "eis-protocol-12.mev", snapshot("eis", 6)[0])
    write(mev, "eis-protocol-9.mev", snapshot("eis", 6, protocol_version=9)[0])
    write(mev, "eis-bare.mev", snapshot("eis", 4, size=False, workstation_info=False, job_info=False,
                                        number_of_rows=False)[0])
    write(mev, "cv-with-parameters.mev", snapshot("cv", 5, job={"parameters": PARAMETERS["cv"],
                                                                 "job_meta": {"sample": "A1"}})[0])
    write(mev, "cv-literals-and-17-digits.mev", snapshot("cv", 5, job={"parameters": LITERALS_AND_17_DIGITS})[0])

    writer = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else HERE.parent / "build/test/fuzz/write_xml_fuzz_seeds")
    with tempfile.TemporaryDirectory() as scratch:
        hardware = pathlib.Path(scratch) / "hardware-info.json"
        hardware.write_text(json.dumps(HARDWARE_INFO))
        subprocess.run([str(writer), str(hardware), *sorted(str(p) for p in payloads.iterdir() if "from-payload" not in p.name),
                        str(HERE / "corpus" / "xml")], check=True)


if __name__ == "__main__":
    main()
