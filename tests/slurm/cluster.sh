#!/usr/bin/env bash
# Runs a command inside a single-node Slurm cluster of its own: munged with
# its own key and socket, slurmctld and slurmd on free ports of 127.0.0.1,
# every file (configuration, state, spool, logs) in a temporary folder, no
# system service touched. The cluster is stopped on every way out.
#   tests/slurm/cluster.sh COMMAND [ARG...]
# COMMAND runs with SLURM_CONF pointing at the cluster and CLUSTER_DIR its
# folder; its exit status is ours. Exits 77 (skipped) when Slurm or munge is
# not installed; the daemons run as root, so does the cluster.
set -euo pipefail

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}
for program in munged slurmctld slurmd sbatch scontrol squeue; do
  command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
    skip "$program is not installed (Debian packages slurm-wlm and munge; scripts/deps installs them)"
done
[ "$(id -u)" -eq 0 ] || skip "the cluster's daemons run as root (SlurmUser=root)"
PATH=$PATH:/usr/sbin

dir=$(mktemp -d "${TMPDIR:-/tmp}/octobass-slurm.XXXXXX")
chmod 755 "$dir"
pids=()
watchdog=
command_pid=
stop() {
  status=$?
  [ -z "$watchdog" ] || kill "$watchdog" 2>/dev/null || true
  [ -z "$command_pid" ] || kill "$command_pid" 2>/dev/null || true
  # Jobs first, while the daemons still run them: each job step has a
  # slurmstepd of its own that would outlive slurmd.
  if [ -n "${SLURM_CONF:-}" ] && scontrol ping >/dev/null 2>&1; then
    scancel --full --user=root >/dev/null 2>&1 || true
    for _ in $(seq 100); do [ -z "$(squeue -h -t RUNNING,COMPLETING -o %i 2>/dev/null)" ] && break; sleep 0.2; done
  fi
  # Last started, first stopped: slurmd takes its running job steps with it,
  # and each daemon still has munged to sign its goodbyes.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for log in "$dir"/*.log; do echo "--- $log (last lines)" >&2; tail -n 20 "$log" >&2 || true; done
  fi
  rm -rf "$dir"
  exit "$status"
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Two free ports on the loopback address: bound by the kernel, then let go.
read -r ctld_port slurmd_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')

mkdir -p "$dir/munge" "$dir/state" "$dir/spool"
chmod 711 "$dir/munge"
dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$dir/munge/munge.key"
munge_socket=$dir/munge/munge.socket
munged --foreground --force --key-file="$dir/munge/munge.key" --socket="$munge_socket" \
  --pid-file="$dir/munge/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge/munged.seed" >"$dir/munged.out" 2>&1 &
pids+=($!)

node=octobass-node
cat >"$dir/slurm.conf" <<CONF
ClusterName=octobass-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket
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
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
JobRequeue=1
KillWait=5
MinJobAge=3600
SlurmdParameters=config_overrides
SchedulerParameters=sched_interval=1
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=$(hostname) CPUs=4 RealMemory=1000 State=UNKNOWN
PartitionName=octobass Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$dir/slurm.conf CLUSTER_DIR=$dir

for _ in $(seq 100); do [ -S "$munge_socket" ] && break; sleep 0.1; done
[ -S "$munge_socket" ] || { echo "cluster.sh: munged did not start" >&2; exit 1; }
slurmctld -D -i -f "$SLURM_CONF" >"$dir/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N "$node" -f "$SLURM_CONF" >"$dir/slurmd.out" 2>&1 &
pids+=($!)

# The node is idle within seconds once both daemons talk.
for _ in $(seq 300); do
  state=$(sinfo -h -n "$node" -o %T 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.2
done
[ "$state" = idle ] || { echo "cluster.sh: the node is '${state:-unknown}', not idle" >&2; exit 1; }
echo "cluster.sh: node $node idle (slurmctld on 127.0.0.1:$ctld_port)" >&2

"$@" &
command_pid=$!
# Should this script be killed outright (SIGKILL, as a test runner's timeout
# may do), the command, the daemons and the folder go too.
(
  set +e
  trap '' TERM INT
  while kill -0 $$ 2>/dev/null; do sleep 1; done
  kill "$command_pid" "${pids[@]}"
  sleep 5
  kill -KILL "$command_pid" "${pids[@]}"
  rm -rf "$dir"
) >/dev/null 2>&1 &
watchdog=$!
wait "$command_pid"
