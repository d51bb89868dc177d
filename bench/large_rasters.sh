#!/usr/bin/env bash
# The three programs' chains on the largest raster the size fields allow,
# headless: the time of every step and the peak memory of every run.
#
#   bench/large_rasters.sh [--readme] [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR (default build/) must hold bin/forestgen, bin/treespot,
# bin/crownflood and bin/crowngrow (tools/setup.sh builds them). WORK_DIR
# (default $TMPDIR/forest-large-rasters) receives the sample raster, the control
# files, the results and the logs: about 2 GB at the default size.
# With --readme the table replaces the figures in bench/README.md.
#
# Settings from the environment:
#   SIZE=10000    raster width and height in cells
#   PIXEL=0.05    pixel size in metres (a few thousand trees at 10000 cells)
#   KERNEL=1      filter kernel of every analysis (1 = gauss 7-2)
#   LIMIT=15      height limit of the detection, m; the tops must stay within
#                 the 10000 places of the list
#   FLOOD=2       height limit of the flooding, m
#   ANALYSES=2    analyses per run; from the second one on, the last filtered
#                 raster and result are still held while the next are made
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

readme=0
if [ "${1:-}" = "--readme" ]; then
  readme=1
  shift
fi
build="${1:-$here/build}"
work="${2:-${TMPDIR:-/tmp}/forest-large-rasters}"
size="${SIZE:-10000}"
pixel="${PIXEL:-0.05}"
kernel="${KERNEL:-1}"
limit="${LIMIT:-15}"
flood="${FLOOD:-2}"
analyses="${ANALYSES:-2}"
mkdir -p "$work"
build="$(cd "$build" && pwd)"
bin="$build/bin"

