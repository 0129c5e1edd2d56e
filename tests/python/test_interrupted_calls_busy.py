"""Ctrl-C during a call at a busy workstation, which floods the connection with messages (into a
handler) and answers each request of a call made of many at once, so that no wait of the call lasts
a slice: the call raises KeyboardInterrupt at once all the same, as at an idle one
(test_interrupted_calls.py). A file of its own, so that ctest runs it beside the idle table."""
import pytest

from interrupted_calls import CALLS
from test_interrupted_calls import interrupt_row

pytestmark = pytest.mark.timeout(60)


@pytest.mark.parametrize("call", CALLS, ids=lambda call: call.id)
def test_ctrl_c_ends_the_busy_call_at_once_and_the_connection_goes_on(workstation, call):
    interrupt_row(workstation, call, busy=True)
