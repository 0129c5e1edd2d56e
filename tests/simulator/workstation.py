"""Test workstation: a WebSocket peer that tests start as a subprocess and script.

It serves the upgrade on /default on 127.0.0.1 or the given address (a free
port, plain or TLS), answers the discovery probe when told to,
records what it receives and does what its control commands say. The control
channel is stdin/stdout, one JSON object per line; see README.md.
"""

import argparse
import asyncio
import base64
import binascii
import hashlib
import http
import json
import logging
import os
import pathlib
import signal
import socket
import ssl
import sys

from websockets.asyncio.server import ServerConnection, serve
from websockets.exceptions import ConnectionClosed
from websockets.frames import Frame, Opcode

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import calibration_jobs  # noqa: E402
import control_jobs  # noqa: E402
import discovery  # noqa: E402
import identity  # noqa: E402
import jobs  # noqa: E402
import resources  # noqa: E402
import settings  # noqa: E402
import snapshots  # noqa: E402
from protocol import endpoint_not_found, reply_to  # noqa: E402
from testpki import make_test_pki  # noqa: E402

PROTOCOL_VERSION = "12"


class RecordingConnection(ServerConnection):
    """A server connection that notes every ping (websockets answers them itself)."""

    workstation = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.pings = []
        self.opened_at = None
        self.request_head = bytearray()  # the bytes of the HTTP request, as received
        self.discarding = False  # reads on but drops every byte, as a peer that has stopped listening
        self.holding_pongs = False  # answers no ping, as a peer stalled inside a frame of its own

    def data_received(self, data):
        if self.discarding:
            return
        if self.request is None:
            self.request_head += data
        super().data_received(data)

    def send_data(self):
        if self.holding_pongs:
            # Each frame websockets writes is a chunk of its own; an empty chunk ends the writing.
            self.protocol.writes = [data for data in self.protocol.writes
                                    if not data or data[0] & 0x0F != Opcode.PONG.value]
        super().send_data()

    def process_event(self, event):
        if isinstance(event, Frame) and event.opcode is Opcode.PING:
            elapsed = self.loop.time() - (self.opened_at or self.loop.time())
            self.pings.append({"data": bytes(event.data).decode("latin-1"), "after": elapsed})
            self.workstation.changed()
        super().process_event(event)


class Peer:
    """One accepted WebSocket connection and what happened on it."""

    def __init__(self, connection):
        self.connection = connection
        self.messages = []
        self.closed = False
        self.close_code = None
        self.close_reason = None


