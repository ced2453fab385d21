#!/bin/bash
# Probe-API requests end to end: the real probe server on the simulated bench, driven by
# pelrpc; checks the replies and the CMSIS-DAP packets the bench logged.
# usage: server_requests.sh BIN_DIR SOURCE_DIR
BIN=$1
SRC=$2
PRELOAD=${PELLOW_SIM_PRELOAD:-$BIN/libsimprobe.so}
for f in "$BIN/pellowserv" "$BIN/pelrpc" "$PRELOAD" "$BIN/Scripts/probetable.csv"; do
    [ -e "$f" ] || { echo "missing $f"; exit 77; }
done
FAILS=0
. "$(dirname "$0")/../common/free_port.sh"
WORK=$(mktemp -d -t probe_api_e2e.XXXXXX)
[ -n "$KEEP" ] || trap 'rm -rf "$WORK"' EXIT

fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
expect() {  # expect NAME TEXT PATTERN
    grep -qE -- "$3" <<<"$2" || fail "$1: no match for '$3' in:
$2"
}

# run_server NAME PORT CONFIG: starts the server in $WORK/NAME with a keeper connection on fd 9.
run_server() {
    DIR=$WORK/$1
    PORT=$2
    mkdir -p "$DIR"
    (cd "$DIR" && exec env LD_PRELOAD="$PRELOAD" SIMPROBE_CONFIG="$SRC/simprobe/configs/$3" SIMPROBE_LOG=usb.log \
        SIMPROBE_CTL= "$BIN/pellowserv" --port "$PORT" --no-telnet-defaults >out 2>err) &
    SERVER=$!
    # The keeper itself is the first connection: a throwaway probe connection would arm
    # the server's stop-when-idle watch. A sanitized server on a busy machine may take a while.
    for _ in $(seq 300); do
        exec 9<>/dev/tcp/127.0.0.1/"$PORT" 2>/dev/null && return 0
        kill -0 "$SERVER" 2>/dev/null || break
        sleep 0.1
    done
    fail "$1: server did not start on port $PORT: $(cat "$DIR/err")"
}
stop_server() {
    exec 9>&-
    for _ in $(seq 50); do kill -0 "$SERVER" 2>/dev/null || break; sleep 0.1; done
    kill "$SERVER" 2>/dev/null
    wait "$SERVER"
    if grep -qE "AddressSanitizer|LeakSanitizer|runtime error" "$DIR/err"; then
        fail "$1: sanitizer report"
        cat "$DIR/err"
    fi
}
rpc() { "$BIN/pelrpc" --port "$PORT" "$@"; }

# Lanes, block-read head and tail.
run_server lanes "$(free_port)" cm4.json
R=$(rpc '26 1 0 5' '20 1 0 0x20000000 0xdeadbeef' '23 1 0 0x20000000' '21 1 0 0x20000002 0x1234' \
    '24 1 0 0x20000002' '39 1 0 0x20000001 10')
stop_server lanes
expect lanes "$R" '^op=23 status=0x00 .*r4=0xdeadbeef'
expect lanes "$R" '^op=24 status=0x00 .*r4=0x00001234'
expect lanes "$R" '^op=39 status=0x00 .*r5=0x0000000a len=38 payload=be3412'
LOG=$(awk '$3 == "OUT"' "$DIR/usb.log" | cut -d' ' -f4-)
expect lanes "$LOG" '^05 00 01 05 02 00 00 20'
expect lanes "$LOG" '^05 00 01 0d 00 00 34 12'
# TAR writes of every DAP_Transfer in order (a command carries several transfers: request
# byte, then a data word for writes and value-match reads): head, middle word, tail.
SEQ=$(python3 -c '
import sys
tars = []
for line in sys.stdin:
    b = [int(x, 16) for x in line.split()]
    if len(b) < 3 or b[0] != 0x05: continue
    at = 3
    for _ in range(b[2]):
        req = b[at]; at += 1
        if (req & 0x02) and not (req & 0x10): continue
        if req == 0x05: tars.append("%08x" % int.from_bytes(bytes(b[at:at + 4]), "little"))
        at += 4
print("|".join(tars[-3:]))' <<<"$LOG")
[ "$SEQ" = "20000000|20000004|20000008" ] || fail "lanes: block read TAR sequence $SEQ"

# Queued transfers: a result buffer too small for the queue.
run_server queue "$(free_port)" cm4.json
R=$(rpc '26 1 0 5' '4 1 0 0x02' '4 1 0 0x06' '4 1 0 0x02' '6 1' '9 1 0 0 2' '6 1')
F=$(rpc '6 1')
stop_server queue
expect queue "$R" '^op=6 status=0x00 .*r3=0x00000003'
expect queue "$R" '^op=9 status=0x41 .*r5=0x00000002 len=36 payload=7714a02b'
expect queue "$(tail -1 <<<"$R")" '^op=6 status=0x00 .*r3=0x00000001'
expect queue "$F" '^op=6 status=0xb2'

# DWT bookkeeping, boot configuration without the capability, the closing disconnect.
run_server dwt "$(free_port)" cm4.json
R=$(rpc '26 1 0 5' '28 1 0 1' '28 1 0 1' '29 1 0 1' '28 1 0 1' '65 1 0' '27')
stop_server dwt
S=$(sed -E 's/^op=([0-9]+) status=(0x..).*/\2/' <<<"$R" | tr '\n' ' ')
[ "$S" = "0x00 0x00 0xc0 0x00 0x00 0xf0 0xa2 " ] || fail "dwt: statuses $S"

# SWV capture file in pieces.
mkdir -p "$WORK/swv"
head -c 40000 /dev/urandom >"$WORK/swv/swvdata.bin"
run_server swv "$(free_port)" cm4.json
R=$(rpc '30 0 0 0 16384' '30 0 0 0 16384' '30 0 0 0 16384' '30 0 0 0 16384')
stop_server swv
S=$(sed -E 's/.* r5=(0x[0-9a-f]+).*/\1/' <<<"$R" | tr '\n' ' ')
[ "$S" = "0x00004000 0x00004000 0x00001c40 0x00004000 " ] || fail "swv: counts $S"

# A core index past the core table on a two-TAP JTAG wire.
run_server jtag "$(free_port)" cm4-jtag2.json
R=$(rpc '46 1 0' '26 1 9 5')
stop_server jtag
expect jtag "$(tail -1 <<<"$R")" '^op=26 status=0xb2'
# The same on a JTAG wire with its chain known; a failed connect drops the session's
# previous connection, so the bad index comes last.
run_server jtag2 "$(free_port)" cm4-jtag2.json
R2=$(rpc '26 1 0xffffffff' '46 1 0' '67 1' '26 1 1 5' '20 1 1 0x20000010 0x11223344' '23 1 0 0x20000010' '26 1 9 5')
stop_server jtag2
expect jtag "$R2" '^op=67 status=0x00 .*r2=0x00000002'
expect jtag "$(tail -1 <<<"$R2")" '^op=26 status=0xb2'
expect jtag "$R2" '^op=23 status=0x00 .*r4=0x11223344'

[ "$FAILS" -eq 0 ] && echo "all probe-API requests passed"
exit $((FAILS > 0))
