import pytest

import _ostrel_link as o

meas = o.meas

pytestmark = pytest.mark.timeout(30, method="thread")

E = o.ErrorCodeEnum

UNREADABLE_META = {"a": 1}


def finished_job(link):
    job = meas.OcvJob(1.0, 2.0)
    assert not link.do_job(job)
    assert job.get_last_job_info().get_job_id() == "job-0001"
    return job


# The queries of a job information they cannot read, the answer that holds one, and the error: the member that
# cannot be read and why, without the JSON library's source location.
UNREADABLE_ANSWERS = [
    ("get_job_info", lambda link, job: link.get_job_info(job),
     "/job/info", {"job_info": {"job_id": "job-0001", "status": "RUNNING", "job_meta": UNREADABLE_META}},
     'json malformed: the reply\'s "job_info" member "job_meta" cannot be read: value is not a string'),
]


@pytest.mark.parametrize("query, path, reply, text", [r[1:] for r in UNREADABLE_ANSWERS],
                         ids=[r[0] for r in UNREADABLE_ANSWERS])
def test_a_job_information_that_cannot_be_read_is_malformed_naming_its_member(link, workstation, query, path, reply,
                                                                             text):
    job = finished_job(link)
    workstation.call("script", do=path, reply=reply)
    error = query(link, job)
    assert isinstance(error, o.ErrorObject)
    assert error.get_error_code_enum() is E.JSON_MALFORMED
    assert str(error) == text


# The list gives every job: one the library cannot read whole (a job another program started, one the workstation
# knows without a start) is given without the member it cannot read.
def test_the_list_gives_every_job_without_what_it_cannot_read(link, workstation):
    finished_job(link)
    workstation.call("job_add", job_id="job-0002", job_type="cv", parameters={"start_value": 0.0})
    workstation.call("job_add", job_id="job-0003", job_type="ocv", parameters={"duration": 1.0,
                                                                                "output_data_rate": 2.0})
    listed = link.get_job_info_list()
    assert [(info.get_job_id(), info.get_status()) for info in listed] == [
        ("job-0001", o.JobStatusEnum.FINISHED), ("job-0002", o.JobStatusEnum.RUNNING),
        ("job-0003", o.JobStatusEnum.RUNNING)]
    workstation.call("script", do="/job/list", reply={"jobs": [
        {"job_id": "job-0004", "status": "RUNNING", "job_meta": UNREADABLE_META, "created": "2025-01-01T00:00:00"}]})
    [unreadable_meta] = link.get_job_info_list()
    assert (unreadable_meta.get_job_id(), unreadable_meta.get_status(), unreadable_meta.get_creation_date(),
            unreadable_meta.get_user_metadata()) == ("job-0004", o.JobStatusEnum.RUNNING, "2025-01-01T00:00:00", {})


# What the job list holds for a wait for job-0001, and what the wait returns:
# the entries of other jobs are not read.
LISTED_FOR_A_WAIT = [
    ("another job's entry unreadable",
     [{"job_id": "job-0009", "status": "RUNNING", "job_meta": UNREADABLE_META},
      {"job_id": "job-0001", "status": "FINISHED"}],
     (E.NONE, "no error occoured")),
    ("its own entry unreadable",
     [{"job_id": "job-0001", "status": "RUNNING", "job_meta": UNREADABLE_META}],
     (E.JSON_MALFORMED, "json malformed: the entry of job 'job-0001' in the job list: member \"job_meta\" cannot "
                        "be read: value is not a string")),
]


@pytest.mark.parametrize("jobs, outcome", [r[1:] for r in LISTED_FOR_A_WAIT], ids=[r[0] for r in LISTED_FOR_A_WAIT])
def test_a_wait_reads_only_its_own_jobs_entry(link, workstation, jobs, outcome):
    job = finished_job(link)
    workstation.call("script", do="/job/list", reply={"jobs": jobs})
    error = link.wait_for_job_to_finish(job)
    assert (error.get_error_code_enum(), error.get_message_formatted()) == outcome
