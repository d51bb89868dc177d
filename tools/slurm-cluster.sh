#!/usr/bin/env bash
# A private one-node Slurm cluster on this machine, for the tests and for trying the cluster
# scripts without a real cluster. Needs root and Debian's slurm-wlm and munge; changes no
# system file and starts no system service.
#
#   dir=$(tools/slurm-cluster.sh start [DIR])   start munged, slurmctld and slurmd; print DIR
#   eval "$(tools/slurm-cluster.sh env DIR)"    point sbatch, squeue, ... at it (SLURM_CONF)
#   tools/slurm-cluster.sh stop DIR             cancel its jobs, stop the daemons, remove DIR
#
# Everything lives in DIR (default: a new folder under $TMPDIR or /tmp): the munge key, socket,
# seed, pid and log files, slurm.conf, the controller's state and the node's spool. The daemons
# run in their usual daemon mode and are stopped by the process ids they wrote at start.
#
# What we learned getting it to run in a container (Debian 12, slurm-wlm 22.05, munge 0.5.15,
# no systemd, no cgroup hierarchy to delegate):
# - munged refuses a socket whose folder is not searchable by everyone ("execute permissions
#   for all required"): mktemp -d makes 0700, so DIR becomes 0755. The key stays 0600.
# - slurmctld and slurmd find munge through AuthInfo=socket=... in slurm.conf; the client
#   commands read the same slurm.conf through SLURM_CONF, so nothing under /etc is needed.
# - proctrack/linuxproc and task/none track job processes without cgroups; the cgroup plugins
#   fail where the cgroup file system is read-only or foreign.
# - select/cons_tres with CR_Core_Memory lets array tasks share the node, one core and their
#   --mem each; the node's line is what `slurmd -C` finds (its RealMemory must not exceed the
#   real memory, or the node is drained as "Low RealMemory").
# - The node is reached at 127.0.0.1 (NodeAddr) whatever the host name resolves to.
# - Ports are picked free at start, so that two clusters (two test runs at once) do not meet.
# - Without a database there is no sacct: a finished job stays visible to `scontrol show job`
#   for MinJobAge seconds, which is what the scripts poll.
# - A finished array task's core went to the next task only about two seconds later, the
#   scheduler waiting batch_sched_delay (3 s by default); at 0 a round of short tasks costs
#   well under a second more than the tasks themselves.
# - mpi/pmix errors in slurmd's log (no PMIx library) are harmless: MpiDefault=none.
set -euo pipefail

die() { echo "slurm-cluster: $*" >&2; exit 1; }

usage() {
  sed -n '6,8p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2
  exit 2
}

# A TCP port nobody listens on, from a range above the usual ephemeral ones' start.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 30000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  die "no free TCP port found"
}

# Reads a pid file and checks that the process is still the program it names.
live_pid() {
  local file="$1" program="$2" pid
  [ -s "$file" ] || return 1
  pid=$(tr -dc '0-9' <"$file")
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
  # Debian installs the daemons as slurmctld-wlm and slurmd-wlm behind alternatives.
  case "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" in
    "$program" | "$program"-wlm) ;;
    *) return 1 ;;
  esac
  echo "$pid"
}

# Asks the processes to end, all at once (each takes a second or two), and kills those that
# are still there after ten seconds.
stop_pids() {
  local pid alive
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for _ in $(seq 1 100); do
    alive=""
    for pid in "$@"; do [ -d "/proc/$pid" ] && alive=1; done
    [ -n "$alive" ] || return 0
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
}

write_conf() {
  local dir="$1" host="$2" node cpus memory controller_port node_port
  controller_port=$(free_port)
  node_port=$(free_port)
  while [ "$node_port" = "$controller_port" ]; do node_port=$(free_port); done
  node=$(slurmd -C 2>/dev/null | head -n 1 || true)
  if [[ "$node" =~ ^NodeName=[^\ ]+\ (.*RealMemory=[0-9]+) ]]; then
    node="NodeName=$host NodeAddr=127.0.0.1 ${BASH_REMATCH[1]}"
  else
    cpus=$(nproc)
    memory=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
    node="NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory"
  fi
  cat >"$dir/slurm.conf" <<EOF
# Private one-node cluster made by tools/slurm-cluster.sh; removed by its stop.
ClusterName=forest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0
ReturnToService=2
KillWait=5
MailProg=/bin/true
$node State=UNKNOWN
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
}

