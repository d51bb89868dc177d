#!/usr/bin/env bash
# Before and after: the same runs with two builds, side by side, in one go.
#
#   bench/compare_builds.sh BEFORE_BUILD AFTER_BUILD [WORK_DIR]
#
# Each build dir must hold bin/forestgen, bin/treespot, bin/crownflood,
# bin/crowngrow and bin/bench_flooding. The runs:
#   - crowngrow --batch and crownflood --batch on harvard_gliht (chm.bin of
#     ../shared/data, 1 m pixels, gauss 7-2, the tops of treespot --batch with
#     a height limit of 24 m and the weights 0.1, 0.2, 0.3);
#   - crowngrow --batch on the sample forest of tools/main-job.sh
#     (examples/crowngrow.txt, two analyses);
#   - bench_flooding on its two 2000 x 2000 rasters.
# Every batch runs under hyperfine (RUNS=5 times each, one warm-up), the two
# builds one after the other for each case; the table gives the mean wall time
# and the mean user CPU time, and the ratios before / after. The result files
# of the two builds are compared byte for byte. The machine's load average is
# printed before and after: on a shared machine the user CPU times are the
# steadier figures.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
before="$(cd "$1" && pwd)/bin"
after="$(cd "$2" && pwd)/bin"
work="${3:-${TMPDIR:-/tmp}/forest-compare-builds}"
runs="${RUNS:-5}"
data="$here/../shared/data/harvard_gliht/chm.bin"
command -v hyperfine >/dev/null || { echo "missing hyperfine (Debian package hyperfine)" >&2; exit 1; }
[ -f "$data" ] || { echo "missing $data" >&2; exit 1; }
mkdir -p "$work"
cd "$work"
export LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen

# The tops: treespot --batch with gauss 7-2 and a height limit of 24 m.
printf '1\n%s\n1836\n2000\n1\n728000\n4707000\n1\n1\n24\n0.1\n0.2\n0.3\n%s\n' "$data" "$work/harvard_tops.txt" >treespot.txt
"$before/treespot" --batch treespot.txt >/dev/null 2>&1
# The sample forest and its tops, as tools/main-job.sh makes them.
rm -rf out && mkdir -p out/sample out/main/treespot out/main/crownflood out/main/crowngrow
"$before/forestgen" out/sample/forest --seed 1 >/dev/null
"$before/treespot" --batch "$here/examples/treespot.txt" >/dev/null 2>&1

for side in before after; do
  mkdir -p "$side"
  printf '1\n%s\n1836\n2000\n1\n1\n728000\n4707000\n%s\n1\n1\n22\n0.15\n4\n5.5\n3\n4\n1\n1\n1\n3\n9\n%s\n' \
    "$data" "$work/harvard_tops.txt" "$work/$side/grow" >"grow_$side.txt"
  printf '1\n%s\n1836\n2000\n1\n728000\n4707000\n%s\n1\n1\n24\n0.3\n%s\n' \
    "$data" "$work/harvard_tops.txt" "$work/$side/flood" >"flood_$side.txt"
done

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rows=()
# measure NAME BEFORE_COMMAND AFTER_COMMAND
measure() {
  local name="$1"
  hyperfine -N -w 1 -r "$runs" --export-json "$name.json" -n before "$2" -n after "$3" >"$name.hyperfine" 2>&1
  rows+=("$(python3 - "$name" <<'EOF'
import json, sys
name = sys.argv[1]
r = {x["command"]: x for x in json.load(open(name + ".json"))["results"]}
b, a = r["before"], r["after"]
print(f"| {name} | {b['mean']:.2f} | {a['mean']:.2f} | {b['mean'] / a['mean']:.2f} | "
      f"{b['user']:.2f} | {a['user']:.2f} | {b['user'] / a['user']:.2f} |")
EOF
)")
}
measure "crowngrow harvard_gliht" "$before/crowngrow --batch grow_before.txt" "$after/crowngrow --batch grow_after.txt"
measure "crowngrow sample forest" "$before/crowngrow --batch $here/examples/crowngrow.txt" \
  "$after/crowngrow --batch $here/examples/crowngrow.txt"
cp out/main/crowngrow/crowns.dat after_sample_grow.dat
"$before/crowngrow" --batch "$here/examples/crowngrow.txt" >/dev/null 2>&1
measure "crownflood harvard_gliht" "$before/crownflood --batch flood_before.txt" "$after/crownflood --batch flood_after.txt"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "| run | before wall s | after wall s | wall ratio | before user s | after user s | user ratio |"
echo "|---|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"

echo
same=yes
for f in grow.dat flood.dat; do cmp -s "before/$f" "after/$f" || { echo "before/$f and after/$f differ"; same=no; }; done
cmp -s out/main/crowngrow/crowns.dat after_sample_grow.dat || { echo "the sample forest's crowns differ"; same=no; }
echo "result files byte-identical: $same"

echo
for side in before after; do
  bin="$before"
  [ "$side" = after ] && bin="$after"
  echo "bench_flooding, $side:"
  "$bin/bench_flooding" --benchmark_filter='^flooding' --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/_median/ { printf "  %s  CPU %s ms\n", $1, $4 }'
done
