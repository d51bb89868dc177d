#!/usr/bin/env bash
# crownmap's split run, step by step: the time and peak memory of every tile and of the merge,
# for one raster cut into more and more tiles. The figures behind "Scale on paper" in
# bench/README.md.
#
#   bench/crownmap_split.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR (default build/) must hold bin/forestgen and bin/crownmap. WORK_DIR (default
# $TMPDIR/crownmap-split) receives the raster, the plans, the tiles and the outputs.
# Settings from the environment:
#   SIZE=8000            raster width and height in cells (a sample forest at 0.5 m)
#   TILE_SIZES="4000 2000 1000 500"   tile sizes to plan with, one plan each
#   OPTIONS=""           further crownmap options (e.g. "--crowns flood")
# The tiles run one after the other; times are processor seconds of one core.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
work="${2:-${TMPDIR:-/tmp}/crownmap-split}"
size="${SIZE:-8000}"
read -r -a tile_sizes <<<"${TILE_SIZES:-4000 2000 1000 500}"
read -r -a options <<<"${OPTIONS:-}"
crownmap="$build/bin/crownmap"
for program in "$build/bin/forestgen" "$crownmap" /usr/bin/time gdal_translate; do
  command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"

if [ ! -f "chm_$size.tif" ]; then
  "$build/bin/forestgen" "forest_$size" --seed 11 --size "$size" "$size" --pixel 0.5 >/dev/null
  gdal_translate -q -a_srs EPSG:32633 -co TILED=YES -co COMPRESS=DEFLATE -co BIGTIFF=IF_SAFER \
    "forest_$size.bin" "chm_$size.tif"
  rm -f "forest_$size.bin" "forest_$size.hdr"
fi

# measure NAME COMMAND...: processor seconds (user + system: what one free core takes, however
# busy the machine) and peak resident MB of one process, into NAME.fig.
measure() {
  local name="$1"
  shift
  /usr/bin/time -f '%U %S %M' -o "$name.time" "$@" >/dev/null 2>"$name.err" ||
    { cat "$name.err" >&2; exit 1; }
  awk '{ printf "%.2f %d\n", $1 + $2, $3 }' "$name.time" >"$name.fig"
}
column() { awk -v c="$1" '{ print $c }' "$2"; }

echo "Raster $size x $size cells of 0.5 m ($(awk -v s="$size" 'BEGIN { printf "%.1f", s * s / 1e6 }') Mcells, $(awk -v s="$size" 'BEGIN { printf "%.1f", s * s * 0.25 / 1e4 }') ha), crownmap ${options[*]:-with its defaults}, one core"
echo
echo "| tile size | tiles | tile: mean s | tile: slowest s | tiles: sum s | tiles: µs per raster cell | tile: peak MB | merge s | merge peak MB |"
echo "|---|---|---|---|---|---|---|---|---|"
for tile_size in "${tile_sizes[@]}"; do
  rm -rf "plan_$tile_size" "out_$tile_size"
  "$crownmap" plan "chm_$size.tif" "plan_$tile_size" --tile-size "$tile_size" "${options[@]}" >/dev/null
  tiles=$(grep -o '"tile_count"[[:space:]]*:[[:space:]]*[0-9]*' "plan_$tile_size/plan.json" | grep -o '[0-9]*$')
  : >"tiles_$tile_size.figs"
  for ((index = 0; index < tiles; ++index)); do
    measure "tile" "$crownmap" tile "plan_$tile_size" "$index"
    cat tile.fig >>"tiles_$tile_size.figs"
  done
  measure "merge_$tile_size" "$crownmap" merge "plan_$tile_size" "out_$tile_size"
  awk -v ts="$tile_size" -v n="$tiles" -v cells="$((size * size))" \
    -v merge="$(column 1 "merge_$tile_size.fig")" -v merge_mb="$(column 2 "merge_$tile_size.fig")" '
    { sum += $1; if ($1 > slowest) slowest = $1; if ($2 > peak) peak = $2 }
    END {
      printf "| %d | %d | %.2f | %.2f | %.1f | %.2f | %d | %.1f | %d |\n",
        ts, n, sum / n, slowest, sum, sum / cells * 1e6, peak / 1024, merge, merge_mb / 1024
    }' "tiles_$tile_size.figs"
  rm -rf "plan_$tile_size" "out_$tile_size"
done
