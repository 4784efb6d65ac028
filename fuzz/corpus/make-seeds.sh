#!/usr/bin/env bash
# Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/, in the input layout
# each target's source describes.  The seeds are kept in the tree; run this again after a
# change of layout.
set -euo pipefail
cd "$(dirname "$0")"

byte() { printf "\\x$(printf %02x "$(($1 & 255))")"; }
u16() { byte "$1"; byte "$(($1 >> 8))"; }
u32() { u16 "$(($1 & 65535))"; u16 "$(($1 >> 16))"; }
zeros() { head -c "$1" /dev/zero; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# --- paths: the byte that picks the current directory, then the DOS path -------------------
# 0 deleted, 1 C:\, 2 C:\MWORK\Conf, 3 C:\TRIBBS\NODE1, 4 D:\ (inside C:), 5 D:\files, 6 E:\,
# 7 a directory under no drive, 8 the directory holding every drive, 9 the host root.
rm -rf paths && mkdir paths
path_seed() { { byte "$2"; printf '%s' "$3"; } >"paths/$1"; }
path_seed drive-exact 1 'C:\MWORK\USERS.DAT'
path_seed drive-any-case 3 'c:/mwork/Users.Dat'
path_seed drive-relative 1 'C:MWORK\CONF'
path_seed dots-above-root 2 '..\..\..\..\MWORK\users.dat'
path_seed nested-drive 5 '..\..\CASE.DAT'
path_seed rooted-on-nested 4 '\files\X.DAT'
path_seed ambiguous 1 'C:\Both\x'
path_seed ambiguous-file 3 '..\..\case.DAT'
path_seed rooted-under-no-drive 7 '\etc\passwd'
path_seed relative-under-no-drive 7 'etc\passwd'
path_seed rooted-from-host-root 9 '\etc\passwd'
path_seed relative-without-cwd 0 'USERS.DAT'
path_seed unmapped-drive 1 'E:\X.DAT'
path_seed missing-root 6 'Z:\X'
path_seed wildcard 1 'C:\MWORK\*.DAT'
path_seed separator-after-file 2 '..\USERS.DAT\'
path_seed parent-of-drives 8 'c\MWORK'
printf '\x03C:\\TRIBBS\\NODE1\\\x01\\SYSDAT2.DAT' >paths/control-character

# --- reader: u16 load size, operation count - 1, operations, the file ----------------------
# Operation 0 is getc; 0xFF, 0xFE, 0xFD are gets of size -1, 0, 32767; v is gets of size v.
rm -rf reader && mkdir reader
reader_seed() {
  local name=$1 load=$2 ops=$3 text=$4
  local count=$(($(printf '%s' "$ops" | wc -w)))
  {
    u16 "$load"
    byte "$((count - 1))"
    for op in $ops; do byte "$op"; done
    printf "$text"
  } >"reader/$name"
}
reader_seed crlf-lines 0 '80' 'HELLO\r\nWORLD\r\n'
reader_seed cr-runs-by-character 1 '0' 'a\r\r\r\nb\rc\r\n\r'
reader_seed ctrl-z-mid-line 3 '2 0 5' 'line1\r\nli\x1ane2\r\n'
reader_seed small-sizes 2 '254 255 1 10' '\r\r\r\r\n\n\r'
reader_seed lone-cr-at-end 7 '0' 'x\r'
reader_seed empty-file 0 '0 80' ''
reader_seed cr-before-ctrl-z 1 '3' 'ab\r\r\x1a\n'
{
  u16 1000
  byte 1
  byte 253
  byte 40
  for i in $(seq 1 400); do printf 'Line %04d of a caller list\r\n' "$i"; done
  printf 'last line, no end\r'
} >reader/loads-of-1000

# --- loader: flags, then sections (tag, u16 length, bytes) and lengths ('L', tag, u32) ------
rm -rf loader && mkdir loader
sysdat1() { # alias_index_in_use, record length (at least 159)
  zeros 157
  u16 "$1"
  zeros $(($2 - 159))
}
sysdat2() { # main directory text
  printf '%s' "$1"
  zeros $((256 - ${#1}))
}
index_entries() { # entries, ascending keys
  for i in $(seq 1 "$1"); do u32 $((i * 1000)); u16 "$i"; done
}
section() { # tag, file holding the bytes
  printf '%s' "$1"
  u16 "$(stat -c %s "$2")"
  cat "$2"
}
length() { printf 'L%s' "$1"; u32 "$2"; }

sysdat1 1 256 >"$scratch/sysdat1-alias"
sysdat1 0 256 >"$scratch/sysdat1-plain"
zeros 100 >"$scratch/sysdat1-short"
sysdat2 'C:\TRIBBS' >"$scratch/sysdat2"
sysdat2 '..' >"$scratch/sysdat2-relative"
sysdat2 "C:\\$(printf 'D%.0s' $(seq 1 78))" >"$scratch/sysdat2-long"
printf 'C:\\TRIBBS' >"$scratch/sysdat2-short"
index_entries 4 >"$scratch/index-4"
index_entries 2 >"$scratch/index-2"
zeros 104 >"$scratch/sup-4"

whole_bbs() { # flags, SYSDAT1.DAT, SYSDAT2.DAT
  byte "$1"
  section 1 "$2"
  section 2 "$3"
  length C 512
  length F 3840
  length U 1024
  section I "$scratch/index-4"
  section A "$scratch/index-4"
  section S "$scratch/sup-4"
}
whole_bbs 0 "$scratch/sysdat1-alias" "$scratch/sysdat2" >loader/whole-bbs
whole_bbs 1 "$scratch/sysdat1-alias" "$scratch/sysdat2" >loader/sharing-off
whole_bbs 0 "$scratch/sysdat1-plain" "$scratch/sysdat2-relative" >loader/relative-main-dir
whole_bbs 0 "$scratch/sysdat1-short" "$scratch/sysdat2" >loader/short-sysdat1
whole_bbs 0 "$scratch/sysdat1-alias" "$scratch/sysdat2-long" >loader/main-dir-too-long
whole_bbs 0 "$scratch/sysdat1-alias" "$scratch/sysdat2-short" >loader/short-sysdat2
whole_bbs 2 "$scratch/sysdat1-alias" "$scratch/sysdat2" >loader/no-mwork
{ byte 0; section 1 "$scratch/sysdat1-alias"; section 2 "$scratch/sysdat2"; } >loader/files-created
{
  byte 0
  section 1 "$scratch/sysdat1-alias"
  section 2 "$scratch/sysdat2"
  length U 1024
  section I "$scratch/index-2"
} >loader/index-too-short
{
  byte 0
  section 1 "$scratch/sysdat1-plain"
  section 2 "$scratch/sysdat2"
  length C $((32768 * 256))
} >loader/too-many-conferences
{
  byte 0
  section 1 "$scratch/sysdat1-plain"
  section 2 "$scratch/sysdat2"
  length U $((10923 * 256))
} >loader/too-many-users
{
  byte 0
  section 1 "$scratch/sysdat1-plain"
  section 2 "$scratch/sysdat2"
  length C $((3000 * 256))
  length F $((2000 * 1280))
} >loader/users-sup-record-too-large

# --- text: the text, NUL, the file name of the path join -------------------------------------
rm -rf text && mkdir text
printf '  Hello  World  \n' >text/spaces-and-newline
printf "O'BRIEN 3RD\0USERS.DAT" >text/words-and-join
printf 'C:\\TRIBBS\\\0MWORK\\USERS.DAT' >text/join-after-backslash
printf '\0\0' >text/empty
printf '\xe9t\xe9 ABC\r\n\n' >text/upper-half
printf '%%s%%n 100%%\0%%d.DAT' >text/percent-signs
printf '     ' >text/only-spaces
