"""Ctrl-C reaches a call that waits behind another thread's call, a running handler or the status callback, and the
drop of a connected object whose close the workstation never answers: each raises KeyboardInterrupt at once. An
interrupted disconnect leaves the object unconnected, its session ending in the background, and the object connects
again at once; an interrupted job run never starts, or its end is taken as the interruption's.

Each row runs in a process of its own (waits_behind_others.py), so that one that does not end fails within a bound."""
import signal

import pytest

from test_interrupted_calls import INTERRUPTION_BOUND, Script
from waits_behind_others import ROWS, SLOW, find, slow_log

pytestmark = pytest.mark.timeout(60)

SCRIPT_NAME = "waits_behind_others.py"


def interrupt_row(station, row, tls, script_name=SCRIPT_NAME):
    script = Script(row.name, {"port": str(station.port), "tls": tls}, script_name)
    try:
        assert script.next() == {"ready": True}
        row.stall(station)
        script.go_on()
        outcome = script.next()
        assert outcome["outcome"] == "KeyboardInterrupt", outcome
        print("DELAY", row.name, "tls" if tls else "plain", round(outcome["delay"], 4))
        assert outcome["delay"] < INTERRUPTION_BOUND, outcome
        script.go_on()
        assert script.next() == {"found": row.found, "status": "WorkstationStatus"}
        assert script.end() == (0, "")
    finally:
        script.process.kill()


@pytest.mark.parametrize("row", ROWS, ids=lambda row: row.name)
def test_ctrl_c_reaches_a_call_that_waits_behind_another(workstation, row):
    interrupt_row(workstation, row, tls=False)


def test_ctrl_c_reaches_the_drop_of_a_connected_tls_object(tls_workstation):
    interrupt_row(tls_workstation, find("drop_of_a_connected_object_whose_close_goes_unanswered"), tls=True)


# Waits in an exit function that runs after the library's own: the drop that IPython's exit makes as it clears the
# namespace, a job run, and a job run behind an event handler, which runs there as anywhere.
IN_EXIT_FUNCTION = ["drop_of_a_connected_object_whose_close_goes_unanswered", "drop_then_a_job_run",
                    "do_job_behind_an_event_handler_during_the_run"]


@pytest.mark.parametrize("name", IN_EXIT_FUNCTION)
def test_ctrl_c_reaches_a_wait_in_an_exit_function_registered_before_the_import(workstation, name):
    interrupt_row(workstation, find(name), tls=False, script_name="exit_function_before_import.py")


def test_a_registration_in_a_signal_handler_is_refused_while_one_of_the_same_connection_waits(workstation):
    """It would wait for the turn that the registration it interrupted holds, which goes on only once the signal
    handler has returned; the interrupted registration then goes on to its end."""
    script = Script("registration", {"port": str(workstation.port)}, "registration_in_a_signal_handler.py")
    try:
        assert script.next() == {"ready": True}
        slow_log(workstation)
        script.go_on()
        outcome = script.next()
        assert outcome["handler"] == {"type": "RuntimeError", "text": "set_event_handler() cannot be called from a "
                                      "signal handler while a registration of the same connection waits on this "
                                      "thread"}, outcome
        assert outcome["handler_took"] < INTERRUPTION_BOUND, outcome
        # It waited for the running handler, as a registration does.
        assert outcome["main_took"] > SLOW / 2, outcome
        assert script.end() == (0, "")
    finally:
        script.process.kill()


def test_a_second_signal_whose_handler_raises_as_a_drop_is_interrupted_loses_neither_exception(workstation):
    """Python raises the second handler's exception at its next check, in a wait too; the library, which runs the
    handlers as it takes SIGURG over and gives it back, never swallows it."""
    script = Script("drop", {"port": str(workstation.port)}, "second_signal_at_a_drop.py")
    try:
        assert script.next() == {"ready": True}
        workstation.call("pause_reading")
        script.go_on()
        assert script.next() == {"raised": ["KeyboardInterrupt", "SecondHandlerRaised"],
                                 "urgent": str(signal.SIG_DFL)}
        assert script.end() == (0, "")
    finally:
        script.process.kill()
