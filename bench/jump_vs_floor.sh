#!/usr/bin/env bash
# jump_vs_floor.sh - how much a whole `tarnwick MAIN` costs next to a C program that makes
# exactly the system calls the job needs.
#
# Usage: bench/jump_vs_floor.sh [BUILD_DIR] [ROUNDS]      (defaults: build 1000)
#
# jump_vs_dd.sh sets the command against the two bytes it stores; this sets it against the whole
# job: jump-floor (bench/jump_floor.c) opens every file the loader must open with the sharing
# marks and gate, reads what it must read under its region locks, stores the menu and prints the
# banner, and does nothing else.  What the command costs above it is start-up footprint and our
# own bookkeeping.  Two more pairs tell those apart: the command with a word that names no menu
# (start-up, and no file opened) against a static program that exits at once, and the command
# against doors-floor, which only writes the two bytes.
#
# Timings are only comparable between programs in the same state, so the tree and a copy of
# every program go to one memory file system (TARNWICK_BENCH_DIR, default /dev/shm): a file the
# linker wrote sits in the page cache in small pieces, a copy in large ones, and that alone
# moves a run by several per cent.  The sides run in a new random order each round, since a
# fixed order skews them too.  It is a measurement, not a test: it exits 0 once it has measured,
# whatever the ratio.

set -euo pipefail

die() {
  printf 'jump_vs_floor: %s\n' "$*" >&2
  exit 2
}

