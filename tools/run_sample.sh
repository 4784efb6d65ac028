#!/usr/bin/env bash
# Writes a sample BBS tree into ./sample (drive C: of the demo), then jumps node 1 to the main
# menu and shows DOORS.TMP's return_menu word before and after.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(pwd)/sample
rm -rf "$root"
"$build/tools/tarnwick-sample-bbs" "$root"
doors="$root/TRIBBS/NODE1/NWORK/DOORS.TMP"
return_menu() { od -An -tu2 -j28 -N2 "$doors" | tr -d ' '; }
echo "return_menu before: $(return_menu)"
status=0
(cd "$root/TRIBBS/NODE1" && TARNWICK_DRIVE_C="$root" "$build/jump/tarnwick" MAIN) || status=$?
echo "exit status: $status"
echo "return_menu after:  $(return_menu)"
exit "$status"
