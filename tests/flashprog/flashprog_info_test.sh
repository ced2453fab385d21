#!/usr/bin/env bash
# Drives bin/flashprog's "info" (no probe) over the built simtest image and hand-patched
# copies: the driver description and its overrides, the layout and sector lines, a
# missing driver, a sector list the map cannot hold, and a device of 65536 sectors.
# Usage: flashprog_info_test.sh BIN_DIR BUILD_DIR
set -u
bindir=${1:?bin dir}
bin=$bindir/flashprog
flash=${2:?build dir}/tests/Flash
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"

# check "<what>" "<expected rc>" "<lines, one per line, each must appear>" command...
check() {
  local what=$1 rc_want=$2 want=$3; shift 3
  local out
  out=$("$@" 2>&1)
  expect "$what" "$rc_want" "$want" "$?" "$out"
}

FP="$bin --flash-dir $flash"
check "description" 0 "Nc: Non-default FMK_DEBUG_TRACE set (to 0x400)
Nc: Driver 'page' size 256 (0x100) cache size 4096 (0x1000)
Nc: (Driver has verify, erase multiple, chip erase, single-page verifies on program, erased areas readable, sector checksum)
Nc: (allow background transfers, erase sector quantum 0x1)
Nc: (needs reset always)
flashprog: layout 512KB = 128*4K at 0x0
flashprog: sectors 128
flashprog: info - OK (" env FMK_DEBUG_TRACE=0x400 $FP simtest.elf info
check "no hashing" 0 "readable, no sector checksum)" env FMK_DEBUG_TRACE=0x400 $FP --no-flash-hashing simtest.elf info
out=$(env FMK_DEBUG_TRACE=0x400 FMK_DEBUG_FLASHPOLL_MS=7 $FP simtest.elf info 2>&1)
if ! grep -A1 -F "Nc: Non-default FMK_DEBUG_TRACE set (to 0x400)" <<<"$out" | grep -qxF "Nc: Non-default FMK_DEBUG_FLASHPOLL_MS set (to 7 ms)"; then
  echo "FAIL: poll period line after the trace line"; sed 's/^/    /' <<<"$out"; fail=1
fi
check "missing driver" 1 "Ef: VendorFlashInit: Flash driver file not found.
flashprog: info - Ef(44): Flash driver version is unknown." $FP nosuch.elf info

# Patched copies: a 40-entry sector list, and 4 KiB sectors over 256 MiB.
python3 - "$flash/simtest.elf" "$work" <<'PY' || { echo "FAIL: patching"; exit 1; }
import struct, sys
src, work = sys.argv[1], sys.argv[2]
elf = bytearray(open(src, 'rb').read())
phoff, = struct.unpack_from('<I', elf, 28)
phnum, = struct.unpack_from('<H', elf, 44)
for i in range(phnum):
    p_type, p_off, p_vaddr, p_paddr, p_filesz = struct.unpack_from('<5I', elf, phoff + 32 * i)
    if p_type == 1 and p_filesz >= 52 and elf[p_off + 2:p_off + 10] == bytes([1, 0x23, 0x45, 0, 0, 0x54, 0x32, 0x10]):
        break
load, size = struct.unpack_from('<II', elf, p_off + 12)
info, = struct.unpack_from('<I', elf, p_off + 40)
d = p_off + info - load
big = bytearray(elf)
struct.pack_into('<I', big, d + 72, 0x10000000)
open(work + '/big.elf', 'wb').write(big)
# Forty entries in place of one: the list grows at the end of the segment.
entries = b''.join(struct.pack('<II', 0x1000, n * 0x2000) for n in range(40)) + b'\xff' * 8
head = elf[:d + 96]
tail = elf[p_off + size:]
grow = len(entries) - 16
many = bytearray(head + entries + tail)
struct.pack_into('<I', many, phoff + 32 * i + 16, p_filesz + grow)
struct.pack_into('<I', many, p_off + 16, size + grow)
shoff, = struct.unpack_from('<I', many, 32)
if shoff > p_off:
    struct.pack_into('<I', many, 32, shoff + grow)
for j in range(phnum):
    o, = struct.unpack_from('<I', many, phoff + 32 * j + 4)
    if j != i and o > p_off:
        struct.pack_into('<I', many, phoff + 32 * j + 4, o + grow)
open(work + '/many.elf', 'wb').write(many)
PY
check "40 entries" 0 "Nf: WARNING - sector list of 40 entries exceeds the 32 the sector map holds - no sectors
flashprog: sectors 0" $FP "$work/many.elf" info
check "256 MiB" 0 "flashprog: layout 256MB = 65536*4K at 0x0
flashprog: sectors 65536" $FP "$work/big.elf" info

[ $fail = 0 ] && echo "flashprog info: all checks passed"
exit $fail
