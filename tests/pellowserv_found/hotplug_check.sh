#!/usr/bin/env bash
# The probe server on the simulated bench: it lists the bench probe, reports a detach and
# an attach from the USB hot-plug loop, answers "disconnected" for the unplugged probe's
# index, and exits 0 once the last client leaves.
# Usage: hotplug_check.sh BIN_DIR SOURCE_DIR   (exit 77 when the bench is not built)
set -u
bin=${1:?bin dir}
src=${2:?source dir}
for f in libsimprobe.so simprobe-ctl pelrpc pellowserv; do
    [ -e "$bin/$f" ] || { echo "skip: $bin/$f is not built"; exit 77; }
done
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
export SIMPROBE_CTL=$D/ctl
fail=0
. "$(dirname "$0")/../common/free_port.sh"
PORT=$(free_port)
check() {
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fail=1; fi
}
# Field of the first probe record in an op-60 reply line: serial or type.
record() {
    python3 - "$1" "$2" <<'PY'
import re, struct, sys
line, what = sys.argv[1], sys.argv[2]
m = re.search(r"payload=([0-9a-f]*)", line)
data = bytes.fromhex(m.group(1)) if m else b""
if len(data) < 1820:
    print("none"); sys.exit()
if what == "serial":
    units = struct.unpack_from("<128I", data, 1036)
    print("".join(chr(u) for u in units).split("\0")[0])
elif what == "index":
    print(struct.unpack_from("<I", data, 1812)[0])
else:
    print(struct.unpack_from("<I", data, 1816)[0])
PY
}
wait_for() {  # wait_for PATTERN FILE [COUNT]: until COUNT lines (default 1) match
    for _ in $(seq 1 600); do [ "$(grep -c "$1" "$2")" -ge "${3:-1}" ] && return 0; sleep 0.1; done
    return 1
}

env LD_PRELOAD="$bin/libsimprobe.so" SIMPROBE_CONFIG="$src/simprobe/configs/cm4.json" \
    "$bin/pellowserv" --port "$PORT" --no-telnet-defaults >"$D/out" 2>"$D/err" &
pid=$!
wait_listening "$PORT" "$pid"
sleep 3
check "running after 3 s" kill -0 "$pid"
exec 9<>/dev/tcp/127.0.0.1/"$PORT"

line=$("$bin/pelrpc" --port "$PORT" '60')
check "op 60 lists one probe" grep -q 'op=60 status=0x00 r1=0x00000001' <<<"$line"
check "serial SIM0001" test "$(record "$line" serial)" = SIM0001
check "probe type 4" test "$(record "$line" type)" = 4

"$bin/simprobe-ctl" detach SIM0001 >/dev/null
# A device present before the hot-plug loop started has no device record; its departure
# is still reported.
check "detach of a device present at start reported" wait_for 'DEVICE DETACH  1209:DA42 Bus: ' "$D/out"
out=$("$bin/pelrpc" --port "$PORT" '60' '23 1 0 0x20000000')
check "op 60 after detach lists none" grep -q 'op=60 status=0x00 r1=0x00000000' <<<"$out"
check "read on the unplugged index: 0xAD" grep -q 'op=23 status=0xad' <<<"$out"

"$bin/simprobe-ctl" attach SIM0001 >/dev/null
check "attach reported" wait_for 'DEVICE ATTACH  1209:DA42 ' "$D/out"
line=$("$bin/pelrpc" --port "$PORT" '60')
check "op 60 lists it again" grep -q 'op=60 status=0x00 r1=0x00000001' <<<"$line"
check "at index 1" test "$(record "$line" index)" = 1

# The same again with a device the loop recorded on its arrival.
detached=$(grep -c 'DEVICE DETACH' "$D/out")
"$bin/simprobe-ctl" detach SIM0001 >/dev/null
check "detach reported" wait_for 'DEVICE DETACH  1209:DA42 Bus: ' "$D/out" $((detached + 1))
out=$("$bin/pelrpc" --port "$PORT" '60' '23 1 0 0x20000000')
check "op 60 after the second detach lists none" grep -q 'op=60 status=0x00 r1=0x00000000' <<<"$out"
check "0xAD again" grep -q 'op=23 status=0xad' <<<"$out"
"$bin/simprobe-ctl" attach SIM0001 >/dev/null
check "second attach reported" wait_for 'DEVICE ATTACH  1209:DA42 ' "$D/out" 2
line=$("$bin/pelrpc" --port "$PORT" '60')
check "back at index 1" test "$(record "$line" index)" = 1

exec 9<&-
for _ in $(seq 1 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then echo "still running 120 s after the last client"; kill "$pid"; fi
wait "$pid"; rc=$?
check "exit 0 after the last client" test "$rc" -eq 0
[ "$fail" -eq 0 ] || { echo "--- stdout"; cat "$D/out"; echo "--- stderr"; cat "$D/err"; }
exit $fail
