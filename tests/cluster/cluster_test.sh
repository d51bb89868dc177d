#!/usr/bin/env bash
# crownmap's split run against its one-machine run, byte for byte:
#   cluster_test.sh slurm BIN_DIR SOURCE_DIR     through tools/crownmap-slurm.sh on a private
#                                                Slurm cluster, with the merge whole and in parts;
#                                                then a cancelled tile, resumed
#   cluster_test.sh parallel BIN_DIR SOURCE_DIR  plan, tiles and merge parts under GNU parallel, merge
#   cluster_test.sh mosaic BIN_DIR SOURCE_DIR    four GeoTIFF tiles through a VRT mosaic
# Exit 77 (skipped) with the reason when something it needs is missing. With
# FOREST_REQUIRE_SLURM=1 (as in CI) a Slurm cluster that cannot start fails the test instead.
set -euo pipefail
case="$1"
bin="$(cd "$2" && pwd)"
source_dir="$(cd "$3" && pwd)"
crownmap="$bin/crownmap"
python=/usr/bin/python3   # Debian's, beside GDAL's Python bindings

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
slurm_missing() {
  [ "${FOREST_REQUIRE_SLURM:-}" != 1 ] || fail "$* (FOREST_REQUIRE_SLURM=1)"
  skip "$*"
}

[ -x "$crownmap" ] || skip "no $crownmap"
"$crownmap" status --help >/dev/null 2>&1 || skip "crownmap has no plan, tile, status and merge steps yet"
for program in gdal_translate gdalbuildvrt "$python"; do
  command -v "$program" >/dev/null || skip "$program not found (Debian package gdal-bin)"
done

