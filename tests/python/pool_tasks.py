"""Tasks that a process pool's worker runs, importable by the workers of every start method."""

import _ostrel_link as o
import _ostrel_link_testing as testing

# A host name the connection refuses before anything is resolved or sent.
REFUSED_HOST = "127.0.0.1\0evil"


def refused_connect():
    """Raises the library's OstrelLinkException, whose error holds a text parameter."""
    o.OstrelLinkExc(REFUSED_HOST, "1").connect()


def error_of_every_parameter_kind():
    """An ErrorObject holding one parameter of each kind: bool, double, signed, unsigned, text."""
    return testing.make_error(o.ErrorCodeEnum.QUEUE_FULL, "{0} {1} {2} {3} {4}", [True, 2.5, -7, 2**63, "text"])
