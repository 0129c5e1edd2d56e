"""Every text the library makes of an error prints: a workstation's text that its parameters cannot fill (more than six
of them too) is shown as it came, with its parameters after it, on every road by which an error reaches a script."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import _ostrel_link as o
from protocol import error_object, failed

pytestmark = pytest.mark.timeout(30)

HOST = "127.0.0.1"
E = o.ErrorCodeEnum
WAVE = o.ResourceTypeEnum.WAVE
KINDS = [o.OstrelLink, o.OstrelLinkExc]

# Texts of the workstation that do not format with their parameters, and how every text made of them reads.
TEXTS = [
    ("a brace of its own", 'value {"min": 0} expected for {0}', ["x"],
     'value {"min": 0} expected for {0} (parameters: "x")'),
    ("a placeholder beyond its parameters", "{0} of {2}", ["a", "b"], '{0} of {2} (parameters: "a", "b")'),
    ("automatic and numbered placeholders", "resource {} is locked by {0}", ["R1"],
     'resource {} is locked by {0} (parameters: "R1")'),
    ("a number as a character that is no text", "{0:c}", [200], "{0:c} (parameters: 200)"),
    ("more parameters than a text is filled with", "{0} to {6}", list("abcdefg"),
     '{0} to {6} (parameters: "a", "b", "c", "d", "e", "f", "g")'),
]


def job():
    return o.control.ReenumerateHardwareJob()


def texts_of(error):
    return {str(error), error.get_message_formatted()}


def outcome(kind, call):
    """The error a call gives: returned by OstrelLink, raised by OstrelLinkExc, with the texts of the exception."""
    if kind is o.OstrelLink:
        error = call()
        assert isinstance(error, o.ErrorObject), error
        return error, texts_of(error)
    with pytest.raises(o.OstrelLinkException) as raised:
        call()
    return raised.value.error, texts_of(raised.value.error) | {str(raised.value), raised.value.args[0]}


def refused_request(workstation, path, message, parameters):
    workstation.call("script", do=path, reply=failed("QUEUE_FULL", message, parameters))


def run_failing_job(workstation, message, parameters):
    workstation.call("job_plan", end={"status": "FAILED", "status_detail": "RUNTIME_ERROR",
                                      "error": error_object("QUEUE_FULL", message, parameters)})


def do_job(link, workstation, message, parameters):
    run_failing_job(workstation, message, parameters)
    ran = job()
    error, texts = outcome(type(link), lambda: link.do_job(ran))
    # The job object's own texts of its last error.
    texts |= {ran.get_last_job_error_message(), ran.get_last_job_info().get_error_message()}
    return error, texts | texts_of(ran.get_last_job_info().get_error())


def wait_for_job_to_finish(link, workstation, message, parameters):
    run_failing_job(workstation, message, parameters)
    ran = job()
    plain = o.OstrelLink(HOST, str(workstation.port))
    assert not plain.connect()
    plain.do_job(ran)
    plain.disconnect()
    return outcome(type(link), lambda: link.wait_for_job_to_finish(ran))


def check_job_parameters(link, workstation, message, parameters):
    refused_request(workstation, "/job/check_parameters", message, parameters)
    return outcome(type(link), lambda: link.check_job_parameters(job()))


def get_settings(link, workstation, message, parameters):
    refused_request(workstation, "/settings/get", message, parameters)
    return outcome(type(link), link.get_settings)


def create_resource(link, workstation, message, parameters):
    refused_request(workstation, "/WAVE/create", message, parameters)
    return outcome(type(link), lambda: link.create_resource(WAVE, "made"))


def update_settings(link, workstation, message, parameters):
    workstation.call("script", do="/settings/set", reply={
        **failed("SETTINGS_NOT_APPLIED", "settings not applied"),
        "settings": {"display_brightness": {"status": "FAILED",
                                            "error": error_object("QUEUE_FULL", message, parameters)}}})
    settings = o.SettingsSet([("display_brightness", 60)])
    link.update_settings(settings)
    reason = settings["display_brightness"].get_update_failure_reason()
    return reason, texts_of(reason)


ROADS = [do_job, wait_for_job_to_finish, check_job_parameters, get_settings, create_resource, update_settings]


@pytest.mark.parametrize("kind", KINDS, ids=[kind.__name__ for kind in KINDS])
@pytest.mark.parametrize("road", ROADS, ids=[road.__name__ for road in ROADS])
@pytest.mark.parametrize("message, parameters, shown", [c[1:] for c in TEXTS], ids=[c[0] for c in TEXTS])
def test_a_workstation_text_that_does_not_format_prints_as_it_came(workstation, kind, road, message, parameters,
                                                                    shown):
    link = kind(HOST, str(workstation.port))
    link.connect()
    error, texts = road(link, workstation, message, parameters)
    link.disconnect()
    assert error.get_error_code_enum() is E.QUEUE_FULL
    assert error.get_message_format_string() == message
    assert error.get_message_parameters() == parameters
    assert texts == {shown}


@pytest.mark.parametrize("kind", KINDS, ids=[kind.__name__ for kind in KINDS])
@pytest.mark.parametrize("message, parameters, shown", [c[1:] for c in TEXTS], ids=[c[0] for c in TEXTS])
def test_a_failed_upload_names_the_resource_left_after_a_text_that_does_not_format(workstation, tmp_path, kind,
                                                                                    message, parameters, shown):
    (tmp_path / "upload.bin").write_bytes(b"ten bytes!")
    link = kind(HOST, str(workstation.port))
    link.connect()
    refused_request(workstation, "/WAVE/append", message, parameters)
    error, texts = outcome(kind, lambda: link.create_resource_from_file(WAVE, tmp_path / "upload.bin"))
    (left,) = link.get_available_resources(WAVE)
    link.disconnect()
    assert error.get_error_code_enum() is E.QUEUE_FULL
    assert texts == {f"{shown}, the resource 'upload.bin' ({left.get_id()}) is left on the workstation"}
    assert error.get_message_parameters()[-1] == left.get_id()


def test_automatic_placeholders_filled_by_their_parameters_stay_filled_beside_the_resource_left(link, workstation,
                                                                                              tmp_path):
    (tmp_path / "upload.bin").write_bytes(b"ten bytes!")
    refused_request(workstation, "/WAVE/append", "resource {} is locked", ["R1"])
    error = link.create_resource_from_file(WAVE, tmp_path / "upload.bin")
    (left,) = link.get_available_resources(WAVE)
    assert str(error) == f"resource R1 is locked, the resource 'upload.bin' ({left.get_id()}) is left on the workstation"
    assert error.get_message_parameters()[-1] == left.get_id()


HERE = pathlib.Path(__file__).resolve().parent
# An 8-bit locale, in which paths and the system's texts are not UTF-8.
EIGHT_BIT_LOCALE = "tr_TR.ISO-8859-9"


@pytest.fixture(scope="module")
def eight_bit_locales(tmp_path_factory):
    """A folder of locales (LOCPATH) that holds the 8-bit locale, made from the system's sources."""
    if shutil.which("localedef") is None:
        pytest.skip("scripts/setup.sh installs the locales package")
    folder = tmp_path_factory.mktemp("locales")
    made = subprocess.run(["localedef", "-c", "-i", "tr_TR", "-f", "ISO-8859-9", str(folder / EIGHT_BIT_LOCALE)],
                          capture_output=True, text=True, timeout=60)
    assert made.returncode == 0, made.stderr
    return folder


