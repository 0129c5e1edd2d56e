#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang-19, libFuzzer, AddressSanitizer and
# UBSan in build/fuzz, then runs them one after the other, one process each.
#
#   scripts/fuzz.sh [--build-only] [TARGET...] [-- LIBFUZZER_OPTION...]
#
# Without TARGETs every target runs. Each runs FUZZ_SECONDS seconds (default
# 60) unless an option such as -runs=N or -max_total_time=S says otherwise. The
# working corpus grows in build/fuzz/corpus/TARGET, seeded from
# fuzz/corpus/TARGET and fuzz/regressions/TARGET; crashes, leaks, time-outs and
# out-of-memory inputs land in build/fuzz/findings/TARGET and the run's log in
# build/fuzz/logs/TARGET.log. Minimise a finding with
#   build/fuzz/fuzz/fuzz_TARGET -minimize_crash=1 -runs=100000 FILE
# and keep it in fuzz/regressions/TARGET, where the replay test runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

fuzz_packages=(clang-19 libclang-rt-19-dev)
missing=()
for p in "${fuzz_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
source "$root/scripts/env.sh"

build_only=
targets=()
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-only) build_only=1 ;;
    --) shift; options=("$@"); break ;;
    *) targets+=("$1") ;;
  esac
  shift
done

build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DOSTREL_FUZZ=ON \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_PYTHON=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
# The machine is shared: a few compile jobs, one fuzzer process.
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-3}"
[ -z "$build_only" ] || exit 0

if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*_fuzzer.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzzer}")
  done
fi

defaults=(-timeout=10 -print_final_stats=1)

# The readers of files and results hold at most 64 bytes per byte of their input
# plus 16 MB (tests/cpp/datasets/import_cost_test.cpp). Their fuzzers take inputs
# up to max_len bytes, from the start rather than growing towards it, since a
# cost out of proportion shows beyond the 16 MB only in large inputs; and they
# find any input beyond the bound of the largest: one allocation beyond it at
# once, and the process's memory beyond it plus the fuzzer's own at the next
# check. The fuzzer's own memory is about 200 MB after a few minutes (the
# sanitizer's runtime, the corpus, the allocator's caches and its quarantine of
# freed blocks, kept at 64 MB here); 256 MB leaves room.
baseline_mb=256
proportional_limits() {
  local max_len=$1
  local bound_mb=$(( (64 * max_len + (16 << 20) + (1 << 20) - 1) >> 20 ))
  specific=(-max_len="$max_len" -len_control=0)
  limits=(-malloc_limit_mb="$bound_mb" -rss_limit_mb="$((baseline_mb + bound_mb))")
  sanitizer=("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=64")
}
status=0
for target in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$target"
  [ -x "$program" ] || { echo "fuzz: no target '$target'" >&2; exit 2; }
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings" "$build/logs"
  seeds=()
  for dir in "$root/fuzz/corpus/$target" "$root/fuzz/regressions/$target"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  dictionary=()
  [ -f "$root/fuzz/dict/$target.dict" ] && dictionary=(-dict="$root/fuzz/dict/$target.dict")
  # Per input: a declared size that drives an allocation far beyond the input is a finding.
  limits=(-rss_limit_mb=1024 -malloc_limit_mb=128)
  sanitizer=()
  case "$target" in
    # The seeds run a whole session; inputs need not grow much beyond them.
    messages) specific=(-max_len=16384) ;;
    # Files of many elements and long tables.
    xml) proportional_limits 262144 ;;
    # Snapshot descriptions are the messages' JSON.
    mev) dictionary=(-dict="$root/fuzz/dict/messages.dict"); proportional_limits 262144 ;;
    # A header of 13 bytes and the payload.
    payloads) proportional_limits 65536 ;;
    # One event: the rows reader takes texts of up to 1 MiB, the mutations need far less.
    live_rows) specific=(-max_len=4096) ;;
    # One reply to the job list: a few entries show every way the filter keeps or passes one over.
    job_list) specific=(-max_len=8192) ;;
    *) specific=() ;;
  esac
  echo "fuzz: $target (log: build/fuzz/logs/$target.log)"
  if ! env "${sanitizer[@]}" "$program" "${defaults[@]}" -max_total_time="${FUZZ_SECONDS:-60}" \
      -artifact_prefix="$findings/" \
      "${limits[@]}" "${dictionary[@]}" "${specific[@]}" "${options[@]}" "$corpus" "${seeds[@]}" \
      >"$build/logs/$target.log" 2>&1; then
    status=1
    echo "fuzz: $target found something, see build/fuzz/logs/$target.log and $findings" >&2
  fi
  grep -E '^(#[0-9]+.*(DONE|pulse|NEW)|stat::)' "$build/logs/$target.log" | tail -n 8
done
exit $status
