"""recreate_original_job: the job that measured a dataset, built again from the dataset's job information."""
import json

import pytest

import _ostrel_link_testing as testing
import ostrel_link as o
from ostrel_link import meas
from ostrel_link.meas import stop
from test_measurement_jobs import JOBS, META, sample_values, start_request

pytestmark = pytest.mark.timeout(10)

ROWS = {job.type: job for job in JOBS}


def original(job_type):
    """A job of the type with distinct values for every parameter, and the meta data."""
    row = ROWS[job_type]
    return getattr(meas, row.cls)(*sample_values(row.args).values(), meta_data=META)


def job_info(job_type, **members):
    """The JSON job information of a finished run of `original(job_type)`; no parameters for None."""
    info = {"job_id": "job-0042", "status": "FINISHED", "status_detail": "RUN_TO_COMPLETION", "job_meta": META}
    if job_type is not None:
        request = json.loads(testing.job_start_request(original(job_type)))["job"]
        info.update(type=request["type"], parameters=request["parameters"])
    info.update(members)
    return json.dumps(info)


def dataset(kind, parameters_of, job_type=None, stop_conditions=None, **members):
    """An empty dataset ("DC" or "AC") whose job information holds the parameters of a job of type
    `parameters_of`, under `job_type` when given."""
    return testing.dataset_with_job_info(kind, job_info(parameters_of, **members), job_type, stop_conditions)


def kind_of(job_type):
    return "DC" if ROWS[job_type].dc else "AC"


def other_kind(job_type):
    return "AC" if ROWS[job_type].dc else "DC"


# (dataset kind, job type in the job information, the job whose parameters it holds, class or None)
CASES = ([(f"{row.type} from its dataset", kind_of(row.type), row.type, row.type, row.cls) for row in JOBS] +
         [(f"{row.type} from the other dataset", other_kind(row.type), row.type, row.type, None) for row in JOBS] + [
    ("upper case", "DC", "OCV", "ocv", None),
    ("blanks around", "DC", " ocv ", "ocv", None),
    ("prefix of a name", "AC", "eis_tab", "eis_table", None),
    ("cv parameters under ocv", "DC", "ocv", "cv", None),
    ("eis parameters under geis_va", "AC", "geis_va", "eis", None),
    ("ocv without parameters", "DC", "ocv", None, None),
    ("eis without parameters", "AC", "eis", None, None),
    ("empty type", "DC", "", None, None),
    ("empty type, impedance", "AC", "", None, None),
    ("ac_cv", "AC", "ac_cv", "eis", None),
    ("a control job", "DC", "switch_off", None, None),
    ("a calibration job", "AC", "calibrate", None, None),
])


@pytest.mark.parametrize("kind, job_type, parameters_of, cls", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_recreation_table(kind, job_type, parameters_of, cls):
    source = dataset(kind, parameters_of, job_type)
    assert type(source) is (o.DcDataset if kind == "DC" else o.EisDataset)
    job = source.recreate_original_job()
    if cls is None:
        assert job is None
        return
    assert type(job) is getattr(meas, cls)
    recreated, sent = start_request(job), start_request(original(job_type))
    assert recreated["type"] == job_type
    assert recreated["parameters"] == sent["parameters"]
    assert recreated["job_meta"] == sent["job_meta"]
    assert recreated["stop_conditions"] == []
    assert job.get_last_job_info().get_job_id() == "" and job.get_last_job_status() == o.JobStatusEnum.UNKNOWN


def test_new_datasets_give_no_job():
    assert o.DcDataset().recreate_original_job() is None
    assert o.EisDataset().recreate_original_job() is None


def test_a_dc_job_shares_the_stop_conditions_of_its_dataset():
    conditions = [stop.MinLimitStopCondition("current", -0.01), stop.InRangeStopCondition("voltage", 0.1, 0.5)]
    source = dataset("DC", "ocv", stop_conditions=conditions)
    first, second = source.recreate_original_job(), source.recreate_original_job()
    for job in (first, second):
        held = testing.job_stop_conditions(job)
        assert len(held) == 2 and all(a is b for a, b in zip(held, conditions))
    assert [dict(c) for c in start_request(first)["stop_conditions"]] == [
        {"type": "min", "parameters": [("for_dimension", "current"), ("minimum", -0.01)]},
        {"type": "in_range", "parameters": [("for_dimension", "voltage"), ("minimum", 0.1), ("maximum", 0.5)]}]


OPTION_CASES = [("DC", "cv", {"bypass_queue": True, "discard_result_data": True}),
                ("AC", "geis_va", {"bypass_queue": True, "discard_result_data": True}),
                ("DC", "ocv", {"bypass_queue": True}),
                ("AC", "eis", {"discard_result_data": True}),
                ("DC", "swv", {})]


@pytest.mark.parametrize("kind, job_type, options", OPTION_CASES,
                         ids=[f"{kind} {job_type} {'+'.join(options) or 'none'}" for kind, job_type, options in
                              OPTION_CASES])
def test_the_options_of_the_run_are_taken_over(kind, job_type, options):
    source = dataset(kind, job_type, options=options)
    recreated = source.recreate_original_job()
    taken = recreated.get_job_options()
    assert (taken.bypass_queue, taken.discard_result_data) == (
        options.get("bypass_queue", False), options.get("discard_result_data", False))
    request = json.loads(testing.job_start_request(recreated))
    assert {key: request[key] for key in ("bypass_queue", "discard_result_data") if key in request} == options
    # The job owns its options: changing them leaves the dataset's record as it was.
    taken.bypass_queue = not taken.bypass_queue
    assert source.get_job_info().get_job_options().bypass_queue == options.get("bypass_queue", False)


@pytest.mark.parametrize("kind, job_type, member", [("DC", "ocv", "duration"), ("AC", "eis", "bias")])
def test_every_call_gives_an_independent_job(kind, job_type, member):
    source = dataset(kind, job_type)
    first, second = source.recreate_original_job(), source.recreate_original_job()
    assert first is not second
    kept = getattr(second.parameters, member)
    setattr(first.parameters, member, 1234.5)
    first.set_job_options(o.JobOptions())
    first.get_job_options().bypass_queue = True
    assert getattr(second.parameters, member) == kept
    assert getattr(source.recreate_original_job().parameters, member) == kept
    assert not second.get_job_options().bypass_queue
    assert dict(start_request(source.recreate_original_job())["parameters"])[member] == kept
