#!/usr/bin/env bash
# check_examples.sh BUILD - runs the examples of the README and of the manual pages as they are
# written, on a sample tree at /srv/bbs, and checks what they promise: the stored word, the exit
# status, the line that shows it (tarnwick-status's: that nothing is held).  Each example is
# taken from its document by its first line, so an example that changes is run as changed, and
# one that goes missing fails here.  The
# paths in them (/srv/bbs, /tmp/bbs) are made in a private mount namespace, so nothing of this
# machine's /srv or /tmp is touched.  Exit status 77 where no such namespace can be had.
set -euo pipefail

die() {
  printf 'check_examples: %s\n' "$*" >&2
  exit 1
}

[[ $# -eq 1 ]] || die "usage: $0 BUILD"
src=$(cd -- "$(dirname -- "$0")/.." && pwd -P)
build=$(cd -- "$1" && pwd -P) || die "no build directory '$1'"

if [[ ${CHECK_EXAMPLES_INSIDE:-} != 1 ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/check_examples.XXXXXX")
  trap 'rm -rf -- "$work"' EXIT
  mkdir -p "$work/srv" "$work/tmp"
  namespace=(-m --propagation private)
  [[ $(id -u) -eq 0 ]] || namespace=(-r "${namespace[@]}")
  if ! unshare "${namespace[@]}" true 2>/dev/null; then
    echo "check_examples: no private mount namespace here (unshare ${namespace[*]}): skipped"
    exit 77
  fi
  status=0
  unshare "${namespace[@]}" env CHECK_EXAMPLES_INSIDE=1 WORK="$work" bash -c \
    'mount --bind "$WORK/srv" /srv && mount --bind "$WORK/tmp" /tmp && exec bash "$0" "$1"' \
    "$0" "$build" || status=$?
  exit "$status"
fi

export PATH="$build/jump:$build/tools:$PATH"
doors=TRIBBS/NODE1/NWORK/DOORS.TMP
return_menu() { od -An -tu2 -j28 -N2 "$1" | tr -d ' '; }

# The indented block of a Markdown file that begins with the line "    FIRST", unindented.
markdown_block() {
  local file=$1 first=$2
  awk -v first="    $first" '
    $0 == first { on = 1 }
    on && !/^    / { exit }
    on { print substr($0, 5) }' "$file"
}

# The lines between .EX and .EE of a manual page's EXAMPLE section, as the page shows them.
man_example() {
  awk '
    /^\.SH/ { example = ($0 ~ /^\.SH EXAMPLE/) }
    example && /^\.EX/ { on = 1; next }
    example && /^\.EE/ { exit }
    on { print }' "$1" | sed 's/\\-/-/g'
}

# Runs a block with bash in a directory, its output in $work_out; dies when it is missing.
run_block() {
  local label=$1 dir=$2 block=$3
  [[ -n $block ]] || die "$label: the example is not in its document any more"
  printf '== %s (in %s)\n%s\n' "$label" "$dir" "$block"
  last_status=0
  last_out=$(cd "$dir" && bash -c "$block" 2>&1) || last_status=$?
  printf '%s\n-- status %s\n' "$last_out" "$last_status"
}

fresh_tree() {
  rm -rf /srv/bbs
  tarnwick-sample-bbs /srv/bbs >/dev/null
  [[ $(return_menu "/srv/bbs/$doors") == 0 ]] || die "the sample tree does not start at menu 0"
}

expect_jumped() {
  local label=$1 tree=$2 code=$3
  [[ $last_status -eq 0 ]] || die "$label: status $last_status"
  [[ $(return_menu "$tree/$doors") == "$code" ]] ||
    die "$label: return_menu is $(return_menu "$tree/$doors"), not $code"
}

readme=$src/README.md

# The source tree's run: $PWD/build/jump/tarnwick from a checkout whose build is ours.
fresh_tree
checkout=$(mktemp -d /tmp/checkout.XXXXXX)
ln -s "$build" "$checkout/build"
run_block "README: before it is installed" "$checkout" \
  "$(markdown_block "$readme" 'tarnwick=$PWD/build/jump/tarnwick')"
expect_jumped "README: before it is installed" /srv/bbs 4

# The node's batch file, then the check of the stored word.
fresh_tree
batch=$(markdown_block "$readme" 'cd /srv/bbs/TRIBBS/NODE1 || exit 1')
run_block "README: the node's batch file" / "$batch"
expect_jumped "README: the node's batch file" /srv/bbs 4
run_block "README: the stored word" /srv/bbs/TRIBBS/NODE1 \
  "$(markdown_block "$readme" 'od -An -tu2 -j28 -N2 NWORK/DOORS.TMP')"
[[ $last_status -eq 0 && $(echo $last_out) == 4 ]] || die "README: the stored word shows '$last_out'"

# The same batch where its node directory is missing: it ends there, and the node of the
# directory it was started in keeps its word.
fresh_tree
mv /srv/bbs/TRIBBS/NODE1 /srv/bbs/TRIBBS/NODE1.away
node2=/srv/bbs/TRIBBS/NODE2/NWORK/DOORS.TMP
before=$(cksum <"$node2")
run_block "README: the batch whose cd fails" /srv/bbs/TRIBBS/NODE2 "$batch"
[[ $last_status -ne 0 ]] || die "README: the batch whose cd fails ended with status 0"
[[ $(cksum <"$node2") == "$before" ]] || die "README: the batch whose cd fails changed NODE2"

# The options.
for option in --help --version; do
  run_block "README: tarnwick $option" / "tarnwick $option >/dev/null"
  [[ $last_status -eq 0 ]] || die "tarnwick $option: status $last_status"
done

# The Quick start's demo, from a scratch directory (it writes ./sample).
scratch=$(mktemp -d /tmp/quick.XXXXXX)
run_block "README: quick start" "$scratch" "$src/tools/run_sample.sh $build"
[[ $last_status -eq 0 && $last_out == *"return_menu after:  4"* ]] || die "README: quick start"

# The manual pages' examples.
fresh_tree
run_block "tarnwick(1): EXAMPLE" / "$(man_example "$src/jump/tarnwick.1")"
expect_jumped "tarnwick(1): EXAMPLE" /srv/bbs 4
[[ $(echo "$last_out" | tail -n 1 | tr -d ' ') == 4 ]] || die "tarnwick(1): EXAMPLE shows '$last_out'"
run_block "tarnwick-sample-bbs(1): EXAMPLE" / "$(man_example "$src/tools/tarnwick-sample-bbs.1")"
expect_jumped "tarnwick-sample-bbs(1): EXAMPLE" /tmp/bbs 4
# With no node running: nothing held, said in words, then a document without holders.
fresh_tree
run_block "tarnwick-status(1): EXAMPLE" / "$(man_example "$src/jump/tarnwick-status.1")"
[[ $last_status -eq 0 ]] || die "tarnwick-status(1): EXAMPLE: status $last_status"
[[ $(echo "$last_out" | head -n 1) == "Nothing under drive C: (/srv/bbs) is held." ]] ||
  die "tarnwick-status(1): EXAMPLE shows '$last_out'"
echo "$last_out" | grep -q '^{"holders":\[\],"cannot_tell":\[' ||
  die "tarnwick-status(1): EXAMPLE gives no document without holders: '$last_out'"

echo "check_examples: every example ran as written"
