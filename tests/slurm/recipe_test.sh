#!/usr/bin/env bash
# The Slurm recipe of docs/scale-out.md, its three blocks taken from the page
# as they are, run in the cluster tests/slurm/cluster.sh starts:
#   1. the array and the merge after it: the merged manifest is byte for
#      byte that of one unsharded run;
#   2. a task cancelled midway and another requeued as after a node
#      failure: the merge refuses the set naming the cancelled shard, and
#      the task resubmitted alone completes it, keeping the songs it made.
#   cluster.sh recipe_test.sh OCTOBASS GUIDE
# The blocks sourced from the page read OCTOBASS, SET, COUNT, SEED, SHARDS
# and FAILED, and set job and merge.
# shellcheck disable=SC2034,SC2154
set -euo pipefail
octobass=$1
guide=$2
work=$CLUSTER_DIR/work
mkdir -p "$work"
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  for out in "$work"/slurm-*.out; do [ -e "$out" ] && { echo "--- $out" >&2; cat "$out" >&2; }; done
  exit 1
}

# The code block after the page's marker "<!-- test: NAME -->".
block() {
  awk -v mark="<!-- test: $1 -->" '
    $0 == mark { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    found && inside { print }' "$guide"
}
block slurm-job >generate-set.sh
block slurm-submit >submit.sh
block slurm-resubmit >resubmit.sh
for f in generate-set.sh submit.sh resubmit.sh; do
  [ -s "$f" ] || fail "docs/scale-out.md lost the block of $f"
done

field() { scontrol show job -o "$1" 2>/dev/null | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1; }
# Waits until job (or array task) $1 is in state $2; any state in $3 is final and fails.
wait_state() {
  local state
  for _ in $(seq 600); do
    state=$(field "$1" JobState)
    [ "$state" = "$2" ] && return 0
    case " ${3:-} " in *" $state "*) fail "job $1 is $state, not $2" ;; esac
    sleep 0.2
  done
  fail "job $1 is still ${state:-unknown} after 120 s, not $2"
}

COUNT=40 SEED=5 SHARDS=4
"$octobass" generate --outdir whole --count "$COUNT" --seed "$SEED" --style any --key any --scale any \
  --render --jobs 2 >/dev/null

echo "${SECONDS}s: 1. the recipe as documented"
OCTOBASS=$octobass SET=$work/set1
# shellcheck source=/dev/null
. ./submit.sh
wait_state "$merge" COMPLETED "FAILED CANCELLED TIMEOUT"
cmp "$SET/manifest.sha256" whole/manifest.sha256 || fail "the merged manifest differs from one run's"
(cd "$SET" && sha256sum --quiet -c manifest.sha256) || fail "sha256sum -c failed on the merged set"

echo "${SECONDS}s: 2. a task cancelled midway, another requeued, one resubmitted"
# The first run of tasks 3 and 4 holds still (SIGSTOP) once its first song
# is written (watched for without a pause: a song takes milliseconds), so
# that the test stops them midway.
cat >held-octobass <<HELD
#!/bin/sh
marker="$work/held-\$SLURM_ARRAY_TASK_ID"
case "\$SLURM_ARRAY_TASK_ID" in 3|4) [ -e "\$marker" ] || {
  "$octobass" "\$@" &
  pid=\$!
  while [ ! -s "\$SET/manifest-\$SLURM_ARRAY_TASK_ID-of-\$SHARDS.sha256.part" ]; do :; done
  kill -STOP \$pid
  touch "\$marker"
  wait \$pid
  exit \$?
} ;; esac
exec "$octobass" "\$@"
HELD
chmod +x held-octobass
OCTOBASS=$work/held-octobass SET=$work/set2
# shellcheck source=/dev/null
. ./submit.sh
first=$job
for k in 3 4; do
  for _ in $(seq 600); do [ -e "held-$k" ] && break; sleep 0.2; done
  [ -e "held-$k" ] || fail "task $k never started"
done
[ ! -e "$SET/manifest-3-of-4.sha256" ] || fail "task 3 finished before it could be stopped"
scancel "${first}_3"
scontrol requeue "${first}_4"
echo "${SECONDS}s: task 3 cancelled, task 4 requeued"
wait_state "${first}_3" CANCELLED "COMPLETED FAILED"
# The requeued task waits with a begin time minutes ahead; the test brings
# it forward, though not to this second: slurmd refuses to start a job again
# within the second it was killed in.
wait_state "${first}_4" PENDING "COMPLETED CANCELLED"
scontrol update JobId="${first}_4" StartTime=now+3
wait_state "${first}_4" COMPLETED "FAILED CANCELLED"
[ "$(field "${first}_4" Restarts)" -ge 1 ] || fail "task 4 was not requeued"
grep -q "kept from an earlier run" "slurm-${first}_4.out" || fail "the requeued task made its songs again"
wait_state "${first}_1" COMPLETED "FAILED CANCELLED"
wait_state "${first}_2" COMPLETED "FAILED CANCELLED"
for _ in $(seq 300); do
  reason=$(field "$merge" Reason)
  [ "$reason" = DependencyNeverSatisfied ] && break
  sleep 0.2
done
[ "$reason" = DependencyNeverSatisfied ] || fail "the merge job waits for '$reason', not a dependency never satisfied"
scancel "$merge"

# What the cancelled task left is no shard the merge accepts.
[ ! -e "$SET/manifest-3-of-4.sha256" ] || fail "the cancelled task wrote its manifest"
if "$octobass" generate --merge "$SET" >merge.out 2>merge.err; then fail "the merge accepted an incomplete set"; fi
grep -q "not merged: shard 3 of 4 missing" merge.err || fail "the merge did not name shard 3: $(cat merge.err)"
[ ! -e "$SET/manifest.sha256" ] || fail "the refused merge wrote a manifest"

echo "${SECONDS}s: the merge refused the set"
FAILED=3
# shellcheck source=/dev/null
. ./resubmit.sh
wait_state "$merge" COMPLETED "FAILED CANCELLED TIMEOUT"
cmp "$SET/manifest.sha256" whole/manifest.sha256 || fail "the completed set differs from one run's"
(cd "$SET" && sha256sum --quiet -c manifest.sha256) || fail "sha256sum -c failed on the completed set"
grep -q "kept from an earlier run" "slurm-${job}_3.out" || fail "the resubmitted task made its songs again"
echo "${SECONDS}s: PASS"
