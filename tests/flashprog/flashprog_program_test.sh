#!/usr/bin/env bash
# Drives bin/flashprog's "program" on the bench: a range starting inside a sector (its
# head kept, the tail of its last sector erased), progress lines, sector hashing that
# skips what flash already holds (FNV-1a, FNV-1 and CRC-32 drivers) and falls back to the
# rest of the range after a run that fails, a driver without hashing or with a hash kind
# the host does not know, multi-page programming, a padded last page, host verify of a
# driver without Verify with the word-7 retry at the flash base, and bad input
# (alignment, outside the flash, a range a word past its end, page size 0, a protected
# range, a verify against other data, a FIFO as the data file).
# Usage: flashprog_program_test.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
flash=${2:?build dir}/tests/Flash
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"
flash_dirs=(--flash-dir "$flash")

C=simprobe/configs/cm4.json
config plain $C
config protect $C 't["devices"][0]["protect"] = {"base": "0x3000", "size": "0x1000"}'
python3 - "$work" <<'PY'
import random, sys
w = sys.argv[1]
random.seed(7)
old = bytes(random.randrange(256) for _ in range(0x80000))
open(w + "/plain.bin", "wb").write(old)
open(w + "/old.bin", "wb").write(old)
d = bytes(random.randrange(256) for _ in range(0x5C00))
open(w + "/d.bin", "wb").write(d)
e = bytearray(d); e[0x3000 - 0x100 + 0x10] ^= 0xFF   # a byte in the fourth sector (0x6000)
open(w + "/e.bin", "wb").write(e)
open(w + "/small.bin", "wb").write(bytes(random.randrange(256) for _ in range(0x1F0)))
import struct
vec = [random.randrange(1 << 32) for _ in range(7)]
vec.append((-sum(vec)) & 0xFFFFFFFF)
table = struct.pack("<8I", *vec) + bytes(random.randrange(256) for _ in range(0x1E0))
open(w + "/vec.bin", "wb").write(table)
open(w + "/vec7.bin", "wb").write(table[:28] + b"\x78\x56\x34\x12" + table[32:])
open(w + "/multi.bin", "wb").write(bytes(random.randrange(256) for _ in range(0x4000)))
PY
D=$work/d.bin

check "program from inside a sector" plain 0 "Ps: (  0) at 00003000: 0 bytes - 0/23808
Ps: (100) at 00008C00: 256 bytes - 23808/23808
flashprog: program 0x3100 $D - OK
flashprog: read 0x3000 0x6000 $work/out.bin - OK" -g simtest.elf start "program 0x3100 $D" "read 0x3000 0x6000 $work/out.bin" end
python3 - "$work" <<'PY' || fail=1
import sys
w = sys.argv[1]
b = open(w + "/plain.bin", "rb").read(); o = open(w + "/old.bin", "rb").read()
d = open(w + "/d.bin", "rb").read(); r = open(w + "/out.bin", "rb").read()
checks = {
    "data": b[0x3100:0x3100 + len(d)] == d,
    "head kept": b[0x3000:0x3100] == o[0x3000:0x3100],
    "tail erased": b[0x8D00:0x9000] == b"\xff" * 0x300,
    "other sectors kept": b[:0x3000] == o[:0x3000] and b[0x9000:] == o[0x9000:],
    "read back": r == b[0x3000:0x9000],
}
bad = [k for k, v in checks.items() if not v]
if bad:
    print("FAIL: flash contents:", ", ".join(bad)); sys.exit(1)
PY

E=FMK_DEBUG_TRACE=0x10 check "again: nothing to write" plain 0 "Sectors written: 0, unchanged: 6, total: 6" \
  simtest.elf start "program 0x3100 $D" end
