"""Who the workstation is and whom it serves: "/id", "/status", the connection
list and drop, and the plain HTTP GET /id on the WebSocket port."""

import base64
import datetime
import json
import time

from websockets.datastructures import Headers
from websockets.http11 import Response
from websockets.protocol import State

from protocol import failed, reply_to

DEFAULT_IDENTITY = {
    "protocol_version": 12,
    "serial_number": "SIM-000042",
    "model_name": "Test workstation",
    "firmware_version": "26.40.1",
    "firmware_build_id": "sim",
    "cpu_card_uuid": "00000000-0000-4000-8000-000000000042",
    "system_mac": "02:00:00:00:00:42",
    "system_name": "simulator",
    "mode": "EMULATION",
}


class Identity:
    def __init__(self, workstation):
        self.workstation = workstation
        self.identity = dict(DEFAULT_IDENTITY)
        self.started = time.monotonic()
        self.busy = False
        self.last_dc_calibration = "2026-01-01T00:00:00Z"
        # The plain HTTP answer: status, reason and body (None: the identity
        # reply); reason_base64: the reason's bytes instead, which need not be
        # UTF-8; withhold: never answer.
        self.http = {"status": 200, "reason": None, "reason_base64": None, "body": None, "withhold": False}
        self.http_requests = []
        self.connected_since = {}  # connection id -> its text, fixed when first asked

    # WebSocket endpoints

    async def identify(self, peer, request):
        return {"workstation": self.identity}

    async def status(self, peer, request):
        return {"workstation_status": {"uptime": int(time.monotonic() - self.started), "busy": self.busy,
                                       "last_dc_calibration": self.last_dc_calibration}}

    def open_peers(self):
        # A connection that is closing (dropped, or closed by its client) no longer counts.
        return [peer for peer in self.workstation.peers if peer.connection.state is State.OPEN]

    def describe(self, peer):
        connection = peer.connection
        host, port = connection.remote_address[:2]
        if connection.id not in self.connected_since:
            opened = time.time() - (connection.loop.time() - connection.opened_at)
            self.connected_since[connection.id] = datetime.datetime.fromtimestamp(
                opened, datetime.timezone.utc).isoformat()
        return {
            "connection_id": str(connection.id),
            "connected_since": self.connected_since[connection.id],
            "remote_addr": host,
            "remote_port": port,
            "target": connection.request.path,
            "user_agent": connection.request.headers.get("User-Agent", ""),
            "using_tls": self.workstation.ssl_context is not None,
        }

    async def connection_list(self, peer, request):
        return {"connections": [self.describe(p) for p in self.open_peers()]}

    async def connection_id(self, peer, request):
        return {"connection": self.describe(peer)}

    async def connection_drop(self, peer, request):
        wanted = request.get("connection_id")
        target = next((p for p in self.open_peers() if str(p.connection.id) == wanted), None)
        if target is None:
            return failed("ID_NOT_FOUND", "could not find {0} with {1} '{2}'",
                          ["connection", "connection_id", wanted])
        # The reply goes out first, also when the requester drops itself.
        await peer.connection.send(json.dumps(reply_to(request, {})))
        self.workstation.spawn(target.connection.close(1000, "dropped"))
        return None

    # Plain HTTP

    async def http_identity(self, connection, request):
        self.http_requests.append(bytes(connection.request_head).decode("latin-1"))
        self.workstation.changed()
        if self.http["withhold"]:
            await connection.connection_lost_waiter
            return connection.respond(503, "withheld\n")
        status = self.http["status"]
        body = self.http["body"]
        if body is None:
            body = json.dumps({"status": "SUCCESS", "workstation": self.identity})
        data = body.encode()
        reason = self.http["reason"]
        if reason is None:
            reason = "OK" if status == 200 else "Not Found" if status == 404 else "Error"
        headers = Headers([("Content-Type", "application/json"), ("Content-Length", str(len(data))),
                           ("Connection", "close")])
        if self.http["reason_base64"] is not None:
            # websockets writes only text; these bytes go out as they are.
            head = (f"HTTP/1.1 {status} ".encode() + base64.b64decode(self.http["reason_base64"]) + b"\r\n"
                    + b"".join(f"{name}: {value}\r\n".encode() for name, value in headers.raw_items()) + b"\r\n")
            connection.transport.write(head + data)
            connection.transport.close()
            await connection.connection_lost_waiter
            return connection.respond(500, "already answered\n")
        return Response(status, reason, headers, data)

    # Control commands

    async def cmd_identity(self, identity=None, busy=None, last_dc_calibration=None):
        """Changes the identity (members merged in) and the status; replies both."""
        if identity is not None:
            self.identity.update(identity)
        if busy is not None:
            self.busy = busy
        if last_dc_calibration is not None:
            self.last_dc_calibration = last_dc_calibration
        return {"identity": self.identity}

    async def cmd_http_identity(self, **answer):
        """How GET /id is answered from now on: status, reason, body, withhold."""
        unknown = answer.keys() - self.http.keys()
        if unknown:
            raise ValueError(f"unknown arguments {sorted(unknown)}")
        self.http.update(answer)

    async def cmd_http_requests(self, count=0, timeout=5):
        """The plain HTTP requests to /id, each as the text received."""
        await self.workstation.wait_until(lambda: len(self.http_requests) >= count, timeout,
                                          f"{count} HTTP requests")
        return {"requests": self.http_requests}


def register(workstation):
    identity = Identity(workstation)
    workstation.endpoints.update({
        "/id": identity.identify,
        "/status": identity.status,
        "/connection/list": identity.connection_list,
        "/connection/id": identity.connection_id,
        "/connection/drop": identity.connection_drop,
    })
    workstation.http_endpoints["/id"] = identity.http_identity
    workstation.commands.update({
        "identity": identity.cmd_identity,
        "http_identity": identity.cmd_http_identity,
        "http_requests": identity.cmd_http_requests,
    })
