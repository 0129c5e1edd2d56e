#!/usr/bin/env bash
# Builds the benchmarks and the extension module optimised, in build/bench, and
# prints the benchmark table. Arguments go to bench/run.py (e.g. --rows-per-event 1).
#
#   bench/run.sh --against REV [--count N] [--rounds N]
# also builds revision REV (its files from git, in build/against/REV, with this
# tree's benchmark programs, which use the library's public calls alone) and
# prints the round trips, live data and events' latency of both builds, taken
# in turn, and their ratio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
against=""
if [ "${1:-}" = "--against" ]; then
  against=${2:?"--against needs a revision"}
  shift 2
fi
"$root/scripts/setup.sh"
source "$root/scripts/env.sh"

# Builds the sources in $1 into $2.
build_bench() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=ON \
    -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
  cmake --build "$2" -j "$jobs" --target ostrel_bench_micro ostrel_bench_wire ostrel_bench_link _ostrel_link
}

build="$root/build/bench"
build_bench "$root" "$build"
if [ -z "$against" ]; then
  python "$root/bench/run.py" --build-dir "$build" "$@"
  exit
fi
revision=$(git -C "$root" rev-parse --short "$against^{commit}")
other="$root/build/against/$revision"
if [ ! -d "$other/src" ]; then
  mkdir -p "$other/src"
  git -C "$root" archive "$revision" | tar -x -C "$other/src"
fi
# Both builds are measured by the same programs, also where REV's lack a mode.
rm -rf "$other/src/bench"
cp -r "$root/bench" "$other/src/bench"
build_bench "$other/src" "$other/bench"
python "$root/bench/run.py" --build-dir "$build" --against-build-dir "$other/bench" --against-source-dir "$other/src" \
  --against-name "$revision" "$@"
