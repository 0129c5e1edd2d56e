import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator"))

from client import Simulator  # noqa: E402


@pytest.fixture
def workstation():
    """The test workstation on 127.0.0.1 without TLS; `workstation.port`, `workstation.call(...)`."""
    simulator = Simulator()
    yield simulator
    simulator.close()


@pytest.fixture
def tls_workstation(tmp_path):
    """The test workstation serving TLS; its certificates are in `tls_workstation.pki`."""
    simulator = Simulator(tls_dir=tmp_path)
    yield simulator
    simulator.close()


@pytest.fixture
def link(workstation):
    """An `OstrelLink` connected to `workstation`, disconnected afterwards."""
    # Imported here so that the simulator's own tests do not need the binding.
    import _ostrel_link

    link = _ostrel_link.OstrelLink("127.0.0.1", str(workstation.port))
    assert not link.connect()
    yield link
    link.disconnect()


@pytest.fixture(scope="module")
def module_workstation():
    """One test workstation for every test of a module, for tests that script it only for themselves."""
    simulator = Simulator()
    yield simulator
    simulator.close()


@pytest.fixture(scope="module")
def module_link(module_workstation):
    """An `OstrelLink` connected to `module_workstation` for every test of a module."""
    import _ostrel_link

    link = _ostrel_link.OstrelLink("127.0.0.1", str(module_workstation.port))
    assert not link.connect()
    yield link
    link.disconnect()
