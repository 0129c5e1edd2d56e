"""Jobs run on one connection for days leave no memory per run behind, through the binding as in C++: 2,000 runs of
a control job whose result and job information are read, and of a CV job whose events the connection's status,
live-data and job-done handlers take, hold the C heap where a few hundred runs left them."""
import gc

import pytest

import _ostrel_link as o
from allocated_memory import allocated_bytes

pytestmark = pytest.mark.timeout(120)

CV_HEADER = {"measurement_type": "Cyclic Voltammetry", "measurement_type_short": "CV",
             "columns": {"dimensions": ["time", "voltage"], "units": ["s", "V"]}}
LIVE_DATA = [{"status": "RUNNING"}, {"header": CV_HEADER}, {"rows": [[0.0, 0.1], [0.5, 0.2]]},
             {"live_data_finished": True}]
ROUND = 100
WARM_UP_ROUNDS = 5
MEASURED_ROUNDS = 15
# Each phase is read as the least of its last rounds, each round as the least after each of its runs: a reading may
# find the handlers' thread still holding the last job's messages.
READ_ROUNDS = 3
# Some 1,500 runs apart: 16 bytes a run would show.
HEAP_ALLOWANCE = 24 << 10


def cv_job():
    return o.meas.CvJob(start_value=0.0, first_vertex=0.5, second_vertex=-0.5, end_value=0.0, scan_rate=0.1,
                        output_data_rate=10.0, num_cycles=1.0, autorange=True, current_range=0.01,
                        turn_limit_check=False, upper_turn_boundary=0.0, lower_turn_boundary=0.0, step_height=0.001,
                        ir_drop=0.0)


def test_job_runs_on_one_connection_leave_no_memory_per_run(workstation, link):
    handled = []
    handlers = [o.OstrelLinkEventHandler.make_job_status_update_event_handler(lambda status, info: handled.append(1)),
                o.OstrelLinkEventHandler.make_live_data_rows_event_handler(lambda rows: handled.append(1)),
                o.OstrelLinkEventHandler.make_job_done_event_handler(lambda info: handled.append(1))]
    for handler in handlers:
        link.set_event_handler(handler)
    control, cv = o.control.GetHardwareInfoJob(), cv_job()

    def round_of_runs():
        workstation.call("job_plan", times=ROUND // 2, steps=LIVE_DATA)
        least = None
        for run in range(ROUND):
            if run % 2:
                assert not link.do_job(cv)
            else:
                assert not link.do_job(control)
                assert control.get_job_result() is not None
            assert control.get_last_job_info() is not None and cv.get_last_job_info() is not None
            handled.clear()
            gc.collect(0)
            least = allocated_bytes() if least is None else min(least, allocated_bytes())
        return least

    warm_up = [round_of_runs() for _ in range(WARM_UP_ROUNDS)]
    measured = [round_of_runs() for _ in range(MEASURED_ROUNDS)]

    assert min(measured[-READ_ROUNDS:]) - min(warm_up[-READ_ROUNDS:]) <= HEAP_ALLOWANCE, (warm_up, measured)
