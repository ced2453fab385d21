#!/usr/bin/env bash
# Server start through the client library, end to end: pelrpc and libpellowclient.so are
# copied into a scratch directory with a stand-in "pellowserv" that records how it was
# started; the library must start it from that directory with the right arguments, quiet
# standard streams, no inherited descriptors and in a session of its own (out of reach of
# the caller's terminal), and report a missing server properly.
# Usage: autostart_check.sh BIN_DIR
set -u
bin=${1:?bin dir}
T=$(mktemp -d)
fail=0
stub_pid=""
. "$(dirname "$0")/../common/free_port.sh"
P1=$(free_port)
P2=$(free_port)

cleanup() {
  [ -n "$stub_pid" ] && kill "$stub_pid" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

bad() { echo "FAIL: $*"; fail=1; }

expect_line() {  # file pattern what
  grep -qE -- "$2" "$1" || { bad "$3: no line matching '$2' in $1:"; sed 's/^/  | /' "$1"; }
}

# Stops the stand-in through its own protocol and waits until it is gone.
stop_stub() {
  local port=$1
  "$T/pelrpc" --port "$port" 255 >/dev/null 2>&1
  for _ in $(seq 50); do
    kill -0 "$stub_pid" 2>/dev/null || { stub_pid=""; return; }
    sleep 0.1
  done
  kill "$stub_pid" 2>/dev/null; stub_pid=""
}

cp "$bin/pelrpc" "$bin/libpellowclient.so" "$T/"
cp "$bin/stub_pellowserv" "$T/pellowserv"
export PELLOW_STUB_RECORD=$T/record

# A started server: arguments, streams and descriptors as the child set them up.
for case in "5|pellowserv --apindex 5 --port $P1|5" \
            "0|pellowserv --port $P1|3" \
            "300|pellowserv --apindex  --port $P1|5"; do
  IFS='|' read -r ap want_argv want_argc <<<"$case"
  rm -f "$T/record"
  "$T/pelrpc" --start="$ap" --port $P1 '14 1' >"$T/out" 2>"$T/err" 3<"$T/out" 4>"$T/extra"
  rc=$?
  [ $rc -eq 0 ] || bad "--start=$ap exited $rc"
  expect_line "$T/out" '^connect rc=-48 pid=[0-9]+$' "--start=$ap"
  expect_line "$T/out" '^op=14 status=0x00 ' "--start=$ap reply"
  stub_pid=$(sed -n 's/^connect rc=-48 pid=\([0-9]*\)$/\1/p' "$T/out")
  [ -s "$T/record" ] || { bad "--start=$ap: stand-in wrote no record"; cat "$T/err"; }
  expect_line "$T/record" "^argv: $want_argv\$" "--start=$ap argv"
  expect_line "$T/record" "^argc: $want_argc\$" "--start=$ap argc"
  expect_line "$T/record" '^stdin: devnull$' "--start=$ap stdin"
  expect_line "$T/record" '^stdout: stderr$' "--start=$ap stdout"
  expect_line "$T/record" '^fds: $' "--start=$ap inherited descriptors"
  expect_line "$T/record" '^session: own$' "--start=$ap session and process group of its own"

  if [ "$ap" = 5 ]; then
    # A running server is found, not started again.
    "$T/pelrpc" --start=5 --port $P1 '14 1' >"$T/out2" 2>&1 || bad "second run exited non-zero"
    expect_line "$T/out2" '^connect rc=0 pid=-1$' "second run"

    # Request forms of pelrpc, echoed back by the stand-in.
    "$T/pelrpc" --port $P1 '61 wide:AB' '32 1 2 3 4 str:in str:s\x41' 'wait:10' \
      '0x28 1 0 0x20000000 2 hex:beef' '3 hex:01020304 len=28' >"$T/out3" 2>&1 || bad "request forms failed"
    R='status=0x00 r1=0x000000'
    expect_line "$T/out3" "^op=61 ${R}3d r2=0x00000000 r3=0x00000000 r4=0x00000000 r5=0x00000000 len=40 payload=410000004200000000000000\$" "wide:"
    expect_line "$T/out3" "^op=32 ${R}20 r2=0x00000001 r3=0x00000002 r4=0x00000003 r5=0x00000004 len=34 payload=696e00734100\$" "str:"
    expect_line "$T/out3" "^op=40 ${R}28 r2=0x00000001 r3=0x00000000 r4=0x20000000 r5=0x00000002 len=30 payload=beef\$" "hex:"
    expect_line "$T/out3" "^op=3 ${R}03 .* len=28 payload=\$" "len="
    "$T/pelrpc" --port $P1 --text '32 str:say\s"hi"\n' >"$T/out3" 2>&1 || bad "--text failed"
    expect_line "$T/out3" '^op=32 .* len=38 text="say \\"hi\\"\\n"$' "--text"
    # A reply that never comes whole is a transport failure.
    "$T/pelrpc" --port $P1 '3 hex:01 len=100' '14 1' >"$T/out3" 2>&1
    [ $? -eq 2 ] || bad "transport failure did not exit 2"
    expect_line "$T/out3" '^op=3 error=closed$' "transport failure"
  fi
  [ -n "$stub_pid" ] && stop_stub $P1
done

# No server beside the program: the refusal, the child's exec failure and the final
# failure are reported, and pelrpc fails.
U=$T/lonely
mkdir "$U"
cp "$bin/pelrpc" "$bin/libpellowclient.so" "$U/"
FMK_DEBUG_TRACE=0x60000 "$U/pelrpc" --start --port $P2 '14 1' >"$T/out" 2>"$T/err"
rc=$?
[ $rc -ne 0 ] || bad "missing server: pelrpc exited 0"
expect_line "$T/out" '^connect rc=-1 pid=-1$' "missing server"
P='^Ns: pellow server client - '
expect_line "$T/err" "${P}connection to 127\.0\.0\.1:$P2 refused - pellowserv needs starting\? \(rc 111\)\$" "refused"
expect_line "$T/err" "${P}starting daemon 'pellowserv' at '$U/pellowserv'\$" "start trace"
expect_line "$T/err" "${P}child failed to exec new server '$U/pellowserv' - No such file or directory \(rc 2\)\$" "exec failure"
expect_line "$T/err" "${P}failed to connect to new server 127\.0\.0\.1 port $P2\$" "final failure"

[ $fail -eq 0 ] && echo "autostart checks passed"
exit $fail
