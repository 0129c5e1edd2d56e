"""".mev" snapshot files ("With Header"), as the workstation's resource browser
saves a job-result resource: the resource's description as JSON, one 0x00
byte, then the resource's content.

Built from this workstation's own job model and payload encoder (results.py):
the description is the one a JOB_RESULT resource has here, plus
"workstation_info" (the identity of "/id" with the protocol version the
payload was encoded for). Each of "size", "workstation_info",
"header"."job_info" and "header"."number_of_rows" can be left out.
"""

import base64
import json
import uuid

from identity import DEFAULT_IDENTITY
from jobs import Job
from results import IMPEDANCE_JOB_TYPES, dc_measurement, eis_measurement, encode_dc, encode_eis


def snapshot(job_type, rows, protocol_version=12, size=True, workstation_info=True, job_info=True,
             number_of_rows=True, job=None, options=None, members=None, header_members=None):
    """The bytes of a snapshot of one finished job's result, and the measurement
    they encode. `job` adds to the job as a start request carries it ("job_meta",
    "parameters"; without "parameters" the job information has none), `options`
    are the job options it ran with; `members` and `header_members` replace or
    add members of the description and of its "header"."""
    job = {"type": job_type, **(job or {})}
    finished = Job("job-snapshot", job, options=options, status="RUNNING")
    finished.set_status("FINISHED", "RUN_TO_COMPLETION")
    info = dict(finished.info)
    if "parameters" not in job:
        del info["parameters"]

    if job_type in IMPEDANCE_JOB_TYPES:
        measurement = eis_measurement(job_type, rows, protocol_version)
        payload, sub_type = encode_eis(measurement), "DATASET_AC"
    else:
        measurement = dc_measurement(job_type, rows)
        payload, sub_type = encode_dc(measurement), "DATASET_DC"

    header = {"job_data_header": measurement["header"]}
    if job_info:
        header["job_info"] = info
    if number_of_rows:
        header["number_of_rows"] = rows
    header.update(header_members or {})
    description = {"resource_id": uuid.uuid4().hex, "type": "JOB_RESULT", "sub_type": sub_type,
                   "created_by": "JOB", "job_id": info["job_id"], "name": f"{info['job_id']}.result",
                   "created": info["ended"], "updated": info["ended"]}
    if size:
        description["size"] = len(payload)
    description["header"] = header
    if workstation_info:
        description["workstation_info"] = {**DEFAULT_IDENTITY, "protocol_version": protocol_version}
    description.update(members or {})
    return json.dumps(description).encode() + b"\0" + payload, measurement


async def cmd_mev_snapshot(path=None, **arguments):
    """Makes a snapshot (arguments of `snapshot`); writes it to `path` when given."""
    data, measurement = snapshot(**arguments)
    if path is not None:
        with open(path, "wb") as file:
            file.write(data)
    return {"data": base64.b64encode(data).decode(), "measurement": measurement}


def register(workstation):
    workstation.commands["mev_snapshot"] = cmd_mev_snapshot
