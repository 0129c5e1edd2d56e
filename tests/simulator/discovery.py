"""The discovery responder: a UDP socket that answers every probe with scripted
replies and records what it received. The workstation answers the probe with
the port of its WebSocket service (two bytes, little-endian) and optionally a
flags byte (bit 0: recovery mode)."""

import asyncio
import socket
import threading
import time

# Not exported by Python 3.11's socket module; the value is Linux's.
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


class Responder:
    def __init__(self, workstation):
        self.workstation = workstation
        self.socket = None
        self.replies = []
        self.flood = 0
        self.probes = []
        self.senders = {}  # source address -> socket bound to it, for replies sent from another address

    async def cmd_discovery_listen(self, host="127.0.0.1", port=0, replies=None, flood=0):
        """Listens on host:port (0.0.0.0 and 1995 to hear broadcasts); every probe
        gets `replies` in order: {"hex": bytes as hex, "from": source address
        (default: the listening socket)}. Without `replies`: the workstation's own
        port, no flags. With `flood` (seconds), the replies are then sent again
        and again without pause, until the prober stops listening or that time
        has passed. Returns the port listened on."""
        if self.socket is not None:
            raise ValueError("already listening")
        if replies is None:
            replies = [{"hex": self.workstation.port.to_bytes(2, "little").hex()}]
        for reply in replies:
            if reply.keys() - {"hex", "from"}:
                raise ValueError(f"unknown reply members {sorted(reply.keys() - {'hex', 'from'})}")
            bytes.fromhex(reply["hex"])
            if reply.get("from") is not None:
                self._sender(reply["from"])
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        listener.setblocking(False)
        listener.bind((host, port))
        self.socket = listener
        self.replies = replies
        self.flood = flood
        asyncio.get_running_loop().add_reader(listener.fileno(), self._receive)
        return {"port": listener.getsockname()[1]}

    async def cmd_discovery_probes(self, count=0, timeout=5):
        """The datagrams received: `hex`, sender `address` and `port`, and the
        `destination` address and `local_port` they were sent to."""
        await self.workstation.wait_until(lambda: len(self.probes) >= count, timeout, f"{count} probes")
        return {"probes": self.probes}

    def _receive(self):
        while True:
            try:
                data, ancillary, _, sender = self.socket.recvmsg(65536, socket.CMSG_SPACE(12))
            except BlockingIOError:
                return
            destination = None
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    # struct in_pktinfo: interface index, local address, header destination.
                    destination = socket.inet_ntoa(value[8:12])
            self.probes.append({"hex": data.hex(), "address": sender[0], "port": sender[1],
                                "destination": destination, "local_port": self.socket.getsockname()[1]})
            for reply in self.replies:
                self._sender(reply.get("from")).sendto(bytes.fromhex(reply["hex"]), sender)
            if self.flood > 0:
                threading.Thread(target=self._flood, args=(sender,), daemon=True).start()
            self.workstation.changed()

    def _flood(self, prober):
        """Sends the replies to `prober` over and over from sockets of their own,
        connected to it so that a send fails once it has stopped listening."""
        host = self.socket.getsockname()[0]
        floods = []
        try:
            for reply in self.replies:
                flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                floods.append((flood, bytes.fromhex(reply["hex"])))
                flood.bind((reply.get("from") or host, 0))
                flood.connect(prober)
            end = time.monotonic() + self.flood
            while floods and time.monotonic() < end:
                for _ in range(100):
                    for flood, data in floods:
                        flood.send(data)
        except ConnectionRefusedError:
            pass
        finally:
            for flood, _ in floods:
                flood.close()

    def _sender(self, address):
        if address is None:
            return self.socket
        if address not in self.senders:
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sender.bind((address, 0))
            self.senders[address] = sender
        return self.senders[address]


def register(workstation):
    responder = Responder(workstation)
    workstation.commands.update({
        "discovery_listen": responder.cmd_discovery_listen,
        "discovery_probes": responder.cmd_discovery_probes,
    })
