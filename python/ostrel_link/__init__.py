"""Remote control of Ostrel VQ3 electrochemical workstations."""

from _ostrel_link import *  # noqa: F401,F403

__version__ = "0.1.0"