if [ "$(count '(ProgramPage)')" != 0 ]; then echo "FAIL: ProgramPage sent for unchanged sectors"; fail=1; fi
check "one sector changed" plain 0 "Sectors written: 1, unchanged: 5, total: 6" --log-progress simtest.elf start "program 0x3100 $work/e.bin" end
if ! grep -qE '^Nc: [0-9A-F]{8} done +[0-9]+% \([0-9]+ out of 23808\)$' <<<"$last_out"; then echo "FAIL: log-progress lines"; fail=1; fi
E=FMK_DEBUG_TRACE=0x10 check "driver without hashing" plain 0 "flashprog: program 0x3100 $D - OK" simtest-nohash.elf start "program 0x3100 $D" end
# The driver answers ChecksumSectors as unsupported: every page of the range is programmed.
if [ "$(count '(ProgramPage)')" != 93 ]; then echo "FAIL: no-hash driver: $(count '(ProgramPage)') pages"; fail=1; fi
# Drivers answering with FNV-1 and CRC-32: the host hashes its data the same way, so only
# the changed sector is written; an unknown kind is never compared (every page is sent).
check "FNV-1 hashes" plain 0 "Sectors written: 0, unchanged: 6, total: 6" simtest-kind-fnv1.elf start "program 0x3100 $D" end
check "FNV-1 hashes, one sector changed" plain 0 "Sectors written: 1, unchanged: 5, total: 6" \
  simtest-kind-fnv1.elf start "program 0x3100 $work/e.bin" end
check "CRC-32 hashes" plain 0 "Sectors written: 0, unchanged: 6, total: 6" simtest-kind-crc32.elf start "program 0x3100 $work/e.bin" end
check "CRC-32 hashes, one sector changed" plain 0 "Sectors written: 1, unchanged: 5, total: 6" \
  simtest-kind-crc32.elf start "program 0x3100 $D" end
E=FMK_DEBUG_TRACE=0x10 check "unknown hash kind" plain 0 "flashprog: program 0x3100 $D - OK" \
  simtest-kind-unknown.elf start "program 0x3100 $D" end
if [ "$(count '(ProgramPage)')" != 93 ]; then echo "FAIL: unknown kind: $(count '(ProgramPage)') pages"; fail=1; fi

# A run of changed sectors whose programming fails falls back to programming everything
# from that run to the end: the changed sector after the unchanged one is written too. The
# IAP bench answers the third ROM call (the prepare of the first erase) with an error once.
config iapfail simprobe/configs/iap2.json 't["devices"][0]["inject"] = [{"call": 3, "status": 10}]'
python3 - "$work" <<'PY'
import random, sys
w = sys.argv[1]
r = random.Random(11)
old = r.randbytes(0x80000)
open(w + "/iapfail.bank_a", "wb").write(old)
open(w + "/iapfail.img", "wb").write(r.randbytes(0x2000) + old[0x2000:0x4000] + r.randbytes(0x2000))
PY
E=FMK_DEBUG_TRACE=0x10 check "failed run, later sectors changed" iapfail 0 \
  "Ec: op EraseSector (0x1A000000, 0x0, 0x1) status 0x1 - driver reported driver error
flashprog: program 0x1A000000 $work/iapfail.img - OK
flashprog: verify 0x1A000000 $work/iapfail.img - OK" --flash-dir "$bindir/Flash" flashdrv-iap-2.elf start \
  "program 0x1A000000 $work/iapfail.img" "verify 0x1A000000 $work/iapfail.img" end
same_bytes "failed run, later sectors changed: flash holds the image" "$work/iapfail.bank_a" "$work/iapfail.img"

# Bank B's first sector of the two-bank IAP part: erased data loaded over what it holds
# are written (its hash never claims the sector holds them), and verify agrees.
config iapb simprobe/configs/iap2.json
random_file "$work/iapb.data" 0x2000 23
python3 -c "open('$work/iapb.ff','wb').write(b'\xff' * 0x2000)"
check "bank B first sector: data" iapb 0 "flashprog: program 0x1B000000 $work/iapb.data - OK" \
  --flash-dir "$bindir/Flash" flashdrv-iap-2.elf start "program 0x1B000000 $work/iapb.data" end
check "bank B first sector: erased data over it" iapb 0 "Sectors written: 1, unchanged: 0, total: 1
flashprog: verify 0x1B000000 $work/iapb.ff - OK" --flash-dir "$bindir/Flash" flashdrv-iap-2.elf start \
  "program 0x1B000000 $work/iapb.ff" "verify 0x1B000000 $work/iapb.ff" end
