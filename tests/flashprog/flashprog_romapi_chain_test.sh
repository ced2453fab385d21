#!/usr/bin/env bash
# Drives the boot-ROM flash-interface images through bin/flashprog on their bench
# boards, the way the debug server runs them: for each of the eleven, start, program,
# verify, read back and end on a copy of its config with its own backing files (64 KB
# for romapi-2 and romapi-1, 16 KB for the others); romapi-2 shows its patched variant
# name and skips every sector the second time, romapi-1 does the same through its
# sector loops at address 0.
# Usage: flashprog_romapi_chain_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"
flash_dirs=(--flash-dir "$bindir/Flash")

# run IMAGE CONFIG ADDR DATA ["LINES"]: start, program, verify, read back and end.
run() {
  local image=$1 cfg=$2 addr=$3 data=$4 len
  len=$(stat -c %s "$data")
  check "$image" "$cfg" 0 "${5:-}" "flashdrv-$image.elf" start "program $addr $data" "verify $addr $data" \
    "read $addr $len $work/$image.out" end
  same_bytes "$image: read back differs" "$work/$image.out" "$data"
}

random_file "$work/F" 65536 49
head -c 16384 "$work/F" >"$work/F16"

# romapi-2 and romapi-1 with the variant line, then the same file again: nothing written.
for row in "romapi-2 romapi2 0x10000000 QM56A90 (630KB) (Secure)" "romapi-1 romapi1 0x0 QM551?4 on-chip flash"; do
  read -r image cfgname addr variant <<<"$row"
  config "$image" "simprobe/configs/$cfgname.json"
  E=FMK_DEBUG_TRACE=0x4
  run "$image" "$image" "$addr" "$work/F" "Nc: Flash variant '$variant"
  check "$image again" "$image" 0 "Sectors written: 0," "flashdrv-$image.elf" start "program $addr $work/F" end
  E=
done

# The other nine on their parts' boards.
for row in "3 romapi3 0x10000000" "4 romapi3 0x10000000" "5 romapi5 0x10000000" "6 romapi5 0x10000000" \
  "7 romapi3 0x10000000" "8 romapi3 0x0" "9 romapi3 0x0" "10 romapi5 0x0" "11 romapi5 0x0"; do
  read -r n cfgname addr <<<"$row"
  config "romapi-$n" "simprobe/configs/$cfgname.json"
  run "romapi-$n" "romapi-$n" "$addr" "$work/F16"
done

# New data over programmed sectors through a multi-page channel: the whole range is blank
# checked and erased in one command each before the first page is programmed.
random_file "$work/G16" 16384 50
E=FMK_DEBUG_TRACE=0x8
check "romapi-3 over programmed sectors" romapi-3 0 "Sectors written: 32," flashdrv-romapi-3.elf start \
  "program 0x10000000 $work/G16" end
E=
for op in "op #0x20 BlankCheck(0x10000000, 0x0, 0x20)" "op #0x8 EraseSector(0x10000000, 0x0, 0x20)"; do
  n=$(count "$op")
  [ "$n" = 1 ] || { echo "FAIL: romapi-3 over programmed sectors: $n lines with '$op', wanted 1"; fail=1; }
done
[ "$(count "op #0x8 EraseSector(")" = 1 ] || { echo "FAIL: romapi-3 over programmed sectors: more than one erase"; fail=1; }

[ $fail = 0 ] && echo "flashprog romapi chain: all checks passed"
exit $fail
