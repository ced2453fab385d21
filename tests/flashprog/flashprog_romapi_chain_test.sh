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
flash=$bindir/Flash
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
preload=${PELLOW_SIM_PRELOAD:-$bindir/libsimprobe.so}
. "$(dirname "$0")/../common/free_port.sh"
port=$(free_port)
export FMK_DEBUG_SRV_TO_MS=${FMK_DEBUG_SRV_TO_MS:-20000}

# config NAME SOURCE-CONFIG: a copy with backing files of its own.
config() {
  python3 - "$src/simprobe/configs/$2.json" "$work/$1.json" "$work/$1" <<'PY'
import json, sys
src, out, backing = sys.argv[1:4]
c = json.load(open(src))
for m in c["targets"][0]["memory"]:
    if m["kind"] == "flash":
        m["backing_file"] = backing + "." + m["name"]
json.dump(c, open(out, "w"))
PY
}

# flashprog CONFIG IMAGE OP...: the programmer on that board; output in $out, status in $rc.
flashprog() {
  local cfg=$1 image=$2
  shift 2
  out=$(env LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/$cfg.json" "$bindir/flashprog" --pellow-port "$port" \
    --flash-dir "$flash" "$image" "$@" 2>&1)
  rc=$?
}

# run WHAT CONFIG IMAGE ADDR DATA: start, program, verify, read back and end.
run() {
  local what=$1 cfg=$2 image=$3 addr=$4 data=$5 len
  len=$(stat -c %s "$data")
  flashprog "$cfg" "$image" start "program $addr $data" "verify $addr $data" "read $addr $len $work/$what.out" end
  if [ "$rc" != 0 ]; then echo "FAIL: $what: exit $rc"; sed 's/^/    /' <<<"$out" | tail -30; fail=1; return; fi
  cmp -s "$data" "$work/$what.out" || { echo "FAIL: $what: read back differs"; fail=1; }
}

head -c 65536 /dev/urandom >"$work/F"
head -c 16384 "$work/F" >"$work/F16"

# romapi-2 and romapi-1 with the variant line, then the same file again: nothing written.
for row in "romapi-2 romapi2 0x10000000 QM56A90 (630KB) (Secure)" "romapi-1 romapi1 0x0 QM551?4 on-chip flash"; do
  read -r image cfgname addr variant <<<"$row"
  config "$image" "$cfgname"
  export FMK_DEBUG_TRACE=0x4
  run "$image" "$image" "flashdrv-$image.elf" "$addr" "$work/F"
  grep -qF "Nc: Flash variant '$variant" <<<"$out" || { echo "FAIL: $image: no variant line for '$variant'"; sed 's/^/    /' <<<"$out" | head -20; fail=1; }
  flashprog "$image" "flashdrv-$image.elf" start "program $addr $work/F" end
  [ "$rc" = 0 ] && grep -q "Sectors written: 0," <<<"$out" \
    || { echo "FAIL: $image: the second program wrote sectors (exit $rc)"; grep -i "sectors" <<<"$out"; fail=1; }
  unset FMK_DEBUG_TRACE
done

# The other nine on their parts' boards.
for row in "3 romapi3 0x10000000" "4 romapi3 0x10000000" "5 romapi5 0x10000000" "6 romapi5 0x10000000" \
  "7 romapi3 0x10000000" "8 romapi3 0x0" "9 romapi3 0x0" "10 romapi5 0x0" "11 romapi5 0x0"; do
  read -r n cfgname addr <<<"$row"
  config "romapi-$n" "$cfgname"
  run "romapi-$n" "romapi-$n" "flashdrv-romapi-$n.elf" "$addr" "$work/F16"
done

[ $fail = 0 ] && echo "flashprog romapi chain: all checks passed"
exit $fail
