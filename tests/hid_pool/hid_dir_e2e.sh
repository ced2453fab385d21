#!/bin/bash
# The `hid` directory end to end: pltool under the bench preload with the trace and power
# probes of bralthid.json and the malformed ones of bralthid-bad.json.
# Usage: hid_dir_e2e.sh BIN_DIR SOURCE_DIR
set -u
BIN=$1
SRC=$2
fails=0
work=$(mktemp -d "${TMPDIR:-/tmp}/hid_e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

check() {  # check NAME EXPECTED-GREP-PATTERN FILE
  if grep -qE -- "$2" "$3"; then echo "ok   $1"; else echo "FAIL $1"; echo "---"; cat "$3"; echo "---"; fails=$((fails + 1)); fi
}

run() {  # run CONFIG OUT ARGS... : pltool on the bench, stdout and stderr to OUT
  local cfg=$1 out=$2
  shift 2
  env LD_PRELOAD="$BIN/libsimprobe.so" SIMPROBE_CONFIG="$SRC/simprobe/configs/$cfg" \
    "$BIN/pltool" -q "$@" >"$out" 2>&1
  echo "rc $?" >>"$out"
}

# 1. Enumeration.
run bralthid.json "$work/enum" -- json.print hid.enum 0x1fc9 0x143
for s in KHID0001 KHID0002; do
  check "enum lists $s" "\"SerialNumber\":\"$s\"" "$work/enum"
  check "enum path of $s" "\"Path\":\"/dev/simprobe-hidraw-$s\"" "$work/enum"
done
check "enum ids and usage" '"VID":8137.*"PID":323.*"usage_page":65515.*"usage":1|"usage":1.*"usage_page":65515' "$work/enum"
check "enum: nothing on stderr, rc 0" '^rc 0$' "$work/enum"
if grep -qi "sanitizer" "$work/enum"; then echo "FAIL enum: sanitizer report"; fails=$((fails + 1)); fi

# 2. Opening and closing.
cat >"$work/open.mx" <<'MX'
io.fprintf io.out "a %d\n" <hid.openspec 0xffeb "/0x1fc9:0x143/">
io.fprintf io.out "b %d\n" <hid.openspec 0xffeb "/0x1fc9:0x143/">
io.fprintf io.out "c %s\n" <str (hid.close 1)>
io.fprintf io.out "d %d\n" <hid.openspec 0xffeb "/0x1fc9:0x143/">
io.fprintf io.out "e %s\n" <str (hid.close 1)>
io.fprintf io.out "f %s\n" <str (hid.close NULL)>
set big (hid.openspec 0xffeb "/0x1fc9:0x143/KHID0002:1")
io.fprintf io.out "g %d\n" <hid.sdusize big>
io.fprintf io.out "h %d\n" <hid.openspec 0xffeb "@/dev/simprobe-hidraw-KHID0001">
io.fprintf io.out "i %s\n" <str (hid.openspec 0xffeb "/0x1fc9:0x143/:0")>
io.fprintf io.out "j %s\n" <str (hid.openspec 0xffeb "x")>
hid.lso
set r (hid.rpc 2 "\x00\x40")
io.fprintf io.out "k %d %d\n" <(strlen r) (r.0)>
io.fprintf io.out "l %s\n" <str (hid.rpc 2 (strrep 65 "\x00"))>
io.fprintf io.out "m %s\n" <str (hid.serial big)>
MX
run bralthid.json "$work/open" -f "$work/open.mx"
for want in "^a 1$" "^b 2$" "^c TRUE$" "^d 3$" "^e FALSE$" "^f NULL$" "^g 512$" "^h 5$" "^i NULL$" "^j NULL$" \
            "^HID handles open: 5 4 3 2$" "^k 64 64$" "^l NULL$" "^m KHID0002$" \
            "couldn't open USB HID specification '/0x1fc9:0x143/:0' - incorrect HID spec - instance number must be > 0" \
            "couldn't open USB HID specification 'x' - unknown Bralt USB HID trace port specification" \
            "failed to make USB HID transaction - HID transmission too large for USB connection"; do
  check "open script: $want" "$want" "$work/open"
done

# 3. The request time-out from the environment.
echo 'io.fprintf io.out "t %d\n" <hid.timeout 1000>' >"$work/to.mx"
FMK_DEBUG_HID_TO_MS=250,5000 run bralthid.json "$work/to1" -f "$work/to.mx"
check "FMK_DEBUG_HID_TO_MS 250,5000 gives 250" "^t 250$" "$work/to1"
FMK_DEBUG_HID_TO_MS=,5000 run bralthid.json "$work/to2" -f "$work/to.mx"
check "FMK_DEBUG_HID_TO_MS ,5000 keeps 1000" "^t 1000$" "$work/to2"

# 4. Malformed descriptors and a report too large for the connection buffers.
cat >"$work/bad.mx" <<'MX'
io.fprintf io.out "bad1 %d\n" <hid.openpath "/dev/simprobe-hidraw-BAD1">
io.fprintf io.out "bad3 %d\n" <hid.openpath "/dev/simprobe-hidraw-BAD3">
io.fprintf io.out "bad2 %d\n" <hid.openpath "/dev/simprobe-hidraw-BAD2">
json.print hid.enum 0x1fc9 0x143
MX
run bralthid-bad.json "$work/bad" -f "$work/bad.mx"
check "BAD1 (no Report Count) does not open" "^bad1 0$" "$work/bad"
check "BAD3 (2000-byte reports) does not open" "^bad3 0$" "$work/bad"
check "BAD2 (a 4-byte item first) opens" "^bad2 [1-9]" "$work/bad"
check "BAD2 enumerates with 0xFFEB and 1" '"SerialNumber":"BAD2"[^}]*"usage_page":65515[^}]*"usage":1|"usage_page":65515,"usage":1[^}]*"SerialNumber":"BAD2"|"Path":"/dev/simprobe-hidraw-BAD2","usage_page":65515,"usage":1' "$work/bad"

# 5. The pool holds 64 connections; the 65th open says so.
{
  echo 'set n 0'
  echo 'set h 1'
  echo 'while (h != 0) {set h (hid.openpath "/dev/simprobe-hidraw-KHID0001"); if (h != 0) {set n (n+1)} {}}'
  echo 'io.fprintf io.out "opened %d\n" <n>'
} >"$work/full.mx"
run bralthid.json "$work/full" -f "$work/full.mx"
check "64 connections open" "^opened 64$" "$work/full"
check "the 65th open is refused with the pool text" "no free HID connection \(all 64 in use\)" "$work/full"
for f in "$work"/open "$work"/bad "$work"/full; do
  if grep -qiE "sanitizer|leak" "$f"; then echo "FAIL sanitizer report in $f"; fails=$((fails + 1)); fi
done

echo "$fails failure(s)"
[ "$fails" -eq 0 ]
