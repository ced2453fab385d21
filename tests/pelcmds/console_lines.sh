#!/bin/bash
# The memory, core-control and query commands typed at the real probe server's console:
# without any probe, then on the simulated bench, where a core that never shows S_REGRDY
# must not keep another client's RPC request waiting, and an own-protocol HID probe.
# usage: console_lines.sh BIN_DIR SOURCE_DIR
BIN=$1
SRC=$2
PRELOAD=${PELLOW_SIM_PRELOAD:-$BIN/libsimprobe.so}
for f in "$BIN/pellowserv" "$BIN/pelrpc" "$BIN/simprobe-ctl" "$PRELOAD" "$BIN/Scripts/probetable.csv"; do
    [ -e "$f" ] || { echo "missing $f"; exit 77; }
done
WORK=$(mktemp -d /tmp/pelcmds_console.XXXXXX)
[ -n "$KEEP" ] || trap 'rm -rf "$WORK"' EXIT
FAILS=0
. "$(dirname "$0")/../common/free_port.sh"
PORT1=$(free_port)
PORT2=$(free_port)
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
expect() {  # expect NAME TEXT PATTERN
    grep -qE -- "$3" <<<"$2" || fail "$1: no match for '$3' in:
$2"
}
sanitizer_clean() {
    if grep -qE "AddressSanitizer|LeakSanitizer|runtime error" "$1"; then
        fail "sanitizer report in $1"
        cat "$1"
    fi
}

# 1. No probe, no bench.
OUT=$(printf 'LASTERROR "x"\nSELECTPROBECORE 1 0\nCONNECTIONS\na%% = VERSION\nPRINT a%%\n' |
    "$BIN/pellowserv" --commandline --no-telnet-defaults --port $PORT1 2>"$WORK/err1" | sed 's/pellow>//g')
sanitizer_clean "$WORK/err1"
WANT='x 0x0, OK
Error: OK
1 Telnet connections created
1 Telnet connections active
0 RPC connections created
0 RPC connections active'
[ "$(head -6 <<<"$OUT")" = "$WANT" ] || fail "no probe: got
$OUT"
expect "no probe" "$OUT" '^731$'

# 2. On the bench, console lines through a FIFO held open while the bench is changed.
mkfifo "$WORK/in"
CTL="@pelcmds-$$"
(cd "$WORK" && exec env LD_PRELOAD="$PRELOAD" SIMPROBE_CONFIG="$SRC/simprobe/configs/cm4.json" SIMPROBE_CTL="$CTL" \
    "$BIN/pellowserv" --commandline --no-telnet-defaults --port $PORT2 <"$WORK/in" >"$WORK/out" 2>"$WORK/err") &
SERVER=$!
exec 7>"$WORK/in"
say() { printf '%s\n' "$@" >&7; }
stop_console() {  # EXIT, then the server's end (killed after 5 s) and a clean sanitizer log
    say EXIT
    exec 7>&-
    for _ in $(seq 50); do kill -0 "$SERVER" 2>/dev/null || break; sleep 0.1; done
    kill "$SERVER" 2>/dev/null
    wait "$SERVER" 2>/dev/null
    sanitizer_clean "$WORK/err"
}
wait_for() {  # wait_for PATTERN: until the console output shows it (or the server is gone)
    for _ in $(seq 300); do
        grep -qE -- "$1" "$WORK/out" && return 0
        kill -0 "$SERVER" 2>/dev/null || break
        sleep 0.1
    done
    fail "console never printed '$1'"
    cat "$WORK/out"
    return 1
}
printf 'ABCDEFGHIJ' >"$WORK/ten.bin"
say PROBELIST 'PROBEOPENBYINDEX 1' 'WIRESWDCONNECT 1' 'CORELIST 1' \
    'POKE32 1 0 0x20000000 0x12345678' 'PEEK32 1 0 0x20000002' 'MEMDUMP 1 0 0x20000000 40' \
    "MEMSAVE 1 0 \"$WORK/m.bin\" 0x20000000 100000" "MEMLOAD 1 0 \"$WORK/ten.bin\" 0x20000100 100" \
    'MEMDUMP 1 0 0x20000100 11' 'CMHALT 1 0' 'CMREGS 1 0' 'SELECTPROBECORE 1 2' 'THIS' 'PRINT 4242'
wait_for '^(pellow>)*4242$'
OUT=$(sed 's/pellow>//g' "$WORK/out")
expect bench "$OUT" '^12345678$'
expect bench "$OUT" '^20000000:  78  56  34  12'
expect bench "$OUT" '^20000020:  (00  ){8}$'
expect bench "$OUT" '^Bytes read = 10$'
expect bench "$OUT" '^20000100:  41  42  43  44  45  46  47  48  49  4A  [0-9A-F]{2}  $'
expect bench "$OUT" '^CFBP: [0-9A-F]{8}$'
expect bench "$OUT" '^This core = 2$'
[ "$(stat -c %s "$WORK/m.bin" 2>/dev/null)" = 32768 ] || fail "MEMSAVE file size"

