import base64
import datetime
import faulthandler
import json
import math
import os
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

import _ostrel_link as o

pytestmark = pytest.mark.timeout(30)

HOST = "127.0.0.1"
E = o.ErrorCodeEnum
S = o.OstrelLinkConnectionStatusEnum
TLS_FLAGS = o.OstrelLinkConnectionFlags.USE_SSL | o.OstrelLinkConnectionFlags.SSL_DO_NOT_USE_SYSTEM_CAS


def code(result):
    assert isinstance(result, o.ErrorObject), result
    return result.get_error_code_enum()


def log_event(text="hot"):
    return json.dumps({"type": "EVENT", "event": {"type": "MESSAGE_FROM_SERVER", "message": {
        "severity": "MESSAGE", "message": text, "date_time": "2026-05-09 07:35:25"}}})


class Recorder:
    """A callable that notes its calls and lets a test wait for them."""

    def __init__(self, action=None):
        self.calls = []
        self.action = action
        self.changed = threading.Condition()

    def __call__(self, *arguments):
        result = self.action(*arguments) if self.action else None
        with self.changed:
            self.calls.append(result if self.action else arguments)
            self.changed.notify_all()

    # The transport notices a connection dropped by its peer at its next keep-alive tick (5 s).
    def wait_for(self, count, timeout=10):
        with self.changed:
            assert self.changed.wait_for(lambda: len(self.calls) >= count, timeout), self.calls
        return self.calls


# Configuration without a workstation.

REFUSED_ARGUMENTS = [
    ("port as int", lambda: o.OstrelLink(HOST, 1994)),
    ("negative flags", lambda: o.OstrelLink(HOST, "1994", -1)),
    ("flag beyond 32 bits", lambda: o.OstrelLink(HOST).set_flag(2**32)),
    ("time-out as text", lambda: o.OstrelLink(HOST).set_request_timeout("5")),
    ("time-out by another name", lambda: o.OstrelLink(HOST).set_request_timeout(seconds=1.0)),
    ("identity time-out as text", lambda: o.OstrelLink(HOST).id("1")),
    ("callback not callable", lambda: o.OstrelLink(HOST).set_connection_status_callback(5)),
    ("handler None", lambda: o.OstrelLink(HOST).set_event_handler(None)),
    ("cleared handler None", lambda: o.OstrelLink(HOST).clear_event_handler(None)),
]


@pytest.mark.parametrize("call", [c[1] for c in REFUSED_ARGUMENTS], ids=[c[0] for c in REFUSED_ARGUMENTS])
def test_refused_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_flags_and_static_methods():
    link = o.OstrelLink(HOST)
    assert link.test_flag(0) and not link.test_flag(1)
    link.set_flag(1 | 4)
    assert link.test_flag(1) and link.test_flag(5)
    link.clear_flag(1)
    assert not link.test_flag(1) and link.test_flag(4)
    assert o.OstrelLink.get_library_revision() == o.__version__
    assert o.OstrelLink.get_supported_protocol_version() == 12
    assert isinstance(o.OstrelLinkExc(HOST), o.OstrelLink)


def resource():
    return o.Resource.from_id(o.ResourceTypeEnum.WAVE, "r-1")


# Every operation that needs a session, called before connect.
WITHOUT_SESSION = [
    ("get_job_info_list", lambda link, job: link.get_job_info_list()),
    ("get_job_info", lambda link, job: link.get_job_info(job)),
    ("check_job_parameters", lambda link, job: link.check_job_parameters(job)),
    ("wait_for_job_to_finish", lambda link, job: link.wait_for_job_to_finish(job)),
    ("get_job_result_data", lambda link, job: link.get_job_result_data(job)),
    ("get_workstation_info", lambda link, job: link.get_workstation_info()),
    ("get_workstation_status", lambda link, job: link.get_workstation_status()),
    ("get_own_connection_info", lambda link, job: link.get_own_connection_info()),
    ("get_ecw_connection_list", lambda link, job: link.get_ecw_connection_list()),
    ("create_resource", lambda link, job: link.create_resource(o.ResourceTypeEnum.WAVE, "w")),
    ("append_to_resource", lambda link, job: link.append_to_resource(resource(), b"x")),
    ("retrieve_resource", lambda link, job: link.retrieve_resource(resource())),
    ("delete_resource", lambda link, job: link.delete_resource(resource())),
    ("get_available_resources", lambda link, job: link.get_available_resources(o.ResourceTypeEnum.WAVE)),
    ("get_updated_resource_info", lambda link, job: link.get_updated_resource_info(resource())),
]


