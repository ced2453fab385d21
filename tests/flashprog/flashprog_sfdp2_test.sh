#!/usr/bin/env bash
# Drives flashdrv-sfdp-2 through bin/flashprog on the octal serial-NOR bench board, the
# way the debug server runs it: start with the descriptor Init published for the 64 MB
# octal flash, program and verify 256 KB, and read it back through the flash window.
# Usage: flashprog_sfdp2_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"
flash_dirs=(--flash-dir "$bindir/Flash")
E=FMK_DEBUG_TRACE=0x4

config oct simprobe/configs/sfdp2-octal.json
F=$work/F
random_file "$F" 0x40000 46

check "program" oct 0 "Nc: Flash variant 'SFDP serial NOR, quad or octal 
(64MB = 16384*4K at 0x8000000)
flashprog: program 0x08000000 $F - OK
flashprog: verify 0x08000000 $F - OK" \
  flashdrv-sfdp-2.elf start "program 0x08000000 $F" "verify 0x08000000 $F" "read 0x08000000 0x40000 $work/out" end
same_bytes "read back differs" "$work/out" "$F"
same_bytes "the chip does not hold the data" "$work/oct.A1" "$F"

[ $fail = 0 ] && echo "flashprog sfdp2: all checks passed"
exit $fail
