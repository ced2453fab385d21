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
printf KR >k2.cfg
run 3 "$K" k2.cfg --clear
run 6 "$K" k2.cfg --board_name X
{ printf 'KRCX'; head -c 60 /dev/zero; } >wrong.cfg
run 5 "$K" wrong.cfg --no-board_name
has "Error removing parameter board_name"
run 3 "$K" wrong.cfg --print
has "Invalid configuration page format"
# A record that would run past the page ends the walk: such a page is refused with the
# offset of its length byte, and left alone.
printf 'KRCF\002\011ab' >past.cfg
printf 'KRCF\001\001a\003' >lastbyte.cfg
cp past.cfg past.before
for f in past.cfg lastbyte.cfg; do
  run 3 "$K" "$f" --print
  lacks "Parameters:"
  run 3 "$K" "$f" --board_name X
done
has "Invalid configuration page format: record length past the end of the page at offset 8"
run 3 "$K" past.cfg --print
has "Invalid configuration page format: record length past the end of the page at offset 5"
cmp -s past.cfg past.before || bad "a page running past its end was changed"
run 0 "$K" past.cfg --clear
[ "$(hexat past.cfg 0 8)" = "4b 52 43 46 00 00 00 00" ] || bad "clear of a page running past its end"

# No end tag: records to the last byte of the page. Printed as far as the page goes; a
# removal makes room; an addition finds no end tag to write at.
{ printf 'KRCF\001\377'; head -c 255 /dev/zero | tr '\0' a; printf '\002\371'; head -c 249 /dev/zero | tr '\0' b; } >full.cfg
[ "$(stat -c %s full.cfg)" = 512 ] || bad "fixture size"
cp full.cfg before.cfg
run 0 "$K" full.cfg --print
has "device_vendor=$(head -c 255 /dev/zero | tr '\0' a)"
has "device_name=$(head -c 249 /dev/zero | tr '\0' b)"
run 6 "$K" full.cfg --board_name X
has "Error adding parameter board_name = X (not enough space?)"
cmp -s full.cfg before.cfg || bad "a failed add to a page without end tag changed it"
run 0 "$K" full.cfg --no-device_vendor --board_name X
[ "$(hexat full.cfg 4 2)" = "02 f9" ] && [ "$(hexat full.cfg 253 7)" = "62 62 04 01 58 00 00" ] ||
  bad "remove and add on a page without end tag"
printf KRCF >k4.cfg
run 0 "$K" k4.cfg --print
has "Parameters:"
run 6 "$K" k4.cfg --board_name X

# Records of other tools, repeated records and bytes after the end tag are walked as the
# page holds them. The page: 4: 01 04 "Acme", 10: 7a 03 01 02 03 (a tag of another tool),
# 15: 04 02 "B1", 19: 00, then zeros.
{ printf 'KRCF\001\004Acme\172\003\001\002\003\004\002B1'; head -c 45 /dev/zero; } >foreign.cfg
[ "$(stat -c %s foreign.cfg)" = 64 ] || bad "fixture size"
cp foreign.cfg f1.cfg
run 0 "$K" f1.cfg --print
[ "$out" = $'Read configuration page (64) from file\nParameters:\ndevice_vendor=Acme\nboard_name=B1' ] ||
  bad "foreign tag: print"$'\n'"$out"
run 0 "$K" f1.cfg --device_name X
run 0 "$K" f1.cfg --print
[ "$out" = $'Read configuration page (64) from file\nParameters:\ndevice_vendor=Acme\nboard_name=B1\ndevice_name=X' ] ||
  bad "foreign tag: print after --device_name"$'\n'"$out"
[ "$(hexat f1.cfg 4 20)" = "01 04 41 63 6d 65 7a 03 01 02 03 04 02 42 31 02 01 58 00 00" ] ||
  bad "foreign tag: bytes after --device_name"
run 0 "$K" f1.cfg --device_vendor Zed --board_name B2 --print
has "device_vendor=Zed"
has "board_name=B2"
has "device_name=X"
[ "$(hexat f1.cfg 4 20)" = "7a 03 01 02 03 02 01 58 01 03 5a 65 64 04 02 42 32 00 00 00" ] ||
  bad "foreign tag: bytes after changing both known records"
# A second device_name record: both print; setting it replaces the first one.
{ printf 'KRCF\002\001A\002\001B\000'; head -c 53 /dev/zero; } >twice.cfg
run 0 "$K" twice.cfg --print
[ "$(grep -c '^device_name=' <<<"$out")" = 2 ] && has "device_name=A" && has "device_name=B" ||
  bad "repeated record: print"$'\n'"$out"
