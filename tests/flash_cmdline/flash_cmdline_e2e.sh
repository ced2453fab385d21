#!/usr/bin/env bash
# qorstub's one-shot flash operations on the bench, with the flash program fixture: the
# region listing (part description and --region-clear), load with progress, verify, a
# second load that finds every sector unchanged, a failing verify of the binary and its
# load after a reset, dump, erase, blank check, mass erase, the hard wire reset on the
# probe's pins, a load across two regions of one driver, one clear line for each kind of
# bad input, and images of another format (Intel HEX, S-records, ELF under another name)
# refused as binary with flash unchanged, as are a FIFO in place of an image, a base wider
# than 32 bits and images that do not fit in flash (one ending at its end is loaded); a dump
# into a FIFO nobody reads is refused at once.
# The checks share one probe server of their own (kept up by an open connection), so they
# need no lock and the bench's flash keeps its contents from one run to the next.
# Usage: flash_cmdline_e2e.sh BIN_DIR BUILD_DIR SOURCE_DIR [main|bad]
set -u
bindir=${1:?bin dir}
build=${2:?build dir}
src=${3:?source dir}
part=${4:-all}
work=$(mktemp -d)
server=
cleanup() {
  exec 3>&- 2>/dev/null
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
preload=${PELLOW_SIM_PRELOAD:-$bindir/libsimprobe.so}
# A loaded machine answers slowly: the client library waits up to 20 s for a reply.
export FMK_DEBUG_SRV_TO_MS=${FMK_DEBUG_SRV_TO_MS:-20000}
APP=$build/tests/fixtures/flashapp/app.elf
APPBIN=$build/tests/fixtures/flashapp/app.bin
backing=$work/flash.bin

python3 - "$src/simprobe/configs/cm4.json" "$work/c.json" "$backing" <<'PY'
import json, random, sys
src, out, backing = sys.argv[1:4]
c = json.load(open(src))
for m in c["targets"][0]["memory"]:
    if m["kind"] == "flash":
        m["backing_file"] = backing
json.dump(c, open(out, "w"))
random.seed(37)
open(backing, "wb").write(bytes(random.randrange(256) for _ in range(0x80000)))
PY
cp "$backing" "$work/before.bin"

port=$(python3 "$(dirname "$0")/../common/free_port.py")
env LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/c.json" SIMPROBE_LOG="$work/usb.log" \
  "$bindir/pellowserv" --port "$port" --no-telnet-defaults >/dev/null 2>"$work/server.err" &
server=$!
for _ in $(seq 200); do
  { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
{ true >&3; } 2>/dev/null || { echo "FAIL: probe server did not start"; cat "$work/server.err"; exit 1; }

Q() {
  "$bindir/qorstub" -x "$src/tests/fixtures/parts" -p SIMCM4 --no-info-romdevs --pellow-port "$port" \
    --flash-dir "$build/tests/Flash" "$@" 2>&1
}
# check WHAT RC LINES ARGS...: each line of LINES must appear; "re:" lines are extended
# regular expressions, "no:" lines must not appear.
check() {
  local what=$1 rc_want=$2 want=$3; shift 3
  out=$(Q "$@")
  local rc=$?
  if [ "$rc" != "$rc_want" ]; then
    echo "FAIL: $what: exit $rc, wanted $rc_want"; sed 's/^/    /' <<<"$out" | tail -30; fail=1
  fi
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    case $line in
      re:*) grep -qE -- "${line#re:}" <<<"$out" && continue ;;
      no:*) grep -qF -- "${line#no:}" <<<"$out" || continue ;;
      *) grep -qF -- "$line" <<<"$out" && continue ;;
    esac
    echo "FAIL: $what"; echo "  wanted: $line"; sed 's/^/    /' <<<"$out" | tail -40; fail=1
  done <<<"$want"
}
count() { grep -cE -- "$1" <<<"$out"; }
expect_count() {
  local what=$1 pattern=$2 want=$3 got
  got=$(count "$pattern")
  [ "$got" = "$want" ] || { echo "FAIL: $what: $got lines matching '$pattern', wanted $want"; fail=1; }
}