@pytest.mark.parametrize("call", [c[1] for c in WITHOUT_SESSION], ids=[c[0] for c in WITHOUT_SESSION])
def test_operations_without_a_session(call):
    result = call(o.OstrelLink(HOST), o.control.ReenumerateHardwareJob())
    assert code(result) is E.CONNECTION_NOT_ESTABLISHED
    assert str(result) == "no network connection has been established yet"


def test_job_and_session_calls_without_a_session():
    link = o.OstrelLink(HOST)
    job = o.control.ReenumerateHardwareJob()
    assert code(link.do_job(job)) is E.CONNECTION_NOT_ESTABLISHED
    assert job.get_last_job_info().get_status_detail() is o.JobStatusDetailEnum.NOT_CONNECTED
    assert code(link.send_stop(o.QueueStopModeEnum.QUEUE_STOP_MODE_FLUSH)) is E.CONNECTION_NOT_ESTABLISHED
    assert link.cancel_pending_operations() is None and link.disconnect() is None
    assert (link.get_connection_status(), link.is_connected()) == (S.DISCONNECTED, False)


# Connecting.


def test_connect_and_disconnect(workstation):
    link = o.OstrelLink(HOST, str(workstation.port))
    result = link.connect()
    assert code(result) is E.NONE and not result and str(result) == "no error occoured"
    assert (link.get_connection_status(), link.is_connected()) == (S.CONNECTED, True)
    assert code(link.connect()) is E.ALREADY_CONNECTED
    link.disconnect()
    assert link.get_connection_status() is S.DISCONNECTED
    assert workstation.call("closed")["code"] == 1000


def descriptors_of_a_started_program(start, folder):
    """What a program that this process starts with `start` holds beside its
    standard streams: {(number, target)} from its /proc/self/fd."""
    listing = folder / "descriptors.txt"
    command = ["ls", "-l", "/proc/self/fd"]
    if start == "posix_spawn":
        with open(listing, "w") as output:
            child = os.posix_spawnp("ls", command, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, output.fileno(), 1)])
        os.waitpid(child, 0)
    elif start == "system":
        assert os.system(f"ls -l /proc/self/fd > '{listing}'") == 0
    else:
        listing.write_text(subprocess.run(command, close_fds=False, capture_output=True, text=True, timeout=10).stdout)
    held = set()
    for line in listing.read_text().splitlines():
        if " -> " in line:
            left, target = line.split(" -> ", 1)
            number = int(left.rsplit(" ", 1)[1])
            if number > 2 and not target.startswith("/proc/"):
                held.add((number, target))
    return held


@pytest.mark.parametrize("start", ["posix_spawn", "system", "subprocess_keeping_descriptors"])
@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_a_program_started_while_connected_holds_nothing_of_the_connection(request, tmp_path, start, tls):
    station = request.getfixturevalue("tls_workstation" if tls else "workstation")
    flags = TLS_FLAGS | o.OstrelLinkConnectionFlags.SKIP_SSL_CERT_VALIDATION if tls else 0
    before = descriptors_of_a_started_program(start, tmp_path)
    link = o.OstrelLink(HOST, str(station.port), flags)
    assert not link.connect()
    try:
        assert descriptors_of_a_started_program(start, tmp_path) - before == set()
    finally:
        link.disconnect()


def test_status_callback_on_a_dropped_connection(workstation):
    statuses = Recorder()
    link = o.OstrelLink(HOST, str(workstation.port))
    link.set_connection_status_callback(statuses)
    assert not link.connect()
    statuses.wait_for(1)
    workstation.call("drop")
    assert statuses.wait_for(2) == [(S.CONNECTED,), (S.DISCONNECTED,)]
    assert not link.is_connected()
    assert code(link.get_workstation_status())

    assert not link.connect()  # the stored callback goes to the new session
    statuses.wait_for(3)
    link.disconnect()  # and is dropped for good
    assert not link.connect()
    link.disconnect()
    assert statuses.calls == [(S.CONNECTED,), (S.DISCONNECTED,), (S.CONNECTED,)]


