#!/usr/bin/env bash
# jump_vs_dd.sh - how much a whole `tarnwick MAIN` costs next to the bare two-byte write.
#
# Usage: bench/jump_vs_dd.sh [BUILD_DIR] [RUNS]      (defaults: build 200)
#
# A sysop could set a node's return menu with dd alone; tarnwick also finds the main
# directory, loads the BBS environment and takes its locks.  This puts a number on that
# overhead, on the largest user base the data files can hold, so a change that makes the
# loader read (or lock) more than it needs to shows up here.  Each side is one process: dd
# takes its two bytes from a file, not from a pipe.  A third side, doors-floor, is a static C
# program that only opens DOORS.TMP and writes the two bytes: the floor for the job.  It is a
# measurement, not a test: it always exits 0 once it has measured, whatever the ratio.

set -euo pipefail

die() {
  printf 'jump_vs_dd: %s\n' "$*" >&2
  exit 2
}

build_dir=${1:-build}
runs=${2:-200}
[[ $# -le 2 ]] || die "usage: $0 [BUILD_DIR] [RUNS]"
if ! [[ $runs =~ ^[0-9]{1,7}$ ]] || ((10#$runs == 0)); then
  die "RUNS must be a whole number from 1 to 9999999, not '$runs'"
fi
runs=$((10#$runs))

[[ -d $build_dir ]] || die "no build directory '$build_dir' (configure and build first)"
build_dir=$(cd -- "$build_dir" && pwd -P)
tarnwick=$build_dir/jump/tarnwick
sample=$build_dir/tools/tarnwick-sample-bbs
[[ -x $sample ]] || die "missing $sample (build the tarnwick-sample-bbs target)"
[[ -x $tarnwick ]] || die "missing $tarnwick (build the tarnwick-cmd target)"
floor=$build_dir/bench/doors-floor
[[ -x $floor ]] || die "missing $floor (build the doors-floor target)"

root=$(mktemp -d "${TMPDIR:-/tmp}/jump_vs_dd.XXXXXX")
trap 'rm -rf -- "$root"' EXIT

# The user count is the most USERS.IDX can index; conferences and areas give USERS.SUP
# records of a realistic size without making the tree hundreds of megabytes.
sample_args=(--users 10922 --alias on --conferences 100 --areas 100 --nodes 1)
if ! sample_out=$("$sample" "${sample_args[@]}" "$root" 2>&1); then
  die "sample tree failed: $sample_out"
fi
node=$root/TRIBBS/NODE1
cd -- "$node"

# Nanoseconds since the epoch, without forking: $EPOCHREALTIME (bash 5) is only good to the
# microsecond, but a fork of date(1) on each side would cost more than that.
if [[ -n ${EPOCHREALTIME:-} ]]; then
  now_ns() {
    local t=${EPOCHREALTIME//[!0-9]/}
    now=$((10#$t * 1000))
  }
else
  now_ns() { now=$(date +%s%N); }
fi

# Exported once, not given as an assignment before the command: with one, bash builds a new
# environment for every run of that side alone, which is not the command's cost.
export TARNWICK_DRIVE_C=$root
run_tarnwick() {
  "$tarnwick" MAIN >/dev/null
}

main_menu=$root/main_menu.bin
printf '\004\000' >"$main_menu"

run_dd() {
  dd if="$main_menu" of=NWORK/DOORS.TMP bs=1 seek=28 count=2 conv=notrunc status=none
}

run_floor() {
  "$floor" NWORK/DOORS.TMP
}

# One untimed run each, so neither side pays for a cold page cache; a failing tarnwick
# would only be timing its error path.
if ! first=$(TARNWICK_DRIVE_C=$root "$tarnwick" MAIN 2>&1); then
  die "tarnwick MAIN failed in $node: $first"
fi
run_dd || die "dd failed in $node"
run_floor || die "doors-floor failed in $node"

times_tarnwick=()
times_dd=()
times_floor=()
now=0
time_one() {
  local start
  now_ns
  start=$now
  "$1" || die "$1 failed during the timed runs"
  now_ns
  elapsed=$((now - start))
}

# Interleaved, each side first in turn, so drift in the machine's load or clock falls on
# every side alike.
elapsed=0
sides=(tarnwick dd floor)
for ((i = 0; i < runs; i++)); do
  for ((k = 0; k < 3; k++)); do
    side=${sides[(i + k) % 3]}
    time_one "run_$side"
    case $side in
      tarnwick) times_tarnwick+=("$elapsed") ;;
      dd) times_dd+=("$elapsed") ;;
      floor) times_floor+=("$elapsed") ;;
    esac
  done
done

menu=$(od -An -tu2 -j28 -N2 NWORK/DOORS.TMP | tr -d ' ')
[[ $menu == 4 ]] || die "DOORS.TMP holds menu $menu after the runs, expected 4"

# Prints "MEDIAN MIN" in nanoseconds.
median_min() {
  printf '%s\n' "$@" | sort -n | awk '
    { v[NR] = $1 }
    END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.0f %.0f\n", m, v[1]
    }'
}

read -r med_t min_t < <(median_min "${times_tarnwick[@]}")
read -r med_d min_d < <(median_min "${times_dd[@]}")
read -r med_f min_f < <(median_min "${times_floor[@]}")

printf 'tree: %s\n' "${sample_args[*]}"
printf 'runs: %d of each, interleaved\n' "$runs"
awk -v m="$med_t" -v n="$min_t" \
  'BEGIN { printf "tarnwick MAIN:     median %10.1f us   min %10.1f us\n", m / 1000, n / 1000 }'
awk -v m="$med_d" -v n="$min_d" \
  'BEGIN { printf "dd 2 bytes at 28:  median %10.1f us   min %10.1f us\n", m / 1000, n / 1000 }'
awk -v m="$med_f" -v n="$min_f" \
  'BEGIN { printf "doors-floor:       median %10.1f us   min %10.1f us\n", m / 1000, n / 1000 }'

if command -v strace >/dev/null 2>&1; then
  counts=$root/strace.txt
  if TARNWICK_DRIVE_C=$root strace -f -c -o "$counts" "$tarnwick" MAIN >/dev/null 2>&1; then
    # Rows are "% time, seconds, usecs/call, calls, [errors,] syscall"; the total row is
    # left out so the sum is ours.
    calls=$(awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { sum += $4 } END { print sum + 0 }' "$counts")
    printf 'system calls, one tarnwick run: %d\n' "$calls"
  else
    printf 'system calls, one tarnwick run: strace could not trace it (no ptrace here?)\n'
  fi
else
  printf 'system calls, one tarnwick run: strace not installed\n'
fi

awk -v t="$med_t" -v f="$med_f" \
  'BEGIN { printf "ratio tarnwick/doors-floor (median): %.2f\n", (f > 0 ? t / f : 0) }'
awk -v t="$med_t" -v d="$med_d" \
  'BEGIN { printf "ratio tarnwick/dd (median): %.2f (target <= 0.85)\n", (d > 0 ? t / d : 0) }'