# A blank and Slurm's patterns (%j, %A in a log's path), on purpose.
work="$(mktemp -d "${TMPDIR:-/tmp}/crownmap cluster %j%A.XXXXXX")"
cluster=""
watchdog=""
cleanup() {
  [ -z "$watchdog" ] || kill "$watchdog" 2>/dev/null || true
  [ -z "$cluster" ] || "$source_dir/tools/slurm-cluster.sh" stop "$cluster" || true
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# same EXPECTED ACTUAL [KEY...]: KEYs of run.json may differ.
same() { "$python" "$source_dir/tests/cluster/same_outputs.py" "$@" || fail "$2 differs from $1"; }

# A sample forest of 450 x 450 cells as a GeoTIFF; tiles of 150 cells make a plan of 9 tiles.
"$bin/forestgen" "$work/forest" --seed 7 --size 450 450 --pixel 0.5 >/dev/null
gdal_translate -q -of GTiff -a_srs EPSG:32633 "$work/forest.bin" "$work/forest.tif"
options=(--tile-size 150)
"$crownmap" "$work/forest.tif" "$work/one" "${options[@]}" --quiet

tile_count() { grep -o '"tile_count"[[:space:]]*:[[:space:]]*[0-9]*' "$1/plan.json" | grep -o '[0-9]*$'; }

case "$case" in
  slurm)
    [ "$(id -u)" -eq 0 ] || slurm_missing "the private Slurm cluster needs root"
    for program in slurmctld slurmd munged sbatch; do
      PATH="$PATH:/usr/sbin" command -v "$program" >/dev/null ||
        slurm_missing "$program not found (Debian packages slurm-wlm and munge)"
    done
    cluster="$("$source_dir/tools/slurm-cluster.sh" start)" || slurm_missing "Slurm did not start"
    # Stops the cluster also when this script is killed (a test timeout) and cannot clean up.
    # shellcheck disable=SC2016  # expanded by the watchdog's shell
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; "$2" stop "$3"' \
      watchdog $$ "$source_dir/tools/slurm-cluster.sh" "$cluster" </dev/null >/dev/null 2>&1 &
    watchdog=$!
    eval "$("$source_dir/tools/slurm-cluster.sh" env "$cluster")"
    export CROWNMAP="$crownmap" CROWNMAP_SLURM_POLL=1
    submit="$source_dir/tools/crownmap-slurm.sh"

    "$submit" "$work/forest.tif" "$work/slurm" "${options[@]}" --jobs 2 --quiet --wait >"$work/first.log" ||
      { cat "$work/first.log"; fail "the Slurm run failed"; }
    tiles=$(tile_count "$work/slurm.work")
    [ "$tiles" -ge 8 ] || fail "the plan has only $tiles tiles"
    same "$work/one" "$work/slurm"
    echo "Slurm run of $tiles tiles: the same outputs as the one-machine run"

    # The merge in parts, one tile row each, then their join.
    CROWNMAP_SLURM_SPLIT_ROWS=1 "$submit" "$work/forest.tif" "$work/split" "${options[@]}" --wait >"$work/split.log" ||
      { cat "$work/split.log"; fail "the Slurm run with a split merge failed"; }
    grep -q "^merge parts: job [0-9]* (array 0-2," "$work/split.log" || { cat "$work/split.log"; fail "no merge parts submitted"; }
    same "$work/one" "$work/split"
    echo "Slurm run with the merge in parts: the same outputs as the one-machine run"

    # At most two tasks at once: the last one is still waiting when it is cancelled, the
    # merge can never start, and nothing may appear in OUTDIR.
    "$submit" "$work/forest.tif" "$work/cancelled" "${options[@]}" --array-limit 2 --wait \
      >"$work/second.log" 2>&1 &
    runner=$!
    for _ in $(seq 1 100); do
      array=$(sed -n 's/^tiles: job \([0-9]*\) .*/\1/p' "$work/second.log")
      [ -n "$array" ] && break
      sleep 0.1
    done
    [ -n "$array" ] || { cat "$work/second.log"; fail "no tile array submitted"; }
    last=$((tiles - 1))
    scancel "${array}_$last"
    status=0
    wait "$runner" || status=$?
    [ "$status" -ne 0 ] || { cat "$work/second.log"; fail "--wait said success with a cancelled tile"; }
    [ ! -e "$work/cancelled" ] || fail "a run with a cancelled tile wrote $work/cancelled"
    [ "$("$crownmap" status "$work/cancelled.work")" = "$last" ] ||
      fail "after cancelling tile $last, crownmap status says: $("$crownmap" status "$work/cancelled.work")"

    "$submit" "$work/forest.tif" "$work/cancelled" "${options[@]}" --wait >"$work/third.log" ||
      { cat "$work/third.log"; fail "the resumed run failed"; }
    grep -q "^plan: .*($tiles tiles, 1 to run)" "$work/third.log" ||
      { cat "$work/third.log"; fail "the resumed run did not submit the one missing tile alone"; }
    grep -q "array $last%" "$work/third.log" || { cat "$work/third.log"; fail "not tile $last resubmitted"; }
    same "$work/one" "$work/cancelled"
    echo "tile $last cancelled: no output, resubmitted alone, the same outputs as the one-machine run"

    # Logs sent where the node cannot write: no task starts, and the script says that Slurm
    # could not start them rather than pointing at tile logs that were never written.
    status=0
    "$submit" "$work/forest.tif" "$work/unstarted" "${options[@]}" --wait -- --output=/nonexistent/%j.out \
      >"$work/fourth.log" 2>&1 || status=$?
    [ "$status" -eq 1 ] || { cat "$work/fourth.log"; fail "a run whose tasks could not start exited with $status"; }
    grep -q "ended as FAILED (JobLaunchFailure) without running: Slurm could not start them" "$work/fourth.log" ||
      { cat "$work/fourth.log"; fail "the tasks that never started were not named as such"; }
    ! grep -q "logs:" "$work/fourth.log" || { cat "$work/fourth.log"; fail "logs named that were never written"; }
    echo "tasks that Slurm could not start: named as such, no logs pointed at"

    status=0
    "$submit" "$work/forest.tif" "$work/back\\slash/out" "${options[@]}" >"$work/fifth.log" 2>&1 || status=$?
    [ "$status" -eq 1 ] && grep -q "has a backslash in its path" "$work/fifth.log" ||
      { cat "$work/fifth.log"; fail "a work folder with a backslash was not refused"; }
    ;;

  parallel)
    command -v parallel >/dev/null || skip "GNU parallel not found (Debian package parallel)"
    "$crownmap" plan "$work/forest.tif" "$work/parts" "${options[@]}" >/dev/null
    seq 0 $(($(tile_count "$work/parts") - 1)) |
      parallel --will-cite --halt now,fail=1 -j 2 -q "$crownmap" tile "$work/parts" '{}' --quiet
    [ -z "$("$crownmap" status "$work/parts")" ] || fail "tiles missing after GNU parallel"
    # Merge parts of uneven rows under GNU parallel, the last row left to the merge.
    printf '%s\n' 0:1 1:2 |
      parallel --will-cite --halt now,fail=1 -j 2 -q "$crownmap" merge "$work/parts" "$work/parallel" --rows '{}' --quiet
    [ ! -e "$work/parallel" ] || fail "merge --rows wrote $work/parallel"
    [ "$("$crownmap" status "$work/parts" --parts)" = 0:1,1:2 ] || fail "crownmap status --parts: $("$crownmap" status "$work/parts" --parts)"
    "$crownmap" merge "$work/parts" "$work/parallel" --quiet
    same "$work/one" "$work/parallel"
    echo "plan, tiles and merge parts under GNU parallel, merge: the same outputs as the one-machine run"
    ;;

  mosaic)
    # Four input tiles of unequal size, so that crownmap's tiles of 150 cells cut across them.
    mkdir "$work/tiles"
    for window in "0 0 240 200" "240 0 210 200" "0 200 240 250" "240 200 210 250"; do
      read -r x y w h <<<"$window"
      gdal_translate -q -of GTiff -srcwin "$x" "$y" "$w" "$h" "$work/forest.tif" "$work/tiles/chm_${x}_$y.tif"
    done
    gdalbuildvrt -q "$work/mosaic.vrt" "$work/tiles"/*.tif
    "$crownmap" "$work/mosaic.vrt" "$work/mosaic" "${options[@]}" --quiet
    same "$work/one" "$work/mosaic" input
    echo "four GeoTIFF tiles through gdalbuildvrt: the same outputs as the whole raster"
    ;;

  *) fail "unknown case $case" ;;
esac
