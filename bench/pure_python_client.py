"""The client a user would write instead of using the library: asyncio,
`websockets` and `json`, doing the same work against the benchmark peer.

It pairs replies with requests by their request id, hands events to the
callbacks registered for their type, reads records out of the replies and
decodes a DC result into one array of doubles per column. For the latency of
paced events it takes each event's latency in its callback, on the event
loop's thread, or with `--handoff 1` puts the event's rows into a
`queue.Queue` that a handler thread of its own reads and takes it there: what
a plain program pays to keep its handlers off the thread that reads.

    python pure_python_client.py rtt|rows|download|latency --port N [options]

prints one JSON object with the figures."""

import asyncio
import json
import queue
import threading
import time
import uuid
from array import array
from dataclasses import dataclass

from websockets.asyncio.client import connect

from benchutil import PeakGrowth, client_arguments, cpu_seconds, percentile, print_figures

# What the loop's thread puts into the handler thread's queue after the last event.
NO_MORE_EVENTS = None


@dataclass
class WorkstationStatus:
    uptime: int
    busy: bool
    last_dc_calibration: str


class PurePythonClient:
    def __init__(self, websocket):
        self.websocket = websocket
        self.handlers = {}

    def on_event(self, event_type, callback):
        self.handlers.setdefault(event_type, []).append(callback)

    def _dispatch(self, message):
        """Events go to their callbacks; replies and job-done messages are returned."""
        if isinstance(message, bytes):
            return None
        received = json.loads(message)
        if received.get("type") == "EVENT":
            event = received.get("event", {})
            for callback in self.handlers.get(event.get("type"), ()):
                callback(event)
            return None
        return received

    async def _receive_until(self, message_type, request_id):
        while True:
            received = self._dispatch(await self.websocket.recv())
            if received and received.get("type") == message_type and received.get("request_id") == request_id:
                return received

    async def request(self, path, **fields):
        request_id = str(uuid.uuid4())
        await self.websocket.send(json.dumps({"do": path, **fields, "request_id": request_id}))
        reply = await self._receive_until("REPLY", request_id)
        if reply.get("status") != "SUCCESS":
            raise RuntimeError(f"{path}: {reply.get('error')}")
        return reply

    async def workstation_status(self):
        status = (await self.request("/status"))["workstation_status"]
        return WorkstationStatus(int(status["uptime"]), bool(status["busy"]), str(status["last_dc_calibration"]))

    async def run_job(self, job_type):
        """Starts the job and waits for its end; returns its job information."""
        job = {"type": job_type, "parameters": {}, "stop_conditions": [], "job_meta": {}}
        started = await self.request("/job/start", job=job)
        done = await self._receive_until("JOB_DONE", started["request_id"])
        return done["job_info"]

    async def job_result(self, job_id):
        """The job's DC result: one array of doubles per column."""
        resources = (await self.request("/JOB_RESULT/list"))["resources"]
        resource = next(r for r in resources if r.get("job_id") == job_id)
        columns = len(resource["header"]["job_data_header"]["columns"]["dimensions"])
        request_id = str(uuid.uuid4())
        await self.websocket.send(json.dumps(
            {"do": "/JOB_RESULT/download", "resource_id": resource["resource_id"], "request_id": request_id}))
        payload, replied = None, False
        while payload is None or not replied:
            message = await self.websocket.recv()
            if isinstance(message, bytes):
                payload = message
            else:
                received = self._dispatch(message)
                replied = replied or (received is not None and received.get("request_id") == request_id)
        rows = len(payload) // (8 * columns)
        view = memoryview(payload)
        tracks = []
        for column in range(columns):
            track = array("d")
            track.frombytes(view[column * rows * 8:(column + 1) * rows * 8])
            tracks.append(track)
        return tracks


def handler_thread(handler):
    """A thread that calls `handler` with each item of its queue, in order, up
    to NO_MORE_EVENTS; returns the thread, started, and its queue."""
    items = queue.Queue()

    def run():
        while (item := items.get()) is not NO_MORE_EVENTS:
            handler(item)

    thread = threading.Thread(target=run, name="handler")
    thread.start()
    return thread, items


async def latency(client, handoff):
    """A paced job's rows events, each one's latency from the sending time
    the peer stamps as its first value on the steady clock, which is
    CLOCK_MONOTONIC as time.monotonic_ns(); returns the figures."""
    micros = []

    def take_latency(rows):
        micros.append((time.monotonic_ns() - rows[0][0]) / 1e3)

    if handoff:
        thread, items = handler_thread(take_latency)
        client.on_event("LIVE_DATA_ROWS", lambda event: items.put(event["data"]))
    else:
        client.on_event("LIVE_DATA_ROWS", lambda event: take_latency(event["data"]))
    cpu = cpu_seconds()
    await client.run_job("reenumerate_hardware")
    if handoff:
        items.put(NO_MORE_EVENTS)
        thread.join()
    cpu = cpu_seconds() - cpu
    return dict(median_us=percentile(micros, 0.5), p99_us=percentile(micros, 0.99),
                cpu_us_per_event=cpu * 1e6 / len(micros), events=len(micros))


async def main():
    arguments = client_arguments(__doc__.splitlines()[0], ["rtt", "rows", "download", "latency"], handoff=True)
    async with connect(f"ws://127.0.0.1:{arguments.port}/default", max_size=None, compression=None,
                       user_agent_header="pure python client",
                       additional_headers={"O-Supported-Protocol-Version": "12"}) as websocket:
        client = PurePythonClient(websocket)
        if arguments.mode == "rtt":
            micros = []
            for n in range(arguments.warm_up + arguments.count):
                if n == arguments.warm_up:
                    cpu = cpu_seconds()
                start = time.perf_counter_ns()
                await client.workstation_status()
                if n >= arguments.warm_up:
                    micros.append((time.perf_counter_ns() - start) / 1e3)
            cpu = cpu_seconds() - cpu
            print_figures(median_us=percentile(micros, 0.5), p99_us=percentile(micros, 0.99), count=arguments.count,
                          cpu_us_per_call=cpu * 1e6 / arguments.count)
        elif arguments.mode == "rows":
            received = [0]

            def on_rows(event):
                received[0] += len(event["data"])

            client.on_event("LIVE_DATA_ROWS", on_rows)
            rates = []
            for _ in range(arguments.jobs):
                received[0] = 0
                start = time.perf_counter()
                await client.run_job("reenumerate_hardware")
                rates.append(received[0] / (time.perf_counter() - start))
            print_figures(rows_per_s=percentile(rates, 0.5), rows=received[0])
        elif arguments.mode == "latency":
            print_figures(**await latency(client, arguments.handoff))
        else:
            job_info = await client.run_job("reenumerate_hardware")
            growth = PeakGrowth()
            start = time.perf_counter()
            tracks = await client.job_result(job_info["job_id"])
            seconds = time.perf_counter() - start
            if len(tracks[0]) != arguments.result_rows:
                raise RuntimeError("result: not of the expected size")
            size = sum(len(track) for track in tracks) * 8
            print_figures(bytes=size, mb_per_s=size / 1e6 / seconds, peak_bytes=growth.bytes())


if __name__ == "__main__":
    asyncio.run(main())
