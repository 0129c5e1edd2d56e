"""A slow, far or lossy line between two network namespaces that it makes.

The near namespace (the library's) and the far one (the test workstation's) each
get a TUN device; a thread of this process carries every IP packet from one to
the other with a set delay, rate, queue limit and loss, and can cut the line.
The kernel's own TCP runs at both ends. Nothing touches the machine's own network.
The thread runs at a higher priority than the rest of the machine, so that the
line keeps its shape as a real one does however loaded the machine is: the
machine's load reaches the library and the workstation, not the line.
"""

import collections
import fcntl
import heapq
import os
import random
import select
import struct
import subprocess
import sys
import threading
import time
import uuid

NEAR_ADDRESS = "10.78.0.1"
FAR_ADDRESS = "10.78.0.2"

# The carrying thread's niceness: ten steps above the rest, its share of a processor is nine times a busy loop's,
# and it mostly sleeps. The share is weighed against the threads of its own control group alone: the load of another
# group (another container, another user's session) takes its share whatever the niceness.
CARRIER_NICENESS = -10
# Why a line's carrying thread runs without that niceness, where it was refused it (no CAP_SYS_NICE): a timing a row
# judges then bends with the load of the process's own group too, which its failure says (`carrier_note`).
carrier_refusals = set()


def carrier_note():
    """What a row's failure should say of its line's carrying thread: empty, or why it ran without precedence."""
    return "".join(f"; the line's carrying thread kept its niceness ({why})" for why in sorted(carrier_refusals))

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def ip(*arguments):
    subprocess.run(["ip", *arguments], check=True, capture_output=True, timeout=10)


