#!/usr/bin/env bash
# flashdrv-run with the boot-ROM flash-interface images on their bench boards: romapi-2
# erases the chip, programs 16 KB through the secure alias, blank-checks, hashes 34
# units (the last two erased) and dumps; romapi-5 hashes a sector that is partly
# erased; bad input (an unaligned erase, a CPU read of an erased unit, a secure address
# reaching the ROM) ends as the ROM or the runner says.
# Usage: romapi_cli.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 src=$2
R=$build/bin/flashdrv-run
F=$build/bin/Flash
T=$(mktemp -d "${TMPDIR:-/tmp}/romapi.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
has() { grep -qF -- "$2" "$1" || bad "$3: '$2' missing in: $(cat "$1")"; }

# A copy of a config with its flash in $T.
config() {  # NAME SOURCE
  python3 - "$src/simprobe/configs/$2.json" "$T/$1.json" "$T/$1.bin" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
for m in c["targets"][0]["memory"]:
    if m["kind"] == "flash":
        m["backing_file"] = sys.argv[3]
json.dump(c, open(sys.argv[2], "w"))
PY
}
fnv() {  # FILE OFFSET LENGTH [ZEROS]: FNV-1a of the bytes, then ZEROS zero bytes
  python3 - "$@" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()[int(sys.argv[2], 0):][:int(sys.argv[3], 0)]
d += bytes(int(sys.argv[4], 0) if len(sys.argv) > 4 else 0)
h = 0x811C9DC5
for x in d: h = ((h ^ x) * 0x01000193) & 0xFFFFFFFF
print("0x%08X" % h)
PY
}
head -c 16384 /dev/urandom >"$T/P"
zero512=$(fnv /dev/null 0 0 512)

# 1. romapi-2: chip, program, blank, hash, dump.
config r2 romapi2
"$R" --config "$T/r2.json" --image "$F/flashdrv-romapi-2.elf" -c 'chip' -c "program 0x10000000 $T/P" \
  -c 'blank 0x10004000 2' -c 'hash 0x10000000 34' -c "dump 0x10000000 0x4000 $T/out" >"$T/o2" 2>&1 \
  || bad "romapi-2 exit $?: $(cat "$T/o2")"
grep -q "devtype 8 dev_addr 0x10000000 dev_size 0x0009D800 page_size 0x200 sectors 0x200@0x0$" "$T/o2" \
  || bad "romapi-2 descriptor line: $(cat "$T/o2")"
has "$T/o2" "variant 'QM56A90 (630KB) (Secure)'" variant
grep '^cmd ' "$T/o2" | grep -v ' status 0x00 ' && bad "a romapi-2 command failed"
grep -q "^kind 0x01000001 hashes .* $zero512 $zero512\$" "$T/o2" || bad "the last two hashes are not of 512 zeros: $(grep hashes "$T/o2")"
first=$(fnv "$T/P" 0 512)
grep -q "^kind 0x01000001 hashes $first " "$T/o2" || bad "first hash is not the pattern's: $(grep hashes "$T/o2")"
cmp -s "$T/out" "$T/P" || bad "romapi-2 dump differs from the pattern"

# 2. romapi-5: 0xA00 bytes into a 4 KB sector hash with 0x600 zeros, no erased unit read.
config r5 romapi5
head -c 2560 "$T/P" >"$T/A"
"$R" --config "$T/r5.json" --image "$F/flashdrv-romapi-5.elf" -c 'erase 0x10000000 1' -c "program 0x10000000 $T/A" \
  -c 'hash 0x10000000 1' >"$T/o5" 2>&1 || bad "romapi-5 exit $?: $(cat "$T/o5")"
has "$T/o5" "page_size 0x200 sectors 0x1000@0x0" "romapi-5 descriptor"
has "$T/o5" "kind 0x01000001 hashes $(fnv "$T/A" 0 0xA00 0x600)" "romapi-5 hash"

# 3. Bad input.
config r2b romapi2
"$R" --config "$T/r2b.json" --image "$F/flashdrv-romapi-2.elf" -c 'erase 0x10000000 1' -c "program 0x10000000 $T/A" \
  -c 'raw 8 0x10000100 0 1' -c "dump 0x10000000 0x200 $T/d" >"$T/ob" 2>&1 || bad "unaligned erase exit $?"
has "$T/ob" "cmd 0x0008 status 0x01 result 0x00000003" "unaligned erase"
cmp -s "$T/d" <(head -c 512 "$T/A") || bad "the unaligned erase changed the flash"
"$R" --config "$T/r2b.json" --image "$F/flashdrv-romapi-2.elf" -c 'erase 0x10004000 1' -c "verify 0x10004000 $T/A" \
  >"$T/oe" 2>"$T/ee" && bad "a read of an erased unit did not end the run"
[ "$(wc -l <"$T/ee")" = 1 ] && grep -q "read of an erased ECC unit at 0x00004000" "$T/ee" \
  || bad "erased read line: $(cat "$T/ee")"
config r3 romapi3
"$R" --config "$T/r3.json" --image "$F/flashdrv-romapi-8.elf" -c 'erase 0x10004000 1' >"$T/os" 2>&1 \
  || bad "secure address exit $?"
has "$T/os" "cmd 0x0008 status 0x01 result 0x0000000E" "secure address refused"

[ $fail = 0 ] && echo "flashdrv-run romapi: all checks passed"
exit $fail
