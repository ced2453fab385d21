#!/usr/bin/env bash
# Drives bin/flashprog on the bench: driver start and end with the reset methods, the
# dynamic descriptor (also one of a layout the host does not know), a driver that never
# finishes Init (and gets no work after it), a command the driver lacks, a protected range,
# a command that never completes, a fault inside the driver, and a download whose image
# size runs past the file's bytes; then a GDB load through a driver that does not start.
# Usage: flashprog_start_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
flash=${2:?build dir}/tests/Flash
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"
flash_dirs=(--flash-dir "$flash")

C=simprobe/configs/cm4.json
config plain $C ""
config protect $C 't["devices"][0]["protect"] = {"base": "0x70000", "size": "0x10000"}'
config stuck $C 't["faults"] = {"flash_never_complete": True}'
# Other cores, with the test flash controller that the driver's Close touches.
ctl='t["devices"] = json.load(open(sys.argv[1].replace("tests/fixtures/cmregs/" + sys.argv[1].split("/")[-1], "simprobe/configs/cm4.json")))["targets"][0]["devices"]'
# Two ARMv8-M configurations: each run writes its packet log, which the bench opens when
# the probe server starts, so each needs a server (and a port) of its own.
config m33core tests/fixtures/cmregs/cm33.json "$ctl"
config m33system tests/fixtures/cmregs/cm33.json "$ctl"
config m0 tests/fixtures/cmregs/cm0plus.json "$ctl"

E=FMK_DEBUG_TRACE=0x4 check "start and end" plain 0 "Nc: Opening flash driver simtest.elf
Nc: Flash device supported (512KB = 128*4K at 0x0)
Nc: Flash Driver V.2 startup - OK
Nc: Closing flash driver simtest.elf
flashprog: end - OK" simtest.elf start end
check "dynamic descriptor" plain 0 "Nc: Flash variant 'SIMTEST-DYN' detected (256KB = 64*4K at 0x0 and 192KB = 48*4K at 0x50000)
flashprog: sectors 112" simtest-dyn.elf start info
check "40-entry dynamic list" plain 1 \
  "flashprog: start - Ef(53): Dynamic flash driver startup gave invalid flash parameters." simtest-dyn40.elf start
check "dynamic descriptor of an unknown layout" plain 1 "Nc: dynamic flash driver OPEN provides no sectors
Ec: dynamic flash data has invalid version/device name size (1)
flashprog: start - Ef(53): Dynamic flash driver startup gave invalid flash parameters." simtest-dynodd.elf start
check "Init never returns" plain 1 "Nc: AFTER driver startup timeout (301 5ms retries)
flashprog: start - Ef(34): Timed-out initializing flash.
Nc: Closing flash driver simtest-hang.elf" simtest-hang.elf start
# A driver that did not start gets no work: each operation after the failed start ends at
# once with the start's error (no hash, erase, blank check or page is sent); the end's
# Terminate still goes, and a new start tries again.
random_file "$work/d.bin" 0x2000 5
E=FMK_DEBUG_TRACE=0x20 check "no work for a driver that did not start" plain 1 \
  "flashprog: program 0x4000 $work/d.bin - Ef(34): Timed-out initializing flash.
flashprog: erase 0x4000 0x1000 - Ef(34): Timed-out initializing flash.
flashprog: blank 0x4000 0x1000 - Ef(34): Timed-out initializing flash.
flashprog: cmd 8 0x4000 0 1 - Ef(34): Timed-out initializing flash.
flashprog: end - OK" simtest-hang.elf start "program 0x4000 $work/d.bin" "erase 0x4000 0x1000" "blank 0x4000 0x1000" \
  "cmd 8 0x4000 0 1" start end
if [ "$(count 'Nc: Opening flash driver simtest-hang.elf')" != 2 ]; then echo "FAIL: no second start"; fail=1; fi
if grep -E "Nc: op (ChecksumSectors|EraseSector|ProgramPage|BlankCheck|Verify) starting" <<<"$last_out"; then
  echo "FAIL: work sent to a driver that did not start"; fail=1
fi
if grep -E "^flashprog: (program|erase|blank|cmd) .*\(([0-9]{4,}) ms\)$" <<<"$last_out"; then
  echo "FAIL: an operation after the failed start took seconds"; fail=1
fi

check "system reset before each start" plain 0 "flashprog: end - OK" --flash-driver-reset system simtest.elf start end start end
if [ "$(count 'Nc: Sending SYSRESETREQ to run flash driver')" != 2 ]; then echo "FAIL: two resets"; fail=1; fi
check "reset once" plain 0 "Nc: SYSRESETREQ reset omitted - already reset" simtest-resetonce.elf start end start end
if [ "$(count 'Nc: Sending SYSRESETREQ to run flash driver')" != 1 ]; then echo "FAIL: one reset"; fail=1; fi