# An RPC session queues 600 reads, then runs QSTARTTRANSFERS 1 0 600 in a script: the
# results stop at the command's 512-word buffer.
printf '10 QSTARTTRANSFERS 1 0 600\n20 PRINT "queue done"\n' >"$WORK/q.pel"
READS=()
for _ in $(seq 600); do READS+=('4 1 0 0x02'); done
R=$("$BIN/pelrpc" --port $PORT2 '26 1 0 5' "${READS[@]}" "32 0 0 0 0 str: str:$WORK/q.pel" 2>&1)
expect queue "$(tail -1 <<<"$R")" '^op=32 status=0x00 .*payload=.*'"$(printf 'queue done' | od -An -tx1 | tr -d ' \n')"
grep -qE "AddressSanitizer|runtime error" "$WORK/err" && fail "queue: sanitizer report"

# A core that never shows S_REGRDY: the console line fails, and an RPC client sent in the
# middle of it is still answered.
"$BIN/simprobe-ctl" --socket "$CTL" fault '{"target":{"regrdy_never":true}}' || fail "simprobe-ctl fault"
say 'CMREADREG 1 0 0'
"$BIN/pelrpc" --port $PORT2 '14 1' >"$WORK/rpc" 2>&1 || fail "pelrpc failed: $(cat "$WORK/rpc")"
expect rpc "$(cat "$WORK/rpc")" 'op=14 status='
wait_for '^(pellow>)*Error: Probe failure$'
"$BIN/simprobe-ctl" --socket "$CTL" fault '{"target":{"regrdy_never":false}}' >/dev/null
say 'CMREADREG 1 0 15' 'PRINT 4343'
wait_for '^(pellow>)*4343$'
expect bench "$(sed 's/pellow>//g' "$WORK/out")" '^R15 = 0x[0-9A-F]{8}$'

stop_console

# 3. An own-protocol HID probe: PROBERESET is not one of its operations and leaves its wire
# as it was; a request whose register byte goes the other way (a read naming the CTRL/STAT
# write byte, a write naming a read byte) is refused before anything reaches the probe.
rm -f "$WORK/in"
mkfifo "$WORK/in"
CTL="@pelcmds-hid-$$"
: >"$WORK/out"
(cd "$WORK" && exec env LD_PRELOAD="$PRELOAD" SIMPROBE_CONFIG="$SRC/simprobe/configs/pellow-hid.json" \
    SIMPROBE_CTL="$CTL" SIMPROBE_LOG="$WORK/hid.log" \
    "$BIN/pellowserv" --commandline --no-telnet-defaults --port $PORT2 <"$WORK/in" >"$WORK/out" 2>"$WORK/err") &
SERVER=$!
exec 7>"$WORK/in"
say PROBELIST 'PROBEOPENBYINDEX 1' 'WIRESWDCONNECT 1' 'PROBERESET 1 0' 'PEEK32 1 0 0xE000ED00' 'PRINT 5151'
wait_for '^(pellow>)*5151$'
OUT=$(sed 's/pellow>//g' "$WORK/out")
expect hid "$OUT" '^Error: Unsupported with current settings$'
expect hid "$OUT" '^410FC241$'
MARK=$(wc -l <"$WORK/hid.log")
R=$("$BIN/pelrpc" --port $PORT2 '10 1 0 0x04' '2 1 0 2 0x04' '4 1 0 0x04' '11 1 0 0x06 0' '5 1 0 0x06 0' 2>&1)
[ "$(grep -c '^op=[0-9]* status=0x40 ' <<<"$R")" = 5 ] || fail "hid: other-direction requests not refused:
$R"
OUTS=$(tail -n +$((MARK + 1)) "$WORK/hid.log" | grep -c ' OUT ')
[ "$OUTS" = 0 ] || fail "hid: $OUTS packets went to the probe for refused requests"
# A script run for an RPC client (op 32) answers only the dispatcher's lines for a word
# that is no command.
printf 'FOO\n' >"$WORK/foo.pel"
R=$("$BIN/pelrpc" --port $PORT2 "32 0 0 0 0 str: str:$WORK/foo.pel" 2>&1)
TEXT=$(sed -n 's/^op=32 .*payload=//p' <<<"$R" | xxd -r -p | tr -d '\0')
[ "$TEXT" = "Tokenizer error - at character 'F'
Error: Unexpected token 'ERROR' (31) in line: 0" ] || fail "op 32 text for an unknown word: '$TEXT' ($R)"
say 'PEEK32 1 0 0xE000ED00' 'PRINT 5252'
wait_for '^(pellow>)*5252$'
[ "$(sed 's/pellow>//g' "$WORK/out" | grep -c '^410FC241$')" = 2 ] || fail "hid: CPUID not read after the refusals"
stop_console

[ "$FAILS" = 0 ] && echo "all console checks passed"
exit $((FAILS > 0))