def _message_record(message, digest):
    kind, data = ("text", message.encode()) if isinstance(message, str) else ("binary", message)
    if digest:
        return {"type": kind, "length": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    return {"type": kind, "data": message if kind == "text" else base64.b64encode(data).decode()}


def _authorized(values, credentials):
    if len(values) != 1:
        return False
    scheme, _, encoded = values[0].partition(" ")
    if scheme.lower() != "basic":
        return False
    try:
        decoded = base64.b64decode(encoded, validate=True).decode()
    except (binascii.Error, UnicodeDecodeError):
        return False
    user, colon, password = decoded.partition(":")
    return colon == ":" and user == credentials["user"] and password == credentials["password"]


class Workstation:
    def __init__(self, pki):
        self.settings = {
            "credentials": None,  # {"user", "password"}: Basic credentials the upgrade must carry
            "require_version": False,  # answer 409 unless O-Supported-Protocol-Version is "12"
            "upgrade_status": None,  # answer every upgrade with this HTTP status
            "withhold_upgrade": False,  # never answer the upgrade
            "upgrade_headers": {},  # name -> value: fields added to every 101 answer
            "interrupt_before_upgrade": None,  # a process id: SIGINT to it just before each upgrade answer
        }
        self.port = None  # the WebSocket port, once listening
        self.handshakes = []
        self.peers = []
        self.server_names = []
        self.pki = pki
        self.ssl_context = None
        self.background = set()
        self._changed = asyncio.Event()
        # Request handling: endpoints[path](peer, request) returns the reply's
        # fields (None: no reply); scripts[path] holds scripted answers that
        # come first; commands[name] extends the control channel;
        # http_endpoints[path](connection, request) answers plain HTTP requests.
        self.endpoints = {}
        self.http_endpoints = {}
        self.scripts = {}
        self.commands = {}
        # notices[path](peer, message) handles a message with a "do" but no
        # "request_id" (such as "/stop"); nothing is answered.
        self.notices = {}
        for module in ENDPOINT_MODULES:
            module.register(self)
        if pki is not None:
            self.ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ssl_context.sni_callback = self._record_server_name
            self._load_certificate("localhost")

    # Recording and waiting

    def changed(self):
        self._changed.set()
        self._changed = asyncio.Event()

    async def wait_until(self, predicate, timeout, what):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not predicate():
            remaining = deadline - loop.time()
            if remaining <= 0:
                raise TimeoutError(f"timed out waiting for {what}")
            try:
                await asyncio.wait_for(self._changed.wait(), remaining)
            except TimeoutError:
                pass

    async def peer(self, index):
        needed = index + 1 if index >= 0 else -index
        await self.wait_until(lambda: len(self.peers) >= needed, 5, f"{needed} connections")
        return self.peers[index]

    def _record_server_name(self, ssl_object, server_name, ssl_context):
        self.server_names.append(server_name)

    def _load_certificate(self, name):
        leaf = self.pki["leaves"][name]
        self.ssl_context.load_cert_chain(leaf["chain"], leaf["key"])

    # The upgrade

    def _answer(self, request):
        if request.path != "/default":
            return http.HTTPStatus.NOT_FOUND
        if self.settings["upgrade_status"] is not None:
            return self.settings["upgrade_status"]
        credentials = self.settings["credentials"]
        if credentials is not None and not _authorized(request.headers.get_all("Authorization"), credentials):
            return http.HTTPStatus.UNAUTHORIZED
        if (self.settings["require_version"]
                and request.headers.get_all("O-Supported-Protocol-Version") != [PROTOCOL_VERSION]):
            return http.HTTPStatus.CONFLICT
        return http.HTTPStatus.SWITCHING_PROTOCOLS

    async def process_request(self, connection, request):
        plain = self.http_endpoints.get(request.path)
        if plain is not None:
            return await plain(connection, request)
        record = {"path": request.path, "headers": [list(item) for item in request.headers.raw_items()],
                  "status": None}
        self.handshakes.append(record)
        self.changed()
        if self.settings["withhold_upgrade"]:
            await connection.connection_lost_waiter
            return connection.respond(http.HTTPStatus.SERVICE_UNAVAILABLE, "withheld\n")
        if self.settings["interrupt_before_upgrade"] is not None:
            os.kill(self.settings["interrupt_before_upgrade"], signal.SIGINT)
        status = self._answer(request)
        record["status"] = int(status)
        if status == http.HTTPStatus.SWITCHING_PROTOCOLS:
            return None
        response = connection.respond(status, f"{http.HTTPStatus(status).phrase}\n")
        if status == http.HTTPStatus.UNAUTHORIZED:
            response.headers["WWW-Authenticate"] = 'Basic realm="workstation"'
        return response

    def process_response(self, connection, request, response):
        if response.status_code == http.HTTPStatus.SWITCHING_PROTOCOLS:
            for name, value in self.settings["upgrade_headers"].items():
                response.headers[name] = value
        return None

    async def handle(self, connection):
        connection.opened_at = connection.loop.time()
        peer = Peer(connection)
        self.peers.append(peer)
        self.changed()
        try:
            async for message in connection:
                peer.messages.append(message)
                self.changed()
                request = _request_of(message)
                if request is not None:
                    await self.answer(peer, request)
                elif (notice := _notice_of(message)) is not None and notice["do"] in self.notices:
                    await self.notices[notice["do"]](peer, notice)
        except ConnectionClosed:
            pass
        peer.closed = True
        peer.close_code = connection.close_code
        peer.close_reason = connection.close_reason
        self.changed()

    # Requests

    async def answer(self, peer, request):
        """Answers one request: a scripted answer first, else its endpoint."""
        script = self.scripts.get(request["do"])
        if script:
            action = script[0]
            if action["times"] > 0:
                action["times"] -= 1
                if action["times"] == 0:
                    script.pop(0)
            if action["act"]:
                # The endpoint acts at once; the script holds, withholds or drops its reply.
                handler = self.endpoints.get(request["do"])
                fields = await handler(peer, request) if handler else endpoint_not_found(request["do"])
                action = {**action, "reply": fields or {}}
            if action["delay"] > 0:
                self.spawn(self._perform(peer, request, action))
            else:
                await self._perform(peer, request, action)
            return
        handler = self.endpoints.get(request["do"])
        fields = await handler(peer, request) if handler else endpoint_not_found(request["do"])
        if fields is not None:
            await peer.connection.send(json.dumps(reply_to(request, fields)))

    async def _perform(self, peer, request, action):
        await asyncio.sleep(action["delay"])
        for message in action["before"]:
            await self.send_message(peer, message, request)
        if action["drop"]:
            peer.connection.transport.abort()
            return
        if action["raw"] is not None:
            await peer.connection.send(action["raw"].replace("$REQUEST_ID", request["request_id"]))
        elif not action["no_reply"]:
            await peer.connection.send(json.dumps(reply_to(request, action["reply"])))
        for message in action["after"]:
            await self.send_message(peer, message, request)

    async def send_message(self, peer, message, request=None):
        """Sends {"text": str} or {"binary": base64} or {"json": object}; "$REQUEST_ID" in
        text or json strings becomes the id of the request being answered."""
        request_id = request["request_id"] if request else ""
        if "binary" in message:
            await peer.connection.send(base64.b64decode(message["binary"]))
        elif "json" in message:
            await peer.connection.send(json.dumps(message["json"]).replace("$REQUEST_ID", request_id))
        else:
            await peer.connection.send(message["text"].replace("$REQUEST_ID", request_id))

    def spawn(self, coroutine):
        task = asyncio.create_task(coroutine)
        self.background.add(task)
        task.add_done_callback(self.background.discard)

    # Control commands: cmd_<name>(**arguments) returns the reply's fields.

    async def cmd_script(self, do, reply=None, raw=None, no_reply=False, before=(), after=(), delay=0, times=1,
                         drop=False, act=False):
        """Scripts the answer to the next `times` requests to `do` (-1: all of them); `drop`: the
        connection is dropped in place of the reply; `act`: the endpoint acts at once, and its reply
        is the one the script delays, withholds or drops."""
        self.scripts.setdefault(do, []).append({
            "reply": reply or {}, "raw": raw, "no_reply": no_reply, "before": list(before),
            "after": list(after), "delay": delay, "times": times, "drop": drop, "act": act})

    async def cmd_clear_scripts(self):
        self.scripts.clear()

    async def cmd_requests(self, do=None, count=0, timeout=5, connection=-1):
        """The requests received so far (parsed), optionally only those to `do`."""
        peer = await self.peer(connection)

        def matching():
            requests = (_request_of(m) for m in peer.messages)
            return [r for r in requests if r is not None and (do is None or r["do"] == do)]
        await self.wait_until(lambda: len(matching()) >= count, timeout, f"{count} requests")
        return {"requests": matching()}

    async def cmd_configure(self, **settings):
        unknown = settings.keys() - self.settings.keys()
        if unknown:
            raise ValueError(f"unknown settings {sorted(unknown)}")
        self.settings.update(settings)

    async def cmd_use_certificate(self, name):
        self._load_certificate(name)

    async def cmd_handshakes(self, count=0, timeout=5):
        await self.wait_until(lambda: len(self.handshakes) >= count, timeout, f"{count} upgrade requests")
        return {"handshakes": self.handshakes}

    async def cmd_server_names(self):
        return {"server_names": self.server_names}

    async def cmd_record_server_names(self, on):
        # Python's TLS layer refuses the handshake of a name that is not ASCII
        # when it has a name callback, before that callback runs.
        self.ssl_context.sni_callback = self._record_server_name if on else None

    async def cmd_connections(self, count=0, timeout=5):
        await self.wait_until(lambda: len(self.peers) >= count, timeout, f"{count} connections")
        return {"count": len(self.peers)}

    async def cmd_send(self, text=None, binary=None, repeat=1, connection=-1):
        peer = await self.peer(connection)
        await peer.connection.send((text if text is not None else base64.b64decode(binary)) * repeat)

    async def cmd_send_raw(self, data, connection=-1):
        """Writes bytes onto the connection as they are, outside any frame of ours."""
        peer = await self.peer(connection)
        peer.connection.transport.write(base64.b64decode(data))

    async def cmd_stall_in_frame(self, declared, sent, binary=False, connection=-1):
        """Writes a frame that declares `declared` payload bytes but only its first
        `sent` of them, and nothing more of it: a peer that stalls inside a frame. It
        answers no ping from then on, whose answer would land inside that frame; its
        answer to a close frame still goes."""
        if not 0 <= sent <= declared:
            raise ValueError("sent must lie between 0 and declared")
        peer = await self.peer(connection)
        peer.connection.holding_pongs = True
        payload = bytes(ord("a") + i % 26 for i in range(declared))
        frame = Frame(Opcode.BINARY if binary else Opcode.TEXT, payload).serialize(mask=False, extensions=[])
        peer.connection.transport.write(frame[:len(frame) - (declared - sent)])

    async def cmd_busy(self, interval=0.001, piece_limit=4096):
        """Makes the workstation busy for the rest of its run: a server message
        to every open connection every `interval` seconds, and "/get" answered
        with pieces of at most `piece_limit` bytes, so that a read in pieces
        makes many round trips, each answered at once."""
        self.resources.get_piece_limit = piece_limit
        message = json.dumps({"type": "EVENT", "event": {"type": "MESSAGE_FROM_SERVER", "message": {
            "severity": "MESSAGE", "date_time": "2026-01-01T00:00:00+00:00", "message": "busy"}}})

        async def flood():
            while True:
                for peer in list(self.peers):
                    if not peer.closed:
                        try:
                            await peer.connection.send(message)
                        except ConnectionClosed:
                            pass
                await asyncio.sleep(interval)

        self.spawn(flood())

    async def cmd_stream(self, text, count, connection=-1):
        peer = await self.peer(connection)

        async def send_all():
            try:
                for _ in range(count):
                    await peer.connection.send(text)
            except ConnectionClosed:
                pass

        self.spawn(send_all())

    async def cmd_received(self, count=0, first=0, timeout=5, digest=False, connection=-1):
        peer = await self.peer(connection)
        await self.wait_until(lambda: len(peer.messages) >= count, timeout, f"{count} messages")
        return {"messages": [_message_record(m, digest) for m in peer.messages[first:]]}

    async def cmd_pings(self, count=0, timeout=5, connection=-1):
        peer = await self.peer(connection)
        await self.wait_until(lambda: len(peer.connection.pings) >= count, timeout, f"{count} pings")
        return {"pings": peer.connection.pings}

    async def cmd_close(self, code=1000, reason="", connection=-1):
        peer = await self.peer(connection)
        task = asyncio.create_task(peer.connection.close(code, reason))
        self.background.add(task)
        task.add_done_callback(self.background.discard)

    async def cmd_drop(self, connection=-1):
        peer = await self.peer(connection)
        peer.connection.transport.abort()

    async def cmd_pause_reading(self, connection=-1):
        peer = await self.peer(connection)
        peer.connection.transport.pause_reading()

    async def cmd_receive_buffer(self, size, connection=-1):
        """Sets the workstation's receive buffer for the connection, smaller than the window it has offered:
        what arrives beyond it is dropped and answered with a zero window (a workstation short of memory)."""
        peer = await self.peer(connection)
        peer.connection.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)

    async def cmd_discard_reading(self, connection=-1):
        peer = await self.peer(connection)
        peer.connection.discarding = True

    async def cmd_resume_reading(self, connection=-1):
        peer = await self.peer(connection)
        peer.connection.transport.resume_reading()

    async def cmd_closed(self, timeout=5, connection=-1):
        peer = await self.peer(connection)
        await self.wait_until(lambda: peer.closed, timeout, "the connection to close")
        return {"code": peer.close_code, "reason": peer.close_reason}

    async def control(self, reader):
        while line := await reader.readline():
            try:
                arguments = json.loads(line)
                name = arguments.pop("cmd")
                if name == "quit":
                    break
                command = getattr(self, f"cmd_{name}", None) or self.commands.get(name)
                if command is None:
                    raise ValueError(f"unknown command {name!r}")
                reply = {"ok": True, **(await command(**arguments) or {})}
            except Exception as error:  # every failure goes back to the test
                reply = {"ok": False, "error": f"{type(error).__name__}: {error}"}
            emit(reply)


