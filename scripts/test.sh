#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs every test.
set -euo pipefail
"$(dirname "$0")/setup.sh"
source "$(dirname "$0")/env.sh"
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Quick -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build "$build" -j "$jobs"
# Most entries spend most of their time waiting (on time-outs, slow lines, other processes), not
# computing: two per core keep the cores busy, within the twice the cores' load every test bears.
ctest --test-dir "$build" -j "$((2 * jobs))" --output-on-failure --timeout 600 "$@"
