#!/usr/bin/env bash
# Drives the boot-ROM serial-NOR images through bin/flashprog on the boards of their
# builds, the way the debug server runs them: start, program, verify, read back and end
# for each of the eight images on a copy of its config whose chips keep their own
# backing files; then romnor-2's variant line and romnor-1 reading the same flash
# through the secure window.
# Usage: flashprog_romnor_chain_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"
flash_dirs=(--flash-dir "$bindir/Flash")

# run N CONFIG ADDR DATA: romnor-N starts, programs, verifies, reads back and ends.
run() {
  local n=$1 cfg=$2 addr=$3 data=$4 len
  len=$(stat -c %s "$data")
  check "romnor-$n" "$cfg" 0 "" "flashdrv-romnor-$n.elf" start "program $addr $data" "verify $addr $data" \
    "read $addr $len $work/romnor-$n.out" end
  same_bytes "romnor-$n: read back differs" "$work/romnor-$n.out" "$data"
}

random_file "$work/F" 262144 50
random_file "$work/f32" 32768 51
for b in 1 2 3 4 5 6; do config "b$b" "simprobe/configs/romnor-b$b.json"; done

# The variant line, then the same flash through the secure window.
E=FMK_DEBUG_TRACE=0x4
check "romnor-2 on b1" b1 0 "Nc: Flash variant 'JEDEC_Corvane_Device' detected (16MB = 256*64K at 0x8000000)" \
  flashdrv-romnor-2.elf start "program 0x08000000 $work/F" "verify 0x08000000 $work/F" \
  "read 0x08000000 0x40000 $work/out" end
E=
same_bytes "romnor-2 read back differs" "$work/out" "$work/F"
check "romnor-1 secure read" b1 0 "" flashdrv-romnor-1.elf start "read 0x18000000 0x40000 $work/s" end
same_bytes "the secure window does not read what romnor-2 programmed" "$work/s" "$work/F"

run 1 b1 0x18000000 "$work/f32"
run 2 b1 0x08000000 "$work/f32"
run 3 b3 0x70000000 "$work/f32"
run 4 b4 0x60000000 "$work/f32"
run 5 b6 0x38000000 "$work/f32"
run 6 b5 0x30000000 "$work/f32"
run 7 b2 0x18000000 "$work/f32"
run 8 b2 0x18000000 "$work/f32"

[ $fail = 0 ] && echo "flashprog serial-NOR ROM chain: all checks passed"
exit $fail
