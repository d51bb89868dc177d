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
#   SIZE=4000            raster width and height in cells (sample forests at 0.5 m)
#   BASE=1000            side of the one sample forest that is repeated to fill the raster
#   TILE_SIZES="2000 1000 500"   tile sizes to plan with, one plan each
#   OPTIONS=""           further crownmap options (e.g. "--crowns flood")
# The tiles run one after the other; times are processor seconds of one core.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
work="${2:-${TMPDIR:-/tmp}/crownmap-split}"
size="${SIZE:-4000}"
base="${BASE:-1000}"
read -r -a tile_sizes <<<"${TILE_SIZES:-2000 1000 500}"
read -r -a options <<<"${OPTIONS:-}"
crownmap="$build/bin/crownmap"
for program in "$build/bin/forestgen" "$crownmap" /usr/bin/time gdal_translate; do
  command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"

# The generator's time grows faster than the area: a forest of BASE cells a side is laid out
# (SIZE / BASE)² times, side by side, into one GeoTIFF.
if [ ! -f "chm_$size.tif" ]; then
  [ $((size % base)) -eq 0 ] || { echo "SIZE must be a multiple of BASE ($base)" >&2; exit 1; }
  [ -f "forest_$base.tif" ] || {
    "$build/bin/forestgen" "forest_$base" --seed 11 --size "$base" "$base" --pixel 0.5 >/dev/null
    gdal_translate -q -a_srs EPSG:32633 "forest_$base.bin" "forest_$base.tif"
  }
  rm -rf copies
  mkdir copies
  side=$(awk -v b="$base" 'BEGIN { print b * 0.5 }')
  for ((i = 0; i < size / base; ++i)); do
    for ((j = 0; j < size / base; ++j)); do
      gdal_translate -q -of VRT -a_ullr $((500000 + i * side)) $((6000000 - j * side)) \
        $((500000 + (i + 1) * side)) $((6000000 - (j + 1) * side)) "forest_$base.tif" "copies/${i}_$j.vrt"
    done
  done
  gdalbuildvrt -q "mosaic_$size.vrt" copies/*.vrt
  gdal_translate -q -co TILED=YES -co COMPRESS=DEFLATE -co BIGTIFF=IF_SAFER "mosaic_$size.vrt" "chm_$size.tif"
  rm -rf copies "mosaic_$size.vrt"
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
