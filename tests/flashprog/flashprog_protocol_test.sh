#!/usr/bin/env bash
# Drives bin/flashprog through the two driver protocols on the bench: the call-style
# driver (three Inits, operations, a routine answering an error, one that never returns,
# the sector-count rule), a mailbox driver answering a canned STATUS and RESULT (also when
# it finishes between the reads of one poll), the time-out of a multi-sector erase, a
# Verify the driver does while programming, the core state FlashEnd leaves, the mailbox
# poll period, and the comparison of the driver code in RAM with its file.
# Usage: flashprog_protocol_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
flash=${2:?build dir}/tests/Flash
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"
flash_dirs=(--flash-dir "$work/drv" --flash-dir "$flash")

# canned STATUS RESULT: a copy of simtest-canned.elf in $work/drv answering so.
mkdir -p "$work/drv"
canned() {
  python3 - "$flash/simtest-canned.elf" "$work/drv/simtest-canned.elf" "$1" "$2" <<'PY'
import struct, sys
src, out, status, result = sys.argv[1], sys.argv[2], int(sys.argv[3], 0), int(sys.argv[4], 0)
b = bytearray(open(src, "rb").read())
at = b.find(b"CANNED!!")
assert at >= 0 and b.find(b"CANNED!!", at + 1) < 0, "marker"
b[at + 8:at + 16] = struct.pack("<II", status, result)
open(out, "wb").write(b)
PY
}

C=simprobe/configs/cm4.json
config plain $C
config protect $C 't["devices"][0]["protect"] = {"base": "0x70000", "size": "0x10000"}'
config stuck $C 't["faults"] = {"flash_never_complete": True}'
python3 -c "import random; random.seed(3); open('$work/d.bin','wb').write(bytes(random.randrange(256) for _ in range(0x2000)))"

# ---- Call style (header layout 1) ----
E=FMK_DEBUG_TRACE=0xC check "call style" plain 1 "Nc: (v1) op #0x1 Init(0x0, 0x
, 0x1) OK - rc OK
, 0x2) OK - rc OK
, 0x3) OK - rc OK
Nc:Flash Driver V.1 startup - OK
flashprog: program 0x4000 $work/d.bin - OK
flashprog: verify 0x4000 $work/d.bin - OK
flashprog: cmd 8 0x1000 0 2 - Ef(37): No support for requested flash operation.
Nc: Closing flash driver simtest-call.elf
flashprog: end - OK" simtest-call.elf start "program 0x4000 $work/d.bin" "read 0x4000 0x2000 $work/out.bin" \
  "verify 0x4000 $work/d.bin" "cmd 8 0x1000 0 2" end
if [ "$(count 'Init(0x0')" != 3 ]; then echo "FAIL: call style: $(count 'Init(0x0') Init calls"; fail=1; fi
cmp -s "$work/d.bin" "$work/out.bin" || { echo "FAIL: call style: read back differs"; fail=1; }
check "call style: routine answers an error" protect 1 "flashprog: cmd 8 0x70000 0 1 - Ef(38): Flash operation has returned an error (see log)
flashprog: last_rc 5 first_words
flashprog: end - OK" simtest-call.elf start "cmd 8 0x70000 0 1" state end
# A routine that never returns: two attempts, then the failure text with the PC.
E=FMK_DEBUG_ERASE_MS=200 check "call style: routine never returns" stuck 1 \
  "flashprog: cmd 8 0x70000 0 1 - Ec: Flash driver \"EraseSector\" timeout (200 ms)  PC: 2000" simtest-call.elf start "cmd 8 0x70000 0 1" end

# ---- Mailbox answers (simtest-canned) ----
# STATUS 0x41 (init failed) with an error code: on EraseSector the driver is suspect and
# the operation rejected; on Terminate only the code counts.
canned 0x41 5
check "init failure reported" plain 1 "Ec: Driver complains because another operation was called after Init failed (status 0x41)
flashprog: cmd 8 0 0 1 - Ef(56): Flash Driver rejects operation called after failed initialisation
flashprog: end - Ef(49): Flash driver operation gave error." simtest-canned.elf start "cmd 8 0 0 1" end
if [ "$(count 'Driver complains')" != 1 ]; then echo "FAIL: init failure: Terminate rejected too"; fail=1; fi

# STATUS and RESULT come with the poll that sees COMMAND cleared, the first poll riding
# with the command's own write: a core that steps a few instructions per DAP transfer
# finishes between the reads of that request, each count of steps at another of them, and
# the answer read must still be the driver's final one.
canned 0x01 5
for n in 1 2 3 4 6; do
  config "step$n" $C "t[\"faults\"] = {\"steps_per_transfer\": $n}"
  check "answer read with the poll ($n steps per transfer)" "step$n" 1 \
    "Ec: op EraseSector (0x0, 0x0, 0x1) status 0x1 - driver reported driver error - EXTSPI driver rc 5
