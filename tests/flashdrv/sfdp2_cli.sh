#!/usr/bin/env bash
# flashdrv-sfdp-2 through flashdrv-run on the quad and octal serial-NOR boards: a 128 KB
# erase, program, verify, hash and window dump round trip on each, an erase below the
# flash refused before the chip sees it, and a chip that never leaves busy, which only
# the runner's budget ends (the image has no time-out of its own).
# Usage: sfdp2_cli.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 src=$2
T=$(mktemp -d "${TMPDIR:-/tmp}/sfdp2cli.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
has() { grep -qF -- "$2" "$1" || bad "$3: '$2' missing in: $(head -c 3000 "$1")"; }

# A copy of a board with its chip in $T, changed by a python expression on config c.
config() {  # BOARD NAME EXPR
  python3 - "$src/simprobe/configs/$1" "$T/$2.json" "$T/$2.bin" "$3" <<'PY'
import json, sys
c = json.load(open(sys.argv[1])); ch = c["targets"][0]["devices"][0]["ports"]["A1"]
ch["backing_file"] = sys.argv[3]
exec(sys.argv[4])
json.dump(c, open(sys.argv[2], "w"))
PY
}
R() { "$build/bin/flashdrv-run" --config "$T/$1.json" --image "$build/bin/Flash/flashdrv-sfdp-2.elf" "${@:2}"; }

head -c 131072 /dev/urandom >"$T/P"
want=$(python3 - "$T/P" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
def fnv(b):
    h = 0x811C9DC5
    for x in b: h = ((h ^ x) * 0x01000193) & 0xFFFFFFFF
    return h
print("kind 0x01000001 hashes " + " ".join("0x%08X" % fnv(d[i:i + 4096]) for i in range(0, len(d), 4096)))
PY
)

round_trip() {  # BOARD NAME SIZE
  config "$1" "$2" "pass"
  R "$2" -c 'erase 0x08000000 32' -c "program 0x08000000 $T/P" -c "verify 0x08000000 $T/P" -c 'hash 0x08000000 32' \
    -c "dump 0x08000000 0x20000 $T/out" >"$T/log" 2>&1 || bad "$2 round trip exit $?"
  grep -q "^descriptor name '.*' devtype 5 dev_addr 0x08000000 dev_size $3 page_size 0x100 sectors 0x1000@0x0$" "$T/log" \
    || bad "$2 descriptor line: $(head -3 "$T/log")"
  grep '^cmd ' "$T/log" | grep -v ' status 0x00 ' && bad "$2: a round-trip command failed"
  has "$T/log" "$want" "$2 hashes"
  cmp -s "$T/out" "$T/P" || bad "$2: the window dump differs from the pattern"
  cmp -s -n 131072 "$T/$2.bin" "$T/P" || bad "$2: the chip's backing file does not hold the pattern"
}
round_trip sfdp2.json quad 0x01000000
round_trip sfdp2-octal.json octal 0x04000000

# An erase that starts below the flash would wrap onto its last sector: refused with 11.
R quad -c 'raw 8 0x07FFF000 0 1' -c 'raw 8 0x08FFF000 0 2' >"$T/log" 2>&1 || bad "bad input exit $?"
has "$T/log" "cmd 0x0008 status 0x01 result 0x0000000B" "erase below the flash"
[ "$(grep -c 'result 0x0000000B' "$T/log")" = 2 ] || bad "erase past the end: $(cat "$T/log")"
cmp -s -n 131072 "$T/quad.bin" "$T/P" || bad "refused erases changed the flash"

# A chip that never completes: the runner's budget ends the ProgramPage.
config sfdp2.json stuck "c['targets'][0]['faults'] = {'flash_never_complete': True}"
head -c 256 "$T/P" >"$T/page"
R stuck --budget 20000000 -c "program 0x08000000 $T/page" >"$T/log" 2>"$T/err"
[ $? -ne 0 ] || bad "stuck chip: exit 0"
has "$T/err" "budget of 20000000 instructions spent with COMMAND 0x0002 still set" "stuck chip"

[ $fail = 0 ] && echo "sfdp2_cli: all checks passed"
exit $fail