# How Python runs: as the locale says (paths in its encoding), and in its UTF-8 mode (paths in UTF-8 whatever it says);
# and the locale a script sets before it imports the module (none, or one whose texts are read as UTF-8).
PYTHON_MODES = [("locale's encoding", [], "iso8859-9", []), ("UTF-8 mode", ["-X", "utf8"], "utf-8", []),
                ("locale's encoding, C set before the import", [], "iso8859-9", ["C"]),
                ("locale's encoding, C.UTF-8 set before the import", [], "iso8859-9", ["C.UTF-8"])]


@pytest.mark.parametrize("options, encoding, before_import", [c[1:] for c in PYTHON_MODES],
                         ids=[c[0] for c in PYTHON_MODES])
def test_a_file_error_in_an_8_bit_locale_names_the_file_and_prints(workstation, tmp_path, eight_bit_locales, options,
                                                                   encoding, before_import):
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith(("LC_", "PYTHONIOENCODING", "PYTHONUTF8"))}
    environment.update(LANG=EIGHT_BIT_LOCALE, LOCPATH=str(eight_bit_locales))
    run = subprocess.run([sys.executable, *options, str(HERE / "locale_file_errors.py"), str(workstation.port),
                          str(tmp_path), *before_import], capture_output=True, timeout=60, cwd=HERE, env=environment)
    assert run.returncode == 0, run.stderr.decode(encoding, "replace")
    rows = [json.loads(line) for line in run.stdout.decode(encoding).splitlines() if line.startswith("{")]
    assert len(rows) == 21
    wrong = [row for row in rows if not row["printed"] or row["text"] != row["expected"]]
    assert not wrong, "\n".join(f"{row['call']}: {row['text']!r}, printed {row['printed']}" for row in wrong)
