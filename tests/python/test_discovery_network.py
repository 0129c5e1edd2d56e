"""Discovery as it runs for real: the probe broadcast to 255.255.255.255 and the
computer's own addresses found by host name and by route. It runs only between
two network namespaces that the test makes (a veth pair on a private /24): the
library in the first, the test workstation with its discovery responder in the
second, nothing in the machine's own network."""

import pathlib

import pytest

from namespace_pair import LIBRARY_ADDRESS, WORKSTATION_ADDRESS, namespace_pair

pytestmark = pytest.mark.timeout(60)

SCAN = pathlib.Path(__file__).resolve().parent / "discovery_scan.py"


@pytest.fixture
def namespaces():
    yield from namespace_pair()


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