if [ "$part" != bad ]; then
# 1. Regions.
check "regions from the part" 0 'Flash region summary
  --region "MFlash512,0x0,0x80000,simtest-multi.elf"
  --region-default "MFlash512"' --flash-regions
check "regions from the command line" 0 'Ns: Clearing flash regions defined outside command line
  --region "LOW,0x0,0x40000,simtest-multi.elf"
  --region "HIGH,0x40000,0x40000,simtest-multi.elf"
  --region-default "LOW"
no:MFlash512' --region-clear --region "LOW,0,0x40000,simtest-multi.elf" --region "HIGH:0x40000 0x40000,simtest-multi.elf" --flash-regions

# 2. Load, verify, load again.
check "load" 0 're:^Nt: Loading .app\.elf. ELF 0x00000000 len 0x[0-9A-F]+$
re:^Nt: Loading .app\.elf. ELF 0x00010000 len 0xD$
re:^Pb: 1 of 1 \(  0\) Writing sectors [0-9]+-[0-9]+ at 0x[0-9A-F]{8} with [0-9]+ bytes$
Ps: (100)
re:^Nt: Loaded 0x[0-9A-F]+ bytes in [0-9]+ms \(about [0-9]+kB/s\)$' -g --flash-load "$APP"
expect_count "one loading line per run" '^Nt: Loading ' 2
# A step writes whole pages; the counts it reports stay within the data (120 bytes, and
# 13 padded to the 16 of whole words).
grep -qx 'Ps: (100) at 00000000: 120 bytes - 120/120' <<<"$out" && grep -qx 'Ps: (100) at 00010000: 16 bytes - 16/16' <<<"$out" &&
  [ -z "$(awk -F'[ /]' '/^P.: .* bytes - [0-9]+\/[0-9]+$/ && $(NF-1) + 0 > $NF + 0' <<<"$out")" ] ||
  { echo "FAIL: progress counts pass their totals:"; grep '^P' <<<"$out"; fail=1; }
python3 - "$APPBIN" "$work/before.bin" "$backing" <<'PY' || fail=1
import sys
app, before, after = (open(p, "rb").read() for p in sys.argv[1:4])
want = bytearray(before)
def put(at, data, sector=0x1000):
    want[at:at + len(data)] = data
    end = (at + len(data) + sector - 1) // sector * sector
    want[at + len(data):end] = b"\xff" * (end - at - len(data))
code_end = 0x78
put(0, app[:code_end])
put(0x10000, app[0x10000:0x1000D])
if bytes(want) != after:
    first = next(i for i in range(len(after)) if want[i] != after[i])
    sys.exit("FAIL: backing file differs first at 0x%X (want %02X, have %02X)" % (first, want[first], after[first]))
PY
check "verify" 0 'Nt: Read 0x
 - verify succeeded
no:FAILED' --flash-verify "$APP"
expect_count "one verify line per segment" '^Nt: Verifying ' 3
check "load of what flash holds" 0 'Nt: Writing
Sectors written: 0, unchanged:
Nt: Verified-same sector
no:Image and flash match - no write needed' --debug 2 --flash-load "$APP"

# 3. The binary: a failing verify, its load after a reset, dump, erase, checks.
check "verify of the binary" 1 'Nt: Flash file verification failed at (at least) these memory addresses
re:^Nt: @[0-9A-F]{8} - file 
 - verify FAILED' --flash-verify "$APPBIN" --base 0
