#!/usr/bin/env bash
# jump_wine_vs_linux.sh - `tarnwick.exe MAIN` under Wine against the Linux `tarnwick MAIN`, on
# the largest tree the data files hold.
#
# Usage: bench/jump_wine_vs_linux.sh [LINUX_BUILD] [WINDOWS_BUILD] [RUNS]
#        (defaults: build build-windows 20)
#
# Each side is one process per run on its own copy of one tree, the runs interleaved with the
# order swapped every pair.  Wine is started once beforehand, so that its server and prefix
# are warm, as on a machine where it is already in use; what remains is Wine's start of each
# program, which dominates.  There is no target: it prints the two medians and their ratio
# last, and exits 0 once it has measured.
set -euo pipefail

die() {
  printf 'jump_wine_vs_linux: %s\n' "$*" >&2
  exit 2
}

linux_build=${1:-build}
windows_build=${2:-build-windows}
runs=${3:-20}
[[ $runs =~ ^[1-9][0-9]{0,4}$ ]] || die "RUNS must be a whole number from 1 to 99999"
linux_build=$(cd -- "$linux_build" && pwd -P) || die "no build directory '$1'"
windows_build=$(cd -- "$windows_build" && pwd -P) || die "no build directory '$2'"
source_dir=$(cd -- "$(dirname -- "$0")/.." && pwd -P)
sample=$linux_build/tools/tarnwick-sample-bbs
linux_tarnwick=$linux_build/jump/tarnwick
windows_tarnwick=$windows_build/jump/tarnwick.exe
for program in "$sample" "$linux_tarnwick" "$windows_tarnwick"; do
  [[ -x $program ]] || die "missing $program (build it first)"
done
wine_run=$source_dir/cmake/wine-run
export TARNWICK_WINEPREFIX=$windows_build/wineprefix

work=$(mktemp -d "${TMPDIR:-/tmp}/jump_wine_vs_linux.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
"$sample" --users 10922 --alias on --conferences 100 --areas 100 --nodes 1 "$work/linux" >/dev/null
cp -a "$work/linux" "$work/windows"
windows_drive=$("$wine_run" winepath -w "$work/windows" | tr -d '\r')

now_ns() { date +%s%N; }
run_linux() {
  (cd "$work/linux/TRIBBS/NODE1" && TARNWICK_DRIVE_C="$work/linux" "$linux_tarnwick" MAIN) \
    >/dev/null || die "the Linux command failed"
}
run_windows() {
  (cd "$work/windows/TRIBBS/NODE1" &&
    TARNWICK_DRIVE_C="$windows_drive" "$wine_run" "$windows_tarnwick" MAIN) >/dev/null ||
    die "the Windows command failed"
}
run_windows  # warm Wine's server and prefix

linux_ms=()
windows_ms=()
for ((i = 0; i < 2 * runs; i++)); do
  if (((i % 2 == 0) == ((i / 2) % 2 == 0))); then side=linux; else side=windows; fi
  start=$(now_ns)
  "run_$side"
  elapsed=$((($(now_ns) - start) / 1000))
  if [[ $side == linux ]]; then linux_ms+=("$elapsed"); else windows_ms+=("$elapsed"); fi
done

median_us() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
linux_median=$(median_us "${linux_ms[@]}")
windows_median=$(median_us "${windows_ms[@]}")
printf 'tree: 10,922 users, 100 conferences, 100 areas; %d runs of each side, interleaved\n' "$runs"
printf 'Linux tarnwick MAIN:           median %9.3f ms\n' "$(awk -v u="$linux_median" 'BEGIN { print u / 1000 }')"
printf 'tarnwick.exe MAIN under Wine:  median %9.3f ms\n' "$(awk -v u="$windows_median" 'BEGIN { print u / 1000 }')"
printf 'ratio Wine / Linux (median): %.1f\n' "$(awk -v w="$windows_median" -v l="$linux_median" 'BEGIN { print (l > 0 ? w / l : 0) }')"
