#!/usr/bin/env bash
# The configuration-page tool end to end, in a scratch folder: new pages, editing,
# value limits, option errors, bad pages and a failing write.
set -u
K=${1:?kestrin_cfg path}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# run EXPECTED_CODE CMD...: output of both streams into $out
run() {
  local want=$1; shift
  out=$("$@" 2>&1); local rc=$?
  [ "$rc" -eq "$want" ] || bad "exit $rc, wanted $want: $*"$'\n'"$out"
}
has() { grep -qxF -- "$1" <<<"$out" || bad "missing line '$1' in:"$'\n'"$out"; }
lacks() { ! grep -qF -- "$1" <<<"$out" || bad "unexpected '$1' in:"$'\n'"$out"; }
hexat() { od -An -tx1 -v -j "$2" -N "$3" "$1" | tr -s ' \n' ' ' | sed 's/^ //;s/ $//'; }

# A new page.
run 0 "$K" new.cfg
has "Initialized new configuration page (512)"
has "Written configuration page to file"
[ "$(stat -c %s new.cfg)" = 512 ] || bad "new page size"
[ "$(hexat new.cfg 0 4)" = "4b 52 43 46" ] || bad "magic"
[ "$(tail -c 508 new.cfg | tr -d '\0' | wc -c)" = 0 ] || bad "new page not zero"

# Adding, replacing, removing, printing.
run 0 "$K" new.cfg --device_name Foo --board_name Bar --print
for l in "Read configuration page (512) from file" "Added parameter device_name" \
         "Added parameter board_name" "Parameters:" "device_name=Foo" "board_name=Bar"; do has "$l"; done
[ "$(hexat new.cfg 4 11)" = "02 03 46 6f 6f 04 03 42 61 72 00" ] || bad "records after add"
run 0 "$K" new.cfg --device_name Baz
[ "$(hexat new.cfg 4 11)" = "04 03 42 61 72 02 03 42 61 7a 00" ] || bad "records after replace"
run 0 "$K" new.cfg --no-device_vendor
has "Removed parameter device_vendor"
cp new.cfg copy.cfg
run 0 "$K" new.cfg
cmp -s new.cfg copy.cfg || bad "rewrite without options changed the page"
run 0 "$K" new.cfg --clear --print
has "Cleared configuration page"
lacks "board_name="

# Value limits.
v255=$(printf 'v%.0s' $(seq 255)); v256=${v255}w
run 0 "$K" lim.cfg --board_vendor "$v255"
cp lim.cfg before.cfg
run 7 "$K" lim.cfg --board_name "$v256"
has "Invalid length (256 >= 256) for string value: $v256"
cmp -s lim.cfg before.cfg || bad "too long a value changed the file"
# A 512-byte page holds one 255-byte record; a second one does not fit.
run 6 "$K" lim.cfg --device_name "$v255"
has "Error adding parameter device_name = $v255 (not enough space?)"
cmp -s lim.cfg before.cfg || bad "a failed add changed the file"

# Option errors.
run 1 "$K"
has "Usage:"
run 0 "$K" --version
[ "$out" = "Kestrin configuration tool Build 1.001 (Sep 13 2023)" ] || bad "version: $out"
run 1 "$K" -x
has "kestrin_cfg {--help | --version | FILE [[OPTION] ...]]}"
run 4 "$K" f.cfg --frob 1
has "Unknown parameter: frob"
run 4 "$K" f.cfg --no-frob
has "Unknown parameter: frob"
run 1 "$K" f.cfg --device_name
has "Missing value argument"
run 1 "$K" f.cfg zz
has "Unknown argument: zz"
[ -e f.cfg ] && bad "an error exit wrote the file"
run 0 "$K" f.cfg --help --device_name X
has "              device_name (string)"
has "--help    = show this help message"
has "Written configuration page to file"
lacks "Added parameter"
[ "$(hexat f.cfg 4 1)" = "00" ] || bad "options after --help were applied"

