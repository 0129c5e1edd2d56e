#!/usr/bin/env bash
# Builds the benchmarks and the extension module optimised, in build/bench, and
# prints the benchmark table. Arguments go to bench/run.py (e.g. --rows-per-event 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
source "$root/scripts/env.sh"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build "$build" -j "$jobs" --target ostrel_bench_micro ostrel_bench_wire ostrel_bench_link _ostrel_link
python "$root/bench/run.py" --build-dir "$build" "$@"