flashprog: cmd 8 0 0 1 - Ef(49): Flash driver operation gave error." simtest-canned.elf start "cmd 8 0 0 1" end
  if [ "$(count 'OK result')" != 0 ]; then echo "FAIL: $n steps per transfer: a RESULT read before the driver stored it"; fail=1; fi
done

# ---- simtest: erase time-out, a Verify that sends nothing, the core after FlashEnd ----
# simtest verifies while it programs: a Verify writes no mailbox word, so marks left in
# the parameter words stay. Four sectors are given four erase time-outs.
mb=$(python3 - "$flash/simtest.elf" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
at = b.find(bytes([0x01, 0x23, 0x45, 0x00, 0x00, 0x54, 0x32, 0x10])) - 2
cache_addr, cache_size = struct.unpack_from("<II", b, at + 20)
print("0x%08X" % (cache_addr + cache_size))
PY
)
p1=$(printf '0x%08X' $((mb + 4)))
p3=$(printf '0x%08X' $((mb + 12)))
E=FMK_DEBUG_TRACE=0x20 check "simtest" plain 0 "/12000 ms
flashprog: cmd 0x40 0x4000 0x20001000 0x100 - OK
flashprog: peek $p1 0xA5A5A5A5
flashprog: peek $p3 0x5A5A5A5A
flashprog: end - OK" simtest.elf regs start "cmd 8 0 0 4" "poke $p1 0xA5A5A5A5" "poke $p3 0x5A5A5A5A" \
  "cmd 0x40 0x4000 0x20001000 0x100" "peek $p1" "peek $p3" end regs
if grep -q "op Verify starting" <<<"$last_out"; then echo "FAIL: Verify sent to a driver that verifies while programming"; fail=1; fi
# FlashEnd gives the core back halted, with its registers, PRIMASK set, Thumb state.
python3 - "$last_out" <<'PY' || fail=1
import re, sys
runs = sys.argv[1].split("flashprog: regs - OK")
before = dict(re.findall(r"flashprog: reg (\d+) (0x[0-9A-F]+)", runs[0]))
after = dict(re.findall(r"flashprog: reg (\d+) (0x[0-9A-F]+)", runs[1]))
bad = [f"R{n}" for n in range(16) if before.get(str(n)) != after.get(str(n))]
if after.get("16") != "0x01000000": bad.append("xPSR " + str(after.get("16")))
if int(after.get("20", "0"), 16) & 0xFF != 1: bad.append("PRIMASK " + str(after.get("20")))
if "flashprog: halted 1" not in runs[1]: bad.append("not halted")
if bad:
    print("FAIL: core state after end:", ", ".join(bad)); sys.exit(1)
PY

# ---- The mailbox poll period ----
# A period the user sets is the time between two polls of a running command; unset, polls
# follow the command's age and come far sooner (a busy machine only spreads polls out).
config slowerase $C 't["devices"][0]["sector_erase_ms"] = 300'
for poll in 50 unset; do
  if [ $poll = unset ]; then E="FMK_DEBUG_TRACE=0x20"; else E="FMK_DEBUG_TRACE=0x20 FMK_DEBUG_FLASHPOLL_MS=$poll"; fi
  check "poll period $poll" slowerase 0 "flashprog: cmd 8 0 0 1 - OK" simtest.elf start "cmd 8 0 0 1" end
  python3 - "$poll" "$last_out" <<'PY' || fail=1
import re, sys
poll, out = sys.argv[1], sys.argv[2]
at = [int(w) for w in re.findall(r"Nc: op EraseSector cmd 0x8 status 0x\w+ wait (\d+)/\d+ ms", out)]
gaps = [b - a for a, b in zip(at, at[1:])]
if poll == "unset":
    ok = len(gaps) > 0 and min(gaps) < 25
else:
    ok = len(gaps) > 0 and min(gaps) >= int(poll) - 1
if not ok:
    print("FAIL: poll period %s: polls at %s ms" % (poll, at)); sys.exit(1)
PY
done
E=

# ---- The driver code in RAM compared with the file ----
# A changed word of the downloaded header: an error for simtest, only notes for a
# generic driver that may rewrite itself.
check "changed driver code" plain 1 "Ec: Driver code (0x20000000
flashprog: compare - Ef(50): Flash driver failed to initialize" simtest.elf start "poke 0x20000030 0xDEADBEEF" compare end
check "changed generic driver code" plain 0 "Nc: Driver code (0x20000000
flashprog: compare mismatch 1
flashprog: compare - OK" simtest-dyn.elf start "poke 0x20000030 0xDEADBEEF" compare end

[ $fail = 0 ] && echo "flashprog protocol: all checks passed"
exit $fail
