#!/usr/bin/env bash
# The whole crownmap chain on a generated forest of SIZE x SIZE cells (default 20000) as a
# tiled DEFLATE GeoTIFF in UTM 33 North: flooding crowns and their polygons, with --jobs 1 and
# --jobs 2, wall time and peak memory of each; then the same chain in Python on the same raster
# (scipy.ndimage Gaussian, strict 3 x 3 maxima, scikit-image watershed, GDAL polygonize) as the
# peer figure, unless PEER=0.
#   bench/crownmap_chain.sh [SIZE] [WORKDIR]
# Needs a build in build/ and Debian's python3-gdal, python3-scipy, python3-skimage.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${FOREST_BIN:-$here/build/bin}"
size="${1:-20000}"
work="${2:-$here/out/bench-crownmap}"
python=/usr/bin/python3
mkdir -p "$work"

if [ ! -s "$work/forest_$size.tif" ]; then
  # One forest of 2000 x 2000 cells laid side by side (the generator's spacing test does not
  # scale to a whole region), through a mosaic into one tiled GeoTIFF.
  echo "generating a forest of $size x $size cells of 0.5 m ..." >&2
  piece=2000
  [ -s "$work/piece.bin" ] || "$bin/forestgen" "$work/piece" --seed 11 --size $piece $piece --pixel 0.5 >/dev/null
  n=$(((size + piece - 1) / piece))
  rm -rf "$work/pieces"
  mkdir -p "$work/pieces"
  for ((i = 0; i < n; ++i)); do
    for ((j = 0; j < n; ++j)); do
      x=$(awk -v j=$j -v p=$piece 'BEGIN { printf "%.1f", 500000 + j * p * 0.5 }')
      y=$(awk -v i=$i -v p=$piece 'BEGIN { printf "%.1f", 5500000 - i * p * 0.5 }')
      gdal_translate -q -of VRT -a_srs EPSG:32633 -a_ullr "$x" "$y" \
        "$(awk -v x=$x -v p=$piece 'BEGIN { printf "%.1f", x + p * 0.5 }')" \
        "$(awk -v y=$y -v p=$piece 'BEGIN { printf "%.1f", y - p * 0.5 }')" "$work/piece.bin" "$work/pieces/p_${i}_$j.vrt"
    done
  done
  gdalbuildvrt -q "$work/mosaic.vrt" "$work/pieces"/*.vrt
  gdal_translate -q -of GTiff -srcwin 0 0 "$size" "$size" -co TILED=YES -co COMPRESS=DEFLATE -co BIGTIFF=IF_SAFER \
    "$work/mosaic.vrt" "$work/forest_$size.tif"
fi
chm="$work/forest_$size.tif"

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
measure() {  # label, command...: prints wall seconds and peak resident memory
  local label="$1"
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null
  read -r seconds user system kilobytes < "$work/time.txt"
  printf '%-28s %8.1f s wall  %8.1f s CPU  %6.0f MB peak\n' "$label" "$seconds" \
    "$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')" "$((kilobytes / 1024))"
  echo "$seconds"  > "$work/last_seconds"
}
measure "crownmap --jobs 1" "$bin/crownmap" "$chm" "$work/out1" --crowns flood --jobs 1 --quiet
one=$(cat "$work/last_seconds")
measure "crownmap --jobs 2" "$bin/crownmap" "$chm" "$work/out2" --crowns flood --jobs 2 --quiet
two=$(cat "$work/last_seconds")
cmp -s "$work/out1/crowns_flood.tif" "$work/out2/crowns_flood.tif" && echo "jobs 1 and 2: identical crown rasters"
grep -o '"\(tops\|crowns_flood\)": [0-9]*' "$work/out1/run.json" | tr '\n' ' '
echo
awk -v a="$one" -v b="$two" 'BEGIN { printf "speed-up from 1 to 2 jobs: %.2f x\n", a / b }'

if [ "${PEER:-1}" != 0 ]; then
  measure "Python peer (one core)" "$python" "$here/bench/crownmap_peer.py" "$chm" "$work/peer.gpkg"
  peer=$(cat "$work/last_seconds")
  awk -v a="$one" -v p="$peer" 'BEGIN { printf "crownmap --jobs 1 against the peer: %.1f x faster\n", p / a }'
fi
