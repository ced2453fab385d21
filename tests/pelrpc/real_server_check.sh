#!/usr/bin/env bash
# The library starts the real probe server beside pelrpc: unknown operations are answered
# UNSUPPORTED with a bare 28-byte reply, a known one succeeds, and the server stops by
# itself once its last session has ended.
# Usage: real_server_check.sh BIN_DIR
set -u
bin=${1:?bin dir}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin/pelrpc" --start --port 45003 '0' '300' '14 1' >"$out" 2>/dev/null
rc=$?
fail=0
bad() { echo "FAIL: $*"; sed 's/^/  | /' "$out"; fail=1; }
[ $rc -eq 0 ] || bad "pelrpc exited $rc"
grep -qE '^connect rc=-48 pid=[0-9]+$' "$out" || bad "server not started by the library"
[ "$(grep -cE '^op=(0|300) status=0xf0 .* len=28 payload=$' "$out")" -eq 2 ] || bad "unassigned operations"
grep -qE '^op=14 status=0x00 ' "$out" || bad "SETPROBEINDEX"
pid=$(sed -n 's/^connect rc=-48 pid=\([0-9]*\)$/\1/p' "$out")
if [ -n "$pid" ]; then
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then bad "server $pid still running 5 s after its last session"; kill "$pid"; fi
fi
[ $fail -eq 0 ] && echo "real server checks passed"
exit $fail