# Bad pages.
head -c 300 /dev/zero >s300.cfg
run 2 "$K" s300.cfg
has "Invalid input file size (300)"
: >empty.cfg
run 2 "$K" empty.cfg
has "Invalid input file size (0)"
printf KRCF >k4.cfg
run 3 "$K" k4.cfg --print
has "Invalid configuration page format: no end tag before the end of the page at offset 4"
{ printf 'KRCF\001\377'; head -c 255 /dev/zero | tr '\0' a; printf '\001\371'; head -c 249 /dev/zero | tr '\0' b; } >full.cfg
[ "$(stat -c %s full.cfg)" = 512 ] || bad "fixture size"
cp full.cfg before.cfg
run 3 "$K" full.cfg --print
has "Invalid configuration page format: second record of one parameter at offset 261"
run 3 "$K" full.cfg --device_name X
run 3 "$K" full.cfg --no-device_vendor
run 3 "$K" full.cfg
cmp -s full.cfg before.cfg || bad "an invalid page was changed"
printf KR >k2.cfg
run 3 "$K" k2.cfg --clear
run 6 "$K" k2.cfg --board_name X
{ printf 'KRCX'; head -c 60 /dev/zero; } >wrong.cfg
run 5 "$K" wrong.cfg --no-board_name
has "Error removing parameter board_name"
printf 'KRCF\002\011ab' >past.cfg
run 3 "$K" past.cfg --print
has "Invalid configuration page format: record length past the end of the page at offset 5"

# One damaged byte of a good page: refused with its offset, the file left alone. The page:
# 4: 01 04 "Acme", 10: 02 02 "K1", 14: 00, then zeros.
run 0 "$K" good.cfg --device_vendor Acme --device_name K1
# offset, new byte (octal), offset named, what
while read -r at byte named what; do
  cp good.cfg bad.cfg
  printf "\\$byte" | dd of=bad.cfg bs=1 seek="$at" conv=notrunc status=none
  cp bad.cfg before.cfg
  run 3 "$K" bad.cfg --board_name X
  has "Invalid configuration page format: ${what//_/ } at offset $named"
  lacks "Added parameter"
  cmp -s bad.cfg before.cfg || bad "damaged byte at $at: file changed"
done <<'ROWS'
4 101 4 unknown_tag
4 002 10 second_record_of_one_parameter
5 011 14 NUL_byte_inside_a_string_value
7 000 7 NUL_byte_inside_a_string_value
11 377 14 NUL_byte_inside_a_string_value
20 377 20 non-zero_byte_after_the_end_tag
511 001 511 non-zero_byte_after_the_end_tag
ROWS
# Clearing a damaged page is how to start over.
run 0 "$K" bad.cfg --clear --board_name X
[ "$(hexat bad.cfg 4 4)" = "04 01 58 00" ] || bad "clear of a damaged page"

# --print only reads.
cp good.cfg p.cfg
ino=$(stat -c %i p.cfg)
run 0 "$K" p.cfg --print
has "device_vendor=Acme"
lacks "Written configuration page to file"
[ "$(stat -c %i p.cfg)" = "$ino" ] && cmp -s p.cfg good.cfg || bad "--print rewrote the page"

# Only regular files are read, and nothing waits for a writer.
mkfifo fifo.cfg
ln -s fifo.cfg tofifo.cfg
mkdir dir.cfg
for f in fifo.cfg tofifo.cfg dir.cfg; do
  run 2 timeout 20 "$K" "$f" --print
  has "Not a regular file: $f"
done
[ -p fifo.cfg ] && [ -L tofifo.cfg ] && [ -d dir.cfg ] || bad "a refused page file was replaced"

# A link to a page stays a link; the page it names is changed.
ln -s good.cfg link.cfg
run 0 "$K" link.cfg --board_name L
[ -L link.cfg ] || bad "the link was replaced by a file"
[ "$(hexat good.cfg 14 4)" = "04 01 4c 00" ] || bad "edit through a link"

# A write that fails leaves the good page and no stray file.
run 0 "$K" w.cfg --device_name A
cp w.cfg before.cfg
run 2 sh -c "ulimit -f 0; trap '' XFSZ; exec \"$K\" w.cfg --device_name B"
has "Cannot write to file w.cfg"
lacks "Written configuration page to file"
cmp -s w.cfg before.cfg || bad "a failed write changed the page"
[ -z "$(ls w.cfg.* 2>/dev/null)" ] || bad "a failed write left a file behind"
run 2 sh -c "ulimit -f 0; trap '' XFSZ; exec \"$K\" w2.cfg"
[ -e w2.cfg ] && bad "a failed write of a new page left a file"

exit $fail