for program in forestgen treespot crownflood crowngrow; do
  [ -x "$bin/$program" ] || { echo "missing $bin/$program: build first (tools/setup.sh)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 1; }
mkdir -p "$work"
cd "$work"
# Number lines in the control files are written with a point.
export LC_ALL=C

now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
seconds() { printf '%d.%02d' $(($1 / 1000000)) $(($1 % 1000000 / 10000)); }

# run NAME COMMAND...: runs under /usr/bin/time -v; each stderr line is kept in
# NAME.log behind the microseconds since the start; NAME.status, NAME.wall.
run() {
  local name="$1"
  shift
  local start status
  start=$(now_us)
  set +e
  /usr/bin/time -v -o "$name.time" "$@" 2>&1 >"$name.out" |
    while IFS= read -r line; do printf '%s\t%s\n' $(($(now_us) - start)) "$line"; done >"$name.log"
  status=${PIPESTATUS[0]}
  set -e
  echo $(($(now_us) - start)) >"$name.wall"
  echo "$status" >"$name.status"
  if [ "$status" -ne 0 ]; then
    echo "$name failed:" >&2
    cut -f2- "$name.log" | tail -3 >&2
    exit 1
  fi
}

peak_mb() { awk -F': ' '/Maximum resident set size/ { printf "%d", $2 / 1024 }' "$1.time"; }
cpu_s() { awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { printf "%.2f", u + s }' "$1.time"; }

# Microseconds at which the first stderr line containing TEXT appeared after
# line AFTER (a number of lines), or the wall time when there is none.
stamp() {
  local name="$1" text="$2" after="${3:-0}"
  local t
  t=$(awk -F'\t' -v text="$text" -v after="$after" 'NR > after && index($2, text) { print $1; exit }' "$name.log")
  [ -n "$t" ] && echo "$t" || cat "$name.wall"
}
line_of() { awk -F'\t' -v text="$2" -v after="${3:-0}" 'NR > after && index($2, text) { print NR; exit }' "$1.log"; }

raster_mb=$((size * size * 4 / 1000000))
header="1
plot.bin
$size
$size"

# Control files: one block for the raster; "load" variants without analyses.
treespot_control() {
  local count="$1"
  printf '%s\n%s\n755910.811\n5489798.082\n%s\n' "$header" "$pixel" "$count"
  for a in $(seq "$count"); do printf '%s\n%s\n0.1\n0.2\n0.3\ntops%s.txt\n' "$kernel" "$limit" "$a"; done
}
crownflood_control() {
  local count="$1"
  printf '%s\n%s\n755910.811\n5489798.082\ntops1.txt\n%s\n' "$header" "$pixel" "$count"
  for a in $(seq "$count"); do printf '%s\n%s\n0.3\nflood%s\n' "$kernel" "$flood" "$a"; done
}
crowngrow_control() {
  local count="$1"
  printf '%s\n%s\n%s\n755910.811\n5489798.082\ntops1.txt\n%s\n' "$header" "$pixel" "$pixel" "$count"
  for a in $(seq "$count"); do printf '%s\n22\n0.15\n4\n5.5\n3\n4\n1\n1\n1\n3\n9\ngrow%s\n' "$kernel" "$a"; done
}

echo "== sample raster $size x $size, pixel $pixel m"
run generate "$bin/forestgen" plot --size "$size" "$size" --pixel "$pixel"
cat generate.out
for program in treespot crownflood crowngrow; do
  echo "== $program"
  "${program}_control" 0 >"$program-load.txt"
  "${program}_control" "$analyses" >"$program.txt"
  run "$program-load" "$bin/$program" --batch "$program-load.txt"
  run "$program" "$bin/$program" --batch "$program.txt"
done
tops=$(($(wc -l <tops1.txt) - 1))
trees=$(($(wc -l <plot_trees.txt) - 1))

# The table of runs and the steps within them (from the progress lines).
table="$work/figures.md"
{
  echo "Raster $size x $size cells of $pixel m ($raster_mb MB as floats), $trees trees generated, $tops tops"
  echo "after the cleanup; kernel $kernel, detection limit $limit m, flooding limit $flood m, $analyses analyses a run."
  echo
  echo "| run | wall s | CPU s | peak MB | peak / raster |"
  echo "|---|---:|---:|---:|---:|"
  for name in generate treespot-load treespot crownflood-load crownflood crowngrow-load crowngrow; do
    peak=$(peak_mb "$name")
    printf '| %s | %s | %s | %s | %s |\n' "$name" "$(seconds "$(cat "$name.wall")")" "$(cpu_s "$name")" "$peak" \
      "$(awk -v p="$peak" -v r="$raster_mb" 'BEGIN { printf "%.1f", p / r }')"
  done
  echo
  echo "| step | s |"
  echo "|---|---:|"
  for program in treespot crownflood crowngrow; do
    printf '| %s: load the raster | %s |\n' "$program" "$(seconds "$(stamp "$program" "analysis 1 of")")"
    for a in $(seq "$analyses"); do
      begin_line=$(line_of "$program" "analysis $a of")
      begin=$(stamp "$program" "analysis $a of")
      end=$(stamp "$program" "analysis $((a + 1)) of" "$begin_line")
      case "$program" in
      treespot)
        printf '| treespot %s: filter, detection, cleanup, coordinates, maxima file | %s |\n' "$a" "$(seconds $((end - begin)))"
        ;;
      crownflood)
        middle=$(stamp "$program" "Watershed" "$begin_line")
        printf '| crownflood %s: filter, maxima file | %s |\n' "$a" "$(seconds $((middle - begin)))"
        printf '| crownflood %s: flooding, result pair | %s |\n' "$a" "$(seconds $((end - middle)))"
        ;;
      crowngrow)
        middle=$(stamp "$program" "Region growing" "$begin_line")
        printf '| crowngrow %s: filter, maxima file | %s |\n' "$a" "$(seconds $((middle - begin)))"
        printf '| crowngrow %s: region growing, result pair | %s |\n' "$a" "$(seconds $((end - middle)))"
        ;;
      esac
    done
  done
} >"$table"
cat "$table"

if [ "$readme" -eq 1 ]; then
  readme_file="$here/bench/README.md"
  awk -v table="$table" '
    /<!-- large rasters: begin -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /<!-- large rasters: end -->/ { skip = 0 }
    !skip { print }' "$readme_file" >"$readme_file.new"
  mv "$readme_file.new" "$readme_file"
  echo "figures written into $readme_file"
fi
