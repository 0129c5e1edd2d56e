"""Discovery as it runs for real: the probe broadcast to 255.255.255.255 and the
computer's own addresses found by host name and by route. It runs only between
two network namespaces that the test makes (a veth pair on a private /24): the
library in the first, the test workstation with its discovery responder in the
second, nothing in the machine's own network."""

import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import uuid

import pytest

from client import Simulator

pytestmark = pytest.mark.timeout(60)

LIBRARY_ADDRESS = "10.77.0.1"
WORKSTATION_ADDRESS = "10.77.0.2"
SCAN = pathlib.Path(__file__).resolve().parent / "discovery_scan.py"


def ip(*arguments):
    subprocess.run(["ip", *arguments], check=True, capture_output=True, timeout=10)


class NamespacePair:
    """The library's namespace and the workstation's, joined by a veth pair; the
    library's side has a default route via the workstation's side."""

    def __init__(self):
        tag = f"ostrel-{os.getpid()}-{uuid.uuid4().hex[:6]}"
        self.library = f"{tag}-lib"
        self.workstation = f"{tag}-ws"
        # `ip netns exec` puts the files here over /etc, for the library's host name lookup.
        self.etc = pathlib.Path("/etc/netns") / self.library
        self.made = []
        try:
            for name in (self.library, self.workstation):
                ip("netns", "add", name)
                self.made.append(name)
            ip("link", "add", "veth0", "netns", self.library, "type", "veth",
               "peer", "name", "veth0", "netns", self.workstation)
            for name, address in ((self.library, LIBRARY_ADDRESS), (self.workstation, WORKSTATION_ADDRESS)):
                ip("-n", name, "address", "add", f"{address}/24", "dev", "veth0")
                ip("-n", name, "link", "set", "lo", "up")
                ip("-n", name, "link", "set", "veth0", "up")
            ip("-n", self.library, "route", "add", "default", "via", WORKSTATION_ADDRESS)
            self.etc.mkdir(parents=True)
        except BaseException:
            self.close()
            raise

    def resolve_host_name_to(self, address):
        """What the library's host name resolves to inside its namespace (no resolver is asked)."""
        (self.etc / "hosts").write_text(f"127.0.0.1 localhost\n{address} {socket.gethostname()}\n")

    def leave_host_name_to_a_silent_name_server(self, address):
        """The library's host name is in no file inside its namespace: its lookup asks only the name server at
        `address`, which waits 5 s for an answer (one try)."""
        (self.etc / "hosts").write_text("127.0.0.1 localhost\n")
        (self.etc / "resolv.conf").write_text(f"nameserver {address}\noptions timeout:5 attempts:1\n")

    def drop_default_route(self):
        ip("-n", self.library, "route", "del", "default")

    def run_in_library_namespace(self, *arguments):
        finished = subprocess.run(["ip", "netns", "exec", self.library, sys.executable, *arguments],
                                  capture_output=True, text=True, timeout=30)
        assert finished.returncode == 0, finished.stderr
        return json.loads(finished.stdout)

    def start_workstation(self):
        return Simulator(host=WORKSTATION_ADDRESS, launcher=["ip", "netns", "exec", self.workstation])

    def close(self):
        shutil.rmtree(self.etc, ignore_errors=True)
        try:
            self.etc.parent.rmdir()  # only when no other namespace has files there
        except OSError:
            pass
        for name in self.made:
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)


@pytest.fixture
def namespaces():
    if os.geteuid() != 0:
        pytest.skip("making network namespaces needs root")
    if shutil.which("ip") is None:
        pytest.skip("iproute2's ip is not installed")
    try:
        pair = NamespacePair()
    except subprocess.CalledProcessError as failure:
        pytest.skip(f"cannot make network namespaces: {failure.stderr.decode(errors='replace').strip()}")
    yield pair
    pair.close()


@pytest.fixture
def responder(namespaces):
    """The test workstation in the workstation's namespace, its responder listening for broadcasts on port 1995."""
    workstation = namespaces.start_workstation()
    workstation.call("discovery_listen", host="0.0.0.0", port=1995)
    yield workstation
    workstation.close()


def test_broadcast_probe_finds_the_workstation_which_its_address_and_port_reach(namespaces, responder):
    namespaces.resolve_host_name_to(LIBRARY_ADDRESS)

    scan = namespaces.run_in_library_namespace(SCAN, "--timeout", "1.0", "--connect")

    probe, = responder.call("discovery_probes", count=1)["probes"]
    assert {key: probe[key] for key in ("hex", "address", "destination", "local_port")} == {
        "hex": "caffee", "address": LIBRARY_ADDRESS, "destination": "255.255.255.255", "local_port": 1995}
    port = str(responder.port)
    assert scan["devices"] == [{
        "ip_address": WORKSTATION_ADDRESS, "port": port, "recovery_mode": False,
        "url": f"{WORKSTATION_ADDRESS}:{port}",
        "repr": f"DiscoveredDevice(ip_address='{WORKSTATION_ADDRESS}', port='{port}', recovery_mode=False)"}]
    assert scan["connect_error"] is None
    assert scan["serial_number"] == "SIM-000042"
    assert scan["elapsed"] >= 1.0
    # The scan runs without the interpreter lock: the other thread ticked about every 10 ms.
    assert scan["ticks_during_scan"] >= 20


def test_host_name_on_loopback_only_probes_from_the_default_route_address(namespaces, responder):
    namespaces.resolve_host_name_to("127.0.0.1")

    scan = namespaces.run_in_library_namespace(SCAN, "--timeout", "0.5")

    assert [d["url"] for d in scan["devices"]] == [f"{WORKSTATION_ADDRESS}:{responder.port}"]
    assert [p["address"] for p in responder.call("discovery_probes", count=1)["probes"]] == [LIBRARY_ADDRESS]


def test_no_usable_address_returns_an_empty_list_at_once(namespaces, responder):
    namespaces.resolve_host_name_to("127.0.0.1")
    namespaces.drop_default_route()

    scan = namespaces.run_in_library_namespace(SCAN, "--timeout", "10")

    assert scan["devices"] == []
    assert scan["elapsed"] < 1.0
    assert responder.call("discovery_probes")["probes"] == []


@pytest.mark.parametrize("timeout", [1.5, 3.0])
def test_host_name_the_name_server_never_answers_leaves_the_default_route_address_time_to_listen(
        namespaces, responder, timeout):
    silent_name_server = "127.0.0.53"
    namespaces.leave_host_name_to_a_silent_name_server(silent_name_server)

    scan = namespaces.run_in_library_namespace(SCAN, "--timeout", str(timeout),
                                               "--silent-name-server", silent_name_server)

    assert [d["url"] for d in scan["devices"]] == [f"{WORKSTATION_ADDRESS}:{responder.port}"]
    assert [p["address"] for p in responder.call("discovery_probes", count=1)["probes"]] == [LIBRARY_ADDRESS]
    assert timeout <= scan["elapsed"] < timeout + 1.0