same_bytes "bank B first sector: flash holds erased data" "$work/iapb.bank_b" "$work/iapb.ff"

E=FMK_DEBUG_TRACE=0x80210 check "multi-page" plain 0 "Nc: multi_page_mode enabled
flashprog: verify 0x10000 $work/multi.bin - OK" --no-flash-hashing simtest-multi.elf start "program 0x10000 $work/multi.bin" "verify 0x10000 $work/multi.bin" end
# One ProgramPage carries the whole 0x2000-byte chunk from the driver's buffer in RAM.
if ! grep -qE '\(ProgramPage\) param \[00010000, 2000[0-9A-F]{4}, 00002000\]' <<<"$last_out"; then
  echo "FAIL: multi-page: no single ProgramPage of 0x2000 bytes at 0x10000"; fail=1
fi
# Each 0x2000-byte half goes into the driver's buffer as one block request to the probe
# server, not as a run of 1 KB repeated writes.
halves=$(grep -cE '^Nc: emu CMWriteMultiple [0-9]+ 0x2000[0-9A-F]{4} 8192$' <<<"$last_out")
if [ "$halves" != 2 ] || [ "$(count 'emu RepeatWrite')" != 0 ]; then
  echo "FAIL: multi-page: $halves block requests of 0x2000 bytes, $(count 'emu RepeatWrite') repeated writes"; fail=1
fi
E=FMK_DEBUG_TRACE=0x200 check "padded last page" plain 0 "chan sending (whole 0x100 page) #2
flashprog: verify 0x8000 $work/small.bin - OK" --no-flash-hashing simtest.elf start "program 0x8000 $work/small.bin" "verify 0x8000 $work/small.bin" end

# A driver without Verify: the host reads every programmed chunk back. A verify from the
# base whose data carry another word 7 succeeds on the second attempt (the checksum of
# words 0-6 in its place); away from the base that difference is a failure.
E=FMK_DEBUG_TRACE=0x0A check "host verify" plain 0 "Nc: FlashProgram 0x0[
flashprog: program 0x0 $work/vec.bin - OK
(retried) Manual verify 00000000 [0x80 words] - verified
flashprog: verify 0x0 $work/vec7.bin - OK" --no-flash-hashing simtest-noverify.elf start "program 0x0 $work/vec.bin" \
  "verify 0x0 $work/vec7.bin" end
if ! grep -q "Nc:verify offset 0x0/0x200" <<<"$last_out"; then echo "FAIL: host verify: no per-chunk verify"; fail=1; fi
check "word 7 differs away from the base" plain 1 "flashprog: verify 0x4000 $work/vec7.bin - Ef(52): Manual verify of flash content failed" \
  simtest.elf start "program 0x4000 $work/vec.bin" "verify 0x4000 $work/vec7.bin" end

check "bad input" plain 1 "flashprog: program 0x3102 $D - Ef(6). Flash write - incorrect size or alignment.
flashprog: program 0x90000 $D - Ef(8). Invalid address for flash operation - not in defined flash.
flashprog: verify 0x3000 $D - Ef(52): Manual verify of flash content failed" \
  simtest.elf start "program 0x3102 $D" "program 0x90000 $D" "verify 0x3000 $D" end
# The end of the flash (512 KiB): a range ending exactly there is programmed; one a word
# longer is refused before anything is erased or written.
python3 -c "import random; r = random.Random(11); open('$work/end.bin','wb').write(r.randbytes(0x1000)); open('$work/past.bin','wb').write(r.randbytes(0x1004))"
check "range ending at the flash end" plain 0 "flashprog: program 0x7F000 $work/end.bin - OK" \
  simtest.elf start "program 0x7F000 $work/end.bin" end