def test_disconnect_clears_the_status_callback_and_keeps_the_event_handlers(workstation):
    """A status light that follows the callback hears nothing after `disconnect` until it is set again; the
    handlers hear the next connection's events."""
    statuses, events = Recorder(), Recorder()
    link = o.OstrelLink(HOST, str(workstation.port))
    link.set_connection_status_callback(statuses)
    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(events))
    assert not link.connect()
    statuses.wait_for(1)
    link.disconnect()
    assert not link.connect()
    workstation.call("send", text=log_event())
    events.wait_for(1)
    workstation.call("drop")
    deadline = time.monotonic() + 10
    while link.is_connected():
        assert time.monotonic() < deadline, "the dropped connection is still taken for up"
        time.sleep(0.01)
    link.set_connection_status_callback(statuses)
    assert not link.connect()
    assert statuses.wait_for(2) == [(S.CONNECTED,), (S.CONNECTED,)]
    link.disconnect()


def test_a_call_made_as_the_status_callback_hears_connected_is_taken(workstation):
    # A program that reacts to CONNECTED on a thread of its own (a GUI's event queue) and calls at once.
    link = o.OstrelLink(HOST, str(workstation.port))
    answers = []
    for _ in range(40):
        heard = threading.Event()
        link.set_connection_status_callback(lambda status: heard.set() if status == S.CONNECTED else None)

        def react():
            assert heard.wait(5)
            status = link.get_workstation_status()
            answers.append(code(status) if isinstance(status, o.ErrorObject) else E.NONE)

        reacting = threading.Thread(target=react)
        reacting.start()
        assert not link.connect()
        reacting.join(5)
        link.disconnect()
    assert answers == [E.NONE] * 40, f"{answers.count(E.CONNECTION_NOT_ESTABLISHED)} of 40 not established"


def test_a_raising_status_callback_is_reported_and_the_connection_goes_on(workstation, monkeypatch):
    reported = Recorder()
    monkeypatch.setattr(sys, "unraisablehook", lambda raised: reported(raised.exc_type, str(raised.exc_value)))

    def fails(status):
        raise ValueError(f"callback failed at {status.name}")

    link = o.OstrelLink(HOST, str(workstation.port))
    link.set_connection_status_callback(fails)
    assert not link.connect()
    assert reported.wait_for(1) == [(ValueError, "callback failed at CONNECTED")]
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
    workstation.call("drop")
    assert reported.wait_for(2)[1] == (ValueError, "callback failed at DISCONNECTED")
    assert not link.connect()
    assert reported.wait_for(3)[2] == (ValueError, "callback failed at CONNECTED")
    link.disconnect()


def test_status_callback_can_be_cleared(workstation):
    statuses = Recorder()
    link = o.OstrelLink(HOST, str(workstation.port))
    link.set_connection_status_callback(statuses)
    link.set_connection_status_callback(None)
    assert not link.connect()
    workstation.call("drop")
    workstation.call("closed")
    link.disconnect()
    assert statuses.calls == []


# A script whose standard output is its data (`> run.csv`, a pipe): it waits for the row
# that the workstation's message of an unknown type comes before, and prints around it.
DATA_PROGRAM = """
import select, sys, threading
import _ostrel_link as o
link = o.OstrelLink("127.0.0.1", sys.argv[1])
heard = threading.Event()
link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(lambda *message: heard.set()))
assert not link.connect()
print("row,1,2,3", flush=True)
assert select.select([sys.stdin], [], [], 10)[0] and sys.stdin.readline()
assert heard.wait(10)
print("row,4,5,6", flush=True)
link.disconnect()
"""


