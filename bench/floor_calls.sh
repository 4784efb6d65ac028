#!/usr/bin/env bash
# floor_calls.sh - sets a floor's system calls beside the command's, as strace sees them, so
# that a floor is known to make only calls the command makes too, and what the command makes
# beyond it is listed.
#
# Usage: bench/floor_calls.sh [BUILD_DIR] [jump|dosemu2]      (defaults: build jump)
#
#   jump     `tarnwick MAIN` with dosemu2's protocol off against jump-floor, on a sample tree in
#            a fresh directory;
#   dosemu2  `tarnwick MAIN` with a dosemu2 lock base present against jump-floor given the
#            base, which makes the job's calls and those of the protocol, each after one
#            untimed run of the command has made the names; as root, in a private mount
#            namespace whose /tmp is a fresh directory on the disk of BUILD_DIR (skipped
#            otherwise).
#
# Each call is reduced to what the job decides: its name, the file's last path component (in
# dosemu2's lock directories: the area, the name's last component with its kind, and what
# follows), the lock's kind and bytes, the transfer's length and offset; descriptors, addresses,
# and the characters a unique name is made with are left out.  The floor must be a subsequence of the
# command: a floor call the command does not make, in that order, is a floor that is no floor,
# and the script exits 1.  The counts come last: calls of the command, of the floor, and the
# command's calls beyond the floor by name.

set -euo pipefail

die() {
  printf 'floor_calls: %s\n' "$*" >&2
  exit 2
}

