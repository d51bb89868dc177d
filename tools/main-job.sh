#!/usr/bin/env bash
# The main job: generates the sample forest and runs the whole chain headless,
#   treespot --batch -> maxima file -> crownflood --batch, crowngrow --batch -> ENVI pairs,
# all under out/, with one picture per program, then prints a short summary.
# Expects a build in build/ (tools/setup.sh makes it).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${FOREST_BIN:-$here/build/bin}"
cd "$here"
# The control files under examples/ write decimal points.
export LC_ALL=C.UTF-8

rm -rf out/main out/sample
mkdir -p out/sample out/main/treespot out/main/crownflood out/main/crowngrow
"$bin/forestgen" out/sample/forest --seed 1

now() { date +%s.%N; }
declare -A took
run() {
  local program="$1"
  local start
  start=$(now)
  "$bin/$program" --batch "examples/$program.txt" --picture "out/main/$program.png" >/dev/null
  took[$program]=$(awk -v a="$(now)" -v b="$start" "BEGIN { print a - b }")
}
run treespot
run crownflood
run crowngrow

crowns() {  # distinct non-zero labels of an ENVI .dat of 16-bit values
  od -An -v -td2 -w2 "$1" | sort -u | awk '$1 != 0' | wc -l
}
trees_true=$(($(wc -l < out/sample/forest_trees.txt) - 1))
tops=$(($(wc -l < out/main/treespot/maxima.txt) - 1))
echo
echo "Sample forest: 400 x 400 cells of 0.4 m, $trees_true true trees (out/sample/)"
printf '%-11s %6.2f s  %s\n' treespot "${took[treespot]}" "$tops tree tops -> out/main/treespot/maxima.txt"
printf '%-11s %6.2f s  %s\n' crownflood "${took[crownflood]}" "$(crowns out/main/crownflood/crowns.dat) crowns -> out/main/crownflood/crowns.dat/.hdr"
printf '%-11s %6.2f s  %s\n' crowngrow "${took[crowngrow]}" "$(crowns out/main/crowngrow/crowns.dat) crowns -> out/main/crowngrow/crowns.dat/.hdr"
if [ -x "$bin/treematch" ]; then
  "$bin/treematch" out/sample/forest_trees.txt out/main/treespot/maxima.txt |
    awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
                { printf "Detection against the true trees: recall %s, precision %s, F-score %s\n", $col["recall"], $col["precision"], $col["F-score"] }'
fi
echo "Pictures: out/main/treespot.png, out/main/crownflood.png, out/main/crowngrow.png"

# The same forest as a GIS user has it: a GeoTIFF in UTM 33 North, through crownmap.
if [ -x "$bin/crownmap" ]; then
  gdal_translate -q -of GTiff -a_srs EPSG:32633 out/sample/forest.bin out/sample/forest.tif
  start=$(now)
  "$bin/crownmap" out/sample/forest.tif out/main/crownmap --quiet
  took_map=$(awk -v a="$(now)" -v b="$start" "BEGIN { print a - b }")
  count() { grep -o "\"$1\": [0-9]*" out/main/crownmap/run.json | grep -o '[0-9]*$'; }
  printf '%-11s %6.2f s  %s\n' crownmap "$took_map" "$(count tops) tree tops, $(count crowns_flood) flood and $(count crowns_grow) grown crowns -> out/main/crownmap/ (crowns.gpkg, crowns_*.tif)"
fi