def test_a_message_of_an_unknown_type_stays_out_of_the_programs_standard_output(workstation):
    program = subprocess.Popen([sys.executable, "-c", DATA_PROGRAM, str(workstation.port)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert select_line(program.stdout, 20) == "row,1,2,3\n"
        workstation.call("send", text='{"type": "NOTICE", "text": "firmware of a later version"}')
        # Handled in their order: once the event after it is heard, the unknown message was told of.
        workstation.call("send", text=log_event())
        rest, errors = program.communicate("go\n", timeout=20)
    finally:
        program.kill()
        program.wait()
    assert program.returncode == 0, errors
    assert rest == "row,4,5,6\n"
    assert 'received unknown type"NOTICE"\n' in errors


def select_line(stream, seconds):
    """The next line of a child's output, or a failure after `seconds`."""
    assert select.select([stream], [], [], seconds)[0], f"nothing printed within {seconds} s"
    return stream.readline()


def fingerprint_pin(pki):
    return o.TlsConfiguration(trusted_cert_fingerprints=[pki["certificates"]["wronghost"]["sha256_fingerprint"]])


# Leaf the workstation presents, the configuration, whether the connection is trusted.
TLS = [
    ("pinned fingerprint of a leaf for another host", "wronghost", fingerprint_pin, True),
    ("trusted CA file", "localhost", lambda pki: o.TlsConfiguration(trusted_ca_files=[pki["ca"]]), True),
    ("nothing trusted", "localhost", lambda pki: o.TlsConfiguration(), False),
]


@pytest.mark.parametrize("leaf, configuration, trusted", [c[1:] for c in TLS], ids=[c[0] for c in TLS])
def test_tls(tls_workstation, leaf, configuration, trusted):
    tls_workstation.call("use_certificate", name=leaf)
    link = o.OstrelLink(HOST, str(tls_workstation.port), TLS_FLAGS)
    link.ssl_set_tls_configuration(configuration(tls_workstation.pki))
    result = link.connect()
    verification = link.ssl_get_last_verification_result()
    if trusted:
        assert not result
        expected = tls_workstation.pki["certificates"][leaf]["sha256_fingerprint"]
        assert verification.chain[0].sha256_fingerprint == expected
        assert link.get_own_connection_info().using_tls
        link.disconnect()
    else:
        assert result and not link.is_connected()
        assert verification.error_message


def http_reason_texts(workstation):
    """The error of an HTTP answer whose reason phrase is not UTF-8, as Python prints it."""
    reason = b"\xff\xfeNope \xc3("
    workstation.call("http_identity", status=404, reason_base64=base64.b64encode(reason).decode())
    error = o.OstrelLink(HOST, str(workstation.port)).id(2.0)
    assert code(error) is E.CONNECTION_HTTP_ERROR
    expected = reason.decode("utf-8", "replace")
    assert error.get_message_parameters() == [404, expected]
    assert error.get_message_formatted() == str(error) == f"http error code 404 occured: {expected}"


def certificate_name_texts(tls_workstation):
    """The names of a certificate whose common name and a DNS name are not UTF-8."""
    tls_workstation.call("use_certificate", name="badnames")
    link = o.OstrelLink(HOST, str(tls_workstation.port), TLS_FLAGS)
    link.ssl_set_tls_configuration(o.TlsConfiguration(trusted_ca_files=[tls_workstation.pki["ca"]]))
    assert not link.connect()
    link.disconnect()
    server = link.ssl_get_last_verification_result().chain[0]
    expected = tls_workstation.pki["certificates"]["badnames"]
    assert server.common_name == expected["common_name"] and "\ufffd" in server.common_name
    assert server.sans == expected["sans"]
    assert server.subject_dn == expected["subject_dn"] and "Ostrel Test CA" in server.issuer_dn


def custom_hostname_texts(tls_workstation):
    """A certificate host name and a CA file given as bytes that are not UTF-8: the CA file is read by its bytes,
    the host name, which no host name can be, is refused before anything is sent, and both settings read back as
    text."""
    ca_file = tls_workstation.pki["directory"].encode() + b"/ca\xff.pem"
    with open(tls_workstation.pki["ca"], "rb") as source, open(ca_file, "wb") as copy:
        copy.write(source.read())
    tls_workstation.call("record_server_names", on=False)
    flags = TLS_FLAGS | o.OstrelLinkConnectionFlags.SSL_VERIFY_CUSTOM_HOSTNAME
    link = o.OstrelLink(HOST, str(tls_workstation.port), flags)
    link.ssl_set_tls_configuration(o.TlsConfiguration(trusted_ca_files=[ca_file], certificate_hostname="wrong.example"))
    assert code(link.connect()) is E.TLS_HANDSHAKE_FAILED
    verification = link.ssl_get_last_verification_result()
    # The chain is trusted: the host name alone is refused.
    assert verification.openssl_error_code == 50 and verification.error_depth == 0
    assert verification.error_message == "Hostname mismatch (Certificate does not match 'wrong.example')"
    configuration = o.TlsConfiguration(trusted_ca_files=[ca_file], certificate_hostname=b"bad\xffhost")
    link.ssl_set_tls_configuration(configuration)
    assert code(link.connect()) is E.TLS_SETUP_FAILED
    assert configuration.certificate_hostname == "bad\ufffdhost"
    assert configuration.trusted_ca_files == [ca_file.decode("utf-8", "replace")]


# Texts from the workstation, or given as bytes, that nothing checked to be
# UTF-8: each byte that starts no UTF-8 sequence reads as U+FFFD, so that every
# one of them prints.
PEER_TEXTS = [
    ("http reason phrase", "workstation", http_reason_texts),
    ("certificate names", "tls_workstation", certificate_name_texts),
    ("certificate host name and CA file as bytes", "tls_workstation", custom_hostname_texts),
]


@pytest.mark.parametrize("peer, texts", [c[1:] for c in PEER_TEXTS], ids=[c[0] for c in PEER_TEXTS])
def test_peer_texts_that_are_not_utf8_print(request, peer, texts):
    texts(request.getfixturevalue(peer))


# Credentials the workstation wants, credentials given, connect's error code.
CREDENTIALS = [
    ("matching", ("operator", "s3cret"), E.NONE),
    ("wrong password", ("operator", "wrong-pass"), E.UNAUTHORIZED),
    ("missing", ("", ""), E.UNAUTHORIZED),
]


@pytest.mark.parametrize("given, expected", [c[1:] for c in CREDENTIALS], ids=[c[0] for c in CREDENTIALS])
def test_credentials(workstation, capfd, given, expected):
    workstation.call("configure", credentials={"user": "operator", "password": "s3cret"})
    link = o.OstrelLink(HOST, str(workstation.port), 0, *given)
    assert code(link.connect()) is expected
    link.disconnect()
    link.set_http_authentication_info("operator", "s3cret")
    assert not link.connect()
    link.disconnect()
    output = capfd.readouterr()
    assert "s3cret" not in output.out + output.err and "wrong-pass" not in output.out + output.err


# Queries.


def test_identity_status_and_connections(link, workstation):
    info = link.get_workstation_info()
    assert (info.serial_number, info.protocol_version, info.mode) == ("SIM-000042", 12, o.WorkstationModeEnum.EMULATION)
    workstation.call("identity", busy=True, last_dc_calibration="2026-02-03T04:05:06Z")
    status = link.get_workstation_status()
    assert (status.busy, status.last_dc_calibration) == (True, "2026-02-03T04:05:06Z") and status.uptime >= 0
    with pytest.raises(AttributeError):
        status.busy = False
    own = link.get_own_connection_info()
    assert (own.target, own.remote_addr, own.using_tls) == ("/default", HOST, False)
    assert 0 < own.remote_port < 65536 and own.connected_since

    other_statuses = Recorder()
    other = o.OstrelLink(HOST, str(workstation.port))
    other.set_connection_status_callback(other_statuses)
    assert not other.connect()
    other_id = other.get_own_connection_info().connection_id
    connections = link.get_ecw_connection_list()
    assert sorted(c.connection_id for c in connections) == sorted([own.connection_id, other_id])
    dropped = next(c for c in connections if c.connection_id == other_id)
    assert not link.drop_ecw_connection(dropped)
    assert other_statuses.wait_for(2)[-1] == (S.DISCONNECTED,)
    assert code(link.drop_ecw_connection(dropped)) is E.ID_NOT_FOUND
    other.disconnect()


def test_identity_over_http_needs_no_session(workstation):
    link = o.OstrelLink(HOST, str(workstation.port))
    info = link.id(datetime.timedelta(seconds=2))
    assert info.serial_number == "SIM-000042" and not link.is_connected()
    link.set_destination_host(HOST, "1")
    assert code(link.id(2.0))


def test_a_host_holding_nul_is_refused_before_anything_is_resolved_or_sent(workstation):
    # The resolver would take the host only up to its NUL, the Host header all of it.
    host = HOST + "\0evil"
    error = o.OstrelLink(host, str(workstation.port)).id(2.0)
    assert code(error) is E.CONNECTION_DNS_ERROR
    assert error.get_message_parameters() == ["the host name holds a NUL character"]
    with pytest.raises(o.OstrelLinkException) as raised:
        o.OstrelLinkExc(host, str(workstation.port)).connect()
    assert raised.value.error.get_message_parameters() == [f"{host}:{workstation.port}"]
    # The text of the exception shows the NUL, and what follows it.
    assert str(raised.value) == f"dns error: {HOST}\\0evil:{workstation.port}"
    assert workstation.call("http_requests")["requests"] == []
    assert workstation.call("handshakes")["handshakes"] == []


def test_request_timeout_bounds_a_query(link, workstation):
    workstation.call("script", do="/status", no_reply=True)
    link.set_request_timeout(datetime.timedelta(milliseconds=250))
    started = time.monotonic()
    assert code(link.get_workstation_status()) is E.OPERATION_TIMED_OUT
    assert time.monotonic() - started < 2.5


def test_request_timeout_bounds_a_query_while_the_workstation_pings(link, workstation):
    # Pings (frames the library answers by itself, as the answers to its own
    # keep-alive pings are) are no message on its way: the time-out counts on.
    workstation.call("script", do="/status", no_reply=True)
    link.set_request_timeout(datetime.timedelta(milliseconds=500))
    stop = threading.Event()

    def ping_for_six_seconds():
        ending = time.monotonic() + 6
        while not stop.wait(0.1) and time.monotonic() < ending:
            workstation.call("send_raw", data=base64.b64encode(b"\x89\x02hi").decode())

    pinger = threading.Thread(target=ping_for_six_seconds)
    pinger.start()
    try:
        started = time.monotonic()
        assert code(link.get_workstation_status()) is E.OPERATION_TIMED_OUT
        assert time.monotonic() - started < 2.5
    finally:
        stop.set()
        pinger.join()


# Durations under a millisecond: to the library 0 means no limit (the identity query) or its default.
SHORTEST_DURATIONS = [
    ("float", 0.0009),
    ("timedelta", datetime.timedelta(microseconds=500)),
]


@pytest.mark.parametrize("duration", [d for _, d in SHORTEST_DURATIONS], ids=[n for n, _ in SHORTEST_DURATIONS])
def test_a_duration_under_a_millisecond_still_bounds_the_call(link, workstation, duration):
    with socket.create_server((HOST, 0)) as silent:
        started = time.monotonic()
        error = o.OstrelLink(HOST, str(silent.getsockname()[1])).id(duration)
        # The time-out ends whichever step it finds: resolving, connecting, writing or reading.
        assert code(error) in (E.CONNECTION_DNS_ERROR, E.CONNECTION_FAILED, E.FAILED_TO_WRITE_TO_SOCKET,
                               E.FAILED_TO_READ_FROM_SOCKET)
        assert time.monotonic() - started < 5
    workstation.call("script", do="/status", no_reply=True)
    link.set_request_timeout(duration)
    started = time.monotonic()
    assert code(link.get_workstation_status()) is E.OPERATION_TIMED_OUT
    assert time.monotonic() - started < 0.9


# A duration beyond what a time-out holds means the longest one; NaN means none.
LONGEST_DURATIONS = [
    ("infinity", math.inf),
    ("1e300 seconds", 1e300),
    ("largest timedelta", datetime.timedelta.max),
]


@pytest.mark.parametrize("duration", [d for _, d in LONGEST_DURATIONS], ids=[n for n, _ in LONGEST_DURATIONS])
def test_longest_durations_leave_requests_and_identity_queries_working(link, workstation, duration):
    link.set_request_timeout(duration)
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
    assert link.id(duration).serial_number == "SIM-000042"


ZERO_DURATIONS = [("int", 0), ("float", 0.0), ("timedelta", datetime.timedelta(0))]


@pytest.mark.parametrize("duration", [d for _, d in ZERO_DURATIONS], ids=[n for n, _ in ZERO_DURATIONS])
def test_a_request_time_out_of_zero_sets_no_limit(link, workstation, duration):
    link.set_request_timeout(duration)
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)


# A time-out of one second as the docstrings describe it: seconds as an int or a float, or a timedelta, given by
# position or by name.
ONE_SECOND = [
    ("int", (1,), {}),
    ("float", (1.0,), {}),
    ("timedelta", (datetime.timedelta(seconds=1),), {}),
    ("int by name", (), {"timeout": 1}),
    ("float by name", (), {"timeout": 1.0}),
    ("timedelta by name", (), {"timeout": datetime.timedelta(seconds=1)}),
]


@pytest.mark.parametrize("args, kwargs", [c[1:] for c in ONE_SECOND], ids=[c[0] for c in ONE_SECOND])
def test_time_outs_given_as_their_docstrings_say(link, workstation, args, kwargs):
    workstation.call("script", do="/status", no_reply=True)
    link.set_request_timeout(*args, **kwargs)
    started = time.monotonic()
    assert code(link.get_workstation_status()) is E.OPERATION_TIMED_OUT
    assert 0.95 <= time.monotonic() - started < 5
    with socket.create_server((HOST, 0)) as silent:
        started = time.monotonic()
        assert code(o.OstrelLink(HOST, str(silent.getsockname()[1])).id(*args, **kwargs))
        assert 0.95 <= time.monotonic() - started < 5


@pytest.mark.parametrize("function", [o.OstrelLink.set_request_timeout, o.OstrelLink.id, o.AutoDiscovery.__init__],
                         ids=["set_request_timeout", "id", "AutoDiscovery"])
def test_the_signature_of_a_time_out_names_the_seconds_it_takes(function):
    assert "timedelta | float" in function.__doc__.splitlines()[0]


NEGATIVE_DURATIONS = [("int", -1), ("float", -1.0), ("float under a millisecond", -0.0001),
                      ("timedelta", datetime.timedelta(seconds=-5)), ("infinity", -math.inf)]


@pytest.mark.parametrize("duration", [d for _, d in NEGATIVE_DURATIONS], ids=[n for n, _ in NEGATIVE_DURATIONS])
def test_a_negative_request_time_out_is_refused_and_leaves_the_one_set(link, workstation, duration):
    link.set_request_timeout(5.0)
    with pytest.raises(ValueError, match="negative"):
        link.set_request_timeout(duration)
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)