build_dir=${1:-build}
mode=${2:-jump}
[[ $# -le 2 ]] || die "usage: $0 [BUILD_DIR] [jump|dosemu2]"
[[ $mode == jump || $mode == dosemu2 ]] || die "mode is jump or dosemu2, not '$mode'"
[[ -d $build_dir ]] || die "no build directory '$build_dir' (configure and build first)"
build_dir=$(cd -- "$build_dir" && pwd -P)
command -v strace >/dev/null || die "strace is not installed"
tarnwick=$build_dir/jump/tarnwick
sample=$build_dir/tools/tarnwick-sample-bbs
floor=$build_dir/bench/jump-floor
for program in "$tarnwick" "$sample" "$floor"; do
  [[ -x $program ]] || die "missing $program (build it first)"
done

if [[ $mode == dosemu2 && ${TARNWICK_FLOOR_CALLS_PRIVATE:-} != 1 ]]; then
  # dosemu2's bases live in /tmp: a /tmp of our own, on the disk, where no other run's base is.
  if [[ $(id -u) != 0 ]]; then
    printf 'floor_calls: skipped: a private /tmp needs a mount namespace, which needs root\n'
    exit 0
  fi
  private=$(mktemp -d "$build_dir/floor_calls_tmp.XXXXXX")
  trap 'rm -rf -- "$private"' EXIT
  status=0
  TARNWICK_FLOOR_CALLS_PRIVATE=1 unshare -m --propagation private sh -c \
    'mount --bind "$1" /tmp && shift && exec "$@"' sh "$private" "$0" "$build_dir" "$mode" ||
    status=$?
  exit "$status"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/floor_calls.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
if ! sample_out=$("$sample" --users 10922 --alias on --nodes 1 "$work/drive" 2>&1); then
  die "sample tree failed: $sample_out"
fi
export TARNWICK_DRIVE_C=$work/drive
unset TARNWICK_TRACE
cd -- "$work/drive/TRIBBS/NODE1"
floor_args=("$TARNWICK_DRIVE_C")
if [[ $mode == jump ]]; then
  export TARNWICK_DOSEMU2_SHARE=off
else
  # A base as a node makes it when it starts: what a run meets once a DOS node has run here.
  unset TARNWICK_DOSEMU2_SHARE
  base=/tmp/dosemu2_$(id -u)
  mkdir -p -m 0755 "$base"
  floor_args+=("$PWD" "$base")
  "$tarnwick" MAIN >/dev/null || die "tarnwick MAIN failed"
fi

# One line per call, reduced (see above).  Lines of a process other than the first are kept:
# neither side starts one, and a side that did would show.
reduce() {
  sed -E 's/^[0-9]+ +//' "$1" | awk '
    /^\+\+\+|^---|resumed>/ { next }
    {
      line = $0
      name = line; sub(/\(.*/, "", name)
      args = line; sub(/^[^(]*\(/, "", args)
      path = ""
      if (match(args, /"[^"]*"/)) {
        path = substr(args, RSTART + 1, RLENGTH - 2)
        if (match(path, /dosemu2_(ex|sh)\//)) {
          path = substr(path, RSTART)
          n = split(path, part, "/")
          sub(/.*\\/, "", part[2])
          path = part[1]
          for (i = 2; i <= n; i++) path = path "/" part[i]
        } else {
          n = split(path, part, "/")
          path = part[n]
        }
        six = "[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]"
        gsub("[0-9]+_" six "$", "<unique>", path)
        gsub("\\." six "$", ".<unique>", path)
      }
      result = line; sub(/.*\) += /, "", result); sub(/ .*/, "", result)
      if (result ~ /^-1$/) result = "-1"; else if (result ~ /^[0-9]+$/) result = "ok"
      detail = ""
      if (name == "fcntl") {
        cmd = args; sub(/^[0-9]+, /, "", cmd); sub(/,.*/, "", cmd)
        t = args; sub(/.*l_type=/, "", t); sub(/,.*/, "", t)
        s = args; sub(/.*l_start=/, "", s); sub(/,.*/, "", s)
        l = args; sub(/.*l_len=/, "", l); sub(/[,}].*/, "", l)
        detail = cmd " " t " " s "+" l
      } else if (name == "flock") {
        detail = args; sub(/^[0-9]+, /, "", detail); sub(/\).*/, "", detail)
      } else if (name == "pread64" || name == "pwrite64") {
        n = split(args, field, ", ")
        detail = field[n - 1] "@" field[n]; sub(/\).*/, "", detail)
      } else if (name == "write") {
        n = split(args, field, ", ")
        detail = "fd " substr(args, 1, index(args, ",") - 1) " " field[n]; sub(/\).*/, "", detail)
      } else if (name == "execve" || name == "brk" || name == "mprotect" || name == "getrandom" ||
                 name == "set_tid_address" || name == "set_robust_list" || name == "rseq" ||
                 name == "arch_prctl" || name == "prlimit64" || name == "exit_group") {
        path = ""; result = ""
      }
      out = name
      if (path != "") out = out " " path
      if (detail != "") out = out " " detail
      if (result != "" && result != "ok") out = out " = " result
      print out
    }'
}

strace -f -o "$work/command.trace" "$tarnwick" MAIN >/dev/null || die "tarnwick MAIN failed"
strace -f -o "$work/floor.trace" "$floor" "${floor_args[@]}" >/dev/null ||
  die "$floor failed"
reduce "$work/command.trace" >"$work/command.calls"
reduce "$work/floor.trace" >"$work/floor.calls"

# The floor as a subsequence of the command: each floor call matched to the command's next
# equal call; the command's calls passed over on the way are its calls beyond the floor.
awk '
  NR == FNR { floor[++floors] = $0; next }
  { command[++commands] = $0 }
  END {
    f = 1
    for (c = 1; c <= commands; c++) {
      if (f <= floors && command[c] == floor[f]) { f++; continue }
      beyond[++extra] = command[c]
      by_name[command[c] ~ / / ? substr(command[c], 1, index(command[c], " ") - 1) : command[c]]++
    }
    if (f <= floors) {
      printf "the floor makes calls the command does not, from: %s\n", floor[f]
      exit 1
    }
    print "calls of the command beyond the floor, in order:"
    for (i = 1; i <= extra; i++) print "  " beyond[i]
    printf "command: %d calls\nfloor: %d calls\nbeyond the floor: %d (", commands, floors, extra
    first = 1
    for (name in by_name) { printf "%s%s %d", first ? "" : ", ", name, by_name[name]; first = 0 }
    print ")"
  }' "$work/floor.calls" "$work/command.calls"
