#!/usr/bin/env bash
# Drives the command-register driver images through bin/flashprog on the bench, the way
# the debug server runs them: start with the published variant, programming with sector
# hashing (a second run skips every sector), read back, a protected sector, and an image
# whose part has no data flash (it describes no sectors, so the start is refused).
# Usage: flashprog_cmdreg_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
flash=$bindir/Flash
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"
flash_dirs=(--flash-dir "$flash")

# The parts have program and data flash: their backing files are $work/NAME.pflash and
# $work/NAME.dflash.
config m4 simprobe/configs/cmdreg-m4.json
config m0 simprobe/configs/cmdreg-m0.json
protect='t["devices"][0]["protect"] = [{"base": "0x2000", "size": "0x2000"}]'
config prot simprobe/configs/cmdreg-m4.json "$protect"
config nodf tests/fixtures/flashdrv/cmdreg/cmdreg-nodflash.json
# The same protected part with its core running in step with the probe: N instructions
# before each debug transfer. At these N the driver stores its failing STATUS and clears
# COMMAND between the host's reads of the two words.
for n in 5 15; do
  config prot_step$n simprobe/configs/cmdreg-m4.json "$protect; t[\"faults\"] = {\"steps_per_transfer\": $n}"
done
python3 - "$work" <<'PY'
import random, sys
w = sys.argv[1]
random.seed(11)
open(w + "/p64.bin", "wb").write(bytes(random.randrange(256) for _ in range(0x10000)))
old = bytes(random.randrange(256) for _ in range(0x100000))
open(w + "/prot.pflash", "wb").write(old)
open(w + "/old.bin", "wb").write(old)
PY
P=$work/p64.bin

for core in m4 m0; do
  E=FMK_DEBUG_TRACE=0x4 check "$core: program" $core 0 "Nc: Flash variant '
' detected (1MB = 128*8K at 0x0)
flashprog: program 0x0 $P - OK
flashprog: read 0 0x10000 $work/$core.out - OK" flashdrv-cmdreg-3.elf start "program 0x0 $P" "read 0 0x10000 $work/$core.out" end
  cmp -s "$P" "$work/$core.out" || { echo "FAIL: $core: read back differs"; fail=1; }
  cmp -s "$P" <(head -c 65536 "$work/$core.pflash") || { echo "FAIL: $core: flash differs"; fail=1; }
  check "$core: again" $core 0 "Sectors written: 0, unchanged: 8, total: 8" flashdrv-cmdreg-3.elf start "program 0x0 $P" end
done

# A protected second sector: the first one is erased, then the driver stops there.
check "protected sector" prot 1 "INTVFMM driver rc 16 - Flash protection violation
flashprog: erase 0 0x4000 - Ef(49): Flash driver operation gave error." flashdrv-cmdreg-3.elf start "erase 0 0x4000" end
python3 - "$work" <<'PY' || fail=1
import sys
w = sys.argv[1]
b = open(w + "/prot.pflash", "rb").read(); o = open(w + "/old.bin", "rb").read()
if b[:0x2000] != b"\xff" * 0x2000 or b[0x2000:] != o[0x2000:]:
    print("FAIL: protected sector: flash contents"); sys.exit(1)
PY

# An operation that ends between the reads of STATUS and COMMAND still reports its error.
for n in 5 15; do
  check "protected sector, core in step ($n)" prot_step$n 1 "INTVFMM driver rc 16 - Flash protection violation
flashprog: erase 0 0x4000 - Ef(49): Flash driver operation gave error." flashdrv-cmdreg-3.elf start "erase 0 0x4000" end
done

check "no data flash" nodf 1 "flashprog: start - Ef(58): Flash Driver describes no sectors at its base address" \
  flashdrv-cmdreg-1.elf start

[ $fail = 0 ] && echo "flashprog cmdreg: all checks passed"
exit $fail
