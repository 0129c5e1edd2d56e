"""The workstation's protocol version, by which an impedance result's waves are laid out: the connection keeps it
once the workstation has told it. A fetch whose question for it fails ends with that failure instead of reading
the result in a guessed layout, and the next fetch asks again."""
import pytest

import _ostrel_link as o

pytestmark = pytest.mark.timeout(60)


def eis_job():
    return o.meas.EisGenerateJob(bias=0.0, min_frequency=1.0, max_frequency=1e5, start_frequency=1e3,
                                 points_per_decade_upper=5, points_per_decade_lower=5, pre_duration=0.0,
                                 pre_waves=1, meas_duration=0.0, meas_waves=2, amplitude=0.01)


def test_a_version_question_that_timed_out_fails_the_fetch_and_the_next_fetch_reads_the_waves(link, workstation):
    # A workstation of the older wave layout: one wave of 16 samples per row.
    workstation.call("identity", identity={"protocol_version": 9})
    workstation.call("job_plan", result_rows=4)
    job = eis_job()
    assert not link.do_job(job)
    stored = workstation.call("job_result_data", job_id=job.get_last_job_info().get_job_id())["measurement"]

    link.set_request_timeout(0.3)
    workstation.call("script", do="/id", delay=0.8, reply={"workstation": {"protocol_version": 9}})
    first = link.get_job_result_data(job)
    assert isinstance(first, o.ErrorObject), f"read in a guessed layout: {first.get_wave_for_row(0, 0)}"
    assert first.get_error_code_enum() is o.ErrorCodeEnum.OPERATION_TIMED_OUT

    link.set_request_timeout(15.0)
    second = link.get_job_result_data(job)
    assert isinstance(second, o.EisDataset), second
    assert second.get_path_data("voltage").get_waves() == stored["waves"][0]
    assert len(workstation.call("requests", do="/id", count=2)["requests"]) == 2
