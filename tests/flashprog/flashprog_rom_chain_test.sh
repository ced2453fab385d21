#!/usr/bin/env bash
# Drives the ECC-flash, boot-ROM-routine and IAP driver images through bin/flashprog on
# their bench boards, the way the debug server runs them: start, program, verify, read
# back and end for each image, on a copy of its config with backing files of its own
# (iap-3 and -4 on banks shrunk to their parts' sizes). ECC flash is read back only
# where it was programmed: erased units are not readable.
# Usage: flashprog_rom_chain_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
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

# config NAME SOURCE-CONFIG BANK-SECTORS: a copy with its own backing files; a non-empty
# BANK-SECTORS gives both banks that many 64 KB sectors after their eight of 8 KB.
config() {
  python3 - "$src/simprobe/configs/$2.json" "$work/$1.json" "$work/$1" "$3" <<'PY'
import json, sys
src, out, backing, big = sys.argv[1:5]
c = json.load(open(src))
for m in c["targets"][0]["memory"]:
    if m["kind"] == "flash":
        m["backing_file"] = backing + "." + m["name"]
        if big:
            m["sectors"] = ["8K"] * 8 + ["64K"] * int(big)
            m["size"] = str(64 + 64 * int(big)) + "K"
json.dump(c, open(out, "w"))
PY
}

# run WHAT CONFIG IMAGE ADDR DATA: start, program, verify, read back and end.
run() {
  local what=$1 cfg=$2 image=$3 addr=$4 data=$5 out rc len
  len=$(stat -c %s "$data")
  out=$(env LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/$cfg.json" "$bindir/flashprog" --pellow-port "$port" \
    --flash-dir "$flash" "$image" start "program $addr $data" "verify $addr $data" \
    "read $addr $len $work/$what.out" end 2>&1)
  rc=$?
  if [ "$rc" != 0 ]; then echo "FAIL: $what: exit $rc"; sed 's/^/    /' <<<"$out" | tail -30; fail=1; return; fi
  cmp -s "$data" "$work/$what.out" || { echo "FAIL: $what: read back differs"; fail=1; }
}

python3 - "$work" <<'PY'
import random, struct, sys
w = sys.argv[1]
random.seed(48)
for name, n in (("f200", 200 * 1024), ("f16", 16 * 1024), ("f96", 96 * 1024)):
    open(w + "/" + name, "wb").write(bytes(random.randrange(256) for _ in range(n)))
# iap-1 stores the vector checksum in word 7 at address 0: an image that has it reads back whole.
d = bytearray(open(w + "/f16", "rb").read())
words = struct.unpack_from("<7I", d)
struct.pack_into("<I", d, 28, (-sum(words)) & 0xFFFFFFFF)
open(w + "/v16", "wb").write(bytes(d))
PY

config ctl3 ctl3 ""
config ctl45 ctl45 ""
config iap1 iap1 ""
config iap2 iap2 ""
config iap3 iap2 3
config iap4 iap2 5
run ctl-3 ctl3 flashdrv-ctl-3.elf 0x0 "$work/f200"
run ctl-4 ctl45 flashdrv-ctl-4.elf 0x208000 "$work/f16"
run ctl-5 ctl45 flashdrv-ctl-5.elf 0x218000 "$work/f16"
run iap-1 iap1 flashdrv-iap-1.elf 0x0 "$work/v16"
run iap-2 iap2 flashdrv-iap-2.elf 0x1A000000 "$work/f200"
run iap-3 iap3 flashdrv-iap-3.elf 0x1A000000 "$work/f96"
run iap-4 iap4 flashdrv-iap-4.elf 0x1A000000 "$work/f96"

[ $fail = 0 ] && echo "flashprog ROM chain: all checks passed"
exit $fail