E="SIMPROBE_LOG=$work/m33core.log" check "core reset on ARMv8-M" m33core 0 "Nc: VECTRESET requested, but not supported on ARMv8-M CPUs. Using SOFTRESET instead.
Nc: Using SOFT reset to run the flash driver
flashprog: start - OK" --flash-driver-reset core simtest.elf start end
E="SIMPROBE_LOG=$work/m33system.log" check "system reset on ARMv8-M without secure debug" m33system 0 "non-secure mode reset forced to core
Nc: Sending VECTRESET to run flash driver
flashprog: start - OK" --flash-driver-reset system simtest.elf start end
# The packet logs: an AIRCR write carries the key 0x05FA in its upper half. The soft
# reset sends none; the forced VECTRESET shows that the log would hold one.
aircr_writes() { grep ' OUT ' "$1" | grep -c ' 00 fa 05'; }
if [ "$(aircr_writes "$work/m33core.log")" != 0 ]; then echo "FAIL: soft reset on ARMv8-M wrote AIRCR"; fail=1; fi
if [ "$(aircr_writes "$work/m33system.log")" = 0 ]; then echo "FAIL: no AIRCR write seen for the forced VECTRESET"; fail=1; fi
check "core reset on ARMv6-M" m0 0 "Nc: VECTRESET requested, but not supported on ARMv6-M CPUs. Using SOFTRESET instead.
flashprog: start - OK" --flash-driver-reset core simtest.elf start end

check "command the driver lacks" plain 1 "Wc: op BlankCheck status 0x3 - driver doesn't support this operation
flashprog: cmd 0x20 0 0 1 - Ef(48): Flash driver does not support this operation." simtest.elf start "cmd 0x20 0 0 1"
check "protected range" protect 1 "Ec: op EraseSector (0x70000, 0x0, 0x1) status 0x1 - driver reported driver error - EXTSPI driver rc 5 - Device was locked and a program/erase operation was attempted
flashprog: cmd 8 0x70000 0 1 - Ef(49): Flash driver operation gave error." simtest.elf start "cmd 8 0x70000 0 1"
check "command never completes" stuck 1 'Ec: Flash driver "EraseSector" timeout (3000 ms)  PC: 2000
flashprog: end - OK' simtest.elf start "cmd 8 0x70000 0 1" end

# A fault inside the driver: the fault status comes from one aligned CFSR read.
E="FMK_DEBUG_TRACE=0x1 FMK_DEBUG_ERASE_MS=300" check "fault dump" plain 1 "Wc:Stacked Exception information at MSP
Wc:E000ED29:  BFSR:   82 (BFARVALID, PRECISERR)
Wc:E000ED38:  BFAR:   60000000
Ec: Flash driver \"EraseSector\" timeout (300 ms)  PC: " simtest-fault.elf start "cmd 8 0 0 1"

# A header image size past the file's bytes (simtest with 0x100 more): the download
# zero-fills the rest, whatever target RAM held there before.
mkdir "$work/tail"
python3 - "$flash/simtest.elf" "$work/tail/simtest-tail.elf" <<'PY'
import struct, sys
elf = bytearray(open(sys.argv[1], "rb").read())
phoff, = struct.unpack_from("<I", elf, 28)
offset, = struct.unpack_from("<I", elf, phoff + 4)
filesz, = struct.unpack_from("<I", elf, phoff + 16)
size, = struct.unpack_from("<I", elf, offset + 16)
assert size == filesz, "simtest's image size is no longer its file size"
struct.pack_into("<I", elf, offset + 16, size + 0x100)
open(sys.argv[2], "wb").write(elf)
PY
tail_at=$(python3 -c "import struct; e = open('$flash/simtest.elf', 'rb').read(); p, = struct.unpack_from('<I', e, 28); print(' '.join(hex(struct.unpack_from('<I', e, p + 8)[0] + struct.unpack_from('<I', e, p + 16)[0] + o) for o in (0, 4, 0x80, 0xFC)))")
pokes=() peeks=() zeros=
for a in $tail_at; do
  pokes+=("poke $a 0xA5A5A5A5"); peeks+=("peek $a"); zeros+="flashprog: peek $(printf '0x%08X' "$a") 0x00000000"$'\n'
done
check "image size past the file's bytes" plain 0 "$zeros" --flash-dir "$work/tail" simtest-tail.elf "${pokes[@]}" start \
  "${peeks[@]}" end

# Under GDB: a load through a driver whose Init never returns fails; the driver is ended
# and the core has the user's registers again (r4 and pc as set before the load; the end
# leaves PRIMASK set, as after any driver run).
app=${2}/tests/fixtures/flashapp/app.elf
config gdbhang $C ""
cat >"$work/stub.sh" <<STUB
#!/bin/sh
exec env LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/gdbhang.json" "$bindir/qorstub" -x "$src/tests/fixtures/parts" \
  -p SIMCM4 --no-info-romdevs --pellow-port ${port_of[gdbhang]} --flash-dir "$flash" --region-clear \
  --region F,0,0x80000,simtest-hang.elf
STUB
chmod +x "$work/stub.sh"
last_out=$(timeout 600 gdb-multiarch -batch -nx -ex "set remotetimeout 120" -ex "file $app" \
  -ex "target extended-remote | $work/stub.sh" -ex 'set $r4 = 0x11223344' -ex 'set $pc = 0x108' \
  -ex load -ex 'maint flush register-cache' -ex 'info registers r4 pc' 2>&1)
expect "GDB load through a driver that does not start" 0 "Nc: AFTER driver startup timeout (301 5ms retries)
Nc: Closing flash driver simtest-hang.elf
Error writing data to flash" $? "$last_out"
regs=$(grep -E '^(r4|pc) ' <<<"$last_out" | awk '{print $1, $2}' | tr '\n' ' ')
[ "$regs" = "r4 0x11223344 pc 0x108 " ] ||
  { echo "FAIL: registers after the failed start: $regs"; sed 's/^/    /' <<<"$last_out" | tail -20; fail=1; }

[ $fail = 0 ] && echo "flashprog start: all checks passed"
exit $fail
