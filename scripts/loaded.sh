#!/usr/bin/env bash
# Runs every test as scripts/test.sh does (set up, build, ctest; the arguments go to ctest) on a loaded machine, as
# a busy CI host or a shared laptop runs it: a test whose verdict is the machine's, not the library's, fails here.
#   scripts/loaded.sh [CTEST_ARGUMENT...]        on two cores, while each other core runs a busy loop
#   scripts/loaded.sh --all [CTEST_ARGUMENT...]  on every core, while busy loops bring the machine's load to twice
#                                                its cores (as many as the load the machine has already leaves)
# e.g. scripts/loaded.sh -R 'python.test_long_calls|test_transport' --repeat until-fail:3
# It prints the run's seconds and exit code last; the busy loops end with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=two
if [ "${1:-}" = "--all" ]; then
  mode=all
  shift
fi

read -r -a cores <<< "$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
busy() {
  "$@" sh -c 'while :; do :; done' &
  loops+=($!)
}

if [ "$mode" = two ]; then
  [ "${#cores[@]}" -ge 3 ] || { echo "loaded.sh: two cores for the tests and one for a busy loop at least" >&2; exit 2; }
  tests="${cores[-2]},${cores[-1]}"
  for core in "${cores[@]:0:${#cores[@]}-2}"; do busy taskset -c "$core"; done
  pin=(taskset -c "$tests")
  echo "loaded.sh: the tests on cores $tests, a busy loop on each of the other $(( ${#cores[@]} - 2 ))"
else
  # The load of the last minute, to the nearest whole process.
  load=$(awk '{printf "%d", $1 + 0.5}' /proc/loadavg)
  count=$(( 2 * ${#cores[@]} - load ))
  [ "$count" -gt 0 ] || count=0
  for _ in $(seq "$count"); do busy; done
  pin=()
  echo "loaded.sh: the tests on all ${#cores[@]} cores beside $count busy loops (the machine's load was $load)"
fi

started=$(date +%s)
status=0
"${pin[@]}" "$root/scripts/test.sh" "$@" || status=$?
echo "loaded.sh ($mode): $(( $(date +%s) - started )) s, exit code $status"
exit "$status"
