#!/usr/bin/env bash
# Drives the boot-ROM serial-NOR images through bin/flashprog on the boards of their
# builds, the way the debug server runs them: start, program, verify, read back and end
# for each of the eight images on a copy of its config whose chips keep their own
# backing files; then romnor-2's variant line and romnor-1 reading the same flash
# through the secure window.
# Usage: flashprog_romnor_chain_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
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

# config NAME SOURCE-CONFIG: a copy whose chips have backing files of their own.
config() {
  python3 - "$src/simprobe/configs/$2.json" "$work/$1.json" "$work/$1" <<'PY'
import json, sys
src, out, backing = sys.argv[1:4]
c = json.load(open(src))
for d in c["targets"][0]["devices"]:
    for name, chip in d.get("ports", {}).items():
        chip["backing_file"] = backing + "." + name
json.dump(c, open(out, "w"))
PY
}

FP() {  # CONFIG ARGS...
  env LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/$1.json" "$bindir/flashprog" --pellow-port "$port" \
    --flash-dir "$flash" "${@:2}"
}

# run IMAGE CONFIG ADDR DATA: start, program, verify, read back and end.
run() {
  local n=$1 cfg=$2 addr=$3 data=$4 out rc len
  len=$(stat -c %s "$data")
  out=$(FP "$cfg" "flashdrv-romnor-$n.elf" start "program $addr $data" "verify $addr $data" \
    "read $addr $len $work/romnor-$n.out" end 2>&1)
  rc=$?
  if [ "$rc" != 0 ]; then echo "FAIL: romnor-$n: exit $rc"; sed 's/^/    /' <<<"$out" | tail -30; fail=1; return; fi
  cmp -s "$data" "$work/romnor-$n.out" || { echo "FAIL: romnor-$n: read back differs"; fail=1; }
}

head -c 262144 /dev/urandom >"$work/F"
head -c 32768 /dev/urandom >"$work/f32"
for b in 1 2 3 4 5 6; do config "b$b" "romnor-b$b"; done

# The variant line, then the same flash through the secure window.
out=$(FMK_DEBUG_TRACE=0x4 FP b1 flashdrv-romnor-2.elf start "program 0x08000000 $work/F" "verify 0x08000000 $work/F" \
  "read 0x08000000 0x40000 $work/out" end 2>&1)
rc=$?
[ "$rc" = 0 ] || { echo "FAIL: romnor-2 on b1: exit $rc"; tail -30 <<<"$out"; fail=1; }
grep -qF "Nc: Flash variant 'JEDEC_Corvane_Device' detected (16MB = 256*64K at 0x8000000)" <<<"$out" \
  || { echo "FAIL: variant line missing:"; grep -i variant <<<"$out"; fail=1; }
cmp -s "$work/F" "$work/out" || { echo "FAIL: romnor-2 read back differs"; fail=1; }
FP b1 flashdrv-romnor-1.elf start "read 0x18000000 0x40000 $work/s" end >"$work/s.log" 2>&1 \
  || { echo "FAIL: romnor-1 secure read: exit $?"; tail -20 "$work/s.log"; fail=1; }
cmp -s "$work/F" "$work/s" || { echo "FAIL: the secure window does not read what romnor-2 programmed"; fail=1; }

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
