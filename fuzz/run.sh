#!/usr/bin/env bash
# Runs fuzz targets for a bounded time each, starting from their seeds in fuzz/corpus/.  The
# seeds are copied to a scratch directory first, so that what the fuzzer adds, and any crash
# input, stays out of the tree.  Exits non-zero when a target reports a crash, a broken
# invariant, a sanitizer report, a leak or an input that runs longer than 10 s.
#
#   fuzz/run.sh [build directory] [seconds per target] [target ...]
#
# The defaults: build-fuzz (the preset "fuzz"), 30 seconds, every target.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$source_dir/build-fuzz}" && pwd)
seconds=${2:-30}
shift $(($# > 2 ? 2 : $#))
targets=("$@")
((${#targets[@]})) || targets=(paths reader loader text)

# Inputs as long as each target's input needs: the reader's must cross its 30,720-byte loads.
declare -A max_len=([paths]=512 [reader]=40000 [loader]=4096 [text]=1024)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
status=0
for target in "${targets[@]}"; do
  binary=$build_dir/fuzz/tarnwick-fuzz-$target
  corpus=$scratch/$target
  mkdir -p "$corpus" "$scratch/tmp-$target"
  cp "$source_dir/fuzz/corpus/$target"/* "$corpus/"
  echo "== fuzz $target for ${seconds}s"
  # The targets' own scratch trees go into the scratch directory too, crash or not.
  if TMPDIR=$scratch/tmp-$target "$binary" -max_total_time="$seconds" -timeout=10 \
    -max_len="${max_len[$target]:-4096}" -artifact_prefix="$scratch/$target-" \
    -print_final_stats=1 "$corpus" >"$scratch/$target.log" 2>&1; then
    grep -E '^Done|stat::number_of_executed_units|stat::peak_rss_mb' "$scratch/$target.log"
  else
    status=1
    tail -n 60 "$scratch/$target.log"
    for crash in "$scratch/$target"-*; do
      [ -e "$crash" ] || continue
      echo "-- input $(basename "$crash") (hex):"
      od -An -tx1 -v "$crash" | head -n 40
    done
  fi
done
exit "$status"
