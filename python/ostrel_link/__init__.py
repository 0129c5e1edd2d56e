"""Remote control of Ostrel VQ3 electrochemical workstations."""

import sys as _sys

from _ostrel_link import *  # noqa: F401,F403
from _ostrel_link import __version__  # noqa: F401

# The extension's submodules, importable under the package's name too
# (import ostrel_link.meas.stop, from ostrel_link.meas import ...).
for _name in ("xml", "control", "meas", "meas.stop", "calibration"):
    _sys.modules[f"{__name__}.{_name}"] = _sys.modules[f"_ostrel_link.{_name}"]
del _name