def open_tun(name):
    descriptor = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    try:
        fcntl.ioctl(descriptor, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def is_tcp_syn(packet):
    """An IPv4 TCP segment with SYN set and ACK clear: a connection's first packet."""
    if len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != 6:
        return False
    header = (packet[0] & 0x0F) * 4
    return len(packet) >= header + 14 and packet[header + 13] & 0x12 == 0x02


class Direction:
    """One way of the line: packets wait for the line to be free (rate), then travel (delay)."""

    def __init__(self):
        self.delay = 0.0
        self.rate = None  # bits per second; None: as fast as the packets come
        self.queue = None  # bytes that may wait for the line; None: no limit
        self.loss = 0.0
        self.drop_syns = 0  # connection openings still to lose
        self.free_at = 0.0
        self.waiting = collections.deque()  # times at which queued packets leave, with their sizes
        self.passed = 0
        self.dropped = 0

    def admit(self, packet, now, randomness):
        """The time at which the packet arrives at the far side, or None when it is lost."""
        while self.waiting and self.waiting[0][0] <= now:
            self.waiting.popleft()
        if self.drop_syns and is_tcp_syn(packet):
            self.drop_syns -= 1
            self.dropped += 1
            return None
        queued = sum(size for _, size in self.waiting)
        if (self.queue is not None and queued + len(packet) > self.queue) or randomness.random() < self.loss:
            self.dropped += 1
            return None
        start = max(now, self.free_at)
        if self.rate:
            self.free_at = start + len(packet) * 8 / self.rate
        else:
            self.free_at = start
        self.waiting.append((self.free_at, len(packet)))
        self.passed += 1
        return self.free_at + self.delay


class SlowLine:
    """The two namespaces, their TUN devices and the thread that carries packets between them.

    `near` and `far` are the namespaces' names; `run_near(...)` runs a command in the near one;
    `shape(...)` sets both directions; `cut()` / `mend()` drop everything / carry again."""

    def __init__(self, seed=1):
        tag = uuid.uuid4().hex[:8]
        self.near = f"line-{tag}-n"
        self.far = f"line-{tag}-f"
        self.made = []
        self.devices = {}
        self.descriptors = []
        self.lock = threading.Lock()
        self.randomness = random.Random(seed)
        self.outbound = Direction()  # near to far
        self.inbound = Direction()  # far to near
        self.cut_off = False
        self.cuts = 0
        self.running = True
        try:
            for namespace, address in ((self.near, NEAR_ADDRESS), (self.far, FAR_ADDRESS)):
                ip("netns", "add", namespace)
                self.made.append(namespace)
                device = f"t{tag}{namespace[-1]}"
                self.devices[namespace] = device
                self.descriptors.append(open_tun(device))
                ip("link", "set", device, "netns", namespace)
                ip("-n", namespace, "address", "add", f"{address}/24", "dev", device)
                ip("-n", namespace, "link", "set", "lo", "up")
                ip("-n", namespace, "link", "set", device, "up")
            self.wake_reader, self.wake_writer = os.pipe()
            self.thread = threading.Thread(target=self._carry, daemon=True)
            self.thread.start()
        except BaseException:
            self.close()
            raise

    def shape(self, delay=0.0, rate=None, queue=None, loss=0.0, retransmission_timeout=None):
        """Each way: `delay` seconds, `rate` bits per second, `queue` bytes waiting at most, `loss` probability;
        and TCP's least retransmission time-out at both ends, if given (see retransmission_timeout)."""
        with self.lock:
            for direction in (self.outbound, self.inbound):
                direction.delay, direction.rate, direction.queue, direction.loss = delay, rate, queue, loss
        if retransmission_timeout is not None:
            self.retransmission_timeout(retransmission_timeout)

    def send_buffer(self, size):
        """Lets TCP in the near namespace take up to `size` bytes into a socket's send buffer at once."""
        subprocess.run(["ip", "netns", "exec", self.near, "sh", "-c",
                        f"echo 4096 {size} {size} > /proc/sys/net/ipv4/tcp_wmem"], check=True, timeout=10)

    def retransmission_timeout(self, seconds):
        """Sets the least retransmission time-out of TCP at both ends, as a line whose round trips vary much has it:
        TCP's tries of lost bytes come that long after the loss, and each twice as long after the one before."""
        for namespace, device in self.devices.items():
            ip("-n", namespace, "route", "replace", "10.78.0.0/24", "dev", device, "rto_min", f"{int(seconds * 1000)}ms")

    def lose_next_syns(self, count=1):
        """Loses the next `count` connection openings sent from the near side."""
        with self.lock:
            self.outbound.drop_syns = count

    def cut(self):
        """Drops everything from now on, and what was on its way or waiting for the line: restored, the line
        carries what comes then at once."""
        with self.lock:
            self.cut_off = True
            self.cuts += 1
            for direction in (self.outbound, self.inbound):
                direction.free_at = 0.0
                direction.waiting.clear()

    def mend(self):
        with self.lock:
            self.cut_off = False

    def run_near(self, *command, **options):
        """Starts `command` (a Python script and its arguments) in the near namespace."""
        return subprocess.Popen(["ip", "netns", "exec", self.near, sys.executable, *command], **options)

    def run_far(self, *command, **options):
        """Starts `command` (a Python script and its arguments) in the far namespace."""
        return subprocess.Popen(["ip", "netns", "exec", self.far, sys.executable, *command], **options)

    def _carry(self):
        try:
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), CARRIER_NICENESS)
        except OSError as refusal:
            carrier_refusals.add(f"niceness {CARRIER_NICENESS} refused: {refusal.strerror}")
        near, far = self.descriptors
        routes = {near: (far, self.outbound), far: (near, self.inbound)}
        in_flight = []  # (arrival, order, descriptor, packet)
        order = 0
        cuts = 0  # the cuts seen: a packet carried from before one is dropped
        while self.running:
            with self.lock:
                if self.cuts != cuts:
                    cuts = self.cuts
                    in_flight.clear()
            timeout = max(0.0, in_flight[0][0] - time.monotonic()) if in_flight else None
            readable, _, _ = select.select([near, far, self.wake_reader], [], [], timeout)
            now = time.monotonic()
            for descriptor in readable:
                if descriptor == self.wake_reader:
                    continue
                target, direction = routes[descriptor]
                while True:
                    try:
                        packet = os.read(descriptor, 65536)
                    except BlockingIOError:
                        break
                    with self.lock:
                        if self.cuts != cuts:
                            cuts = self.cuts
                            in_flight.clear()
                        arrival = None if self.cut_off else direction.admit(packet, now, self.randomness)
                    if arrival is not None:
                        heapq.heappush(in_flight, (arrival, order, target, packet))
                        order += 1
            now = time.monotonic()
            while in_flight and in_flight[0][0] <= now:
                _, _, target, packet = heapq.heappop(in_flight)
                with self.lock:
                    lost = self.cut_off or self.cuts != cuts
                if not lost:
                    try:
                        os.write(target, packet)
                    except OSError:
                        pass

    def close(self):
        self.running = False
        if hasattr(self, "thread"):
            os.write(self.wake_writer, b"x")
            self.thread.join(timeout=10)
            os.close(self.wake_reader)
            os.close(self.wake_writer)
        for descriptor in self.descriptors:
            os.close(descriptor)
        for namespace in self.made:
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True, timeout=10)
