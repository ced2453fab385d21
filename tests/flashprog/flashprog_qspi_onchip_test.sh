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
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"
flash_dirs=(--flash-dir "$bindir/Flash")

config ctl2 simprobe/configs/ctl2.json
config ctl1 simprobe/configs/ctl1.json
random_file "$work/F" 0x10000 47
python3 - "$work" <<'PY'
import random, struct, sys
w = sys.argv[1]
random.seed(47)
# ctl-2: the flash file holds a configuration page (word 8 = 1, word 9 the block in the
# write alias, word 10 its size) and a 64-byte block at 0x7E000.
page = bytearray(random.randbytes(48))
struct.pack_into("<3I", page, 32, 1, 0x2107E000, 64)
image = bytearray(b"\xff" * 0x80000)
image[0x7F800:0x7F830] = page
image[0x7E000:0x7E040] = random.randbytes(64)
open(w + "/ctl2.bin", "wb").write(image)
open(w + "/cfg.expect", "wb").write(page)
open(w + "/block.expect", "wb").write(image[0x7E000:0x7E040])
# A: 64 KB whose vector checksum (word 7) and boot marker (word at 0x20) already hold
# what the driver writes.
a = bytearray(random.randbytes(0x10000))
struct.pack_into("<I", a, 28, (-sum(struct.unpack_from("<7I", a))) & 0xFFFFFFFF)
struct.pack_into("<I", a, 32, 0x000AA8FF)
open(w + "/A", "wb").write(a)
PY

check ctl-2 ctl2 0 "" flashdrv-ctl-2.elf start "program 0 $work/A" "verify 0 $work/A" "read 0 0x10000 $work/a.out" \
  end "read 0x7F800 0x30 $work/cfg.out" "read 0x7E000 0x40 $work/block.out"
same_bytes "ctl-2: read back differs" "$work/a.out" "$work/A"
same_bytes "ctl-2: the configuration page changed" "$work/cfg.out" "$work/cfg.expect"
same_bytes "ctl-2: the data block changed" "$work/block.out" "$work/block.expect"

E=FMK_DEBUG_TRACE=0x4
check ctl-1 ctl1 0 "Nc: Flash variant 'W25Q32BV' detected (4MB = 1024*4K at 0x1F000000)" flashdrv-ctl-1.elf start \
  "program 0x1F010000 $work/F" "verify 0x1F010000 $work/F" "read 0x1F010000 0x10000 $work/f.out" end
same_bytes "ctl-1: read back differs" "$work/f.out" "$work/F"

[ $fail = 0 ] && echo "flashprog quad-SPI and on-chip chain: all checks passed"
exit $fail