def test_nan_duration_is_refused():
    link = o.OstrelLink(HOST)
    for call in (link.set_request_timeout, link.id):
        with pytest.raises(ValueError, match="NaN"):
            call(math.nan)


# The interpreter lock: callbacks run on the transport thread and need it while
# the calling thread waits.

EVENTS = 200
STATUS_REPLY = {"workstation_status": {"uptime": 1, "busy": False, "last_dc_calibration": ""}}


def slow_event_stream(link, workstation):
    """Registers a slow handler and has the workstation send a burst of events right after a reply; returns
    the handler's recorder once the first has arrived, with most of the burst still to come."""
    received = Recorder(lambda *arguments: time.sleep(0.005))
    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(received))
    workstation.call("script", do="/status", reply=STATUS_REPLY, after=[{"text": log_event()}] * EVENTS)
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
    received.wait_for(1)
    assert len(received.calls) < EVENTS
    return received


def query_while_events_arrive(link, workstation):
    received = Recorder()
    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(received))
    workstation.call("script", do="/status", delay=0.3, before=[{"text": log_event()}] * 50, reply=STATUS_REPLY)
    link.set_request_timeout(5.0)
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
    # The reply waits for no handler: the events before it reach theirs as the handler takes them.
    assert len(received.wait_for(50)) == 50


