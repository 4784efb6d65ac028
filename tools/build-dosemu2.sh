#!/usr/bin/env bash
# Builds the DOS emulator that the DOS-node tests start (dosemu2, its DOS kernel fdpp and
# fdpp's build tool thunk_gen) from the source archives, into a cache directory of its own, so
# that a rebuild of Tarnwick does not rebuild it.  Nothing of it enters the tree: the tests run
# the result as an outside program.
#
#   tools/build-dosemu2.sh [ARCHIVE_DIR [CACHE_DIR]]
#
# ARCHIVE_DIR  the archives (default: $TARNWICK_THIRD_PARTY, else ../shared/third_party
#              beside the checkout)
# CACHE_DIR    where the build goes (default: $TARNWICK_DOSEMU2_CACHE, else
#              ${XDG_CACHE_HOME:-~/.cache}/tarnwick/dosemu2-<commit>)
#
# A cache holding a complete build of the same archives is left alone; a partial one is built
# again.  Prints the path of what the tests start, CACHE_DIR/dosemu, on its last line.  The
# Debian packages it needs are installed by .ci/run.
#
# dosemu2 is not installed: its "make install" as root makes the binary setuid to a user of
# its own, after which a root run fails.  The build tree's own script runs as any user.
set -euo pipefail

checkout="$(cd "$(dirname "$0")/.." && pwd)"
archives="${1:-${TARNWICK_THIRD_PARTY:-$checkout/../shared/third_party}}"
archives="$(cd "$archives" && pwd)"

dosemu2_archive="$(ls "$archives"/dosemu2-*.tar.gz)"
fdpp_archive="$(ls "$archives"/fdpp-*.tar.gz)"
thunk_gen_archive="$(ls "$archives"/thunk_gen-*.tar.gz)"
dosemu2_name="$(basename "$dosemu2_archive" .tar.gz)"
fdpp_name="$(basename "$fdpp_archive" .tar.gz)"
thunk_gen_name="$(basename "$thunk_gen_archive" .tar.gz)"

cache="${2:-${TARNWICK_DOSEMU2_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/$dosemu2_name}}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"

# What a complete cache was built from: the three archives' names and sizes.
stamp="$dosemu2_name $fdpp_name $thunk_gen_name $(stat -c %s "$dosemu2_archive" "$fdpp_archive" "$thunk_gen_archive" | tr '\n' ' ')"
script="$cache/src/$dosemu2_name/build/2.0-pre9/bin/dosemu"
# What the tests start: the build tree's script finds its binary from its own directory, which a
# symbolic link would hide, so this is a script that runs it.
wrapper="$cache/dosemu"

# Two builds into one cache (two checkouts' CI at once) would spoil each other: the second
# waits for the first and then finds its build complete.
exec 9>"$cache/.lock"
flock 9

if [ -f "$cache/complete" ] && [ "$(cat "$cache/complete")" = "$stamp" ] && [ -x "$wrapper" ]; then
  echo "dosemu2: cached build in $cache"
  echo "$wrapper"
  exit 0
fi

echo "dosemu2: building into $cache (a few minutes)"
rm -rf "$cache/src" "$cache/prefix" "$cache/complete" "$wrapper"
mkdir -p "$cache/src"
prefix="$cache/prefix"
jobs="$(nproc)"
log="$cache/build.log"
: >"$log"
# fdpp's build runs Python scripts that need PLY, which Debian's own python3 has.
export PATH="/usr/bin:$PATH"

step() {
  echo "dosemu2: $1"
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "dosemu2: failed; the last lines of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

for archive in "$thunk_gen_archive" "$fdpp_archive" "$dosemu2_archive"; do
  tar -xzf "$archive" -C "$cache/src"
done

cd "$cache/src/$thunk_gen_name"
step "thunk_gen" bash -c "./configure --prefix='$prefix' build && meson compile -C build &&
  meson install -C build"

mkdir -p "$cache/src/$fdpp_name/build"
cd "$cache/src/$fdpp_name/build"
# fdpp builds with Clang only.
step "fdpp" bash -c "../configure &&
  PKG_CONFIG_PATH='$prefix/share/pkgconfig' make -j$jobs CXX=clang++ CC=clang PREFIX='$prefix' &&
  PKG_CONFIG_PATH='$prefix/share/pkgconfig' make install CXX=clang++ CC=clang PREFIX='$prefix'"

cd "$cache/src/$dosemu2_name"
step "dosemu2" bash -c "./autogen.sh && mkdir -p build && cd build &&
  ../default-configure --prefix='$prefix' --with-fdpp-lib-dir='$prefix/lib' \
    --with-fdpp-include-dir='$prefix/include' --with-fdpp-kernel-dir='$prefix/share/fdpp' \
    --with-fdpp-pkgconf-dir='$prefix/lib/pkgconfig' && make -j$jobs"

[ -x "$script" ] || { echo "dosemu2: built, but $script is missing" >&2; exit 1; }
printf '#!/bin/sh\nexec "%s" "$@"\n' "$script" >"$wrapper"
chmod +x "$wrapper"
echo "$stamp" >"$cache/complete"
echo "dosemu2: built in $cache"
echo "$wrapper"
