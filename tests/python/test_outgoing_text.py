import pytest

import _ostrel_link as o

meas = o.meas
stop = o.meas.stop

pytestmark = pytest.mark.timeout(30)

E = o.ErrorCodeEnum
WAVE = o.ResourceTypeEnum.WAVE


def refused(where, byte, offset, what="text at"):
    """The message of a request refused because the text at `where`, or its member name, is not UTF-8."""
    return (f"json malformed: the {what} '{where}' is not valid UTF-8 (byte {byte} at offset {offset}), "
            "so the request was not sent")


def job_error(job):
    return lambda link: link.do_job(job)


def setting_error(name, value):
    def update(link):
        settings = o.SettingsSet([(name, o.Setting(value))])
        link.update_settings(settings)
        return settings[name].get_update_failure_reason()
    return update


# A request carrying text a Python caller gave as bytes that are not UTF-8;
# what the call gives back, and the message of its error.
INVALID_TEXT = [
    ("job parameter",
     job_error(meas.WaveFileJob(1, 1, 1, 1, b"\xff")), refused("/job/parameters/resource_id", "0xFF", 0)),
    ("job meta data value",
     job_error(meas.OcvJob(1.0, 2.0, meta_data={"note": b"caf\xc3"})), refused("/job/job_meta/note", "0xC3", 3)),
    ("job meta data name",
     job_error(meas.OcvJob(1.0, 2.0, meta_data={b"a/\xed\xa0\x80": "x"})),
     refused("/job/job_meta/a~1\ufffd\ufffd\ufffd", "0xED", 2, "name of")),
    ("stop condition",
     job_error(meas.OcvJob(1.0, 2.0, stop_conditions=[stop.MinLimitStopCondition(b"volt\xc0\xafage", 1.0)])),
     refused("/job/stop_conditions/0/parameters/for_dimension", "0xC0", 4)),
    ("job parameter check",
     lambda link: link.check_job_parameters(meas.WaveFileJob(1, 1, 1, 1, b"\xf4\x90\x80\x80")),
     refused("/job/parameters/resource_id", "0xF4", 0)),
    ("setting value", setting_error("beep_enabled", b"\xfe"), refused("/settings/beep_enabled", "0xFE", 0)),
    ("setting name", setting_error(b"beep\xff", True), refused("/settings/beep\ufffd", "0xFF", 4, "name of")),
    ("resource id", lambda link: link.delete_resource(o.Resource.from_id(WAVE, b"id\x80")),
     refused("/resource_id", "0x80", 2)),
    ("resource name", lambda link: link.create_resource(WAVE, b"\xffname"), refused("/name", "0xFF", 0)),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in INVALID_TEXT], ids=[c[0] for c in INVALID_TEXT])
def test_text_that_is_not_utf8_is_refused_and_the_connection_stays(link, workstation, call, message):
    result = call(link)
    assert result.get_error_code_enum() is E.JSON_MALFORMED
    assert result.get_message_formatted() == message
    assert isinstance(link.get_workstation_status(), o.WorkstationStatus)
    assert link.is_connected()
    # Nothing of the refused request reached the workstation.
    assert [r["do"] for r in workstation.call("requests", count=1)["requests"]] == ["/status"]
