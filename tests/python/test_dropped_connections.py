"""Connections that only their own callables keep alive: Python's garbage collection ends them as disconnect
does, also when it runs on a connection's own thread, and leaves the callables of connections in use alone."""
import gc
import json
import os
import queue
import time

import pytest

import _ostrel_link as o
from client import SimulatorError
from thread_count import thread_count

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
Handler = o.OstrelLinkEventHandler
S = o.OstrelLinkConnectionStatusEnum
KINDS = [o.OstrelLink, o.OstrelLinkExc]
# Objects made and dropped by each case.
DROPPED = 20


def log_event():
    return json.dumps({"type": "EVENT", "event": {"type": "MESSAGE_FROM_SERVER", "message": {
        "severity": "MESSAGE", "message": "hot", "date_time": "2026-05-09 07:35:25"}}})


def open_sockets():
    count = 0
    for descriptor in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{descriptor}").startswith("socket:")
        except OSError:  # the listing's own descriptor, closed by now
            pass
    return count


def native_resources():
    """Native threads and open sockets of the process."""
    return thread_count(), open_sockets()


def resources_back_to(expected, bound=10):
    """The process's threads and sockets once they are back to `expected`, or as they are after `bound` s."""
    deadline = time.monotonic() + bound
    while (now := native_resources()) != expected and time.monotonic() < deadline:
        time.sleep(0.02)
    return now


def closes_once_collected(workstation, connections, bound=10):
    """The close code of each connection as the workstation sees it, collecting garbage until it has seen them
    closed, for at most `bound` s: a callable still running, or on its way (the CONNECTED that comes after
    connect returned), keeps its connection alive until it has run, as a running function keeps what it uses."""
    deadline = time.monotonic() + bound
    codes = []
    for index in connections:
        while True:
            gc.collect()
            try:
                codes.append(workstation.call("closed", connection=index, timeout=0.1)["code"])
                break
            except SimulatorError as error:
                if "timed out waiting" not in str(error) or time.monotonic() > deadline:
                    raise
    return codes


# The shapes of scripts whose connection only its own callables keep alive; each makes one and returns it.

class Owner:
    """An object that owns its connection and registers its own methods."""

    def __init__(self, kind, port, keep_handler=False):
        self.link = kind(HOST, str(port))
        handler = Handler.make_log_message_event_handler(self.on_log)
        if keep_handler:
            self.handler = handler
        self.link.set_event_handler(handler)
        self.link.set_connection_status_callback(self.on_status)
        assert not self.link.connect()

    def on_log(self, severity, date_time, message):
        self.message = message

    def on_status(self, status):
        self.status = status


def owner_registering_its_methods(kind, port):
    return Owner(kind, port)


def owner_keeping_its_handler(kind, port):
    return Owner(kind, port, keep_handler=True)


def subclass_registering_its_methods(kind, port):
    class Instrument(kind):
        def __init__(self):
            super().__init__(HOST, str(port))
            self.set_event_handler(Handler.make_job_done_event_handler(self.on_job_done))
            assert not self.connect()

        def on_job_done(self, job_info):
            self.done = job_info

    return Instrument()


def status_callback_using_its_connection(kind, port):
    link = kind(HOST, str(port))
    link.set_connection_status_callback(lambda status: link.is_connected())
    assert not link.connect()
    return link


def handler_using_its_connection(kind, port):
    link = kind(HOST, str(port))
    link.set_event_handler(Handler.make_log_message_event_handler(lambda *message: link.is_connected()))
    assert not link.connect()
    return link


SHAPES = [owner_registering_its_methods, owner_keeping_its_handler, subclass_registering_its_methods,
          status_callback_using_its_connection, handler_using_its_connection]


