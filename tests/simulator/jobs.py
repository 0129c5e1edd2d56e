"""Jobs: "/job/start" runs a scripted job, "/job/check_parameters", "/stop",
"/job/list" and "/job/info".

Each "/job/start" takes the next queued plan (command `job_plan`), or runs a job
that finishes at once when none is queued. A run answers the start, then goes
through the plan's steps on the connection that started it, one message per
step `interval` seconds apart, and ends with JOB_DONE; a plan with `result_rows`
leaves a result resource behind (results.py). A finished job's JOB_DONE carries
the "result" that its type is answered with: the one set by the command
`job_result`, else the one a module's maker in `workstation.job_results` gives.
See README.md.
"""

import asyncio
import datetime
import itertools
import json
import os
import signal

from protocol import error_object, failed
from results import JobResults

NO_ERROR = error_object("NONE", "no error occoured")
DONE_STATUSES = ("FINISHED", "FAILED", "DELETED")
_UNSET = object()


def _now():
    return datetime.datetime.now().isoformat(timespec="milliseconds")


class Job:
    """One job the workstation knows; `info` is its job information as sent."""

    def __init__(self, job_id, job=None, options=None, status="PENDING", error=None):
        job = job or {}
        self.info = {
            "job_id": job_id, "status": status, "status_detail": "NOT_FINISHED", "created": _now(),
            "started": "", "ended": "", "job_meta": job.get("job_meta", {}), "error": error or NO_ERROR,
            "type": job.get("type", ""), "parameters": job.get("parameters", {}),
            "stop_conditions": job.get("stop_conditions", []), "options": options or {}}
        self.released = asyncio.Event()
        self.stopped = False

    def set_status(self, status, detail=None):
        self.info["status"] = status
        if detail is not None:
            self.info["status_detail"] = detail
        if status == "RUNNING" and not self.info["started"]:
            self.info["started"] = _now()
        if status in DONE_STATUSES:
            self.info["ended"] = _now()


