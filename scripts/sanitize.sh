#!/usr/bin/env bash
# Runs the tests under the sanitizers: the core library, the module and every
# C++ test and pytest with AddressSanitizer and UBSan (build/asan), then the
# threaded C++ programs (transport, session and events, jobs, job runs, the
# connection class, the file writer) with ThreadSanitizer (build/tsan). Exits
# non-zero on any report or failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
source "$root/scripts/env.sh"
# A unit of eight test sources takes up to 4 GiB to compile under a sanitizer,
# so the jobs are weighed by the memory available as well as by the cores;
# SANITIZE_JOBS sets them outright on a shared machine.
available_gib=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
by_memory=$(( available_gib / 4 > 0 ? available_gib / 4 : 1 ))
jobs=${SANITIZE_JOBS:-$(( by_memory < jobs ? by_memory : jobs ))}
echo "sanitize: $jobs jobs"
status=0

# AddressSanitizer and UBSan: every report ends the process that made it.
asan="$root/build/asan"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Quick -DCMAKE_CXX_FLAGS_QUICK=-O1 \
  -DOSTREL_SANITIZE=address,undefined -DOSTREL_BUILD_PYTHON=ON -DOSTREL_BUILD_BENCH=OFF -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build "$asan" -j "$jobs"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_stack_use_after_return=1:strict_init_order=1
ctest --test-dir "$asan" -j "$jobs" --output-on-failure --no-tests=error --timeout 900 -E '^python\.' || status=1

# The interpreter is not built with the sanitizer: the runtime comes first, and
# libstdc++ with it, since the runtime must see the C++ exceptions' library
# from the start. Leaks are not checked in the interpreter, whose own memory
# at exit is not ours; the C++ programs above check the library's.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
LD_PRELOAD="$preload" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
  ctest --test-dir "$asan" -j "$jobs" --output-on-failure --no-tests=error --timeout 900 -R '^python\.' || status=1

# ThreadSanitizer: the programs with threads of their own.
tsan="$root/build/tsan"
programs=(test_transport test_session test_session_wire test_jobs test_runs test_link test_files)
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Quick -DCMAKE_CXX_FLAGS_QUICK=-O1 \
  -DOSTREL_SANITIZE=thread -DOSTREL_BUILD_PYTHON=OFF -DOSTREL_BUILD_BENCH=OFF \
  -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build "$tsan" -j "$jobs" --target "${programs[@]}"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for program in "${programs[@]}"; do
  timeout 1200 "$tsan/tests/$program" --gtest_brief=1 || { echo "sanitize: $program failed under ThreadSanitizer" >&2; status=1; }
done

[ $status -eq 0 ] && echo "sanitize: no reports" || echo "sanitize: FAILED" >&2
exit $status
