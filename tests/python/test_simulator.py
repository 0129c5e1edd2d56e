"""The test workstation behaves as a workstation does, seen from a plain WebSocket client."""

import asyncio
import base64
import json
import socket
import ssl
import subprocess
import threading

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

from client import Simulator

CREDENTIALS = {"user": "operator", "password": "s3cr:et"}


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


async def upgrade_status(port, path="/default", headers=()):
    try:
        async with connect(f"ws://127.0.0.1:{port}{path}", additional_headers=list(headers)):
            return 101
    except InvalidStatus as rejection:
        return rejection.response.status_code


@pytest.mark.parametrize("settings, path, headers, expected", [
    pytest.param({}, "/default", [], 101, id="accepted"),
    pytest.param({}, "/other", [], 404, id="other-path"),
    pytest.param({"credentials": CREDENTIALS}, "/default", [("Authorization", basic("operator", "s3cr:et"))], 101,
                 id="right-credentials"),
    pytest.param({"credentials": CREDENTIALS}, "/default", [("Authorization", basic("operator", "s3cr"))], 401,
                 id="wrong-password"),
    pytest.param({"credentials": CREDENTIALS}, "/default", [], 401, id="no-credentials"),
    pytest.param({"require_version": True}, "/default", [("O-Supported-Protocol-Version", "12")], 101,
                 id="version-12"),
    pytest.param({"require_version": True}, "/default", [("O-Supported-Protocol-Version", "11")], 409,
                 id="version-11"),
    pytest.param({"require_version": True}, "/default", [], 409, id="no-version"),
    pytest.param({"upgrade_status": 403}, "/default", [], 403, id="status-on-demand"),
])
def test_upgrade_answers(workstation, settings, path, headers, expected):
    workstation.call("configure", **settings)
    assert asyncio.run(upgrade_status(workstation.port, path, headers)) == expected
    recorded = workstation.call("handshakes", count=1)["handshakes"][-1]
    assert recorded["path"] == path
    assert recorded["status"] == expected
    # Checked without printing the fields: one of them carries a password.
    sent_fields_recorded = all(pair in [tuple(h) for h in recorded["headers"]] for pair in headers)
    assert sent_fields_recorded