@pytest.mark.parametrize("kind", KINDS, ids=[k.__name__ for k in KINDS])
@pytest.mark.parametrize("shape", SHAPES, ids=[s.__name__ for s in SHAPES])
def test_a_collection_ends_connections_that_only_their_callables_keep(workstation, shape, kind):
    before = native_resources()
    made = [shape(kind, workstation.port) for _ in range(DROPPED)]
    assert native_resources() != before
    del made
    assert closes_once_collected(workstation, range(DROPPED)) == [1000] * DROPPED
    assert resources_back_to(before) == before


# A collection that runs on a connection's own thread, inside one of its callables: the connections it
# collects include that very one when the running callable does not keep it.

collections = []


def collect(*arguments):
    collections.append(gc.collect())


def collect_once_disconnected(status):
    if status == S.DISCONNECTED:
        collect()


class CollectingOwner:
    """An owner that registers one of its methods, and a function that runs a collection."""

    def __init__(self, port, collecting_callable):
        self.link = o.OstrelLink(HOST, str(port))
        if collecting_callable == "event handler":
            self.link.set_event_handler(Handler.make_log_message_event_handler(collect))
            self.link.set_connection_status_callback(self.on_status)
        else:
            self.link.set_event_handler(Handler.make_log_message_event_handler(self.on_log))
            self.link.set_connection_status_callback(collect_once_disconnected)
        assert not self.link.connect()

    def on_log(self, *message):
        self.message = message

    def on_status(self, status):
        self.status = status


# Which callable runs the collection, and what the workstation does to the first connection to make it run.
TRIGGERS = [
    ("event handler", lambda workstation: workstation.call("send", text=log_event(), connection=0)),
    ("status callback", lambda workstation: workstation.call("close", connection=0)),
]


@pytest.fixture
def automatic_collection_off():
    gc.disable()
    yield
    gc.enable()


@pytest.mark.parametrize("collecting_callable, trigger", TRIGGERS, ids=[t[0] for t in TRIGGERS])
def test_a_collection_inside_a_callable_ends_its_own_connection_and_the_others(workstation,
                                                                                automatic_collection_off,
                                                                                collecting_callable, trigger):
    collections.clear()
    before = native_resources()
    made = [CollectingOwner(workstation.port, collecting_callable) for _ in range(DROPPED)]
    del made
    trigger(workstation)
    assert resources_back_to(before) == before
    assert len(collections) == 1 and collections[0] > 0
    for index in range(DROPPED):
        assert workstation.call("closed", connection=index)["code"] == 1000


# Callables that garbage keeps, and that a connection in use holds, are not collected.

class Listener:
    """Holds the handler of its own method, and itself: garbage once dropped, but for the connection."""

    def __init__(self, received):
        self.received = received
        self.handler = Handler.make_log_message_event_handler(self.on_log)
        self.itself = self

    def on_log(self, *message):
        self.received.put(message)

    def on_status(self, status):
        # The CONNECTED of the fixture's own connect may still come after connect returned.
        if status != S.CONNECTED:
            self.received.put(status)


def dropped_connection_sharing(handler, port):
    """A connection that only its status callback keeps, holding `handler` too."""
    link = o.OstrelLink(HOST, str(port))
    link.set_event_handler(handler)
    link.set_connection_status_callback(lambda status: link.is_connected())
    assert not link.connect()


def test_a_collection_leaves_the_callables_of_a_connection_in_use(link, workstation):
    received = queue.Queue()
    link.set_event_handler(Listener(received).handler)
    link.set_connection_status_callback(Listener(received).on_status)
    shared = Listener(received).handler
    link.set_event_handler(shared)
    dropped_connection_sharing(shared, workstation.port)
    del shared
    assert closes_once_collected(workstation, [1]) == [1000]
    workstation.call("send", text=log_event(), connection=0)
    message = (o.LogSeverityEnum.MESSAGE, "2026-05-09 07:35:25", "hot")
    assert [received.get(timeout=10) for _ in range(2)] == [message, message]
    workstation.call("drop", connection=0)
    assert received.get(timeout=10) == S.DISCONNECTED
