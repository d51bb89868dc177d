#!/usr/bin/env bash
# Runs crownmap on a Slurm cluster: the plan here, one array task per tile, then the merge
# (for a plan of more than 8 rows of tiles, an array of merge parts and then their join).
#
#   tools/crownmap-slurm.sh CHM OUTDIR [crownmap options] [--workdir DIR] [--array-limit N]
#                           [--wait] [-- sbatch options]
#
# crownmap options are those of `crownmap CHM OUTDIR` (--kernel, --min-height, --tile-size, ...)
# and go to `crownmap plan`; --jobs and --quiet, the one-machine run's, are dropped (the plan
# reads the raster with one thread on the submitting machine). DIR (default OUTDIR.work) holds the plan and the tiles' partial
# results and must be on a file system that every node sees, at the same path; so must CHM
# and OUTDIR. Options after `--` go to every sbatch call (--partition, --account, --qos, ...)
# and win over the script's own. --array-limit N runs at most N tiles at once (default 100).
# --wait waits for the merge and exits with its status: 0 only when OUTDIR holds the result.
# A plan of more tile rows than $CROWNMAP_SLURM_SPLIT_ROWS (default 8) is merged in parts.
#
# Running the script again with the same arguments resubmits only the tiles that are missing
# (those of a failed, cancelled or timed-out task); complete tiles are kept.
#
# crownmap is $CROWNMAP if set, else the one on PATH, else build/bin/crownmap beside this
# script. The plan runs here, not as a job: the array's size and each task's time and memory
# come from the plan, and must be known when the array is submitted (a plan job would have to
# call sbatch from a compute node, which many sites forbid). Planning reads the raster once,
# sequentially, for its highest cell: minutes for a regional mosaic. Where login nodes must not
# do that, run the script from an interactive job (srun --pty bash).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

say() { echo "crownmap-slurm: $*" >&2; }
die() { say "$*"; exit 1; }
usage() {
  sed -n '4,5p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2
  exit 2
}

[ $# -ge 2 ] || usage
case "$1$2" in -*) usage ;; esac
chm="$1"
outdir="$2"
shift 2
options=()
workdir=""
limit=100
wait=""
sbatch_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --workdir) [ $# -ge 2 ] || usage; workdir="$2"; shift 2 ;;
    --workdir=*) workdir="${1#*=}"; shift ;;
    --array-limit) [ $# -ge 2 ] || usage; limit="$2"; shift 2 ;;
    --array-limit=*) limit="${1#*=}"; shift ;;
    --wait) wait=1; shift ;;
    # How the one-machine run uses its cores and talks: nothing for the plan.
    --quiet | --jobs=*) shift ;;
    --jobs) [ $# -ge 2 ] || usage; shift 2 ;;
    --) shift; sbatch_options=("$@"); break ;;
    *) options+=("$1"); shift ;;
  esac
done
[[ "$limit" =~ ^[1-9][0-9]*$ ]] || die "--array-limit needs a whole number above 0, not '$limit'"
[ -n "$workdir" ] || workdir="${outdir%/}.work"

if [ -n "${CROWNMAP:-}" ]; then
  crownmap="$CROWNMAP"
elif command -v crownmap >/dev/null; then
  crownmap="$(command -v crownmap)"
else
  crownmap="$here/build/bin/crownmap"
fi
[ -x "$crownmap" ] || die "crownmap not found: put it on PATH, set CROWNMAP or build it into $here/build"
for program in sbatch squeue scontrol; do
  command -v "$program" >/dev/null || die "$program not found: this machine is no Slurm submit host"
done

# The jobs run elsewhere, in another folder: every path they get is absolute.
absolute() { realpath --no-symlinks --canonicalize-missing -- "$1"; }
crownmap="$(absolute "$crownmap")"
chm="$(absolute "$chm")"
outdir="$(absolute "$outdir")"
workdir="$(absolute "$workdir")"
logs="$workdir/slurm"
# Slurm reads a log's path as a pattern: %j, %A, %a, ... are replaced anywhere in it (a relative
# path is first joined to --chdir), so a % of the folder's own is given as %%. A backslash turns
# the patterns off and is itself dropped, which no escaping undoes: the tasks' logs would all go
# to one file in a folder that does not exist, and Slurm could start no task.
case "$logs" in
  *\\*) die "the work folder $workdir has a backslash in its path, which Slurm drops from the jobs' log paths: choose one without (--workdir DIR)" ;;
esac
slurm_logs="${logs//%/%%}"
mkdir -p -- "$logs"

# Jobs of an earlier submission for the same folder would do the same tiles twice.
tag="crownmap:$workdir"
queued=$(squeue -h -o '%A %k' | awk -v tag="$tag" 'substr($0, index($0, " ") + 1) == tag { print $1 }' |
  sort -u | paste -sd, -)