run 0 "$K" twice.cfg --device_name C
[ "$(hexat twice.cfg 4 7)" = "02 01 42 02 01 43 00" ] || bad "repeated record: replace"
# Bytes after the end tag are left where they are.
{ printf 'KRCF\002\001A\000\000\000\000\000\377'; head -c 51 /dev/zero; } >tail.cfg
run 0 "$K" tail.cfg --print
[ "$out" = $'Read configuration page (64) from file\nParameters:\ndevice_name=A' ] || bad "trailing bytes: print"$'\n'"$out"
run 0 "$K" tail.cfg --board_name X
[ "$(hexat tail.cfg 4 9)" = "02 01 41 04 01 58 00 00 ff" ] || bad "trailing bytes: add"

# --print only reads a page that exists; a missing one is started and written.
run 0 "$K" good.cfg --device_vendor Acme --device_name K1
cp good.cfg p.cfg
ino=$(stat -c %i p.cfg)
run 0 "$K" p.cfg --print
has "device_vendor=Acme"
lacks "Written configuration page to file"
[ "$(stat -c %i p.cfg)" = "$ino" ] && cmp -s p.cfg good.cfg || bad "--print rewrote the page"
run 0 "$K" missing.cfg --print
has "Initialized new configuration page (512)"
has "Parameters:"
has "Written configuration page to file"
[ "$(stat -c %s missing.cfg 2>/dev/null)" = 512 ] && [ "$(hexat missing.cfg 0 5)" = "4b 52 43 46 00" ] ||
  bad "--print of a missing file: new page not written"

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

# Where the page is written. A file of one link owned by the user, in a folder the user may
# write, is replaced through a new file and keeps its mode. Hard links, another owner or a
# folder the user cannot write: the page is written over in place, and the file keeps its
# inode, mode, owner and links. A file the user may not write is refused.
# as_user CMD...: runs CMD as an unprivileged user when the tests run as root.
as_user() { if [ "$(id -u)" = 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi; }
chmod 755 "$work"
run 0 "$K" m.cfg --board_name M
chmod 640 m.cfg
run 0 "$K" m.cfg --board_name N
[ "$(stat -c %a m.cfg)" = 640 ] && [ "$(hexat m.cfg 4 4)" = "04 01 4e 00" ] || bad "replaced page: mode or contents"
run 0 "$K" h.cfg --board_name H
ln h.cfg h2.cfg
ino=$(stat -c %i h.cfg)
run 0 "$K" h.cfg --board_name I
[ "$(stat -c %i h.cfg)" = "$ino" ] && [ "$(stat -c %h h.cfg)" = 2 ] && cmp -s h.cfg h2.cfg &&
  [ "$(hexat h2.cfg 4 4)" = "04 01 49 00" ] || bad "hard-linked page: links broken or not written"
# A write that fails in place leaves the page it held, and says so.
cp h.cfg before.cfg
run 2 sh -c "ulimit -f 0; trap '' XFSZ; exec \"$K\" h.cfg --board_name J"
has "Cannot write to file h.cfg"
has "The file still holds the page read from it"
cmp -s h.cfg before.cfg && [ "$(stat -c %i h.cfg)" = "$ino" ] || bad "a failed write in place changed the page"
mkdir ro && run 0 "$K" ro/p.cfg --board_name R && chmod 666 ro/p.cfg
if [ "$(id -u)" = 0 ]; then
  chown 65534:65534 h.cfg
  run 0 "$K" h.cfg --board_name O
  [ "$(stat -c %u:%g:%i h.cfg)" = "65534:65534:$ino" ] || bad "page of another owner: owner or inode changed"
fi
[ "$(id -u)" = 0 ] && chown 65534:65534 ro/p.cfg
chmod 555 ro
ino=$(stat -c %i ro/p.cfg)
run 0 as_user "$K" ro/p.cfg --board_name S
[ "$(stat -c %i ro/p.cfg)" = "$ino" ] && [ "$(hexat ro/p.cfg 4 4)" = "04 01 53 00" ] ||
  bad "page in a folder the user cannot write"
cp ro/p.cfg before.cfg
chmod 444 ro/p.cfg
run 2 as_user "$K" ro/p.cfg --board_name T
has "Cannot write to file ro/p.cfg"
cmp -s ro/p.cfg before.cfg || bad "a page the user may not write was changed"
chmod 755 ro
[ "$(id -u)" = 0 ] && chown 65534:65534 ro
run 2 as_user "$K" ro/p.cfg --board_name U
has "Cannot write to file ro/p.cfg"
cmp -s ro/p.cfg before.cfg || bad "a read-only page in the user's own folder was replaced"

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
