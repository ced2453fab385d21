#!/usr/bin/env bash
# Drives bin/flashprog on the bench through the operations that do not program: erase
# (whole chip, by runs across a gap), read with progress, host verify and blank check (three
# attempts at the flash base), and addresses outside the flash. Flash contents are prepared in the backing file.
# Usage: flashprog_erase_read_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
flash=${2:?build dir}/tests/Flash
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"
flash_dirs=(--flash-dir "$flash")

C=simprobe/configs/cm4.json
config c $C
# Flash whose fully erased 256-byte units fault on reading (ECC flash).
config ecc $C 'for m in t["memory"]:
    if m["kind"] == "flash":
        m["fault_erased_reads"] = True
        m["read_unit"] = 256'
# Flash holds a pattern: every byte its offset's low byte, except one erased sector.
python3 - "$work/c.bin" "$work/data.bin" <<'PY'
import sys
img = bytearray(i & 0xFF for i in range(0x80000))
img[0x5000:0x6000] = b'\xff' * 0x1000
open(sys.argv[1], "wb").write(img)
open(sys.argv[2], "wb").write(img[0x1000:0x3000])
PY

check "verify and read" c 1 "flashprog: verify 0x1000 $work/data.bin - OK
flashprog: verify 0x1004 $work/data.bin - Ef(52): Manual verify of flash content failed
Ps: (  0) at 00000000: 0 bytes - 0/98304
Ps: ( 33) at 00000000: 32768 bytes - 32768/98304
Ps: ( 66) at 00008000: 32768 bytes - 65536/98304
Ps: (100) at 00010000: 32768 bytes - 98304/98304
flashprog: blank 0x5000 0x1000 - OK
flashprog: blank 0x4000 0x2000 - Ef(52): Manual verify of flash content failed" \
  -g simtest.elf start "verify 0x1000 $work/data.bin" "verify 0x1004 $work/data.bin" "read 0 0x18000 $work/out.bin" \
  "blank 0x5000 0x1000" "blank 0x4000 0x2000" end
if ! cmp -s <(head -c 98304 "$work/c.bin") "$work/out.bin"; then echo "FAIL: read back differs"; fail=1; fi

check "outside the flash" c 1 "flashprog: erase 0x90000 16 - Ef(8). Invalid address for flash operation - not in defined flash.
flashprog: blank 0x7F000 0x2000 - Ef(8). Invalid address for flash operation - not in defined flash.
flashprog: erase 0x100000000 16 - bad arguments" \
  simtest.elf start "erase 0x90000 16" "blank 0x7F000 0x2000" "erase 0x100000000 16" end

# A mismatch in a block at the flash base is tried three times (here past word 7, so no
# checksum patch); one elsewhere once.
python3 -c "open('$work/v40.bin','wb').write(b'\xff' * 64 + b'\x11')"
E=FMK_DEBUG_TRACE=0x2 check "verify retries at the base" c 1 \
  "flashprog: verify 0 $work/v40.bin - Ef(52): Manual verify of flash content failed
flashprog: verify 0x1000 $work/v40.bin - Ef(52): Manual verify of flash content failed" \
  simtest.elf start "erase 0 0x2000" "verify 0 $work/v40.bin" "verify 0x1000 $work/v40.bin" end
if [ "$(count 'Manual verify 00000000 [0x10 words] - verify failed at 00000040')" != 3 ] ||
   [ "$(count '(retried) Manual verify 00000000')" != 2 ] || [ "$(count 'Manual verify 00001000')" != 1 ]; then
  echo "FAIL: verify retries at the base"; grep -F 'Manual verify' <<<"$last_out"; fail=1
fi
# The same for a host blank check (flash erased up to 0x2000 by the check above): a block
# at the base that is not blank is tried three times, one elsewhere once.
E=FMK_DEBUG_TRACE=0x2 check "blank check retries at the base" c 1 \
  "flashprog: blank 0 0x3000 - Ef(52): Manual verify of flash content failed
flashprog: blank 0x3000 0x1000 - Ef(52): Manual verify of flash content failed" \
  simtest.elf start "blank 0 0x3000" "blank 0x3000 0x1000" end
if [ "$(count 'Manual verify 00000000 [0xC00 words] - verify failed at 00002000')" != 3 ] ||
   [ "$(count '(retried) Manual verify 00000000')" != 2 ] || [ "$(count 'Manual verify 00003000')" != 1 ]; then
  echo "FAIL: blank check retries at the base"; grep -F 'Manual verify' <<<"$last_out"; fail=1
fi

E=FMK_DEBUG_TRACE=0x10 check "erase by runs across a gap" c 0 "v.2 cmd 0008 (EraseSector) param [0003F000, 00000000, 00000001]
v.2 cmd 0008 (EraseSector) param [00050000, 00000000, 00000001]" simtest-dyn.elf start "erase 0x3F000 0x12000" end
if [ "$(count '(EraseSector)')" != 2 ]; then echo "FAIL: two EraseSector commands"; fail=1; fi

# Erases print no progress lines, also with -g.
E=FMK_DEBUG_TRACE=0x10 check "whole device" c 0 "(EraseChip)
v.2 cmd 0008 (EraseSector) param [00000000, 00000000, 00000080]
flashprog: blank 0 0xFFFFFFFF - OK" -g simtest.elf start mass eraseall "blank 0 0xFFFFFFFF" end
if [ "$(count ' sectors - ')" != 0 ]; then echo "FAIL: erase progress lines"; grep -F ' sectors - ' <<<"$last_out"; fail=1; fi

# ECC flash: a 512-byte page whose second half is erased reads as its data, then as
# erased bytes.
python3 - "$work/ecc.bin" <<'PY'
import sys
img = bytearray(b"\xff" * 0x80000)
img[0x6000:0x6100] = bytes((i * 7 + 3) & 0xFF for i in range(0x100))
open(sys.argv[1], "wb").write(img)
PY
E=FMK_DEBUG_FLASHERASED_WO=1 check "erased units fault" ecc 0 "flashprog: read 0x6000 0x200 $work/ecc.out - OK" \
  simtest.elf start "read 0x6000 0x200 $work/ecc.out" end
cmp -s <(head -c $((0x6200)) "$work/ecc.bin" | tail -c 512) "$work/ecc.out" || { echo "FAIL: erased units: read back differs"; fail=1; }

[ $fail = 0 ] && echo "flashprog erase/read: all checks passed"
exit $fail