def raw_upgrade(port):
    """A plain socket upgraded to WebSocket by hand; the socket and the answer's head as text."""
    peer = socket.create_connection(("127.0.0.1", port), timeout=5)
    peer.sendall(b"GET /default HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += peer.recv(4096)
    head, _, rest = head.partition(b"\r\n\r\n")
    assert rest == b""
    return peer, head.decode()


def test_upgrade_answer_carries_the_configured_fields(workstation):
    fields = {"Sec-WebSocket-Extensions": "permessage-deflate", "Sec-WebSocket-Protocol": "chat"}
    workstation.call("configure", upgrade_headers=fields)
    peer, head = raw_upgrade(workstation.port)
    with peer:
        lines = head.split("\r\n")
        assert lines[0] == "HTTP/1.1 101 Switching Protocols"
        for name, value in fields.items():
            assert f"{name}: {value}" in lines[1:]


def test_stall_in_frame_sends_the_header_and_the_first_bytes_only(workstation):
    peer, _ = raw_upgrade(workstation.port)
    with peer:
        workstation.call("stall_in_frame", declared=200, sent=20)
        received = b""
        while len(received) < 4 + 20:
            received += peer.recv(4096)
        # FIN and text, the 16-bit length 200, then the first 20 of its bytes.
        assert received == bytes([0x81, 126, 0, 200]) + b"abcdefghijklmnopqrst"
        # A masked ping "hi": its answer would land inside the stalled frame.
        peer.sendall(bytes([0x89, 0x82, 1, 2, 3, 4, ord("h") ^ 1, ord("i") ^ 2]))
        workstation.call("pings", count=1)
        peer.settimeout(0.2)
        with pytest.raises(TimeoutError):
            peer.recv(1)


def test_messages_both_ways_then_close_with_a_code(workstation):
    async def session():
        async with connect(f"ws://127.0.0.1:{workstation.port}/default", max_size=None) as client:
            await client.send("to the workstation")
            await client.send(b"\x00\x01")
            received = await asyncio.to_thread(workstation.call, "received", count=2)
            assert received["messages"] == [{"type": "text", "data": "to the workstation"},
                                            {"type": "binary", "data": base64.b64encode(b"\x00\x01").decode()}]
            await asyncio.to_thread(workstation.call, "send", text="x" * 10_000)
            await asyncio.to_thread(workstation.call, "send", binary=base64.b64encode(b"\xff").decode())
            assert await client.recv() == "x" * 10_000
            assert await client.recv() == b"\xff"
            await asyncio.to_thread(workstation.call, "close", code=4000, reason="scripted")
            with pytest.raises(ConnectionClosed) as closed:
                await client.recv()
            assert closed.value.rcvd.code == 4000
    asyncio.run(session())
    assert workstation.call("closed") == {"code": 4000, "reason": "scripted"}


def test_tls_with_the_test_certificates(tls_workstation):
    pki = tls_workstation.pki
    context = ssl.create_default_context(cafile=pki["ca"])

    async def session(host):
        async with connect(f"wss://{host}:{tls_workstation.port}/default", ssl=context) as client:
            await client.send("over tls")

    asyncio.run(session("localhost"))
    assert tls_workstation.call("received", count=1)["messages"][0]["data"] == "over tls"
    tls_workstation.call("use_certificate", name="wronghost")
    with pytest.raises(ssl.SSLCertVerificationError):
        asyncio.run(session("localhost"))
    assert tls_workstation.call("server_names")["server_names"] == ["localhost", "localhost"]


def test_requests_get_scripted_answers_then_endpoint_not_found(workstation):
    workstation.call("script", do="/status", reply={"busy": True},
                     before=[{"json": {"type": "EVENT", "for": "$REQUEST_ID"}}], after=[{"binary": "AAE="}])
    workstation.call("script", do="/status", no_reply=True)
    workstation.call("script", do="/raw", raw='{"type":"REPLY","request_id":"$REQUEST_ID",}')

    async def session():
        async with connect(f"ws://127.0.0.1:{workstation.port}/default") as ws:
            answers = []
            for path in ["/status", "/status", "/raw", "/nowhere"]:
                await ws.send(json.dumps({"do": path, "request_id": path + "-id"}))
            for _ in range(5):
                answers.append(await asyncio.wait_for(ws.recv(), 5))
            return answers

    first_event, first_reply, first_binary, raw, last = asyncio.run(session())
    assert json.loads(first_event) == {"type": "EVENT", "for": "/status-id"}
    assert json.loads(first_reply) == {"type": "REPLY", "request_id": "/status-id", "status": "SUCCESS",
                                       "busy": True}
    assert first_binary == b"\x00\x01"
    assert raw == '{"type":"REPLY","request_id":"/raw-id",}'
    assert json.loads(last)["error"]["code"] == "ENDPOINT_NOT_FOUND"
    assert [r["do"] for r in workstation.call("requests", count=4)["requests"]] == ["/status"] * 2 + ["/raw", "/nowhere"]


def test_a_scripted_request_that_acts_is_applied_and_its_reply_held(workstation):
    workstation.call("script", do="/settings/set", act=True, no_reply=True)
    workstation.call("script", do="/settings/set", act=True, delay=0.2)

    async def session():
        async with connect(f"ws://127.0.0.1:{workstation.port}/default") as ws:
            for value in (5, 7):
                await ws.send(json.dumps({"do": "/settings/set", "request_id": f"set-{value}",
                                          "settings": {"display_brightness": value}}))
            return await asyncio.wait_for(ws.recv(), 5)

    held = asyncio.run(session())
    assert json.loads(held) == {"type": "REPLY", "request_id": "set-7", "status": "SUCCESS",
                                "settings": {"display_brightness": {"status": "SUCCESS"}}}
    assert workstation.call("settings")["settings"]["display_brightness"] == 7


@pytest.mark.parametrize("replies, answers", [
    pytest.param(None, None, id="default-own-port"),
    pytest.param([{"hex": "9407"}, {"hex": "940701", "from": "127.0.0.2"}],
                 [(b"\x94\x07", "127.0.0.1"), (b"\x94\x07\x01", "127.0.0.2")], id="scripted-in-order"),
])
def test_discovery_responder_answers_each_probe_and_records_it(workstation, replies, answers):
    port = workstation.call("discovery_listen", **({} if replies is None else {"replies": replies}))["port"]
    if answers is None:
        answers = [(workstation.port.to_bytes(2, "little"), "127.0.0.1")]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        probe.settimeout(5)
        probe.sendto(b"\xca\xff\xee", ("127.0.0.1", port))
        received = [probe.recvfrom(64) for _ in answers]
        sender_port = probe.getsockname()[1]

    assert [(data, sender[0]) for data, sender in received] == answers
    assert workstation.call("discovery_probes", count=1)["probes"] == [
        {"hex": "caffee", "address": "127.0.0.1", "port": sender_port, "destination": "127.0.0.1", "local_port": port}]


@pytest.mark.parametrize("arguments, members, header_members", [
    pytest.param({"job_type": "cv", "rows": 5}, {"size", "workstation_info", "sub_type"},
                 {"job_info", "job_data_header", "number_of_rows"}, id="dc-complete"),
    pytest.param({"job_type": "eis", "rows": 6, "protocol_version": 9, "size": False, "workstation_info": False,
                  "job_info": False, "number_of_rows": False}, {"sub_type"}, {"job_data_header"}, id="ac-bare"),
])
def test_snapshot_is_description_separator_and_payload(workstation, arguments, members, header_members):
    reply = workstation.call("mev_snapshot", **arguments)
    data = base64.b64decode(reply["data"])
    description, payload = data[:data.index(b"\0")], data[data.index(b"\0") + 1:]
    metadata = json.loads(description)
    assert members <= set(metadata) and not {"size", "workstation_info"} - members & set(metadata)
    assert set(metadata["header"]) == header_members
    assert metadata["header"]["job_data_header"] == reply["measurement"]["header"]
    if "size" in metadata:
        assert metadata["size"] == len(payload)
    if "workstation_info" in metadata:
        assert metadata["workstation_info"]["protocol_version"] == arguments.get("protocol_version", 12)
    if "job_info" in metadata["header"]:
        assert metadata["header"]["job_info"]["status"] == "FINISHED"
        assert "parameters" not in metadata["header"]["job_info"]
    rows = arguments["rows"]
    if metadata["sub_type"] == "DATASET_DC":
        assert len(payload) == 3 * 8 * rows
    else:
        # Twelve columns of rows values, then per synchronous path one wave of 16 samples per row.
        assert len(payload) == (12 * rows + 2 * 16 * rows) * 8


def test_a_workstation_whose_reader_cannot_start_is_ended(monkeypatch):
    """Where its reader thread cannot start (the processes' count at its limit), the workstation's process is ended,
    not left serving."""
    started = []
    popen = subprocess.Popen

    def recorded(*arguments, **options):
        started.append(popen(*arguments, **options))
        return started[-1]

    def refused(thread):
        raise RuntimeError("can't start new thread")

    with monkeypatch.context() as patch:
        patch.setattr(subprocess, "Popen", recorded)
        patch.setattr(threading.Thread, "start", refused)
        with pytest.raises(RuntimeError):
            Simulator()
    try:
        assert started[0].wait(timeout=10) is not None
    finally:
        started[0].kill()
        started[0].wait()
