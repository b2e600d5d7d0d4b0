#!/usr/bin/env bash
# A private single-node Slurm cluster on 127.0.0.1, for the tests and for
# trying the farm commands on one machine.
#
#   scripts/local_slurm.sh run COMMAND [ARG...]
#       brings a cluster up, runs COMMAND with SLURM_CONF pointing at it,
#       takes the cluster down again (also when COMMAND fails or the script
#       is interrupted: INT and TERM are passed on to COMMAND at once) and
#       exits with COMMAND's status.
#   scripts/local_slurm.sh start DIR   brings a cluster up in the new folder DIR
#                                      and prints the line to export SLURM_CONF
#   scripts/local_slurm.sh stop DIR    takes that cluster down and removes DIR
#
# Every file of the cluster (configuration, munge key and socket, state,
# spool, logs, PID files) lives in one folder, and its two ports are picked
# free at random, so that several clusters can run side by side on one
# machine. The daemons listen on 127.0.0.1 only (the address the node and
# controller names resolve to here) and talk to nothing else. munged, slurmctld and slurmd run as the calling user, without
# systemd or cgroups, and take jobs from that user alone. Needs the Debian packages slurm-wlm and munge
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

# The PID in the PID file of the daemon $2 (munged, slurmctld, slurmd) of the
# cluster in $1, when that process is alive and is that daemon of that
# cluster: a PID file outlives its process, and the PID may have gone to
# another program since.
daemon_pid() {
  local dir=$1 name=$2 pid
  [ -s "$dir/run/$name.pid" ] || return 1
  pid=$(cat "$dir/run/$name.pid")
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || return 1
  is_ours "$dir" "$pid" "$name" && echo "$pid"
}

