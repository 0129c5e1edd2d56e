#!/usr/bin/env bash
# Sets up what is missing, builds and installs the package into the project's
# environment, and runs the example against the test workstation.
set -euo pipefail
"$(dirname "$0")/setup.sh"
source "$(dirname "$0")/env.sh"
python -m pip install -q --no-build-isolation "$root"
python -c 'import ostrel_link; print("ostrel_link", ostrel_link.__version__, "installed")'