[ -z "$queued" ] || die "jobs $queued of an earlier run on $workdir are still queued or running: wait for them or scancel them"

"$crownmap" plan "$chm" "$workdir" "${options[@]}" >/dev/null || die "crownmap plan failed"
plan="$workdir/plan.json"

# A top-level number of plan.json (crownmap writes it; the keys are unique in the file).
plan_number() {
  local value
  value=$(grep -o "\"$1\"[[:space:]]*:[[:space:]]*[0-9.]*" "$plan" | head -n 1 | sed 's/.*:[[:space:]]*//')
  [[ "$value" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "$plan: no number \"$1\""
  echo "$value"
}
tiles=$(plan_number tile_count)
memory=$(plan_number tile_memory_mb)
minutes=$(plan_number tile_minutes)
memory=${memory%.*}
minutes=$(awk -v m="$minutes" 'BEGIN { printf "%d", (m == int(m) ? m : int(m) + 1) }')
[ "$minutes" -ge 1 ] || minutes=1
[ "$memory" -ge 1 ] || memory=1

missing=$("$crownmap" status "$workdir") || die "crownmap status failed"

# Array task ids stop below MaxArraySize (1001 unless the site raised it): a plan with more
# tiles goes in several arrays, each adding its first index to the task id.
max_array=$(scontrol show config | awk '$1 == "MaxArraySize" { print $3 }')
[[ "$max_array" =~ ^[0-9]+$ ]] && [ "$max_array" -ge 2 ] || max_array=1001
max_array=$((max_array - 1))

# ranges OFFSET INDEX...: "0 1 2 5 7 8" -> "0-2,5,7-8", each index less the offset.
ranges() {
  local offset="$1" first="" last="" out="" index
  shift
  for index in "$@" ""; do
    [ -z "$index" ] || index=$((index - offset))
    if [ -n "$index" ] && [ -n "$last" ] && [ "$index" -eq $((last + 1)) ]; then
      last=$index
      continue
    fi
    if [ -n "$first" ]; then
      out+="${out:+,}$first"
      [ "$first" -eq "$last" ] || out+="-$last"
    fi
    first=$index
    last=$index
  done
  echo "$out"
}

submit() { sbatch --parsable --comment="$tag" --chdir="$logs" "$@" | cut -d';' -f1; }

# The tasks' scripts; sbatch copies them at submission, the paths come as arguments.
cat >"$logs/tile.sh" <<'EOF'
#!/bin/sh
# crownmap tile task: $1 crownmap, $2 WORKDIR, $3 the index of the array's task 0.
exec "$1" tile "$2" "$(($3 + SLURM_ARRAY_TASK_ID))"
EOF
cat >"$logs/merge.sh" <<'EOF'
#!/bin/sh
# crownmap merge job: $1 crownmap, $2 WORKDIR, $3 OUTDIR.
exec "$1" merge "$2" "$3"
EOF
cat >"$logs/part.sh" <<'EOF'
#!/bin/sh
# crownmap merge part task: $1 crownmap, $2 WORKDIR, $3 OUTDIR, $4 tile rows a task, $5 tile rows.
from=$(($4 * SLURM_ARRAY_TASK_ID))
to=$((from + $4))
[ "$to" -le "$5" ] || to=$5
exec "$1" merge "$2" "$3" --rows "$from:$to" --jobs 1
EOF

arrays=()
submitted=()
indices=()
if [ -n "$missing" ]; then
  [[ "$missing" =~ ^[0-9]+(,[0-9]+)*$ ]] || die "crownmap status printed '$missing', not a list of tiles"
  mapfile -t indices < <(tr ',' '\n' <<<"$missing" | sort -n)
fi
next=0
while [ "$next" -lt ${#indices[@]} ]; do
  offset=$((indices[next] / max_array * max_array))
  part=()
  while [ "$next" -lt ${#indices[@]} ] && [ "${indices[next]}" -lt $((offset + max_array)) ]; do
    part+=("${indices[next]}")
    next=$((next + 1))
  done
  array_range="$(ranges "$offset" "${part[@]}")%$limit"
  job=$(submit --job-name=crownmap-tile --array="$array_range" --time="$minutes" --mem="${memory}M" \
    --output="$slurm_logs/tile-%A_%a.out" "${sbatch_options[@]}" "$logs/tile.sh" "$crownmap" "$workdir" "$offset") ||
    die "sbatch refused the tile array${arrays[*]:+ (arrays ${arrays[*]} are queued: scancel them)}"
  arrays+=("$job")
  shifted=""
  [ "$offset" -eq 0 ] || shifted=", tile = $offset + task id"
  submitted+=("tiles: job $job (array $array_range$shifted, $minutes min, $memory MB each)")
done
count=${#indices[@]}

# The merge streams the tiles row by row: it holds one row of tiles (their labels and crown
# pieces, about 5 bytes a cell in the sample forest, asked for as 16; bench/README.md), not the
# whole raster, and takes about 1 µs a cell on one core (asked for as 4), both on top of a tile's
# request. The raster's cells are counted as whole tiles.
tile_size=$(plan_number tile_size)
cells=$(awk -v n="$tiles" -v s="$tile_size" 'BEGIN { printf "%.0f", n * s * s }')
row_cells=$(awk -v n="$(plan_number tiles_x)" -v s="$tile_size" 'BEGIN { printf "%.0f", n * s * s }')
merge_minutes=$(awk -v m="$minutes" -v c="$cells" 'BEGIN { printf "%d", m + int(c * 4e-6 / 60) + 1 }')
merge_memory=$(awk -v m="$memory" -v c="$row_cells" 'BEGIN { printf "%d", m + int(c * 16 / 1048576) + 1 }')
dependency=()
[ ${#arrays[@]} -eq 0 ] || dependency=(--dependency="afterok:$(IFS=:; echo "${arrays[*]}")" --kill-on-invalid-dep=yes)
# A large plan's merge in parts, a few tile rows each, on as many nodes; the join that follows
# copies their features and writes the rasters. Each part reads its rows and those their crowns
# reach, and holds one row of tiles.
tiles_y=$((tiles / $(plan_number tiles_x)))
parts=""
if [ "$tiles_y" -gt "${CROWNMAP_SLURM_SPLIT_ROWS:-8}" ]; then
  part_rows=$(((tiles_y + 99) / 100))
  part_count=$(((tiles_y + part_rows - 1) / part_rows))
  part_minutes=$(awk -v m="$minutes" -v c="$row_cells" -v r="$part_rows" 'BEGIN { printf "%d", m + int((r + 2) * c * 4e-6 / 60) + 1 }')
  parts=$(submit --job-name=crownmap-part "${dependency[@]}" --array="0-$((part_count - 1))%$limit" \
    --time="$part_minutes" --mem="${merge_memory}M" --output="$slurm_logs/part-%A_%a.out" "${sbatch_options[@]}" \
    "$logs/part.sh" "$crownmap" "$workdir" "$outdir" "$part_rows" "$tiles_y") ||
    die "sbatch refused the merge parts${arrays[*]:+ (arrays ${arrays[*]} are queued: scancel them)}"
  dependency=(--dependency="afterok:$parts" --kill-on-invalid-dep=yes)
fi
merge=$(submit --job-name=crownmap-merge "${dependency[@]}" --time="$merge_minutes" --mem="${merge_memory}M" \
  --output="$slurm_logs/merge-%j.out" "${sbatch_options[@]}" "$logs/merge.sh" "$crownmap" "$workdir" "$outdir") ||
  die "sbatch refused the merge${arrays[*]:+ (arrays ${arrays[*]} are queued: scancel them)}${parts:+ (parts $parts are queued: scancel them)}"

all_jobs=$(IFS=,; echo "${arrays[*]:+${arrays[*]},}${parts:+$parts,}$merge")
echo "plan: $plan ($tiles tiles, $count to run)"
[ ${#submitted[@]} -eq 0 ] || printf '%s\n' "${submitted[@]}"
[ -z "$parts" ] || echo "merge parts: job $parts (array 0-$((part_count - 1)), $part_rows tile rows each, $part_minutes min, $merge_memory MB each)"
echo "merge: job $merge ($merge_minutes min, $merge_memory MB${arrays[*]:+, after the tiles}) -> $outdir"
echo "watch: squeue -j $all_jobs    sacct -j $all_jobs    logs in $logs"
printf 'missing tiles: %q status %q\n' "$crownmap" "$workdir"
[ -n "$wait" ] || exit 0

# The merge's state, from the controller while it knows the job (MinJobAge after the end),
# else from the accounting database where there is one.
job_state() {
  local line
  line=$(scontrol show job -o "$1" 2>/dev/null || true)
  if [[ "$line" =~ JobState=([A-Z_]+) ]]; then
    state="${BASH_REMATCH[1]}"
    [[ "$line" =~ Reason=([^ ]+) ]] && reason="${BASH_REMATCH[1]}" || reason=""
    [[ "$line" =~ ExitCode=([0-9:]+) ]] && exit_code="${BASH_REMATCH[1]}" || exit_code=""
    return 0
  fi
  reason=""
  line=$(sacct -n -X -P -j "$1" -o State,ExitCode 2>/dev/null | head -n 1 || true)
  state="${line%%|*}"
  state="${state%% *}"
  exit_code="${line#*|}"
}

pause=1
limit_pause="${CROWNMAP_SLURM_POLL:-15}"
while :; do
  job_state "$merge"
  case "$state" in
    PENDING | RUNNING | CONFIGURING | COMPLETING | REQUEUED | RESIZING | SUSPENDED)
      # A failed or cancelled tile leaves the merge's dependency unsatisfiable; sbatch's
      # --kill-on-invalid-dep cancels it, but a cluster may keep it waiting.
      [ "$reason" != DependencyNeverSatisfied ] && { sleep "$pause"; pause=$((pause * 2 > limit_pause ? limit_pause : pause * 2)); continue; }
      scancel "$merge" 2>/dev/null || true
      ;;
    COMPLETED)
      if [ "$exit_code" = 0:0 ] && [ -z "$("$crownmap" status "$workdir")" ]; then
        echo "done: $outdir"
        exit 0
      fi
      ;;
    "") die "cannot tell the state of the merge job $merge (no longer known to scontrol, no sacct)" ;;
  esac
  break
done
# A job that Slurm could not start on its node (its log or working folder not there or not
# writable for the node, a node that failed) ends without running: its cause is in the node's
# slurmd log, not in crownmap, and it wrote no log of its own.
never_ran() {
  say "$1 ended as $2 without running: Slurm could not start $3 on the node, so crownmap never ran and" \
    "wrote no log; the node's slurmd log tells why (for example a folder the node does not see or may" \
    "not write); scontrol show job $4 shows the details while the controller keeps the job"
}
launch_failed() { [ "$2" = JobLaunchFailure ] || [[ "$1" =~ ^(BOOT_FAIL|NODE_FAIL|LAUNCH_FAILED)$ ]]; }

# The tile tasks that failed, from the controller while it keeps them.
explain_tiles() {
  local job line task task_state task_reason log logs_found=() unstarted=() failed=() how=""
  for job in "${arrays[@]}"; do
    while IFS= read -r line; do
      [[ "$line" =~ ArrayTaskId=([0-9]+)[[:space:]] ]] || continue
      task="${BASH_REMATCH[1]}"
      [[ "$line" =~ JobState=([A-Z_]+) ]] || continue
      task_state="${BASH_REMATCH[1]}"
      case "$task_state" in PENDING | RUNNING | CONFIGURING | COMPLETING | COMPLETED) continue ;; esac
      task_reason=""
      [[ "$line" =~ Reason=([^[:space:]]+) ]] && task_reason="${BASH_REMATCH[1]}"
      if launch_failed "$task_state" "$task_reason"; then
        unstarted+=("${job}_$task")
        how="$task_state ($task_reason)"
        continue
      fi
      failed+=("${job}_$task ($task_state)")
      log="$logs/tile-${job}_$task.out"
      [ ! -e "$log" ] || logs_found+=("$log")
    done < <(scontrol show job -o "$job" 2>/dev/null | sort -t= -k4,4n || true)
  done
  if [ ${#unstarted[@]} -eq 1 ]; then
    never_ran "tile task ${unstarted[0]}" "$how" it "${unstarted[0]}"
  elif [ ${#unstarted[@]} -gt 1 ]; then
    never_ran "tile tasks ${unstarted[*]}" "$how" them "${unstarted[0]}"
  fi
  [ ${#failed[@]} -eq 0 ] || say "tile task${failed[1]:+s} that did not finish: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')"
  if [ ${#failed[@]} -eq 0 ] && [ ${#unstarted[@]} -eq 0 ]; then
    # The controller no longer knows the tasks: the logs that exist are all there is.
    mapfile -t logs_found < <(compgen -G "$logs/tile-*.out" || true)
    [ ${#logs_found[@]} -gt 0 ] || say "no tile task wrote a log in $logs: Slurm could start none of them (see the nodes' slurmd logs)"
  fi
  [ ${#logs_found[@]} -eq 0 ] || say "logs: ${logs_found[*]:0:5}${logs_found[5]:+ ...}"
}

say "the merge job $merge ended as $state${reason:+ ($reason)}; $outdir was not written"
! launch_failed "$state" "$reason" || never_ran "the merge job $merge" "$state ($reason)" it "$merge"
incomplete=$("$crownmap" status "$workdir" || true)
if [ -n "$incomplete" ]; then
  say "tiles not done: $incomplete"
  explain_tiles
elif [ -n "$parts" ]; then
  say "merge parts done: $("$crownmap" status "$workdir" --parts || true); the parts' logs: $logs/part-${parts}_*.out"
fi
say "run the same command again to resubmit only what is missing"
exit 1
