#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine and runs all tests:
#   1. the test suite of the release build (build/);
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#      (build-asan/), where any finding fails the run;
#   3. crownmap's tests built with ThreadSanitizer (build-tsan/), where any race
#      or deadlock in its threads fails the run;
#   4. a short run of every fuzz target (FUZZ_SECONDS each, default 10; longer runs by hand).
# The release build makes every warning an error (the sanitizer builds warn only).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
# Each step's heading with the wall time and the CPU time (user, system) of the run so far.
# (times in this shell: in a subshell it would count only the subshell's own children)
cpu="$(mktemp)"
trap 'rm -f "$cpu"' EXIT
step() { times >"$cpu"; echo "== $1 [after ${SECONDS} s; CPU $(tail -n 1 "$cpu")]"; }
"$here/tools/setup.sh" "$here/build" -DFOREST_WERROR=ON
export QT_QPA_PLATFORM=offscreen
# setup.sh has installed the package locales: a test that would skip for want of
# the Czech (or another) test locale fails instead.
export FOREST_REQUIRE_LOCALES="${FOREST_REQUIRE_LOCALES:-1}"

step "Test suite"
ctest --test-dir "$here/build" --output-on-failure -j"$jobs"

step "Test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$here" -B "$here/build-asan" -DCMAKE_BUILD_TYPE=Release -DFOREST_SANITIZE=ON -DFOREST_BUILD_BENCH=OFF >/dev/null
cmake --build "$here/build-asan" -j"$jobs"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$here/build-asan" --output-on-failure -j"$jobs"

step "crownmap's tests under ThreadSanitizer"
cmake -S "$here" -B "$here/build-tsan" -DCMAKE_BUILD_TYPE=Release -DFOREST_TSAN=ON \
  -DFOREST_BUILD_GUI=OFF -DFOREST_BUILD_BENCH=OFF >/dev/null
cmake --build "$here/build-tsan" --target test_crownmap -j"$jobs"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tools/tsan-suppressions.txt" \
  ctest --test-dir "$here/build-tsan" --output-on-failure -j"$jobs" -L '^crownmap$'

step "Fuzzing"
"$here/tools/fuzz.sh" "${FUZZ_SECONDS:-10}"
step "Done"
