#!/usr/bin/env bash
# Drives flashdrv-sfdp-1 through bin/flashprog on the serial-NOR bench board, the way the
# debug server runs it: start with the published variant (the descriptor Init rebuilt
# from the flash's SFDP tables), program 192 KB with sector hashing, verify, read back
# through the memory-mapped window, and a second run that finds every sector unchanged.
# Usage: flashprog_sfdp_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"
flash_dirs=(--flash-dir "$bindir/Flash")
E=FMK_DEBUG_TRACE=0x4

config sfdp simprobe/configs/sfdp1.json
F=$work/F
random_file "$F" 0x30000 45

check "program" sfdp 0 "Nc: Flash variant 'JEDEC_SFDP_Device' detected (16MB = 256*64K at 0x60000000)
flashprog: program 0x60020000 $F - OK
flashprog: verify 0x60020000 $F - OK" \
  flashdrv-sfdp-1.elf start "program 0x60020000 $F" "verify 0x60020000 $F" "read 0x60020000 0x30000 $work/out" end
same_bytes "read back differs" "$work/out" "$F"
same_bytes "the chip does not hold the data" "$work/sfdp.A1" "$F" 0x20000
check "again" sfdp 0 "Sectors written: 0, unchanged: 3, total: 3" flashdrv-sfdp-1.elf start "program 0x60020000 $F" end

[ $fail = 0 ] && echo "flashprog sfdp: all checks passed"
exit $fail