build_dir=${1:-build}
rounds=${2:-1000}
[[ $# -le 2 ]] || die "usage: $0 [BUILD_DIR] [ROUNDS]"
if ! [[ $rounds =~ ^[0-9]{1,7}$ ]] || ((10#$rounds == 0)); then
  die "ROUNDS must be a whole number from 1 to 9999999, not '$rounds'"
fi
rounds=$((10#$rounds))

[[ -d $build_dir ]] || die "no build directory '$build_dir' (configure and build first)"
build_dir=$(cd -- "$build_dir" && pwd -P)
programs=(jump/tarnwick tools/tarnwick-sample-bbs bench/jump-floor bench/doors-floor)
for program in "${programs[@]}"; do
  [[ -x $build_dir/$program ]] || die "missing $build_dir/$program (build it first)"
done

memory=${TARNWICK_BENCH_DIR:-/dev/shm}
[[ -d $memory ]] || die "no directory '$memory' (set TARNWICK_BENCH_DIR to a memory file system)"
fs_type=$(stat -f -c %T -- "$memory")
[[ $fs_type == tmpfs || $fs_type == ramfs ]] ||
  die "'$memory' is on $fs_type, not a memory file system (set TARNWICK_BENCH_DIR)"
root=$(mktemp -d "$memory/jump_vs_floor.XXXXXX")
trap 'rm -rf -- "$root"' EXIT

mkdir -- "$root/bin"
for program in "${programs[@]}"; do
  cp -- "$build_dir/$program" "$root/bin/"
done
tarnwick=$root/bin/tarnwick
jump_floor=$root/bin/jump-floor
doors_floor=$root/bin/doors-floor

# The user count is the most USERS.IDX can index, with the alias index beside it (jump-floor
# reads both); conferences and areas give files of a realistic size.
drive=$root/drive
sample_args=(--users 10922 --alias on --conferences 100 --areas 100 --nodes 1)
if ! sample_out=$("$root/bin/tarnwick-sample-bbs" "${sample_args[@]}" "$drive" 2>&1); then
  die "sample tree failed: $sample_out"
fi
node=$drive/TRIBBS/NODE1
doors=$node/NWORK/DOORS.TMP
cd -- "$node"

# Exported once, not given as an assignment before the command: with one, bash builds a new
# environment for every run of that side alone, which is not the command's cost.
export TARNWICK_DRIVE_C=$drive
unset TARNWICK_TRACE
# The job alone: what dosemu2's protocol costs where a DOS node's base exists is
# tarnwick-bench-dosemu2-jump's to measure, and whether one exists here is the machine's.
export TARNWICK_DOSEMU2_SHARE=off

run_tarnwick() { "$tarnwick" MAIN >/dev/null; }
run_jump_floor() { "$jump_floor" "$drive" >/dev/null; }
run_doors_floor() { "$doors_floor" NWORK/DOORS.TMP; }
# Exit statuses 1 and 2 are what these two must end with.
run_startup() {
  local status=0
  "$tarnwick" NOMENU >/dev/null 2>&1 || status=$?
  ((status == 1))
}
run_empty() {
  local status=0
  "$doors_floor" || status=$?
  ((status == 2))
}

return_menu() { od -An -tu2 -j28 -N2 -- "$doors" | tr -d ' '; }
clear_return_menu() { printf '\000\000' | dd of="$doors" bs=1 seek=28 conv=notrunc status=none; }

# Each side that stores the menu is checked to store it, from menu 0; then one untimed
# run each, so that no side pays for a cold start.
sides=(tarnwick jump_floor doors_floor startup empty)
for side in tarnwick jump_floor doors_floor; do
  clear_return_menu
  "run_$side" || die "$side failed in $node"
  [[ $(return_menu) == 4 ]] || die "$side left return_menu $(return_menu), expected 4"
done
for side in "${sides[@]}"; do
  "run_$side" || die "$side failed in $node"
done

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

declare -A times
for side in "${sides[@]}"; do times[$side]=""; done
now=0
elapsed=0
time_one() {
  local start
  now_ns
  start=$now
  "run_$1" || die "$1 failed during the timed runs"
  now_ns
  elapsed=$((now - start))
}

order=("${sides[@]}")
for ((i = 0; i < rounds; i++)); do
  # Fisher-Yates, with bash's own generator: no process per round.
  for ((k = ${#order[@]} - 1; k > 0; k--)); do
    j=$((RANDOM % (k + 1)))
    swap=${order[k]}
    order[k]=${order[j]}
    order[j]=$swap
  done
  for side in "${order[@]}"; do
    time_one "$side"
    times[$side]+="$elapsed "
  done
done

[[ $(return_menu) == 4 ]] || die "DOORS.TMP holds menu $(return_menu) after the runs, expected 4"

declare -A median minimum
for side in "${sides[@]}"; do
  # shellcheck disable=SC2086 # one word per time
  read -r "median[$side]" "minimum[$side]" < <(printf '%s\n' ${times[$side]} | sort -n | awk '
    { v[NR] = $1 }
    END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.0f %.0f\n", m, v[1]
    }')
done

show() {
  awk -v label="$1" -v m="${median[$2]}" -v n="${minimum[$2]}" \
    'BEGIN { printf "%-28s median %9.1f us   min %9.1f us\n", label ":", m / 1000, n / 1000 }'
}
ratio() {
  awk -v label="$1" -v a="${median[$2]}" -v b="${median[$3]}" -v note="${4:+ ($4)}" \
    'BEGIN { printf "%s (median): %.3f%s\n", label, (b > 0 ? a / b : 0), note }'
}

printf 'tree: %s, in %s (%s)\n' "${sample_args[*]}" "$memory" "$fs_type"
printf 'TARNWICK_DOSEMU2_SHARE=off (no base looked for)\n'
printf 'rounds: %d, each side once per round, in a new random order\n' "$rounds"
show "tarnwick MAIN" tarnwick
show "jump-floor (the job)" jump_floor
show "doors-floor (two bytes)" doors_floor
show "tarnwick NOMENU (start-up)" startup
show "empty static program" empty
ratio "tarnwick / doors-floor" tarnwick doors_floor
ratio "job floor / doors-floor" jump_floor doors_floor
ratio "start-up / empty program" startup empty
ratio "tarnwick / job floor" tarnwick jump_floor "target <= 1.10"