n=$(count '^Nt: @[0-9A-F]{8} - file ')
{ [ "$n" -ge 1 ] && [ "$n" -le 20 ]; } || { echo "FAIL: $n mismatch lines, wanted 1 to 20"; fail=1; }
check "load of the binary after a reset" 0 're:^Nt: Reset target \(.+\)$
Nt: Loaded 0x' --flash-load "$APPBIN" --base 0 --rst
reset_line=$(grep -n '^Nt: Reset target' <<<"$out" | head -1 | cut -d: -f1)
load_line=$(grep -n '^Nt: Loading' <<<"$out" | head -1 | cut -d: -f1)
[ -n "$reset_line" ] && [ -n "$load_line" ] && [ "$reset_line" -lt "$load_line" ] || { echo "FAIL: reset not before the load"; fail=1; }
check "verify of the loaded binary" 0 ' - verify succeeded' --flash-verify "$APPBIN" --base 0
check "dump of the area" 0 "re:^Nc: flash area '.+' set, now --base 0x0 and --size 0x80000\$
Ps: (100)
Nt: Dumped 0x80000 bytes in" -g --area flash --flash-dump "$work/all.bin"
cmp -s "$work/all.bin" "$backing" || { echo "FAIL: the dump differs from flash"; fail=1; }
# A dump the file cannot take fails with the reason and claims nothing: a full device, and a
# file size limit (SIGXFSZ ignored, so the write itself fails), whose cut file is removed.
check "dump into a full device" 1 "Et:53: Binary file '/dev/full' dump failure: No space left on device
no:Nt: Dumped" --area flash --flash-dump /dev/full
# A FIFO nobody reads is refused at once (the run would otherwise wait in the open for ever).
mkfifo "$work/noreader"
out=$(timeout 120 "$bindir/qorstub" -x "$src/tests/fixtures/parts" -p SIMCM4 --no-info-romdevs --pellow-port "$port" \
  --flash-dir "$build/tests/Flash" --area flash --flash-dump "$work/noreader" 2>&1)
rc=$?
if [ "$rc" != 1 ] || ! grep -qF "Et:58: Cannot open binary file '$work/noreader': No such device or address" <<<"$out" ||
   grep -qF 'Nt: Dumped' <<<"$out"; then
  echo "FAIL: dump into a FIFO nobody reads: exit $rc"; sed 's/^/    /' <<<"$out" | tail -20; fail=1
fi
cp "$work/all.bin" "$work/cut.bin"
out=$( (trap '' XFSZ; ulimit -f 64; Q --area flash --flash-dump "$work/cut.bin") )
rc=$?
if [ "$rc" != 1 ] || ! grep -qF "Et:53: Binary file '$work/cut.bin' dump failure: File too large" <<<"$out" ||
   grep -qF 'Nt: Dumped' <<<"$out" || [ -e "$work/cut.bin" ]; then
  echo "FAIL: dump past the file size limit: exit $rc, file $(ls -l "$work/cut.bin" 2>&1)"; sed 's/^/    /' <<<"$out" | tail -20; fail=1
fi
check "erase" 0 'Nt: Erase flash at 0x0
re:^Nt: Erase completed \(in [0-9]+ms\)$' --flash-erase
check "blank check" 0 'Nt: Blank check all successful' --flash-check
check "mass erase" 0 'Nt: Mass Erase flash at 0x0
re:^Nt: MassErase completed' --flash-mass-erase
: >"$work/usb.log"
check "hard wire reset" 0 'Nc: Hard wire reset complete.' --reset hard
python3 - "$work/usb.log" <<'PY' || fail=1
import sys
low = high = False
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) < 6 or f[2] != "OUT" or f[3] != "10":
        continue
    value, select = int(f[4], 16), int(f[5], 16)
    if select & 0x80:
        if value & 0x80:
            high = high or low
        else:
            low = True
if not (low and high):
    sys.exit("FAIL: no DAP_SWJ_Pins requests driving nRESET low and releasing it")
PY

# Two regions with one driver share its programmer: a load across their boundary downloads
# the driver once (the second region restarts it in place).
python3 -c "import random; open('$work/across.bin', 'wb').write(random.Random(3).randbytes(0x2000))"
check "load across two regions of one driver" 0 "Nt: Loaded 0x2000 bytes" --region-clear \
  --region "LOW,0,0x40000,simtest-multi.elf" --region "HIGH,0x40000,0x40000,simtest-multi.elf" \
  --flash-load "$work/across.bin" --base 0x3F000