class Jobs:
    def __init__(self, workstation):
        self.workstation = workstation
        self.jobs = []
        self.plans = []
        self.numbers = itertools.count(1)
        self.result_data = JobResults(workstation)
        # Job type -> make(job_info): the result of a finished job of that type, None for none.
        self.result_makers = {}
        # Job type -> the result every finished job of that type gets instead (command `job_result`).
        self.results = {}
        # Job type -> async after(peer, job_info): what a finished job of that type does after its JOB_DONE.
        self.after_done = {}

    def find(self, job_id):
        return next((job for job in self.jobs if job.info["job_id"] == job_id), None)

    # Endpoints

    async def start(self, peer, request):
        plan = self._next_plan()
        options = {key: request[key] for key in ("bypass_queue", "discard_result_data") if key in request}
        job = Job(plan.get("job_id") or f"job-{next(self.numbers):04d}", request.get("job"), options)
        self.jobs.append(job)
        if plan.get("start_delay", 0) > 0:
            # Read late, as by a busy workstation: the job exists, its start reply comes after the delay.
            self.workstation.spawn(self._answer_start(peer, request, job, plan))
        else:
            await self._answer_start(peer, request, job, plan)

    async def _answer_start(self, peer, request, job, plan):
        await asyncio.sleep(plan.get("start_delay", 0))
        reply = {"status": "SUCCESS"}
        if plan.get("job_info_in_reply", True):
            reply["job_info"] = dict(job.info)
        await self.workstation.send_message(peer, {"json": {"type": "REPLY", "request_id": request["request_id"],
                                                            **reply}})
        self.workstation.spawn(self._run(peer, request["request_id"], job, plan))

    async def check_parameters(self, peer, request):
        if not isinstance(request.get("job"), dict):
            return failed("JSON_OBJECT_EXPECTED", "json object expected")
        return {}

    async def stop(self, peer, notice):
        """Stops the jobs still running: each ends FAILED, stopped by the user, after its current step."""
        for job in self.jobs:
            if job.info["status"] not in DONE_STATUSES:
                job.stopped = True
                job.released.set()

    async def job_list(self, peer, request):
        exclude_finished = request.get("exclude_finished", False)
        return {"jobs": [dict(job.info) for job in self.jobs
                         if not (exclude_finished and job.info["status"] in DONE_STATUSES)]}

    async def job_info(self, peer, request):
        job = self.find(request.get("job_id"))
        if job is None:
            return failed("ID_NOT_FOUND", "could not find {0} with {1} '{2}'",
                          ["job", "job_id", str(request.get("job_id"))])
        return {"job_info": dict(job.info)}

    # The run

    def _next_plan(self):
        if not self.plans:
            return {}
        plan = self.plans[0]
        plan["times"] -= 1
        if plan["times"] == 0:
            self.plans.pop(0)
        return plan

    async def _send_event(self, peer, event):
        await self.workstation.send_message(peer, {"json": {"type": "EVENT", "event": event}})

    async def _step(self, peer, job, step, request_id):
        info = job.info
        if "status" in step:
            job.set_status(step["status"], step.get("status_detail"))
            await self._send_event(peer, {"type": "JOB_STATUS_UPDATE", "new_status": step["status"],
                                          "job_info": dict(info)})
        elif "log" in step:
            message = {"severity": "MESSAGE", "date_time": _now(), "job_id": info["job_id"], **step["log"]}
            await self._send_event(peer, {"type": "MESSAGE_FROM_JOB", "message": message})
        elif "server_log" in step:
            message = {"severity": "MESSAGE", "date_time": _now(), **step["server_log"]}
            await self._send_event(peer, {"type": "MESSAGE_FROM_SERVER", "message": message})
        elif "header" in step:
            await self._send_event(peer, {"type": "LIVE_DATA_HEADER", "header": step["header"],
                                          "job_info": dict(info)})
        elif "header_eis" in step:
            await self._send_event(peer, {"type": "LIVE_DATA_HEADER_EIS", "header": step["header_eis"],
                                          "job_info": dict(info)})
        elif "rows" in step:
            await self._send_event(peer, {"type": "LIVE_DATA_ROWS", "data": step["rows"]})
        elif "row_eis" in step:
            await self._send_event(peer, {"type": "LIVE_DATA_ROW_EIS", **step["row_eis"]})
        elif "waves" in step:
            await self._send_event(peer, {"type": "LIVE_DATA_WAVES", **step["waves"]})
        elif "live_data_finished" in step:
            await self._send_event(peer, {"type": "LIVE_DATA_FINISHED", "job_info": dict(info)})
        elif "event" in step:
            await self._send_event(peer, step["event"])
        elif "message" in step:
            await self.workstation.send_message(peer, step["message"], {"request_id": request_id})
        elif "hold" in step:
            await job.released.wait()
            job.released.clear()
        else:
            raise ValueError(f"unknown job step {step!r}")

    async def _run(self, peer, request_id, job, plan):
        interval = plan.get("interval", 0)
        end = plan.get("end", {})
        for step in plan.get("steps", []):
            await asyncio.sleep(interval)
            await self._step(peer, job, step, request_id)
            if job.stopped:
                end = {"status": "FAILED", "status_detail": "STOPPED_BY_USER",
                       "error": error_object("STOPPED_MANUALLY", "manually stopped")}
                break
        await asyncio.sleep(interval)
        job.set_status(end.get("status", "FINISHED"), end.get("status_detail", "RUN_TO_COMPLETION"))
        job.info["error"] = end.get("error", NO_ERROR)
        if "result_rows" in plan and not job.info["options"].get("discard_result_data", False):
            await self.result_data.store(job.info, plan["result_rows"])
        if not plan.get("job_done", True):
            return
        done = {"type": "JOB_DONE", "request_id": request_id, "error": job.info["error"], "job_info": dict(job.info)}
        if "result" in end:
            done["result"] = end["result"]
        elif job.info["status"] == "FINISHED":
            self._add_type_result(done, job)
        if plan.get("interrupt_before_done") is not None:
            os.kill(plan["interrupt_before_done"], signal.SIGINT)
        await peer.connection.send(json.dumps(done))
        after = self.after_done.get(job.info["type"])
        if after is not None and job.info["status"] == "FINISHED":
            await after(peer, job.info)

    def _add_type_result(self, done, job):
        job_type = job.info["type"]
        # The maker runs also when a set result replaces its own, so that the job
        # still acts (a switch-on still switches the potentiostat on).
        make = self.result_makers.get(job_type)
        result = make(job.info) if make is not None else None
        if job_type in self.results:
            done["result"] = self.results[job_type]
        elif result is not None:
            done["result"] = result

    # Control commands

    async def cmd_job_plan(self, times=1, **plan):
        """Queues the plan of the next `times` job starts."""
        unknown = plan.keys() - {"job_id", "job_info_in_reply", "steps", "interval", "end", "job_done",
                                 "result_rows", "interrupt_before_done", "start_delay"}
        if unknown:
            raise ValueError(f"unknown plan keys {sorted(unknown)}")
        self.plans.append({"times": times, **plan})

    async def cmd_job_result(self, job_type, result=_UNSET):
        """Answers every later finished job of the type with `result` (null included); without one, as before."""
        if result is _UNSET:
            self.results.pop(job_type, None)
        else:
            self.results[job_type] = result

    async def cmd_job_add(self, job_id, status="RUNNING", job_type="", error=None, parameters=None):
        """A job the workstation knows without a start on any connection."""
        job = Job(job_id, {"type": job_type, "parameters": {} if parameters is None else parameters}, status=status,
                  error=error)
        job.set_status(status)
        self.jobs.append(job)

    async def cmd_job_release(self, job_id=None, timeout=5):
        """Lets the job (the latest one by default) go past its next "hold" step."""
        def held():
            candidates = [job for job in self.jobs if job_id is None or job.info["job_id"] == job_id]
            return candidates[-1] if candidates else None
        await self.workstation.wait_until(lambda: held() is not None, timeout, f"job {job_id}")
        held().released.set()

    async def cmd_jobs(self):
        return {"jobs": [dict(job.info) for job in self.jobs]}


def register(workstation):
    jobs = Jobs(workstation)
    workstation.endpoints["/job/start"] = jobs.start
    workstation.endpoints["/job/check_parameters"] = jobs.check_parameters
    workstation.endpoints["/job/list"] = jobs.job_list
    workstation.endpoints["/job/info"] = jobs.job_info
    workstation.notices["/stop"] = jobs.stop
    # Modules listed after this one add the result makers of their job types here.
    workstation.job_results = jobs.result_makers
    workstation.job_after_done = jobs.after_done
    for name in ("job_plan", "job_result", "job_add", "job_release", "jobs"):
        workstation.commands[name] = getattr(jobs, f"cmd_{name}")
    workstation.commands["job_result_data"] = jobs.result_data.cmd_job_result_data