show_logs() {
  local dir="$1" log
  for log in munged.log slurmctld.log slurmd.log; do
    [ -f "$dir/$log" ] || continue
    echo "--- $dir/$log (last lines)" >&2
    tail -n 15 "$dir/$log" >&2
  done
}

start() {
  local dir="${1:-}" host program state
  [ "$(id -u)" -eq 0 ] || die "needs root (the daemons run as root with a private configuration)"
  for program in munged mungekey slurmctld slurmd sinfo; do
    PATH="$PATH:/usr/sbin:/sbin" command -v "$program" >/dev/null ||
      die "$program not found: install the Debian packages slurm-wlm and munge"
  done
  export PATH="$PATH:/usr/sbin:/sbin"
  if [ -z "$dir" ]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/slurm-cluster.XXXXXX")
  else
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
  fi
  [ ! -e "$dir/slurm.conf" ] || die "$dir already holds a cluster"
  case "$dir" in *[[:space:]]*|*'='*|*','*) die "$dir: the folder name must not hold blanks, '=' or ','";; esac
  chmod 0755 "$dir"
  mkdir -p "$dir/state" "$dir/spool"
  host=$(hostname -s)

  mungekey --create --bits 1024 --keyfile "$dir/munge.key" >/dev/null ||
    die "mungekey could not create $dir/munge.key"
  chmod 0600 "$dir/munge.key"
  munged --socket="$dir/munge.socket" --key-file="$dir/munge.key" --pid-file="$dir/munged.pid" \
    --log-file="$dir/munged.log" --seed-file="$dir/munged.seed" </dev/null >/dev/null 2>&1 ||
    { show_logs "$dir"; die "munged did not start"; }

  write_conf "$dir" "$host"
  export SLURM_CONF="$dir/slurm.conf"
  slurmctld </dev/null >>"$dir/slurmctld.log" 2>&1 || { show_logs "$dir"; stop "$dir" keep; die "slurmctld did not start"; }
  slurmd </dev/null >>"$dir/slurmd.log" 2>&1 || { show_logs "$dir"; stop "$dir" keep; die "slurmd did not start"; }

  for _ in $(seq 1 300); do
    state=$(sinfo -h -n "$host" -o %t 2>/dev/null || true)
    [ "$state" = idle ] && { echo "$dir"; return 0; }
    sleep 0.1
  done
  show_logs "$dir"
  stop "$dir" keep
  die "the node $host did not become idle (state: ${state:-none}); the logs stay in $dir"
}

env_of() {
  local dir="$1"
  [ -f "$dir/slurm.conf" ] || die "$dir holds no cluster"
  printf 'export SLURM_CONF=%q\n' "$(cd "$dir" && pwd)/slurm.conf"
}

stop() {
  local dir="$1" keep="${2:-}" pid pids jobs
  [ -f "$dir/slurm.conf" ] || die "$dir holds no cluster"
  export SLURM_CONF="$dir/slurm.conf"
  export PATH="$PATH:/usr/sbin:/sbin"
  # Running job steps would outlive slurmd: cancel them and give them a moment to go.
  if live_pid "$dir/slurmctld.pid" slurmctld >/dev/null; then
    jobs=$(squeue -h -o %A 2>/dev/null || true)
    if [ -n "$jobs" ]; then
      # shellcheck disable=SC2086  # job ids, one a word
      scancel $jobs 2>/dev/null || true
      for _ in $(seq 1 100); do
        [ -z "$(squeue -h -t running,completing -o %A 2>/dev/null || true)" ] && break
        sleep 0.1
      done
    fi
  fi
  pids=()
  pid=$(live_pid "$dir/slurmd.pid" slurmd) && pids+=("$pid")
  pid=$(live_pid "$dir/slurmctld.pid" slurmctld) && pids+=("$pid")
  pid=$(live_pid "$dir/munged.pid" munged) && pids+=("$pid")
  stop_pids "${pids[@]}"
  if [ -z "$keep" ] && [ -z "${SLURM_CLUSTER_KEEP:-}" ]; then
    rm -rf -- "$dir"
  fi
}

case "${1:-}" in
  start) [ $# -le 2 ] || usage; start "${2:-}" ;;
  env)   [ $# -eq 2 ] || usage; env_of "$2" ;;
  stop)  [ $# -eq 2 ] || usage; stop "$2" ;;
  *)     usage ;;
esac