expect_count "one download across two regions" 'Nc: Opening flash driver simtest-multi\.elf$' 1
expect_count "restart in place across two regions" 'Nc: Opening flash driver simtest-multi\.elf \(already resident\)$' 1
cmp -s -i $((0x3F000)):0 -n 8192 "$backing" "$work/across.bin" || { echo "FAIL: the load across two regions is not in flash"; fail=1; }

fi

if [ "$part" != main ]; then
# 4. Bad input: one clear line each.
printf 'not an image' >"$work/bad.elf"
truncate -s 4G "$work/huge.bin"
check "binary without base" 1 'Et:95: Must set --base or --area with binary file' --flash-load "$APPBIN"
check "ELF with base" 1 'Et:54: Cannot use non-zero -load-base (0x1000) with ELF file: ' --flash-load "$APP" --base 0x1000
check "junk as ELF" 1 "Et:55: Invalid ELF file '" --flash-load "$work/bad.elf"
check "binary of 4 GiB" 1 "Et:59: Failed reading binary file '" --flash-load "$work/huge.bin" --base 0
check "unknown driver" 1 "Wc: can't find a flash driver called 'nosuch.elf'
Nc: flash driver 'nosuch.elf' not found in '" --region "X,0x80000,0x100,nosuch.elf" --flash-check
check "region without driver" 1 'Ec: vendor chip initialization failed - Ec(07). No flash driver provided for flash region.' \
  --region "X,0x80000,0x100," --flash-check
check "unknown area" 1 "Ea: can't find flash area 'flash7' - flash area unknown" --area flash7 --flash-check
check "dump outside flash" 1 'Ef(11). No flash configured at the specified address.' --flash-dump "$work/x" --base 0x90000 --size 16
[ -e "$work/x" ] && { echo "FAIL: a dump outside flash made a file"; fail=1; }

# 5. Images of another format taken as binary (by their names) are refused with what they
# are, and flash is left as it was; so is a file that cannot be opened, with the reason.
python3 - "$APPBIN" "$work/fw.hex" "$work/fw.srec" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()[:64]
def hexrec(kind, addr, payload):
    b = bytes([len(payload), addr >> 8, addr & 0xFF, kind]) + payload
    return ":" + (b + bytes([-sum(b) & 0xFF])).hex().upper() + "\n"
def srec(kind, addr, payload):
    b = bytes([len(payload) + 3, addr >> 8, addr & 0xFF]) + payload
    return "S%d" % kind + (b + bytes([~sum(b) & 0xFF])).hex().upper() + "\n"
open(sys.argv[2], "w").write("".join(hexrec(0, i, data[i:i + 16]) for i in range(0, len(data), 16)) +
                             hexrec(1, 0, b""))
open(sys.argv[3], "w").write(srec(0, 0, b"fw") + "".join(srec(1, i, data[i:i + 16]) for i in range(0, len(data), 16)) +
                             srec(9, 0, b""))
PY
cp "$APP" "$work/firmware"
cp "$APP" "$work/firmware.out"
cp "$backing" "$work/flash_before.bin"
check "Intel HEX as binary" 1 "Et:60: Binary file '$work/fw.hex' is Intel HEX text, not raw binary - convert it to a binary or ELF file
no:Nt: Loading" --flash-load "$work/fw.hex" --base 0
check "S-record as binary" 1 "Et:60: Binary file '$work/fw.srec' is S-record text, not raw binary - convert it to a binary or ELF file
no:Nt: Loading" --flash-load "$work/fw.srec" --base 0
for f in firmware firmware.out; do
  check "ELF named $f as binary" 1 "Et:60: Binary file '$work/$f' is an ELF image, not raw binary - an image is loaded as ELF when its name ends in .elf or .axf: rename it
no:Nt: Loading" --flash-load "$work/$f" --base 0
done
check "verify of HEX as binary" 1 "Et:60: Binary file '$work/fw.hex' is Intel HEX text" --flash-verify "$work/fw.hex" --base 0
check "binary under a file" 1 "Et:58: Cannot open binary file '$work/fw.hex/x': Not a directory" --flash-load "$work/fw.hex/x" --base 0
check "folder as binary" 1 "Et:58: Cannot open binary file '$work': Is a directory" --flash-load "$work" --base 0
check "dump into a missing folder" 1 "Et:58: Cannot open binary file '$work/no/dump.bin': No such file or directory" \
  --flash-dump "$work/no/dump.bin" --base 0 --size 16
