#!/usr/bin/env bash
# flashdrv-run end to end: the mailbox lines of the test image, a 40 KB program/verify/
# hash/dump round trip into a backing file, and each kind of bad input (also a folder, an
# endless device or a FIFO in place of a file) ending the run with one line that names it.
# Usage: runner_cli.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 src=$2
run=$build/bin/flashdrv-run
img=$build/tests/Flash
T=$(mktemp -d "${TMPDIR:-/tmp}/drvrun.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
has() { grep -qF -- "$2" "$1" || bad "$3: '$2' missing in: $(cat "$1")"; }

# A copy of cm4.json with its flash in $T, changed by a python expression on the target t.
config() {  # NAME EXPR
  python3 - "$src/simprobe/configs/cm4.json" "$T/$1.json" "$T/$1.bin" "$2" <<'PY'
import json, sys
c = json.load(open(sys.argv[1])); t = c["targets"][0]
t["memory"][0]["backing_file"] = sys.argv[3]
exec(sys.argv[4])
json.dump(c, open(sys.argv[2], "w"))
PY
}

# 1. The commands every image answers the same way.
config plain "pass"
"$run" --config "$T/plain.json" --image "$img/simtest.elf" -c 'raw 1 0 0 0' -c 'raw 0x4000 0 0 0' \
  -c 'raw 0x180 0 0 0' -c 'erase 0 1' >"$T/out" 2>&1 || bad "raw commands exit $?"
grep -q "^descriptor name 'SIMTEST flashctl .*' devtype 5 dev_addr 0x00000000 dev_size 0x00080000 page_size 0x100 sectors 0x1000@0x0$" "$T/out" \
  || bad "descriptor line: $(cat "$T/out")"
has "$T/out" "init status 0x00 result 0x00000000" init
has "$T/out" "cmd 0x0001 status 0x03 result 0x00000001" init-as-command
has "$T/out" "cmd 0x4000 status 0x03 result 0x00004000" program-sectors
has "$T/out" "cmd 0x0180 status 0x00 result 0x00000000" close
has "$T/out" "cmd 0x0008 status 0x00" erase

# 2. 40 KB at 0x13000: erase, program, verify, hash, dump, and the backing file.
head -c 40960 /dev/urandom >"$T/p"
"$run" --config "$T/plain.json" --cpu cortex-m0 --image "$img/simtest.elf" -c 'erase 0x13000 10' \
  -c "program 0x13000 $T/p" -c "verify 0x13000 $T/p" -c 'hash 0x13000 10' -c "dump 0x13000 40960 $T/d" \
  >"$T/out" 2>&1 || bad "round trip exit $?"
[ "$(grep -c '^cmd ' "$T/out")" = $((1 + 160 + 10 + 1)) ] || bad "round trip command count: $(grep -c '^cmd ' "$T/out")"
grep '^cmd ' "$T/out" | grep -v ' status 0x00 ' && bad "a round-trip command failed"
want=$(python3 - "$T/p" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
def fnv(b):
    h = 0x811C9DC5
    for x in b: h = ((h ^ x) * 0x01000193) & 0xFFFFFFFF
    return h
print("kind 0x01000001 hashes " + " ".join("0x%08X" % fnv(d[i:i + 4096]) for i in range(0, len(d), 4096)))
PY
)
has "$T/out" "$want" hashes
cmp -s "$T/d" "$T/p" || bad "dump differs from the pattern"
cmp -s -i 0x13000:0 -n 40960 "$T/plain.bin" "$T/p" || bad "backing file does not hold the pattern"
# One byte of the copy differs from the pattern (inverted, so it differs whatever it was).
python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[20000] ^= 0xFF; open(sys.argv[2], "wb").write(d)' "$T/p" "$T/q"
"$run" --config "$T/plain.json" --image "$img/simtest.elf" -c "verify 0x13000 $T/q" >"$T/out" 2>&1 || bad "verify exit $?"
grep -qi "status 0x01 result 0x0000000a" "$T/out" || bad "verify-changed: $(cat "$T/out")"

# 3. Bad input: a non-zero exit and one line naming the problem.
refuse() {  # WHAT EXPECTED ARGS...
  local what=$1 want=$2; shift 2
  timeout 60 "$run" "$@" >"$T/out" 2>"$T/err"
  local rc=$?
  [ $rc -ne 0 ] || bad "$what: exit 0"
  [ "$(wc -l <"$T/err")" = 1 ] || bad "$what: not one line: $(cat "$T/err")"
  has "$T/err" "$want" "$what"
}
echo hello >"$T/text.elf"
refuse "text image" "not an ELF file" --config "$T/plain.json" --image "$T/text.elf"
python3 - "$img/simtest.elf" "$T/long.elf" <<'PY'
import struct, sys
f = bytearray(open(sys.argv[1], "rb").read())
phoff, = struct.unpack_from("<I", f, 28)
off, = struct.unpack_from("<I", f, phoff + 4); filesz, = struct.unpack_from("<I", f, phoff + 16)
struct.pack_into("<I", f, off + 16, filesz + 0x100)
open(sys.argv[2], "wb").write(f)
PY
refuse "image_size past the file" "runs past the file bytes" --config "$T/plain.json" --image "$T/long.elf"
refuse "call protocol" "call protocol" --config "$T/plain.json" --image "$img/simcall.elf"
refuse "overrun" "write to 0x" --config "$T/plain.json" --image "$img/simtest-overrun.elf"
config never 't["faults"] = {"flash_never_complete": True}'
# a budget past 64 bits is refused, not taken as the largest one
refuse "budget past 64 bits" 'bad --budget "18446744073709551616"' \
  --config "$T/plain.json" --budget 18446744073709551616 --image "$img/simtest.elf"
refuse "never complete" "budget of 200000 instructions spent with COMMAND 0x0008 still set" \
  --config "$T/never.json" --budget 200000 --image "$img/simtest.elf" -c 'erase 0 1'
config badkey 't["devices"][0]["bogus"] = 1'
refuse "unknown flashctl key" "targets[0].devices[0].bogus" --config "$T/badkey.json" --image "$img/simtest.elf"
config noflash 't["devices"][0]["flash"] = "ram"'
refuse "flash names no flash" "targets[0].devices[0].flash" --config "$T/noflash.json" --image "$img/simtest.elf"
refuse "unknown target" "no target named" --config "$T/plain.json" --target nope --image "$img/simtest.elf"
refuse "unknown command" "unknown command" --config "$T/plain.json" --image "$img/simtest.elf" -c 'frobnicate'
# Files that are not regular files (a folder, an endless device, a FIFO without a writer)
# are refused at once, and a dump the output cannot take fails.
mkdir "$T/dir"
mkfifo "$T/fifo"
for f in "$T/dir:Is a directory" "/dev/zero:not a regular file" "$T/fifo:not a regular file"; do
  path=${f%%:*} why=${f#*:}
  refuse "config $path" "cannot read $path: $why" --config "$path" --image "$img/simtest.elf"
  refuse "image $path" "cannot read $path: $why" --config "$T/plain.json" --image "$path"
  refuse "program $path" "program 0 $path: cannot read $path: $why" --config "$T/plain.json" --image "$img/simtest.elf" \
    -c "program 0 $path"
done
refuse "dump into a full device" "dump 0 16 /dev/full: cannot write /dev/full" --config "$T/plain.json" \
  --image "$img/simtest.elf" -c 'dump 0 16 /dev/full'

[ $fail = 0 ] && echo "runner_cli: all checks passed"
exit $fail
