#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for a bounded
# time (seconds, default 60) on a copy of its committed seed corpus.
# Regression inputs under fuzz/regressions/<target>/ are run first.
#   tools/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="$here/build-fuzz"
CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFOREST_FUZZ=ON \
  -DFOREST_BUILD_GUI=OFF -DFOREST_BUILD_TESTS=OFF -DFOREST_BUILD_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"

# Leaks inside libraries (tools/lsan-suppressions.txt) are not the targets' findings.
export LSAN_OPTIONS="suppressions=$here/tools/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for t in "${targets[@]}"; do
  name="${t#fuzz_}"
  mkdir -p "$work/$name/corpus" "$work/$name/run"
  cp -r "$here/fuzz/corpus/$name/." "$work/$name/corpus/" 2>/dev/null || true
  regressions="$here/fuzz/regressions/$name"
  echo "== $t: ${seconds} s"
  # The targets write their scratch files into the working folder.
  if ! (cd "$work/$name/run" &&
        { [ ! -d "$regressions" ] || "$build/bin/$t" -runs=0 "$regressions" >"$work/$name/log" 2>&1; } &&
        "$build/bin/$t" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=3072 \
          -artifact_prefix="$work/$name/" "$work/$name/corpus" >"$work/$name/log" 2>&1); then
    echo "$t FAILED:"
    tail -n 40 "$work/$name/log" || true
    mkdir -p "$here/fuzz/findings/$name"
    cp "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-* "$here/fuzz/findings/$name/" 2>/dev/null || true
    status=1
  else
    tail -n 1 "$work/$name/log"
  fi
done
exit $status
