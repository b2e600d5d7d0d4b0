#!/usr/bin/env bash
# A private single-node Slurm cluster on 127.0.0.1, for the tests and for
# trying the farm commands on one machine.
#
#   scripts/local_slurm.sh run COMMAND [ARG...]
#       brings a cluster up, runs COMMAND with SLURM_CONF pointing at it,
#       takes the cluster down again (also when COMMAND fails or the script
#       is interrupted) and exits with COMMAND's status.
#   scripts/local_slurm.sh start DIR   brings a cluster up in the new folder DIR
#                                      and prints the line to export SLURM_CONF
#   scripts/local_slurm.sh stop DIR    takes that cluster down and removes DIR
#
# Every file of the cluster (configuration, munge key and socket, state,
# spool, logs, PID files) lives in one folder, and its two ports are picked
# free at random, so that several clusters can run side by side on one
# machine. The daemons listen on 127.0.0.1 only (the address the node and
# controller names resolve to here) and talk to nothing else. munged, slurmctld and slurmd run as the calling user, without
# systemd or cgroups. Needs the Debian packages slurm-wlm and munge
# (scripts/setup.sh installs them).
set -euo pipefail

fail() {
  echo "local_slurm: $*" >&2
  exit 1
}

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  local i
  for ((i = 0; i < tenths; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! port_in_use "$p"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Whether everything listening on TCP port $1 listens on 127.0.0.1 alone.
loopback_only() {
  local hex found=""
  hex=$(printf '%04X' "$1")
  while read -r _ local _ state _; do
    [ "$state" = "0A" ] && [ "${local##*:}" = "$hex" ] || continue
    [ "${local%:*}" = "0100007F" ] || return 1
    found=yes
  done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  [ -n "$found" ]
}

pid_of() {  # the PID in a PID file, if its process is alive
  local pid
  [ -s "$1" ] || return 1
  pid=$(cat "$1")
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

show_logs() {
  local dir=$1 f
  for f in "$dir"/log/*.log; do
    [ -s "$f" ] || continue
    echo "---- ${f##*/} (last lines) ----" >&2
    tail -n 15 "$f" >&2
  done
}

write_config() {
  local dir=$1 ctld_port=$2 slurmd_port=$3
  local user node topo mem
  user=$(id -un)
  node=ombrix-local
  # The node's real topology; RealMemory kept below the real figure.
  topo=$(slurmd -C 2>/dev/null | head -n 1 | sed -e 's/^NodeName=[^ ]* //' -e 's/ RealMemory=[0-9]*//')
  mem=$(slurmd -C 2>/dev/null | sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p' | head -n 1)
  [ -n "$topo" ] && [ -n "$mem" ] || fail "slurmd -C does not describe this machine"
  mem=$((mem * 3 / 4))
  cat >"$dir/slurm.conf" <<EOF
ClusterName=ombrixlocal
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=batch_sched_delay=0
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
MinJobAge=600
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=$node $topo RealMemory=$mem State=UNKNOWN
PartitionName=local Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
}

start() {
  local dir=$1
  command -v slurmctld >/dev/null && command -v slurmd >/dev/null && command -v munged >/dev/null ||
    fail "slurmctld, slurmd or munged is missing (install slurm-wlm and munge: scripts/setup.sh)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # The folder goes into slurm.conf as it is.
  [[ "$dir" =~ ^[A-Za-z0-9/._-]+$ ]] ||
    fail "'$dir': the cluster's folder may hold only letters, digits and / . _ - (set TMPDIR)"
  mkdir -p "$dir/key" "$dir/munge" "$dir/state" "$dir/spool" "$dir/run" "$dir/log"
  # munged wants every folder above its socket searchable by all; nothing
  # in them can be listed, and the key sits in a folder of the user's own.
  chmod 0711 "$dir" "$dir/munge"
  chmod 0700 "$dir/key"
  local d=$dir
  while [ "$d" != "/" ]; do
    d=$(dirname "$d")
    [ "$(stat -c %A "$d" | cut -c10)" != "-" ] ||
      fail "'$d' is not searchable by all users, which munged needs above its socket (use another TMPDIR)"
  done

  head -c 1024 /dev/urandom >"$dir/key/munge.key"
  chmod 0400 "$dir/key/munge.key"
  munged --socket="$dir/munge/munge.socket" --key-file="$dir/key/munge.key" \
    --pid-file="$dir/run/munged.pid" --log-file="$dir/log/munged.log" \
    --seed-file="$dir/key/munge.seed" --num-threads=2 \
    || { show_logs "$dir"; fail "munged did not start"; }
  wait_for 50 test -S "$dir/munge/munge.socket" || { show_logs "$dir"; fail "munged made no socket"; }

  export SLURM_CONF="$dir/slurm.conf"
  local try ctld_port slurmd_port up=""
  for try in 1 2 3 4 5; do
    ctld_port=$(free_port) && slurmd_port=$(free_port) || fail "no free port on 127.0.0.1"
    [ "$ctld_port" != "$slurmd_port" ] || continue
    write_config "$dir" "$ctld_port" "$slurmd_port"
    : >"$dir/log/slurmctld.log"
    : >"$dir/log/slurmd.log"
    slurmctld -i || { show_logs "$dir"; fail "slurmctld did not start"; }
    if ! wait_for 100 scontrol ping; then
      # Most likely a port taken between the check and the bind: try others.
      stop_daemons "$dir"
      continue
    fi
    slurmd -N ombrix-local || { show_logs "$dir"; fail "slurmd did not start"; }
    if wait_for 150 node_ready; then
      up=yes
      break
    fi
    stop_daemons "$dir"
  done
  if [ -z "$up" ]; then
    show_logs "$dir"
    stop "$dir" keep
    fail "the cluster in $dir did not come up (logs above)"
  fi
  if ! loopback_only "$ctld_port" || ! loopback_only "$slurmd_port"; then
    stop "$dir" keep
    fail "slurmctld or slurmd listens on an address other than 127.0.0.1 (ports $ctld_port, $slurmd_port); $(hostname -s) must resolve to 127.0.0.1"
  fi
  echo "$dir" >"$dir/run/cluster"
}

node_ready() {
  local state
  state=$(sinfo -h -N -o %T 2>/dev/null) || return 1
  [ "$state" = "idle" ]
}

stop_daemons() {  # both at once: each takes a few seconds to wind down
  local dir=$1 pid name i
  local -a pids=() names=()
  for name in slurmd slurmctld; do
    pid=$(pid_of "$dir/run/$name.pid") || continue
    kill -TERM "$pid" 2>/dev/null || true
    pids+=("$pid")
    names+=("$name")
  done
  for i in "${!pids[@]}"; do
    wait_for 100 sh -c "! kill -0 ${pids[$i]}" && continue
    echo "local_slurm: ${names[$i]} (PID ${pids[$i]}) did not stop in 10 s; killing it" >&2
    kill -KILL "${pids[$i]}" 2>/dev/null || true
  done
}

stop() {
  local dir=$1 keep=${2:-}
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd)
  if [ -f "$dir/slurm.conf" ] && pid_of "$dir/run/slurmctld.pid" >/dev/null; then
    local jobs
    jobs=$(SLURM_CONF="$dir/slurm.conf" squeue -h -o %A 2>/dev/null | tr '\n' ' ') || true
    if [ -n "${jobs// /}" ]; then
      # shellcheck disable=SC2086  # job ids, one word each
      SLURM_CONF="$dir/slurm.conf" scancel $jobs >/dev/null 2>&1 || true
    fi
  fi
  stop_daemons "$dir"
  local pid
  if pid=$(pid_of "$dir/run/munged.pid"); then
    kill -TERM "$pid" 2>/dev/null || true
    wait_for 50 sh -c "! kill -0 $pid" || {
      echo "local_slurm: munged (PID $pid) did not stop in 5 s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    }
  fi
  [ -n "$keep" ] || rm -rf "$dir"
}

case "${1:-}" in
  start)
    [ $# -eq 2 ] || fail "usage: $0 start DIR"
    [ ! -e "$2" ] || [ -z "$(ls -A "$2")" ] || fail "'$2' is not empty"
    start "$2"
    echo "export SLURM_CONF=$(cd "$2" && pwd)/slurm.conf"
    ;;
  stop)
    [ $# -eq 2 ] || fail "usage: $0 stop DIR"
    [ -f "$2/run/cluster" ] || fail "'$2' holds no local cluster"
    stop "$2"
    ;;
  run)
    shift
    [ $# -ge 1 ] || fail "usage: $0 run COMMAND [ARG...]"
    dir=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-slurm.XXXXXX")
    trap 'stop "$dir"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    start "$dir"
    export SLURM_CONF="$dir/slurm.conf"
    status=0
    "$@" || status=$?
    exit "$status"
    ;;
  *)
    fail "usage: $0 run COMMAND [ARG...] | start DIR | stop DIR"
    ;;
esac