def _request_of(message):
    """The request object a text message carries, or None."""
    if not isinstance(message, str):
        return None
    try:
        request = json.loads(message)
    except ValueError:
        return None
    if isinstance(request, dict) and isinstance(request.get("do"), str) and "request_id" in request:
        return request
    return None


def _notice_of(message):
    """The object of a text message with a string "do" and no "request_id", or None."""
    if not isinstance(message, str):
        return None
    try:
        notice = json.loads(message)
    except ValueError:
        return None
    if isinstance(notice, dict) and isinstance(notice.get("do"), str) and "request_id" not in notice:
        return notice
    return None


# Modules that add endpoints and commands: each has register(workstation).
ENDPOINT_MODULES = [jobs, control_jobs, calibration_jobs, identity, settings, resources, discovery, snapshots]


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tls-dir", help="make test certificates here and serve TLS")
    parser.add_argument("--host", default="127.0.0.1", help="the address to serve on")
    args = parser.parse_args()

    # Failed handshakes are what many tests provoke; they are not news.
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)

    pki = make_test_pki(args.tls_dir) if args.tls_dir else None
    workstation = Workstation(pki)
    RecordingConnection.workstation = workstation

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 30)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    async with serve(workstation.handle, args.host, 0, ssl=workstation.ssl_context,
                     process_request=workstation.process_request, process_response=workstation.process_response,
                     create_connection=RecordingConnection,
                     max_size=None, max_queue=None, ping_interval=None, open_timeout=None) as server:
        workstation.port = server.sockets[0].getsockname()[1]
        emit({"ready": True, "port": workstation.port, "pki": pki})
        await workstation.control(reader)
        # The control channel is gone: nothing is left to report to.
        os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
