#!/usr/bin/env bash
# What GDAL itself needs for crownmap's input and outputs, against crownmap's own run: crownmap
# --jobs 1 on CHM into OUTDIR, then GDAL reading CHM once (every cell decoded: gdalinfo -checksum),
# writing a raster of the size, type, blocks and compression of each crowns_*.tif (gdal_translate
# of that very file, so the cells and their compression are the same), and copying crowns.gpkg
# with its features and spatial indexes (ogr2ogr). The sum of the three is the limit; crownmap's
# CPU and wall times are given as multiples of it.
#   bench/gdal_limit.sh CHM OUTDIR [crownmap options...]   (default options: --crowns flood)
# Set FOREST_BIN to another build's bin folder; ROUNDS (default 1) repeats the whole, in turns.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${FOREST_BIN:-$here/build/bin}"
chm="$1"
out="$2"
shift 2
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--crowns flood)
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# seconds NAME COMMAND...: user + system CPU and wall seconds of the command, into NAME.
seconds() {
  local name="$1"
  shift
  /usr/bin/time -f '%U %S %e' -o "$scratch/$name" "$@" >/dev/null
}
cpu() { awk '{ printf "%.2f", $1 + $2 }' "$scratch/$1"; }
wall() { awk '{ printf "%.2f", $3 }' "$scratch/$1"; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for ((round = 1; round <= ${ROUNDS:-1}; ++round)); do
  rm -rf "$out"
  seconds crownmap "$bin/crownmap" "$chm" "$out" "${options[@]}" --jobs 1 --quiet
  seconds read gdalinfo -checksum "$chm"
  : >"$scratch/rasters.list"
  for tif in "$out"/crowns_*.tif; do
    seconds "write_$(basename "$tif")" gdal_translate -q -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 \
      -co COMPRESS=DEFLATE -co BIGTIFF=IF_SAFER "$tif" "$scratch/copy.tif"
    echo "write_$(basename "$tif")" >>"$scratch/rasters.list"
    rm -f "$scratch/copy.tif"
  done
  seconds gpkg ogr2ogr -f GPKG "$scratch/copy.gpkg" "$out/crowns.gpkg"
  rm -f "$scratch/copy.gpkg"
  limit_cpu=$(cpu read)
  limit_wall=$(wall read)
  for step in $(cat "$scratch/rasters.list") gpkg; do
    limit_cpu=$(awk -v a="$limit_cpu" -v b="$(cpu "$step")" 'BEGIN { print a + b }')
    limit_wall=$(awk -v a="$limit_wall" -v b="$(wall "$step")" 'BEGIN { print a + b }')
  done
  printf 'round %d: read %s s, rasters written %s s, GeoPackage copied %s s (CPU)\n' "$round" "$(cpu read)" \
    "$(for step in $(cat "$scratch/rasters.list"); do cpu "$step"; echo; done | awk '{ s += $1 } END { printf "%.2f", s }')" \
    "$(cpu gpkg)"
  awk -v c="$(cpu crownmap)" -v w="$(wall crownmap)" -v lc="$limit_cpu" -v lw="$limit_wall" 'BEGIN {
    printf "  GDAL limit %.1f s CPU, %.1f s wall; crownmap --jobs 1 %.1f s CPU, %.1f s wall: %.2f x the limit in CPU, %.2f x in wall time\n",
      lc, lw, c, w, c / lc, w / lw }'
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
