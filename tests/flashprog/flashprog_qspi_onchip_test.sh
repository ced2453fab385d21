#!/usr/bin/env bash
# Drives flashdrv-ctl-1 (quad-SPI serial NOR) and flashdrv-ctl-2 (on-chip flash with a
# configuration page) through bin/flashprog on copies of their bench boards with backing
# files of their own: start, program, verify, read back and end. The on-chip flash holds
# a configuration page and its data block, which must read back unchanged; the serial
# NOR run names the part it found. Init erases the configuration page and only Close
# (the host's end) writes it back, so the page is read after the end.
# Usage: flashprog_qspi_onchip_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
flash=$bindir/Flash
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
preload=${PELLOW_SIM_PRELOAD:-$bindir/libsimprobe.so}
. "$(dirname "$0")/../common/free_port.sh"
port=$(free_port)
export FMK_DEBUG_SRV_TO_MS=${FMK_DEBUG_SRV_TO_MS:-20000}

python3 - "$src/simprobe/configs" "$work" <<'PY'
import json, random, struct, sys
configs, w = sys.argv[1:3]
random.seed(47)
# ctl-2: the flash file holds a configuration page (word 8 = 1, word 9 the block in the
# write alias, word 10 its size) and a 64-byte block at 0x7E000.
c = json.load(open(configs + "/ctl2.json"))
for m in c["targets"][0]["memory"]:
    if m["kind"] == "flash":
        m["backing_file"] = w + "/ctl2.flash"
json.dump(c, open(w + "/ctl2.json", "w"))
page = bytearray(random.randrange(256) for _ in range(48))
struct.pack_into("<3I", page, 32, 1, 0x2107E000, 64)
image = bytearray(b"\xff" * 0x80000)
image[0x7F800:0x7F830] = page
image[0x7E000:0x7E040] = bytes(random.randrange(256) for _ in range(64))
open(w + "/ctl2.flash", "wb").write(image)
open(w + "/cfg.expect", "wb").write(page)
# A: 64 KB whose vector checksum (word 7) and boot marker (word at 0x20) already hold
# what the driver writes.
a = bytearray(random.randrange(256) for _ in range(0x10000))
struct.pack_into("<I", a, 28, (-sum(struct.unpack_from("<7I", a))) & 0xFFFFFFFF)
struct.pack_into("<I", a, 32, 0x000AA8FF)
open(w + "/A", "wb").write(a)
# ctl-1: the serial NOR chip in a file of its own.
c = json.load(open(configs + "/ctl1.json"))
c["targets"][0]["devices"][0]["chip"]["backing_file"] = w + "/ctl1.nor"
json.dump(c, open(w + "/ctl1.json", "w"))
open(w + "/F", "wb").write(bytes(random.randrange(256) for _ in range(0x10000)))
PY

# run WHAT CONFIG IMAGE OP...: flashprog with the ops; output in $work/WHAT.log.
run() {
  local what=$1 cfg=$2 image=$3 rc
  shift 3
  env LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/$cfg.json" "$bindir/flashprog" --pellow-port "$port" \
    --flash-dir "$flash" "$image" "$@" >"$work/$what.log" 2>&1
  rc=$?
  if [ "$rc" != 0 ]; then
    echo "FAIL: $what: exit $rc"
    sed 's/^/    /' "$work/$what.log" | tail -30
    fail=1
  fi
}

run ctl-2 ctl2 flashdrv-ctl-2.elf start "program 0 $work/A" "verify 0 $work/A" "read 0 0x10000 $work/a.out" \
  end "read 0x7F800 0x30 $work/cfg.out" "read 0x7E000 0x40 $work/block.out"
cmp -s "$work/A" "$work/a.out" || { echo "FAIL: ctl-2: read back differs"; fail=1; }
cmp -s "$work/cfg.expect" "$work/cfg.out" || { echo "FAIL: ctl-2: the configuration page changed"; fail=1; }
python3 - "$work" <<'PY' || { echo "FAIL: ctl-2: the data block changed"; fail=1; }
import sys
w = sys.argv[1]
sys.exit(open(w + "/ctl2.flash", "rb").read()[0x7E000:0x7E040] != open(w + "/block.out", "rb").read())
PY

FMK_DEBUG_TRACE=0x4 run ctl-1 ctl1 flashdrv-ctl-1.elf start "program 0x1F010000 $work/F" "verify 0x1F010000 $work/F" \
  "read 0x1F010000 0x10000 $work/f.out" end
cmp -s "$work/F" "$work/f.out" || { echo "FAIL: ctl-1: read back differs"; fail=1; }
grep -qF "Nc: Flash variant 'W25Q32BV' detected (4MB = 1024*4K at 0x1F000000)" "$work/ctl-1.log" ||
  { echo "FAIL: ctl-1: no variant line naming W25Q32BV"; sed 's/^/    /' "$work/ctl-1.log" | head -20; fail=1; }

[ $fail = 0 ] && echo "flashprog quad-SPI and on-chip chain: all checks passed"
exit $fail
