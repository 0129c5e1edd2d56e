"""A workstation reached by a name that resolves to an IPv6 address first, whose path drops every packet, and to
an IPv4 one second (a hotel line with broken IPv6, a VPN that carries IPv4 alone), at the library's defaults,
beside a plain program. It runs between two network namespaces that the test makes: the library's reaches the
IPv6 address through a dummy device, which drops whatever it is given, and the workstation's IPv4 address
through a veth pair; the name is in the library's namespace's hosts file."""

import json
import pathlib
import subprocess

import pytest

from namespace_pair import WORKSTATION_ADDRESS, ip, namespace_pair

pytestmark = pytest.mark.timeout(60)

SCRIPT = pathlib.Path(__file__).resolve().parent / "connect_by_name.py"
NAME = "workstation.test"
# Of the documentation prefix, inside the namespace only.
SILENT_IPV6_PREFIX = "2001:db8:77::"
# What a plain program's connection waits on the silent address before it tries the next.
PLAIN_TIMEOUT = 1.5
# Far less than any time-out, far more than the next address needs (net of the processor waits, as every bound of
# the library's own time is: `processor_waits`).
REACHED_WITHIN = 1.0
# At once, as the other interrupted calls end, on a loaded machine too.
STOPPED_WITHIN = 0.5


@pytest.fixture
def namespaces():
    yield from namespace_pair()


def addresses_dropping_everything(namespaces, count):
    """IPv6 addresses that the library's namespace sends to over the veth pair, where the workstation's namespace,
    which routes their prefix but holds none of them and forwards nothing, drops every packet, telling nothing.
    Their link-layer address is set in the library's namespace, so that no neighbour discovery fails either."""
    ip("-n", namespaces.library, "-6", "address", "add", f"{SILENT_IPV6_PREFIX}1/64", "dev", "veth0", "nodad")
    ip("-n", namespaces.workstation, "-6", "address", "add", f"{SILENT_IPV6_PREFIX}100/64", "dev", "veth0", "nodad")
    far_side, = json.loads(subprocess.run(["ip", "-n", namespaces.workstation, "-j", "link", "show", "veth0"],
                                          check=True, capture_output=True, timeout=10).stdout)
    silent = [f"{SILENT_IPV6_PREFIX}{2 + i}" for i in range(count)]
    for address in silent:
        ip("-n", namespaces.library, "-6", "neighbour", "add", address, "lladdr", far_side["address"], "dev", "veth0",
           "nud", "permanent")
    return silent


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_name_whose_first_address_drops_everything_is_reached_through_the_next(namespaces, tmp_path, tls):
    workstation = namespaces.start_workstation(tmp_path if tls else None)
    try:
        namespaces.name_addresses(NAME, [*addresses_dropping_everything(namespaces, 1), WORKSTATION_ADDRESS])
        found = namespaces.run_in_library_namespace(SCRIPT, NAME, str(workstation.port), *(["--tls"] if tls else []),
                                                    timeout=45)
    finally:
        workstation.close()

    assert found["resolved"] == ["AF_INET6", "AF_INET"]
    # The plain program reaches it only once its time-out on the first address is over.
    assert found["plain"]["error"] is None
    assert found["plain"]["elapsed"] >= PLAIN_TIMEOUT
    assert found["connect"].get("error", "running") is None, found
    assert found["connect"]["elapsed_net"] < REACHED_WITHIN, found
    if not tls:
        assert found["id"].get("serial_number") == "SIM-000042", found
        assert found["id"]["elapsed_net"] < REACHED_WITHIN, found


STOPS = [
    ("connect_ctrl_c", "connect", "ctrl_c", "KeyboardInterrupt"),
    ("connect_cancelled", "connect", "cancel", "STOPPED_MANUALLY"),
    ("id_ctrl_c", "id", "ctrl_c", "KeyboardInterrupt"),
    ("id_cancelled", "id", "cancel", "STOPPED_MANUALLY"),
]


# Ctrl-C and cancel_pending_operations end a connection attempt, and an identity query, while every address of the
# name is being tried: at once, each attempt's socket closed.
@pytest.mark.parametrize("call, how, outcome", [row[1:] for row in STOPS], ids=[row[0] for row in STOPS])
def test_stop_while_every_address_is_tried_ends_every_attempt(namespaces, call, how, outcome):
    namespaces.name_addresses(NAME, addresses_dropping_everything(namespaces, 2))

    found = namespaces.run_in_library_namespace(SCRIPT, NAME, "1994", "--call", call, "--stop", how)

    assert (found["racing"], found["outcome"], found["left"]) == (2, outcome, 0), found
    assert found["delay"] < STOPPED_WITHIN, found
