#!/usr/bin/env bash
# qorstub --flash-load through --region on a board whose RAM is not where the part
# description puts it and whose ECC flash is erased (reads of it fault): the DAP stride
# cannot be measured, which is only a note; the region is still registered, the image is
# programmed and is in flash afterwards. An image that runs past the flash the driver
# announces (246 KB of the 256 KB array) fails before any page is touched.
# Usage: region_board_e2e.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
build=${2:?build dir}
src=${3:?source dir}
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
preload=${PELLOW_SIM_PRELOAD:-$bindir/libsimprobe.so}
backing=$work/flash.bin

python3 - "$src/simprobe/configs/romapi3.json" "$work/c.json" "$backing" "$work/image.bin" <<'PY'
import json, random, sys
src, out, backing, image = sys.argv[1:5]
c = json.load(open(src))
for m in c["targets"][0]["memory"]:
    if m["kind"] == "flash":
        m["backing_file"] = backing
json.dump(c, open(out, "w"))
open(image, "wb").write(random.Random(5).randbytes(0x1000))
open(image + ".big", "wb").write(random.Random(6).randbytes(0x40000))
PY

port=$(python3 "$(dirname "$0")/../common/free_port.py")
env LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/c.json" \
  "$bindir/pellowserv" --port "$port" --no-telnet-defaults >/dev/null 2>"$work/server.err" &
server=$!
for _ in $(seq 200); do
  { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
{ true >&3; } 2>/dev/null || { echo "FAIL: probe server did not start"; cat "$work/server.err"; exit 1; }

out=$("$bindir/qorstub" -x "$src/tests/fixtures/parts" -p SIMCM4 --no-info-romdevs --pellow-port "$port" \
  --flash-dir "$bindir/Flash" --region-clear --region "F,0x10000000,0x10000,flashdrv-romapi-3.elf" \
  --flash-load "$work/image.bin" --base 0x10000000 2>&1)
rc=$?
fail=0
grep -qF "Nc: failed to find a target memory area to use to test the Debug Access Port" <<<"$out" ||
  { echo "FAIL: the board was meant to leave the stride unmeasured"; fail=1; }
if [ $rc != 0 ] || ! grep -qE '^Nt: Loaded 0x1000 bytes in' <<<"$out"; then
  echo "FAIL: load through --region: exit $rc"; sed 's/^/    /' <<<"$out" | tail -20; fail=1
fi
python3 - "$work/image.bin" "$backing" <<'PY' || fail=1
import sys
want, got = (open(p, "rb").read() for p in sys.argv[1:3])
if got[:len(want)] != want:
    print("FAIL: the image is not in flash")
    sys.exit(1)
PY
cp "$backing" "$work/before.bin"
out=$("$bindir/flashprog" --pellow-port "$port" -x "$src/tests/fixtures/parts" -p SIMCM4 --flash-dir "$bindir/Flash" \
  flashdrv-romapi-3.elf start "program 0x10000000 $work/image.bin.big" end 2>&1)
rc=$?
if [ $rc = 0 ] || ! grep -qF "Ec: 0x10000000[0x40000] runs past the end of the flash" <<<"$out"; then
  echo "FAIL: a program past the flash's end: exit $rc"; sed 's/^/    /' <<<"$out" | tail -20; fail=1
fi
cmp -s "$backing" "$work/before.bin" || { echo "FAIL: flash changed by a program that could not fit"; fail=1; }
[ $fail = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
