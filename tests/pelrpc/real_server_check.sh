#!/usr/bin/env bash
# The library starts the real probe server beside pelrpc: unknown operations are answered
# UNSUPPORTED with a bare 28-byte reply, a known one succeeds, and the server stops by
# itself once its last session has ended.
# Usage: real_server_check.sh BIN_DIR
set -u
bin=${1:?bin dir}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
. "$(dirname "$0")/../common/free_port.sh"
"$bin/pelrpc" --start --port "$(free_port)" '0' '300' '14 1' >"$out" 2>/dev/null
rc=$?
fail=0
bad() { echo "FAIL: $*"; sed 's/^/  | /' "$out"; fail=1; }
[ $rc -eq 0 ] || bad "pelrpc exited $rc"
grep -qE '^connect rc=-48 pid=[0-9]+$' "$out" || bad "server not started by the library"
[ "$(grep -cE '^op=(0|300) status=0xf0 .* len=28 payload=$' "$out")" -eq 2 ] || bad "unassigned operations"
grep -qE '^op=14 status=0x00 ' "$out" || bad "SETPROBEINDEX"
pid=$(sed -n 's/^connect rc=-48 pid=\([0-9]*\)$/\1/p' "$out")
if [ -n "$pid" ]; then
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then bad "server $pid still running 30 s after its last session"; kill "$pid"; fi
fi

# Another server holds the default telnet ports: the started server serves all the same,
# and says which ports it does without on the client's own stderr.
err=$(mktemp)
hold=$(mktemp -u)
mkfifo "$hold"
python3 - "$hold" <<'PY' &
import socket, sys, time
held = []
for port in (3025, 4025):
    # Another run's server may hold a port for a while: wait until it can be taken.
    for _ in range(600):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            s.listen(1)
            held.append(s)
            break
        except OSError:
            s.close()
            time.sleep(0.05)
with open(sys.argv[1] + ".state", "w") as f:
    f.write("held" if len(held) == 2 else "taken by another")
open(sys.argv[1]).read()  # until the check closes its end
PY
holder=$!
exec 6<>"$hold"
for _ in $(seq 900); do [ -s "$hold.state" ] && break; sleep 0.05; done
"$bin/pelrpc" --start --port "$(free_port)" '14 1' >"$out" 2>"$err"
grep -qE '^connect rc=-48 pid=[0-9]+$' "$out" || bad "server not started beside a holder of the telnet ports"
grep -qE '^op=14 status=0x00 ' "$out" || bad "no answer from the server without its telnet ports"
pid=$(sed -n 's/^connect rc=-48 pid=\([0-9]*\)$/\1/p' "$out")
for port in 3025 4025; do
  for _ in $(seq 300); do grep -q "serving without telnet port $port" "$err" && break; sleep 0.1; done
  grep -qx "Ws: server - warning: serving without telnet port $port" "$err" ||
    { bad "telnet port $port: no warning on the client's stderr"; sed 's/^/  | /' "$err"; }
done
exec 6>&-
wait "$holder"
rm -f "$hold" "$hold.state" "$err"
if [ -n "$pid" ]; then
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null
fi
[ $fail -eq 0 ] && echo "real server checks passed"
exit $fail
