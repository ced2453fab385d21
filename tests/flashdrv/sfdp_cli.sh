#!/usr/bin/env bash
# flashdrv-sfdp-1 through flashdrv-run on the serial-NOR board: a 128 KB erase, program,
# verify, hash and dump round trip, the bad arguments the image refuses without touching
# the flash, a blank SFDP space, and bad keys of the controller and chip models.
# Usage: sfdp_cli.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 src=$2
T=$(mktemp -d "${TMPDIR:-/tmp}/sfdpcli.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
has() { grep -qF -- "$2" "$1" || bad "$3: '$2' missing in: $(head -c 3000 "$1")"; }

# A copy of sfdp1.json with its chip in $T, changed by a python expression on the chip ch.
config() {  # NAME EXPR
  python3 - "$src/simprobe/configs/sfdp1.json" "$T/$1.json" "$T/$1.bin" "$2" <<'PY'
import json, sys
c = json.load(open(sys.argv[1])); x = c["targets"][0]["devices"][0]; ch = x["ports"]["A1"]
ch["backing_file"] = sys.argv[3]
exec(sys.argv[4])
json.dump(c, open(sys.argv[2], "w"))
PY
}
R() { "$build/bin/flashdrv-run" --config "$T/$1.json" --image "$build/bin/Flash/flashdrv-sfdp-1.elf" "${@:2}"; }

# Round trip.
config plain "pass"
head -c 131072 /dev/urandom >"$T/P"
R plain -c 'erase 0x60000000 2' -c "program 0x60000000 $T/P" -c "verify 0x60000000 $T/P" -c 'hash 0x60000000 2' \
  -c "dump 0x60000000 0x20000 $T/out" >"$T/log" 2>&1 || bad "round trip exit $?"
grep -q "^init status 0x2000[0-9A-F]* result 0x00000000$" "$T/log" || bad "init line: $(head -1 "$T/log")"
grep -q "^descriptor name '.*' devtype 10 dev_addr 0x60000000 dev_size 0x01000000 page_size 0x4000 sectors 0x10000@0x0$" "$T/log" \
  || bad "descriptor line: $(head -3 "$T/log")"
has "$T/log" "variant 'JEDEC_SFDP_Device'" variant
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

# Bad arguments: refused before anything is erased or programmed.
R plain -c 'raw 2 0x60000000 0x200057D8 0x180' -c 'raw 8 0x5FFF0000 0 1' -c 'raw 8 0x60FF0000 0 2' >"$T/log" 2>&1 \
  || bad "bad arguments exit $?"
has "$T/log" "cmd 0x0002 status 0x01 result 0x0000000C" "partial page"
has "$T/log" "cmd 0x0008 status 0x01 result 0x00000003" "erase below the flash"
[ "$(grep -c 'result 0x00000003' "$T/log")" = 2 ] || bad "erase past the end: $(cat "$T/log")"
cmp -s -n 131072 "$T/plain.bin" "$T/P" || bad "refused commands changed the flash"

# A blank SFDP space: every command answers InitFailed with 20107.
head -c 256 /dev/zero | tr '\0' '\377' >"$T/blank.sfdp"
config blank "ch['sfdp_file'] = '$T/blank.sfdp'; ch.pop('quad_enable')"
R blank -c 'erase 0x60000000 1' -c "program 0x60000000 $T/P" >"$T/log" 2>&1 || bad "blank exit $?"
has "$T/log" "init status 0x00 result 0x00004E8B" "blank init"
[ "$(grep -c 'status 0x40 result 0x00004E8B' "$T/log")" -ge 2 ] || bad "blank commands: $(cat "$T/log")"

# Bad keys of the new models: one line naming the key.
refuse() {  # WHAT EXPECTED CONFIG
  R "$3" >"$T/out" 2>"$T/err"
  [ $? -ne 0 ] || bad "$1: exit 0"
  [ "$(wc -l <"$T/err")" = 1 ] || bad "$1: not one line: $(cat "$T/err")"
  has "$T/err" "$2" "$1"
}
config k1 "ch['bogus'] = 1"
refuse "unknown chip key" "targets[0].devices[0].ports.A1.bogus" k1
config k2 "ch['jedec_id'] = 'EF40G8'"
refuse "bad jedec_id" "targets[0].devices[0].ports.A1.jedec_id" k2
config k3 "x['read_buffer'] = 'lots'"
refuse "bad read_buffer" "targets[0].devices[0].read_buffer" k3
config k4 "x['windows'][0]['size'] = '512M'"
refuse "window too large" "targets[0].devices[0].windows[0].size" k4

[ $fail = 0 ] && echo "sfdp_cli: all checks passed"
exit $fail
