#!/usr/bin/env bash
# Sets up what is missing, builds and installs the package into the project's
# environment, starts the test workstation on loopback and runs the example
# against it. The workstation is stopped in every case.
set -euo pipefail
"$(dirname "$0")/setup.sh"
source "$(dirname "$0")/env.sh"
python -m pip install -q --no-build-isolation "$root"
python -c 'import ostrel_link; print("ostrel_link", ostrel_link.__version__, "installed")'

# The workstation runs until its standard input closes; its first line says
# where it listens: {"ready": true, "port": N, ...}.
coproc workstation { exec python "$root/tests/simulator/workstation.py"; }
workstation_pid=$workstation_PID
trap 'kill "$workstation_pid" 2>/dev/null || true; wait "$workstation_pid" 2>/dev/null || true' EXIT
if ! read -r -t 15 ready <&"${workstation[0]}"; then
  echo "run: the test workstation did not start" >&2
  exit 1
fi
port=$(python -c 'import json, sys; print(json.loads(sys.argv[1])["port"])' "$ready")
# What the example's jobs get: live data and a result for its two measurements;
# one reply per plan.
python "$root/tests/simulator/example_plans.py" >&"${workstation[1]}"
for plan in settings-and-switch-on impedance dc; do
  if ! read -r -t 15 reply <&"${workstation[0]}" || [[ $reply != *'"ok": true'* ]]; then
    echo "run: the test workstation refused the $plan plan: ${reply:-no reply}" >&2
    exit 1
  fi
done
# The example's XML file goes into the build folder, out of the source tree.
timeout 50 python "$root/examples/measure.py" --host 127.0.0.1 --port "$port" --output "$root/build/measurement.xml"
