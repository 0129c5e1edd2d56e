"""AutoDiscovery and DiscoveredDevice from Python, with the probe aimed at the
test workstation's discovery responder on 127.0.0.1."""

import datetime

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing
from discovery_scan import scan_while_ticking

pytestmark = pytest.mark.timeout(30)


def scanner_aimed_at(workstation, replies, timeout=0.5, local_addresses=("127.0.0.1",)):
    """An AutoDiscovery whose probes go to the workstation's responder, which answers with `replies`
    (None: the workstation's own port)."""
    arguments = {} if replies is None else {"replies": replies}
    port = workstation.call("discovery_listen", **arguments)["port"]
    scanner = o.AutoDiscovery(timeout)
    testing.aim_discovery(scanner, list(local_addresses), "127.0.0.1", port)
    return scanner


@pytest.mark.parametrize("arguments, milliseconds", [
    pytest.param({}, 3000, id="default"),
    pytest.param({"discovery_timeout": 0.5}, 500, id="float-seconds"),
    pytest.param({"discovery_timeout": 2}, 2000, id="int-seconds"),
    pytest.param({"discovery_timeout": datetime.timedelta(microseconds=1500)}, 1, id="timedelta-truncated"),
])
def test_time_out_in_milliseconds(arguments, milliseconds):
    assert testing.discovery_timeout_ms(o.AutoDiscovery(**arguments)) == milliseconds


@pytest.mark.parametrize("timeout", ["3", b"3", None], ids=["str", "bytes", "none"])
def test_time_out_of_another_type_is_refused(timeout):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        o.AutoDiscovery(timeout)


def test_discovered_device_has_no_constructor():
    with pytest.raises(TypeError, match=r"^_ostrel_link\.DiscoveredDevice: No constructor defined!$"):
        o.DiscoveredDevice()


def test_devices_carry_address_port_text_and_recovery_flag(workstation):
    replies = [{"hex": "ca07"}, {"hex": "9407" + "01", "from": "127.0.0.2"}]

    devices = scanner_aimed_at(workstation, replies).discover()

    assert type(devices) is list
    assert [(d.ip_address, d.port, d.recovery_mode, d.url, repr(d), str(d)) for d in devices] == [
        ("127.0.0.1", "1994", False, "127.0.0.1:1994",
         "DiscoveredDevice(ip_address='127.0.0.1', port='1994', recovery_mode=False)",
         "DiscoveredDevice(ip_address='127.0.0.1', port='1994', recovery_mode=False)"),
        ("127.0.0.2", "1940", True, "127.0.0.2:1940",
         "DiscoveredDevice(ip_address='127.0.0.2', port='1940', recovery_mode=True)",
         "DiscoveredDevice(ip_address='127.0.0.2', port='1940', recovery_mode=True)"),
    ]


@pytest.mark.parametrize("name", ["ip_address", "port", "recovery_mode", "url"])
def test_device_properties_are_read_only(workstation, name):
    device, = scanner_aimed_at(workstation, [{"hex": "9407"}]).discover()
    value = getattr(device, name)

    with pytest.raises(AttributeError):
        setattr(device, name, value)
    assert getattr(device, name) == value


def test_each_scan_is_complete_and_returns_new_devices(workstation):
    scanner = scanner_aimed_at(workstation, [{"hex": "9407"}])

    first = scanner.discover()
    second = scanner.discover()

    assert [d.url for d in first] == [d.url for d in second] == ["127.0.0.1:1940"]
    assert first[0] is not second[0]
    assert len(workstation.call("discovery_probes", count=2)["probes"]) == 2


def test_device_address_and_port_connect_without_conversion(workstation):
    device, = scanner_aimed_at(workstation, None).discover()
    assert device.port == str(workstation.port)

    link = o.OstrelLink(device.ip_address, device.port)
    assert not link.connect()
    try:
        assert link.get_workstation_info().serial_number == "SIM-000042"
    finally:
        link.disconnect()


def test_silent_scan_returns_an_empty_list_after_the_time_out_and_lets_other_threads_run(workstation):
    scanner = scanner_aimed_at(workstation, [], timeout=0.4)

    devices, elapsed, ticks = scan_while_ticking(scanner)

    assert devices == []
    assert 0.4 <= elapsed < 2.0
    # Holding the interpreter lock through the scan would leave the ticker at most one tick.
    assert ticks >= 10