check "driver under a file" 1 "Wc: can't find a flash driver called '$work/fw.hex/d.elf'
Nc: flash driver '$work/fw.hex/d.elf' can't be opened: Not a directory" \
  --region "X,0x80000,0x100,$work/fw.hex/d.elf" --flash-check
cmp -s "$work/flash_before.bin" "$backing" || { echo "FAIL: a refused image changed flash"; fail=1; }

# 6. A FIFO without a writer in place of an image is refused at once (a reader that opened
# it would wait for ever); an image that does not lie wholly in flash (512 KiB at 0) is
# refused before anything is erased or written.
mkfifo "$work/fifo.bin" "$work/fifo.elf"
for op in --flash-load --flash-verify; do
  out=$(timeout 120 "$bindir/qorstub" -x "$src/tests/fixtures/parts" -p SIMCM4 --no-info-romdevs --pellow-port "$port" \
    --flash-dir "$build/tests/Flash" $op "$work/fifo.bin" --base 0 2>&1)
  rc=$?
  if [ "$rc" != 1 ] || ! grep -qF "Et:58: Cannot open binary file '$work/fifo.bin': not a regular file" <<<"$out"; then
    echo "FAIL: $op of a FIFO: exit $rc"; sed 's/^/    /' <<<"$out" | tail -20; fail=1
  fi
done
check "FIFO as ELF" 1 "Et:56: Cannot open ELF file '$work/fifo.elf': Cannot open ELF file for reading: not a regular file" \
  --flash-load "$work/fifo.elf"
python3 - "$work" <<'PY'
import random, sys
random.seed(5)
open(sys.argv[1] + "/big.bin", "wb").write(random.randbytes(600000))
open(sys.argv[1] + "/img.bin", "wb").write(random.randbytes(6000))
PY
check "image past the end of flash" 1 "Ed:05: File 'big.bin' load failure: Ef(11). No flash configured at the specified address.
no:Nt: Loading" --flash-load "$work/big.bin" --base 0
check "image from the last sector on" 1 "Ed:05: File 'img.bin' load failure: Ef(11). No flash configured at the specified address.
no:Nt: Loading" --flash-load "$work/img.bin" --base 0x7FF00
# A base that does not fit in 32 bits is refused, not cut to 0x10000.
for b in 0x100010000 4295032832; do
  check "base $b" 1 "Ea: invalid load-base address/offset: --base
no:Nt: Loading" --flash-load "$work/img.bin" --base $b
done
cmp -s "$work/flash_before.bin" "$backing" || { echo "FAIL: a refused image changed flash"; fail=1; }
# The exact end of flash: an image that ends there is loaded; one a byte longer is refused
# before anything is erased or written.
python3 - "$work" <<'PY'
import random, sys
r = random.Random(9)
open(sys.argv[1] + "/end.bin", "wb").write(r.randbytes(0x1000))
open(sys.argv[1] + "/past.bin", "wb").write(r.randbytes(0x1001))
PY
check "image ending at the flash end" 0 "Nt: Loaded 0x1000 bytes" --flash-load "$work/end.bin" --base 0x7F000
cmp -s -i $((0x7F000)):0 "$backing" "$work/end.bin" || { echo "FAIL: the image at the flash end is not in flash"; fail=1; }
cp "$backing" "$work/flash_before.bin"
check "image one byte past the flash end" 1 "Ed:05: File 'past.bin' load failure: Ef(11). No flash configured at the specified address.
no:Nt: Loading" --flash-load "$work/past.bin" --base 0x7F000
cmp -s "$work/flash_before.bin" "$backing" || { echo "FAIL: an image past the flash end changed flash"; fail=1; }
fi

[ "$fail" = 0 ] && echo "flash_cmdline_e2e: all checks passed"
exit $fail