def register_while_events_arrive(link, workstation):
    received = slow_event_stream(link, workstation)
    later = Recorder()
    link.set_event_handler(o.OstrelLinkEventHandler.make_log_message_event_handler(later))
    link.set_connection_status_callback(lambda status: None)
    received.wait_for(EVENTS, timeout=15)
    assert 0 < len(later.calls) <= EVENTS


def disconnect_while_events_arrive(link, workstation):
    slow_event_stream(link, workstation)
    link.disconnect()
    assert not link.is_connected()


def destroy_while_events_arrive(link, workstation):
    slow_event_stream(link, workstation)
    # The last reference: the workstation sees the connection closed as the link goes.
    del link
    assert workstation.call("closed")["code"] == 1000


WHILE_EVENTS_ARRIVE = [query_while_events_arrive, register_while_events_arrive, disconnect_while_events_arrive,
                       destroy_while_events_arrive]


@pytest.fixture
def hard_time_limit():
    """Ends the process after 20 s: a thread that deadlocks holding the interpreter lock stops every
    time-out that needs the lock to fire, but not this one."""
    faulthandler.dump_traceback_later(20, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def connected_link(workstation):
    link = o.OstrelLink(HOST, str(workstation.port))
    assert not link.connect()
    return link


@pytest.mark.parametrize("scenario", WHILE_EVENTS_ARRIVE, ids=[s.__name__ for s in WHILE_EVENTS_ARRIVE])
def test_no_deadlock_while_events_arrive(workstation, hard_time_limit, scenario):
    # The scenario holds the only reference to the link.
    scenario(connected_link(workstation), workstation)


def outcome(call):
    try:
        result = call()
    except Exception as exception:  # noqa: BLE001 - the callback reports what it saw
        return type(exception).__name__
    return code(result) if isinstance(result, o.ErrorObject) else result


def settings_update_in_callback(link):
    settings = o.SettingsSet([("beep_enabled", False)])
    link.update_settings(settings)
    return settings["beep_enabled"].get_update_failure_reason()


# A call made inside an event handler of its connection, what it gives.
IN_CALLBACK = [
    ("query is answered", lambda link: type(link.get_workstation_status()), o.WorkstationStatus),
    # Its end would come behind the handler.
    ("job is refused at once", lambda link: link.do_job(o.control.ReenumerateHardwareJob()), E.INVALID_PARAMETER),
    ("settings update is made", settings_update_in_callback, E.NONE),
    ("identity is answered", lambda link: type(link.id(1.0)), o.WorkstationInfo),
    ("status", lambda link: link.is_connected(), True),
    ("stop", lambda link: code(link.send_stop(o.QueueStopModeEnum.QUEUE_STOP_MODE_CONTINUE)), E.NONE),
    ("cancel", lambda link: link.cancel_pending_operations(), None),
    ("disconnect", lambda link: link.disconnect(), "RuntimeError"),
    ("connect", lambda link: link.connect(), "RuntimeError"),
    ("handler registration", lambda link: link.set_event_handler(handler_for(print)), "RuntimeError"),
    ("status callback", lambda link: link.set_connection_status_callback(None), "RuntimeError"),
    ("configuration", lambda link: link.set_flag(1), None),
]


def handler_for(callable_):
    return o.OstrelLinkEventHandler.make_log_message_event_handler(callable_)


@pytest.mark.parametrize("call, expected", [c[1:] for c in IN_CALLBACK], ids=[c[0] for c in IN_CALLBACK])
def test_calls_inside_a_callback(link, workstation, call, expected):
    link.set_request_timeout(10.0)
    seen = Recorder(lambda *arguments: outcome(lambda: call(link)))
    link.set_event_handler(handler_for(seen))
    started = time.monotonic()
    workstation.call("send", text=log_event())
    assert seen.wait_for(1) == [expected]
    assert time.monotonic() - started < 5
    assert link.is_connected()


def test_a_link_dropped_inside_its_callback_goes_away(workstation):
    statuses = Recorder()
    holder = {"link": o.OstrelLink(HOST, str(workstation.port))}
    holder["link"].set_event_handler(handler_for(lambda *arguments: holder.pop("link", None)))
    holder["link"].set_connection_status_callback(statuses)
    assert not holder["link"].connect()
    workstation.call("send", text=log_event())
    assert workstation.call("closed")["code"] == 1000


def test_a_hanging_connect_answers_status_queries_and_ends_when_cancelled(hard_time_limit):
    # A TLS peer that takes the connection and never answers the handshake.
    with socket.create_server((HOST, 0)) as silent:
        link = o.OstrelLink(HOST, str(silent.getsockname()[1]), TLS_FLAGS)
        results = []
        worker = threading.Thread(target=lambda: results.append(link.connect()), daemon=True)
        worker.start()
        silent.settimeout(5)
        accepted, _ = silent.accept()
        with accepted:
            started = time.monotonic()
            assert (link.is_connected(), link.get_connection_status()) == (False, S.DISCONNECTED)
            link.cancel_pending_operations()
            worker.join(timeout=5)
            assert not worker.is_alive()
            assert time.monotonic() - started < 5
        assert code(results[0]) is E.STOPPED_MANUALLY
        assert not link.is_connected()
        link.disconnect()


def test_cancel_from_another_thread_ends_a_blocked_job(link, workstation):
    workstation.call("job_plan", steps=[{"hold": True}])
    job = o.control.ReenumerateHardwareJob()
    results = []
    worker = threading.Thread(target=lambda: results.append(link.do_job(job)))
    worker.start()
    workstation.call("requests", do="/job/start", count=1)
    assert link.is_connected()  # answers while the job holds the connection's operations
    link.cancel_pending_operations()
    worker.join(timeout=10)
    assert code(results[0]) is E.STOPPED_MANUALLY
    assert link.is_connected()
