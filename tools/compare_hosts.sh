#!/usr/bin/env bash
# compare_hosts.sh LINUX_BUILD WINDOWS_BUILD - the Windows command under Wine and the Linux
# command, each run as `tarnwick MAIN` from node 1 of its own copy of one tree (the largest the
# data files hold), must leave byte-identical trees: DOORS.TMP with the same return menu, every
# other file as it was.  Exits non-zero, saying what differs, when they do not.
set -euo pipefail

die() {
  printf 'compare_hosts: %s\n' "$*" >&2
  exit 1
}

[[ $# -eq 2 ]] || die "usage: $0 LINUX_BUILD WINDOWS_BUILD"
linux_build=$(cd -- "$1" && pwd -P) || die "no build directory '$1'"
windows_build=$(cd -- "$2" && pwd -P) || die "no build directory '$2'"
source_dir=$(cd -- "$(dirname -- "$0")/.." && pwd -P)
sample=$linux_build/tools/tarnwick-sample-bbs
linux_tarnwick=$linux_build/jump/tarnwick
windows_tarnwick=$windows_build/jump/tarnwick.exe
for program in "$sample" "$linux_tarnwick" "$windows_tarnwick"; do
  [[ -x $program ]] || die "missing $program (build it first)"
done
wine_run=$source_dir/cmake/wine-run
export TARNWICK_WINEPREFIX=$windows_build/wineprefix

work=$(mktemp -d "${TMPDIR:-/tmp}/compare_hosts.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
"$sample" --users 10922 --alias on --conferences 100 --areas 100 --nodes 1 "$work/tree" >/dev/null
cp -a "$work/tree" "$work/linux"
cp -a "$work/tree" "$work/windows"

# Each command sees the BBS as drive C:, in the host's own form of the directory.
linux_status=0
(cd "$work/linux/TRIBBS/NODE1" && TARNWICK_DRIVE_C="$work/linux" "$linux_tarnwick" MAIN) \
  >"$work/linux.out" || linux_status=$?
windows_drive=$("$wine_run" winepath -w "$work/windows" | tr -d '\r')
windows_status=0
(cd "$work/windows/TRIBBS/NODE1" &&
  TARNWICK_DRIVE_C="$windows_drive" "$wine_run" "$windows_tarnwick" MAIN) \
  >"$work/windows.out" || windows_status=$?

[[ $linux_status -eq 0 ]] || die "the Linux command failed ($linux_status): $(cat "$work/linux.out")"
[[ $windows_status -eq 0 ]] ||
  die "the Windows command failed ($windows_status): $(cat "$work/windows.out")"
doors=TRIBBS/NODE1/NWORK/DOORS.TMP
cmp -- "$work/linux/$doors" "$work/windows/$doors" || die "DOORS.TMP differs between the hosts"
cmp -s -- "$work/tree/$doors" "$work/linux/$doors" && die "neither command changed DOORS.TMP"
diff -r -- "$work/linux" "$work/windows" >/dev/null || die "the trees differ between the hosts"
# The console texts are the same but for the line ends: CR LF from the Windows C runtime.
tr -d '\r' <"$work/windows.out" | cmp -s - "$work/linux.out" ||
  die "the console texts differ between the hosts"
echo "compare_hosts: DOORS.TMP and every other file byte-identical after tarnwick MAIN on both hosts"
