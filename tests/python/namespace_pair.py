"""Two network namespaces joined by a veth pair on a private /24: the library's and the test workstation's,
the library's side with a default route via the workstation's side. Nothing touches the machine's own network."""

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

LIBRARY_ADDRESS = "10.77.0.1"
WORKSTATION_ADDRESS = "10.77.0.2"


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

    def name_addresses(self, name, addresses):
        """`name` resolves to `addresses` inside the library's namespace, from its hosts file (no resolver is
        asked); the system's resolver sorts them by its own rules."""
        lines = "".join(f"{address} {name}\n" for address in addresses)
        (self.etc / "hosts").write_text(f"127.0.0.1 localhost\n{lines}")

    def leave_host_name_to_a_silent_name_server(self, address):
        """The library's host name is in no file inside its namespace: its lookup asks only the name server at
        `address`, which waits 5 s for an answer (one try)."""
        (self.etc / "hosts").write_text("127.0.0.1 localhost\n")
        (self.etc / "resolv.conf").write_text(f"nameserver {address}\noptions timeout:5 attempts:1\n")

    def drop_default_route(self):
        ip("-n", self.library, "route", "del", "default")

    def run_in_library_namespace(self, *arguments, timeout=30):
        finished = subprocess.run(["ip", "netns", "exec", self.library, sys.executable, *arguments],
                                  capture_output=True, text=True, timeout=timeout)
        assert finished.returncode == 0, finished.stderr
        return json.loads(finished.stdout)

    def start_workstation(self, tls_dir=None):
        return Simulator(tls_dir=tls_dir, host=WORKSTATION_ADDRESS, launcher=["ip", "netns", "exec", self.workstation])

    def close(self):
        shutil.rmtree(self.etc, ignore_errors=True)
        try:
            self.etc.parent.rmdir()  # only when no other namespace has files there
        except OSError:
            pass
        for name in self.made:
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)


def namespace_pair():
    """Yields a NamespacePair for a fixture and removes it afterwards; skips where namespaces cannot be made."""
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