same_bytes "range ending at the flash end: flash holds it" "$work/plain.bin" "$work/end.bin" $((0x7F000))
cp "$work/plain.bin" "$work/end-before.bin"
check "range one word past the flash end" plain 1 "Ec: 0x0007F000[0x1004] runs past the end of the flash
flashprog: program 0x7F000 $work/past.bin - Ef(8). Invalid address for flash operation - not in defined flash." \
  simtest.elf start "program 0x7F000 $work/past.bin" end
cmp -s "$work/plain.bin" "$work/end-before.bin" || { echo "FAIL: a range past the flash end changed flash"; fail=1; }
# A FIFO without a writer in place of the data file is refused at once, never waited on.
mkfifo "$work/fifo.bin"
out=$(timeout 120 env LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/plain.json" "$bindir/flashprog" \
  --pellow-port "${port_of[plain]}" "${flash_dirs[@]}" simtest.elf start "program 0x3000 $work/fifo.bin" \
  "verify 0x3000 $work/fifo.bin" end 2>&1)
expect "FIFO as data" 1 "flashprog: program 0x3000 $work/fifo.bin - cannot read the file
flashprog: verify 0x3000 $work/fifo.bin - cannot read the file" $? "$out"
E=FMK_DEBUG_PAGESIZE=0 check "page size 0" plain 1 \
  "flashprog: program 0x3100 $D - Ec: not enough space on target to hold page to program" simtest.elf start "program 0x3100 $D" end
check "protected range" protect 1 "EXTSPI driver rc 5 - Device was locked and a program/erase operation was attempted
flashprog: program 0x3000 $D - Ef(49): Flash driver operation gave error." simtest.elf start "program 0x3000 $D" end

# The first program since Setup on a driver without sector erase erases the whole chip,
# and only that once; first_words keeps the first two data words.
config chiponly $C
E=FMK_DEBUG_TRACE=0x10 check "chip erase on the first program" chiponly 0 "flashprog: program 0x3000 $work/multi.bin - OK
flashprog: last_rc 0 first_words $(python3 -c "import struct; print('0x%08X 0x%08X' % struct.unpack_from('<II', open('$work/multi.bin','rb').read()))")
flashprog: verify 0x20000 $work/small.bin - OK" --no-flash-hashing simtest-call-chiponly.elf start "program 0x3000 $work/multi.bin" state \
  "program 0x20000 $work/small.bin" "verify 0x3000 $work/multi.bin" "verify 0x20000 $work/small.bin" end
if [ "$(count '(EraseChip)')" != 1 ]; then echo "FAIL: chip erase: $(count '(EraseChip)') EraseChip commands"; fail=1; fi

# ECC flash (erased reads unreliable): an all-0xFF sector over erased flash is written.
python3 -c "open('$work/ff.bin','wb').write(b'\xff' * 0x1000)"
E="FMK_DEBUG_TRACE=0x10 FMK_DEBUG_FLASHERASED_WO=1" check "all-empty sector on ECC flash" plain 0 "Sectors written: 1, unchanged: 0, total: 1" \
  simtest.elf start "erase 0x40000 0x1000" "program 0x40000 $work/ff.bin" end
check "all-empty sector elsewhere" plain 0 "Sectors written: 0, unchanged: 1, total: 1" \
  simtest.elf start "erase 0x40000 0x1000" "program 0x40000 $work/ff.bin" end
# A driver buffer too small for the hashes of 16 sectors: no ChecksumSectors at all. The
# first sector is protected, so the run ends at its erase, after the choice was made;
# with the image's own buffer the hashes are asked for.
config prot16 $C 't["devices"][0]["protect"] = {"base": "0x10000", "size": "0x1000"}'
python3 -c "import os; open('$work/r64k.bin','wb').write(os.urandom(0x10000))"
E="FMK_DEBUG_TRACE=0x10 FMK_DEBUG_CACHESIZE=64 FMK_DEBUG_PAGESIZE=64" check "hashes do not fit" prot16 1 \
  "flashprog: program 0x10000 $work/r64k.bin - Ef(49): Flash driver operation gave error." simtest.elf start "program 0x10000 $work/r64k.bin" end
if [ "$(count '(ChecksumSectors)')" != 0 ]; then echo "FAIL: ChecksumSectors sent with a 64-byte buffer"; fail=1; fi
E="FMK_DEBUG_TRACE=0x10" check "hashes fit" prot16 1 \
  "flashprog: program 0x10000 $work/r64k.bin - Ef(49): Flash driver operation gave error." simtest.elf start "program 0x10000 $work/r64k.bin" end
if [ "$(count '(ChecksumSectors)')" != 1 ]; then echo "FAIL: no ChecksumSectors with the image's buffer"; fail=1; fi

# A controller that writes the vector checksum into word 7 of the boot sector, with a
# driver the host verifies for: data with another word 7 are programmed (verified on
# the second attempt), skipped when programmed again, and verify; the caller's data are
# never changed (flashprog refuses otherwise). Blank flash whose word 7 holds the
# checksum of blank words 0-6 is not blank.
config vc $C 't["devices"][0]["vector_checksum"] = True'
E=FMK_DEBUG_TRACE=0x48 check "boot sector word 7" vc 0 "flashprog: program 0x0 $work/vec7.bin - OK
Nc:(pathcing boot sector matches
Sectors written: 0, unchanged: 1, total: 1
flashprog: verify 0x0 $work/vec7.bin - OK" simtest-noverify.elf start "program 0x0 $work/vec7.bin" "program 0x0 $work/vec7.bin" \
  "verify 0x0 $work/vec7.bin" end
python3 - "$work/vc.bin" "$work/vec.bin" <<'PY' || fail=1
import sys
if open(sys.argv[1], "rb").read(0x200) != open(sys.argv[2], "rb").read():
    print("FAIL: boot sector word 7: flash does not hold the table with its checksum"); sys.exit(1)
PY
config w7 $C
python3 -c "
b = bytearray(b'\xff' * 0x80000); b[28:32] = (7).to_bytes(4, 'little'); open('$work/w7.bin', 'wb').write(b)"
check "word 7 in blank flash" w7 1 "flashprog: blank 0 0x1000 - Ef(52): Manual verify of flash content failed
flashprog: blank 0x1000 0x1000 - OK" simtest-noverify.elf start "blank 0 0x1000" "blank 0x1000 0x1000" end

# The page channel sends the next pages while the driver programs (timed controller);
# with FMK_DEBUG_FLASHPOLL_MODE=1 nothing is sent while a command runs.
config timed simprobe/configs/cm4-flashtimed.json
inside() {
  python3 -c '
import sys
inside, sent = False, 0
for line in sys.stdin:
    if "Nc: op ProgramPage starting" in line: inside = True
    elif "Nc: op ProgramPage total wait was" in line: inside = False
    elif "chan sending" in line and inside: sent += 1
print(sent)' <<<"$last_out"
}
python3 -c "import os; open('$work/r8k.bin','wb').write(os.urandom(0x2000))"
E=FMK_DEBUG_TRACE=0x220 check "channel overlaps programming" timed 0 "flashprog: program 0x0 $work/r8k.bin - OK" \
  --no-flash-hashing simtest.elf start "program 0x0 $work/r8k.bin" end
if [ "$(inside)" = 0 ]; then echo "FAIL: no page sent while ProgramPage ran"; fail=1; fi
if ! grep -B1000 'flashprog: program' <<<"$last_out" | grep 'Nc: ' | tail -1 | grep -qE 'Nc: Chan after 0x2000 bytes [0-9]+ ms unused transfer time'; then
  echo "FAIL: the run does not end with the channel's unused-time line"; fail=1
fi
E="FMK_DEBUG_TRACE=0x220 FMK_DEBUG_FLASHPOLL_MODE=1" check "no channel inside commands" timed 0 "flashprog: program 0x0 $work/r8k.bin - OK" \
  --no-flash-hashing simtest.elf start "program 0x0 $work/r8k.bin" end
if [ "$(inside)" != 0 ]; then echo "FAIL: pages sent while ProgramPage ran with poll mode 1"; fail=1; fi

[ $fail = 0 ] && echo "flashprog program: all checks passed"
exit $fail