# Whether process $2 runs the program $3 (Debian installs slurmctld as
# slurmctld-wlm) for the cluster in $1: munged with its socket there, the
# Slurm programs with its slurm.conf on their command line or in SLURM_CONF.
is_ours() {
  local dir=$1 pid=$2 name=$3 exe
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  exe=${exe% (deleted)}
  exe=${exe##*/}
  [ "$exe" = "$name" ] || [ "$exe" = "$name-wlm" ] || return 1
  # (No bare return here: in a function called from a trap, it would return
  # the status the trap interrupted.)
  if [ "$name" = munged ]; then
    has_word "/proc/$pid/cmdline" "--socket=$dir/munge/munge.socket"
  else
    has_word "/proc/$pid/cmdline" "$dir/slurm.conf" ||
      has_word "/proc/$pid/environ" "SLURM_CONF=$dir/slurm.conf"
  fi
}

# Whether the NUL-separated file $1 (a command line, an environment) holds
# the word $2. Read whole first: with pipefail, grep -q quitting early
# would fail the pipe.
has_word() {
  local words
  words=$(tr '\0' '\n' 2>/dev/null <"$1") || return 1
  grep -qxF -- "$2" <<<"$words"
}

# The PIDs of the live slurmstepd processes of the cluster in $1 (one per
# job step; a zombie has no environment left and is not listed).
stepd_pids() {
  local dir=$1 p pid
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    is_ours "$dir" "$pid" slurmstepd && echo "$pid"
  done
  return 0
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
  local user uid node topo mem
  user=$(id -un)
  uid=$(id -u)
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
JobSubmitPlugins=lua
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=$node $topo RealMemory=$mem State=UNKNOWN
PartitionName=local Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
  # The munge socket has to be open to every user, so anyone on the machine
  # could submit, and with the daemons running as root the jobs would run
  # as that user: slurmctld refuses every job but its starter's. Slurm reads
  # the script from the folder of slurm.conf.
  cat >"$dir/job_submit.lua" <<EOF
-- Written by local_slurm.sh: a private cluster takes jobs from $user alone.
local owner = $uid

function slurm_job_submit(job_desc, part_list, submit_uid)
  if submit_uid ~= owner then
    slurm.log_user("this is a private cluster of $user (uid $uid); it takes no jobs from uid " .. submit_uid)
    return slurm.ESLURM_ACCESS_DENIED or slurm.ERROR
  end
  return slurm.SUCCESS
end

function slurm_job_modify(job_desc, job_rec, part_list, modify_uid)
  if modify_uid ~= owner then
    return slurm.ESLURM_ACCESS_DENIED or slurm.ERROR
  end
  return slurm.SUCCESS
end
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
    slurmctld -i -f "$dir/slurm.conf" || { show_logs "$dir"; fail "slurmctld did not start"; }
    if ! wait_for 100 scontrol ping; then
      # Most likely a port taken between the check and the bind: try others.
      stop_daemons "$dir"
      continue
    fi
    slurmd -N ombrix-local -f "$dir/slurm.conf" || { show_logs "$dir"; fail "slurmd did not start"; }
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

# Sends TERM to each PID (processes of program $1 of the cluster in $2), waits
# up to $3 tenths of a second for them to end, and kills with KILL those that
# are still that program of that cluster then.
end_processes() {
  local name=$1 dir=$2 tenths=$3 pid
  shift 3
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  wait_for "$tenths" none_alive "$dir" "$name" "$@" && return 0
  for pid in "$@"; do
    is_ours "$dir" "$pid" "$name" || continue
    echo "local_slurm: $name (PID $pid) did not stop in $((tenths / 10)) s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  done
}

none_alive() {  # whether none of the PIDs after $1 $2 is still program $2 of cluster $1
  local dir=$1 name=$2 pid
  shift 2
  for pid in "$@"; do
    ! is_ours "$dir" "$pid" "$name" || return 1
  done
}

is_daemon() {  # whether PID $2 is slurmctld or slurmd of the cluster in $1
  is_ours "$1" "$2" slurmctld || is_ours "$1" "$2" slurmd
}

daemons_gone() {  # whether none of the PIDs after $1 is a daemon of cluster $1
  local dir=$1 pid
  shift
  for pid in "$@"; do
    ! is_daemon "$dir" "$pid" || return 1
  done
}

stop_daemons() {  # both at once: each takes a few seconds to wind down
  local dir=$1 pid name
  local -a pids=()
  for name in slurmd slurmctld; do
    pid=$(daemon_pid "$dir" "$name") && pids+=("$pid")
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  wait_for 100 daemons_gone "$dir" "${pids[@]}" && return 0
  for pid in "${pids[@]}"; do
    is_daemon "$dir" "$pid" || continue
    echo "local_slurm: $(tr '\0' ' ' <"/proc/$pid/cmdline")(PID $pid) did not stop in 10 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  done
}

no_jobs() {
  local out
  out=$(squeue -h -o %A 2>/dev/null) || return 1
  [ -z "$out" ]
}

no_steps() {
  [ -z "$(stepd_pids "$1")" ]
}

# Takes the cluster in $1 down: its jobs are cancelled and their steps have
# ended before the daemons stop, since a slurmstepd whose slurmd and
# slurmctld are gone keeps retrying them for minutes, in a folder that no
# longer exists. With $2 the folder is kept.
stop() {
  local dir=$1 keep=${2:-}
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd)
  export SLURM_CONF="$dir/slurm.conf"
  if [ -f "$dir/slurm.conf" ] && daemon_pid "$dir" slurmctld >/dev/null; then
    local jobs
    jobs=$(squeue -h -o %A 2>/dev/null | tr '\n' ' ') || true
    if [ -n "${jobs// /}" ]; then
      # shellcheck disable=SC2086  # job ids, one word each
      scancel $jobs >/dev/null 2>&1 || true
      # A cancelled step gets TERM, and KILL KillWait (30 s) later.
      wait_for 900 no_jobs ||
        echo "local_slurm: jobs still listed 90 s after scancel: $(squeue -h -o '%A %T' | tr '\n' ' ')" >&2
    fi
  fi
  # Steps report their end to slurmd and slurmctld: wait for them while
  # both still run, then end any that are left.
  if ! wait_for 300 no_steps "$dir"; then
    # shellcheck disable=SC2046  # PIDs, one word each
    end_processes slurmstepd "$dir" 100 $(stepd_pids "$dir")
  fi
  stop_daemons "$dir"
  local pid
  if pid=$(daemon_pid "$dir" munged); then
    end_processes munged "$dir" 50 "$pid"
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
    # The command runs in the background, in a process group of its own,
    # so that INT and TERM reach it once and at once: bash acts on a trap
    # only after a foreground command ends, and a background one started
    # without job control ignores INT.
    set -m
    "$@" &
    child=$!
    set +m
    signalled=""
    # shellcheck disable=SC2317  # called by the traps below
    forward() {
      signalled=$1
      kill -s "$1" -- "-$child" 2>/dev/null || kill -s "$1" "$child" 2>/dev/null || true
    }
    trap 'forward INT' INT
    trap 'forward TERM' TERM
    status=0
    while kill -0 "$child" 2>/dev/null; do
      wait "$child" || true  # returns early when a trap runs
    done
    wait "$child" || status=$?
    case "$signalled" in
      INT) status=130 ;;
      TERM) status=143 ;;
    esac
    exit "$status"
    ;;
  *)
    fail "usage: $0 run COMMAND [ARG...] | start DIR | stop DIR"
    ;;
esac
