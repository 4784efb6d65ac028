#!/usr/bin/env bash
# check_packages.sh LINUX_BUILD WINDOWS_BUILD - makes the packages a sysop installs and tries
# each as a sysop would: the Debian package (cpack in LINUX_BUILD) must pass lintian without an
# error, install with dpkg -i, give a `tarnwick` on the PATH that jumps node 1 of a sample tree
# (made by the installed tarnwick-sample-bbs) to the main menu and a `tarnwick-status` that sees
# nothing held there, and remove with dpkg -r; the
# Windows zip (cpack in WINDOWS_BUILD) must hold the three programs and the texts with CR LF line
# ends, and its tarnwick.exe, run under Wine by the command line the README gives, must jump a
# tree that its tarnwick-sample-bbs.exe made.  Installing needs root, or sudo.
set -euo pipefail

die() {
  printf 'check_packages: %s\n' "$*" >&2
  exit 1
}

[[ $# -eq 2 ]] || die "usage: $0 LINUX_BUILD WINDOWS_BUILD"
linux_build=$(cd -- "$1" && pwd -P) || die "no build directory '$1'"
windows_build=$(cd -- "$2" && pwd -P) || die "no build directory '$2'"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo=sudo
if dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q "install ok installed"; then
  die "a tarnwick package is installed already; this would replace it and then remove it"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/check_packages.XXXXXX")
installed=no
cleanup() {
  if [[ $installed == yes ]]; then $sudo dpkg -r tarnwick >/dev/null || true; fi
  rm -rf -- "$work"
}
trap cleanup EXIT

doors=TRIBBS/NODE1/NWORK/DOORS.TMP
return_menu() { od -An -tu2 -j28 -N2 "$1/$doors" | tr -d ' '; }
# The sample tree's node 1 starts at menu 0; MAIN is menu 4.
check_jumped() {
  local tree=$1 label=$2 before=$3 after
  after=$(return_menu "$tree")
  [[ $before == 0 && $after == 4 ]] ||
    die "$label: return_menu went from $before to $after, not from 0 to 4"
  echo "check_packages: $label: return_menu $before -> $after"
}

echo "== the Debian package"
rm -f -- "$linux_build"/tarnwick_*.deb
(cd "$linux_build" && cpack -G DEB >"$work/cpack-deb.log") || die "cpack -G DEB failed: $(cat "$work/cpack-deb.log")"
deb=$(echo "$linux_build"/tarnwick_*.deb)
[[ -f $deb ]] || die "cpack made no tarnwick_*.deb in $linux_build"
dpkg-deb -c "$deb" | awk '{ print $NF }'
# Informational tags and warnings are shown; only an error fails.
lintian --info --fail-on error "$deb" >"$work/lintian.out" 2>&1 ||
  die "lintian found errors in $deb: $(cat "$work/lintian.out")"
grep -v 'running with root privileges' "$work/lintian.out" || true
echo "check_packages: lintian: no error ($(grep -c '^W:' "$work/lintian.out") warnings)"

$sudo dpkg -i "$deb"
installed=yes
[[ $(command -v tarnwick) == /usr/bin/tarnwick ]] ||
  die "the installed tarnwick is not the one on the PATH: $(command -v tarnwick || echo none)"
for file in /usr/share/man/man1/tarnwick.1.gz /usr/share/man/man1/tarnwick-sample-bbs.1.gz \
  /usr/share/man/man1/tarnwick-status.1.gz /usr/bin/tarnwick-status /usr/share/doc/tarnwick/copyright /usr/share/doc/tarnwick/README.md \
  /usr/share/doc/tarnwick/docs/samba.md /usr/share/doc/tarnwick/docs/dosemu2.md; do
  [[ -f $file ]] || die "not installed by the package: $file"
done
# Every link of the installed README to a file reaches one beside it.
links=$(grep -o '](\([^)#:]*\)[^)]*)' /usr/share/doc/tarnwick/README.md | sed 's/^](//; s/[#)].*$//' | sort -u)
for link in $links; do
  [[ -e /usr/share/doc/tarnwick/$link ]] || die "the installed README links to $link, which is not there"
done
echo "check_packages: the installed README's links all reach a file:" $links
tarnwick-sample-bbs "$work/linux" >/dev/null
before=$(return_menu "$work/linux")
(cd "$work/linux/TRIBBS/NODE1" && TARNWICK_DRIVE_C="$work/linux" tarnwick MAIN) ||
  die "the installed tarnwick MAIN failed"
check_jumped "$work/linux" "installed tarnwick MAIN" "$before"
# The installed tarnwick-status, on the same tree that no node holds now.
status_out=$(TARNWICK_DRIVE_C="$work/linux" tarnwick-status) || die "the installed tarnwick-status failed"
[[ $(head -n 1 <<<"$status_out") == "Nothing under drive C: ($work/linux) is held." ]] ||
  die "the installed tarnwick-status says: $status_out"
echo "check_packages: installed tarnwick-status: $(head -n 1 <<<"$status_out")"
$sudo dpkg -r tarnwick
installed=no
[[ ! -e /usr/bin/tarnwick && ! -e /usr/share/doc/tarnwick ]] || die "dpkg -r left files behind"

echo "== the Windows zip"
rm -f -- "$windows_build"/tarnwick-*-win64.zip
(cd "$windows_build" && cpack -G ZIP >"$work/cpack-zip.log") || die "cpack -G ZIP failed: $(cat "$work/cpack-zip.log")"
zip=$(echo "$windows_build"/tarnwick-*-win64.zip)
[[ -f $zip ]] || die "cpack made no tarnwick-*-win64.zip in $windows_build"
unzip -l "$zip"
unzip -q "$zip" -d "$work/zip"
top=$(echo "$work"/zip/tarnwick-*-win64)
for file in tarnwick.exe tarnwick-sample-bbs.exe tarnwick-status.exe LICENSE.txt README.txt \
  samba.txt dosemu2.txt tarnwick.txt tarnwick-sample-bbs.txt tarnwick-status.txt; do
  [[ -f $top/$file ]] || die "not in the zip: $file"
done
# The README's links to the guides name their texts beside it.
grep -q '(samba.txt)' "$top/README.txt" && ! grep -q 'docs/samba.md' "$top/README.txt" ||
  die "README.txt does not name samba.txt for the guide"
for text in "$top"/*.txt; do
  # Every line ends in CR LF.
  [[ $(grep -c $'\r$' "$text") == $(wc -l <"$text") ]] ||
    die "$(basename "$text") does not end every line in CR LF"
done

# The README's command line: Wine's drive Z: is the host root, so /srv/bbs is Z:\srv\bbs.  The
# prefix is the Windows build's own, made by its tests; a sysop's is made at its first run.
export WINEPREFIX=$windows_build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
command -v wine >/dev/null || die "no wine command (Debian package wine)"
drive="Z:${work//\//\\}\\windows"
# Wine's server keeps a first program's output open for seconds after it ends: to files, not
# pipes, so that nothing here waits for it.
wine "$top/tarnwick-sample-bbs.exe" "$drive" >"$work/sample.out" 2>&1 ||
  die "tarnwick-sample-bbs.exe failed: $(cat "$work/sample.out")"
before=$(return_menu "$work/windows")
status=0
(cd "$work/windows/TRIBBS/NODE1" && TARNWICK_DRIVE_C=$drive wine "$top/tarnwick.exe" MAIN) \
  >"$work/windows.out" 2>&1 || status=$?
[[ $status -eq 0 ]] || die "tarnwick.exe MAIN under Wine failed ($status): $(cat "$work/windows.out")"
check_jumped "$work/windows" "the zip's tarnwick.exe MAIN under Wine" "$before"
# The zip's tarnwick-status.exe starts and knows its usage.
wine "$top/tarnwick-status.exe" --help >"$work/status.out" 2>&1 ||
  die "tarnwick-status.exe --help under Wine failed: $(cat "$work/status.out")"
grep -q 'Usage: tarnwick-status' "$work/status.out" ||
  die "tarnwick-status.exe --help gives no usage: $(cat "$work/status.out")"
