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
fail=0
preload=${PELLOW_SIM_PRELOAD:-$bindir/libsimprobe.so}
. "$(dirname "$0")/../common/free_port.sh"
port=$(free_port)
export FMK_DEBUG_SRV_TO_MS=${FMK_DEBUG_SRV_TO_MS:-20000}

python3 - "$src/simprobe/configs/sfdp1.json" "$work/c.json" "$work/chip.bin" "$work/F" <<'PY'
import json, random, sys
c = json.load(open(sys.argv[1]))
c["targets"][0]["devices"][0]["ports"]["A1"]["backing_file"] = sys.argv[3]
json.dump(c, open(sys.argv[2], "w"))
random.seed(45)
open(sys.argv[4], "wb").write(bytes(random.randrange(256) for _ in range(0x30000)))
PY
F=$work/F
check() {
  local what=$1 want=$2; shift 2
  local out rc
  out=$(env FMK_DEBUG_TRACE=0x4 LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/c.json" "$bindir/flashprog" \
    --pellow-port "$port" --flash-dir "$bindir/Flash" "$@" 2>&1)
  rc=$?
  if [ "$rc" != 0 ]; then echo "FAIL: $what: exit $rc"; sed 's/^/    /' <<<"$out" | tail -30; fail=1; fi
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    grep -qF -- "$line" <<<"$out" || { echo "FAIL: $what: wanted: $line"; sed 's/^/    /' <<<"$out" | head -60; fail=1; }
  done <<<"$want"
}

check "program" "Nc: Flash variant 'JEDEC_SFDP_Device' detected (16MB = 256*64K at 0x60000000)
flashprog: program 0x60020000 $F - OK
flashprog: verify 0x60020000 $F - OK" \
  flashdrv-sfdp-1.elf start "program 0x60020000 $F" "verify 0x60020000 $F" "read 0x60020000 0x30000 $work/out" end
cmp -s "$F" "$work/out" || { echo "FAIL: read back differs"; fail=1; }
cmp -s -i 0x20000:0 -n $((0x30000)) "$work/chip.bin" "$F" || { echo "FAIL: the chip does not hold the data"; fail=1; }
check "again" "Sectors written: 0, unchanged: 3, total: 3" flashdrv-sfdp-1.elf start "program 0x60020000 $F" end

[ $fail = 0 ] && echo "flashprog sfdp: all checks passed"
exit $fail
