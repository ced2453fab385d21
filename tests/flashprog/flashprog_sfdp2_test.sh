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
fail=0
preload=${PELLOW_SIM_PRELOAD:-$bindir/libsimprobe.so}
. "$(dirname "$0")/../common/free_port.sh"
port=$(free_port)
export FMK_DEBUG_SRV_TO_MS=${FMK_DEBUG_SRV_TO_MS:-20000}

python3 - "$src/simprobe/configs/sfdp2-octal.json" "$work/c.json" "$work/chip.bin" "$work/F" <<'PY'
import json, random, sys
c = json.load(open(sys.argv[1]))
c["targets"][0]["devices"][0]["ports"]["A1"]["backing_file"] = sys.argv[3]
json.dump(c, open(sys.argv[2], "w"))
random.seed(46)
open(sys.argv[4], "wb").write(bytes(random.randrange(256) for _ in range(0x40000)))
PY
F=$work/F
out=$(env FMK_DEBUG_TRACE=0x4 LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/c.json" "$bindir/flashprog" \
  --pellow-port "$port" --flash-dir "$bindir/Flash" flashdrv-sfdp-2.elf start "program 0x08000000 $F" \
  "verify 0x08000000 $F" "read 0x08000000 0x40000 $work/out" end 2>&1)
rc=$?
if [ "$rc" != 0 ]; then echo "FAIL: exit $rc"; sed 's/^/    /' <<<"$out" | tail -30; fail=1; fi
for want in "Nc: Flash variant 'SFDP serial NOR, quad or octal " "(64MB = 16384*4K at 0x8000000)" \
  "flashprog: program 0x08000000 $F - OK" "flashprog: verify 0x08000000 $F - OK"; do
  grep -qF -- "$want" <<<"$out" || { echo "FAIL: wanted: $want"; sed 's/^/    /' <<<"$out" | head -60; fail=1; }
done
cmp -s "$F" "$work/out" || { echo "FAIL: read back differs"; fail=1; }
cmp -s -n $((0x40000)) "$work/chip.bin" "$F" || { echo "FAIL: the chip does not hold the data"; fail=1; }

[ $fail = 0 ] && echo "flashprog sfdp2: all checks passed"
exit $fail
