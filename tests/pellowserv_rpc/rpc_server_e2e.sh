#!/bin/bash
# End to end against the real pellowserv: requests without a handler, refused peer counts,
# bad frame lengths, no-probe answers, and the stop once the last client has gone.
set -u
BIN=${PELLOW_BIN_DIR:?}
. "$(dirname "$0")/../common/free_port.sh"
PORT=$(free_port)
fail=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
check() {  # check <description> <expected substring> <actual text>
    if [[ "$3" != *"$2"* ]]; then
        echo "FAIL: $1: expected '$2' in:"; echo "$3"; fail=1
    fi
}
rpc() { "$BIN/pelrpc" --port $PORT "$@"; }

"$BIN/pellowserv" --port $PORT --no-telnet-defaults >"$log" 2>&1 &
SP=$!
wait_listening $PORT $SP || { echo "FAIL: server ended at start"; cat "$log"; exit 1; }
exec 9<>/dev/tcp/127.0.0.1/$PORT

out=$(rpc '0' '13' '19' '300' '14 1' '255')
check "no handler" "$(printf 'op=300 status=0xf0 r1=0x00000000 r2=0x00000000 r3=0x00000000 r4=0x00000000 r5=0x00000000 len=28 payload=')" "$out"
[[ $(grep -c 'status=0xf0 .* len=28 payload=$' <<<"$out") == 4 ]] || { echo "FAIL: four UNSUPPORTED replies"; echo "$out"; fail=1; }
check "exit answers 0" "op=255 status=0x00" "$out"

out=$(rpc '3 1 0 10 0x0d' '2 1 0 5000 0x0f' '61 hex:58000000' '39 1 0 0x20000000 20000')
[[ $(grep -c 'status=0x40 .* len=28 payload=$' <<<"$out") == 4 ]] || { echo "FAIL: refused counts"; echo "$out"; fail=1; }
check "op 39 r5" "op=39 status=0x40 r1=0x00000000 r2=0x00000000 r3=0x00000000 r4=0x00000000 r5=0x00000000 len=28" "$out"

for bad in 20 70000; do
    out=$(rpc "14 1 len=$bad" 2>&1); rc=$?
    [[ $rc == 2 && "$out" == *"error="* ]] || { echo "FAIL: length $bad: rc=$rc $out"; fail=1; }
done
check "answered after bad lengths" "op=14 status=0x00" "$(rpc '14 1')"

out=$(rpc '60' '41 1' '61 wide:XYZ' '33' '23 1 0 0x20000000' '26 0 0 5' '27')
check "enumerate" "op=60 status=0x00 r1=0x00000000 r2=0x00000000 r3=0x00000000 r4=0x00000000 r5=0x00000000 len=28" "$out"
check "description" "op=41 status=0xa3" "$out"
check "description length" "len=29" "$out"
check "serial" "op=61 status=0x00 r1=0x00000000" "$out"
check "find first" "op=33 status=0xa0" "$out"
check "read" "op=23 status=0xae" "$out"
check "connect" "op=26 status=0xa0" "$out"
check "disconnect" "op=27 status=0xae" "$out"
kill -0 $SP 2>/dev/null || { echo "FAIL: server stopped while the keeper was connected"; fail=1; }

exec 9<&-
for _ in $(seq 1 50); do kill -0 $SP 2>/dev/null || break; sleep 0.2; done
if kill -0 $SP 2>/dev/null; then
    echo "FAIL: server still running after the last client left"; kill $SP; fail=1
fi
wait $SP; rc=$?
[[ $rc == 0 ]] || { echo "FAIL: server exit status $rc"; fail=1; }
exit $fail
