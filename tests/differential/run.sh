#!/usr/bin/env bash
# Runs the real binary and the plain reference side by side on generated
# tables of every record kind, on edge-case fixtures and on randomly mutated
# tables, in full and skip mode, and requires identical standard output,
# standard error and exit status.
#
# Usage: run.sh REAL PLAIN [--cpus] [--record]
# With --cpus, the real binary also runs pinned (taskset) to 1, 2, 4 and all
# of the processors it may use, which sets its number of threads, and with
# TRAJECTORY_PVALUE_THREADS=3. With --record, both run with record streams
# (TRAJECTORY_PVALUE_STREAMS=record), in full mode. Both then run once more
# with another seed, and at the simulation limits 101 (every table), 10000
# set explicitly and 10^6 (the tables whose plain run takes seconds, not
# hours: those of 12 to 40 samples), where the records at the floor run
# all their simulations, on one thread and several.
set -u
set -o pipefail
real=$1 plain=$2
shift 2
use_cpus=no modes=(full skip)
for option in "$@"; do
  case $option in
    --cpus) use_cpus=yes ;;
    --record) export TRAJECTORY_PVALUE_STREAMS=record; modes=(full) ;;
    *) echo "usage: run.sh REAL PLAIN [--cpus] [--record]" >&2; exit 2 ;;
  esac
done
cpu_lists=()
if [ "$use_cpus" = yes ] && command -v taskset > /dev/null; then
  mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
  for n in 1 2 4; do
    [ "${#cpus[@]}" -gt "$n" ] && cpu_lists+=("$(IFS=,; echo "${cpus[*]:0:$n}")")
  done
  cpu_lists+=("$(IFS=,; echo "${cpus[*]}")")
fi
fail_setup() {
  echo "differential: $*" >&2
  echo "0 passed, 1 failed"
  exit 1
}
# A table that failed to generate, or came out empty, would compare two
# empty outputs and pass.
generated() {
  [ "$(wc -l < "$1")" -ge 2 ] || fail_setup "no records in $1"
}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tables=("$here/edge_cases.tsv")
for kind in mixed background absent rising transient high; do
  for points in 12 40; do
    t="$work/$kind-$points.tsv"
    python3 "$root/tools/make_table.py" --records 40 --seed 5 \
      --timepoints "$points" --kind "$kind" --output "$t" ||
      fail_setup "could not generate $t"
    generated "$t"
    tables+=("$t")
  done
done
# Records of thousands of samples, as a VCF of thousands of samples gives:
# plans of megabytes, term-cache entries larger than a chunk, blocks of few
# simulations.
for spec in "8 11 3000" "3 12 20000"; do
  set -- $spec
  t="$work/long-$3.tsv"
  python3 "$root/tools/make_table.py" --records "$1" --seed "$2" \
    --timepoints "$3" --output "$t" || fail_setup "could not generate $t"
  generated "$t"
  tables+=("$t")
done
for seed in 1 2 3 4 5 6; do
  t="$work/mutated-$seed.tsv"
  { python3 "$root/tools/make_table.py" --records 60 --seed "$seed" \
      --timepoints 20 | python3 "$here/mutate.py" "$seed" > "$t"; } ||
    fail_setup "could not generate $t"
  generated "$t"
  tables+=("$t")
done
python3 "$here/mutate.py" 9 < "$here/edge_cases.tsv" > "$work/edge-mutated.tsv" ||
  fail_setup "could not mutate the edge cases"
generated "$work/edge-mutated.tsv"
tables+=("$work/edge-mutated.tsv")

passed=0 failed=0
# The plain program's output for a table and mode, in the environment of
# the moment: computed once, since it is the slow side, and compared with
# every run of the real binary that follows, until the next expect.
expect() {  # table, mode
  local args=()
  [ "$2" = skip ] && args=(skip)
  "$plain" "${args[@]}" < "$1" > "$work/p.out" 2> "$work/p.err"
  plain_status=$?
}
# Runs the real binary on a table, after the command prefix given (such as
# taskset -c 0,1 or env NAME=VALUE), and compares it with the plain
# program's output that the last expect made for that table and mode.
check() {  # name, table, mode, then the command prefix for the real binary
  local name=$1 table=$2 mode=$3
  shift 3
  local args=()
  [ "$mode" = skip ] && args=(skip)
  "$@" "$real" "${args[@]}" < "$table" > "$work/r.out" 2> "$work/r.err"
  local rs=$?
  if [ $plain_status -eq $rs ] && cmp -s "$work/p.out" "$work/r.out" &&
     cmp -s "$work/p.err" "$work/r.err"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $name: status $rs (plain $plain_status)"
    cmp "$work/p.out" "$work/r.out" | head -2
    cmp "$work/p.err" "$work/r.err" | head -2
  fi
}
# Every configuration of the real binary on one table: as it comes, pinned
# to each processor list, and on 3 threads.
check_all() {  # name, table, mode
  expect "$2" "$3"
  check "$1" "$2" "$3"
  for cpus in "${cpu_lists[@]+"${cpu_lists[@]}"}"; do
    check "$1 cpus $cpus" "$2" "$3" taskset -c "$cpus"
  done
  if [ ${#cpu_lists[@]} -gt 0 ]; then
    check "$1 threads 3" "$2" "$3" env TRAJECTORY_PVALUE_THREADS=3
  fi
}

for t in "${tables[@]}"; do
  base=$(basename "$t" .tsv)
  for mode in "${modes[@]}"; do
    check_all "$base $mode" "$t" "$mode"
  done
done
# Another seed, given to both.
export TRAJECTORY_PVALUE_SEED=7
for t in "$here/edge_cases.tsv" "$work/mixed-40.tsv"; do
  expect "$t" full
  check "$(basename "$t" .tsv) seed 7" "$t" full
  check "$(basename "$t" .tsv) seed 7 threads 3" "$t" full \
    env TRAJECTORY_PVALUE_THREADS=3
done
unset TRAJECTORY_PVALUE_SEED
# Other simulation limits, given to both. At 101 most records stop at the
# limit with few hits; 10000 set must be the default; at 10^6 a strong
# record runs a hundred times the simulations of the default, through the
# blocks, the gate and the shares at counts the default never reaches.
export TRAJECTORY_PVALUE_MAX_SIMULATIONS=101
for t in "${tables[@]}"; do
  check_all "$(basename "$t" .tsv) limit 101" "$t" full
done
export TRAJECTORY_PVALUE_MAX_SIMULATIONS=10000
for t in "$here/edge_cases.tsv" "$work/mixed-40.tsv" "$work/long-3000.tsv"; do
  expect "$t" full
  check "$(basename "$t" .tsv) limit 10000" "$t" full
  check "$(basename "$t" .tsv) limit 10000 threads 3" "$t" full \
    env TRAJECTORY_PVALUE_THREADS=3
done
export TRAJECTORY_PVALUE_MAX_SIMULATIONS=1000000
for t in "$here/edge_cases.tsv" "$work/mixed-12.tsv" "$work/mixed-40.tsv" \
    "$work/high-12.tsv" "$work/transient-12.tsv" "$work/background-40.tsv" \
    "$work/absent-40.tsv" "$work"/mutated-*.tsv; do
  check_all "$(basename "$t" .tsv) limit 1000000" "$t" full
done
unset TRAJECTORY_PVALUE_MAX_SIMULATIONS
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
