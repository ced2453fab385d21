#!/usr/bin/env bash
# The boot-ROM serial-NOR images through flashdrv-run on the first build's board: a
# 128 KB erase, program, verify, hash and dump round trip with romnor-2, the same flash
# through romnor-1's secure alias, a partial ROM page refused before any ROM call, and a
# ROM whose configuration block gives no page size.
# Usage: romnor_cli.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 src=$2
T=$(mktemp -d "${TMPDIR:-/tmp}/romnorcli.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
has() { grep -qF -- "$2" "$1" || bad "$3: '$2' missing in: $(head -c 3000 "$1")"; }

# A copy of romnor-b1.json with its chip in $T, changed by a python expression on the
# serial-NOR stand-in r.
config() {  # NAME EXPR
  python3 - "$src/simprobe/configs/romnor-b1.json" "$T/$1.json" "$T/$1.bin" "$2" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
devs = {d["name"]: d for d in c["targets"][0]["devices"]}
devs["xspi"]["ports"]["A1"]["backing_file"] = sys.argv[3]
r = devs["rom"]
exec(sys.argv[4])
json.dump(c, open(sys.argv[2], "w"))
PY
}
R() { "$build/bin/flashdrv-run" --config "$T/$1.json" --image "$build/bin/Flash/flashdrv-romnor-$2.elf" "${@:3}"; }

config plain "pass"
head -c 131072 /dev/urandom >"$T/P"
R plain 2 -c 'erase 0x08000000 2' -c "program 0x08000000 $T/P" -c "verify 0x08000000 $T/P" -c 'hash 0x08000000 2' \
  -c "dump 0x08000000 0x20000 $T/out" >"$T/log" 2>&1 || bad "round trip exit $?"
grep -q "^descriptor .* devtype 10 dev_addr 0x08000000 dev_size 0x01000000 page_size 0x4000 sectors 0x10000@0x0$" "$T/log" \
  || bad "descriptor line: $(head -3 "$T/log")"
has "$T/log" "variant 'JEDEC_Corvane_Device'" variant
[ "$(grep -c '^cmd ' "$T/log")" -ge 4 ] || bad "commands missing: $(cat "$T/log")"
grep '^cmd ' "$T/log" | grep -v ' status 0x00 ' && bad "a round-trip command failed"
want=$(python3 - "$T/P" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
def fnv(b):
    h = 0x811C9DC5
    for x in b: h = ((h ^ x) * 0x01000193) & 0xFFFFFFFF
    return h
print("kind 0x01000001 hashes " + " ".join("0x%08X" % fnv(d[i:i + 65536]) for i in range(0, len(d), 65536)))
PY
)
has "$T/log" "$want" hashes
cmp -s "$T/out" "$T/P" || bad "dump differs from the pattern"
cmp -s -n 131072 "$T/plain.bin" "$T/P" || bad "the chip's backing file does not hold the pattern"

# romnor-1 reads the same flash through the secure alias and erases by its offset.
R plain 1 -c "dump 0x18000000 0x20000 $T/s" -c 'erase 0x18010000 1' -c "dump 0x08000000 0x20000 $T/after" >"$T/log" 2>&1 \
  || bad "secure alias exit $?"
cmp -s "$T/s" "$T/P" || bad "the secure alias does not read the pattern"
has "$T/log" "cmd 0x0008 status 0x00" "secure erase"
cmp -s -n 65536 "$T/after" "$T/P" || bad "the erase at 0x18010000 touched offset 0"
cmp -s -i 65536 "$T/after" <(head -c 131072 /dev/zero | tr '\0' '\377') || bad "offset 0x10000 not erased"

# A partial ROM page is refused before the ROM programs anything.
config fresh "pass"
R fresh 2 -c 'raw 2 0x08000000 0x10082760 0x180' >"$T/log" 2>&1 || bad "partial page exit $?"
has "$T/log" "cmd 0x0002 status 0x01 result 0x0000000C" "partial page"
[ -s "$T/fresh.bin" ] && cmp -s -n 512 "$T/fresh.bin" <(head -c 512 /dev/zero | tr '\0' '\377') \
  || { [ -s "$T/fresh.bin" ] && bad "the refused page reached the flash"; }

# No page size in the ROM's block: Init fails with 4 and every command says so.
config nopage "r['config'] = {'0x1C0': 0}"
R nopage 2 -c 'erase 0x08000000 1' -c 'raw 2 0x08000000 0x10082760 0x100' >"$T/log" 2>&1 || bad "zero page exit $?"
[ "$(grep -c 'status 0x40 result 0x00000004' "$T/log")" = 2 ] || bad "zero page: $(cat "$T/log")"

[ $fail = 0 ] && echo "romnor cli: all checks passed"
exit $fail
