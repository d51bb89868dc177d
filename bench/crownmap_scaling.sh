#!/usr/bin/env bash
# crownmap's scaling over jobs: the generated forest of bench/crownmap_chain.sh (SIZE x SIZE), one
# or two builds in turns, each run pinned with taskset to as many cores as it has jobs (the first
# ones of CORES), ROUNDS rounds; wall, CPU and peak memory of each run, the load before it, and
# from the run's own timings (run.json) its serial part: the plan and the merge after the last
# tile, and the speed-up at 8 jobs it implies, T1 / (serial + (T1 - serial) / 8).
#   bench/crownmap_scaling.sh SIZE CROWNS [BIN_BEFORE] BIN_AFTER
#   env: CORES (default 7-14), JOBS (default "1 2 4 8"), ROUNDS (default 2), WORK (out/bench-crownmap)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
size="$1"; crowns="$2"; shift 2
builds=("$@")
work="${WORK:-$here/out/bench-crownmap}"
cores="${CORES:-7-14}"
first=${cores%-*}
chm="$work/forest_$size.tif"
[ -s "$chm" ] || { echo "make $chm first: bench/crownmap_chain.sh $size $work" >&2; exit 1; }
echo "machine: $(nproc) cores; $size x $size, --crowns $crowns, cores $cores"
table="$work/scaling_table.txt"
printf '%-5s %-5s %-28s %5s %8s %8s %8s %8s %8s %8s\n' round jobs build load wall CPU peakMB plan merge tile | tee "$table"
for round in $(seq "${ROUNDS:-2}"); do
  for jobs in ${JOBS:-1 2 4 8}; do
    for bin in "${builds[@]}"; do
      out="$work/scaling_out"
      rm -rf "$out"
      load=$(cut -d' ' -f1 /proc/loadavg)
      /usr/bin/time -f "%e %U %S %M" -o "$work/scaling_time.txt" \
        taskset -c "$first-$((first + jobs - 1))" "$bin/crownmap" "$chm" "$out" --crowns "$crowns" --jobs "$jobs" --quiet
      read -r wall user sys kb < "$work/scaling_time.txt"
      read -r plan merge tile < <(python3 -c "import json,sys; d=json.load(open('$out/run.json')); s=d['seconds']; print(round(s['plan'],2), round(s['merge'],2), d['parameters']['tile_size'])")
      printf '%-5s %-5s %-28s %5s %8s %8.1f %8d %8s %8s %8s\n' "$round" "$jobs" "$(basename "$(dirname "$bin")")/$(basename "$bin")" \
        "$load" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$((kb / 1024))" "$plan" "$merge" "$tile" |
        tee -a "$table"
    done
  done
done
# Per build: the best wall time of each job count, its speed-up over one job, and from the
# 8-job runs' own timings the serial part (plan and merge after the last tile) and the speed-up
# at 8 jobs it implies where every other part scaled.
python3 - "$table" <<'PY'
import sys, collections
best = collections.defaultdict(dict); serial = {}
for line in open(sys.argv[1]).read().split('\n')[1:]:
    f = line.split()
    if len(f) < 10 or not f[1].isdigit(): continue
    jobs, build, wall, plan, merge = int(f[1]), f[2], float(f[4]), float(f[7]), float(f[8])
    best[build][jobs] = min(wall, best[build].get(jobs, wall))
    if jobs == 8: serial[build] = min(plan + merge, serial.get(build, plan + merge))
for build, walls in best.items():
    one = walls.get(1)
    ratios = ', '.join(f"{j} jobs {w:.2f} s" + (f" ({one / w:.2f} x)" if one else '') for j, w in sorted(walls.items()))
    print(f"{build}: best {ratios}")
    if one and build in serial:
        s = serial[build]
        print(f"  serial part at 8 jobs {s:.2f} s: implies {one / (s + (one - s) / 8):.2f} x at 8 jobs")
PY
