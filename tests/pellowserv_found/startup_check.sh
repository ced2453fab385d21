#!/usr/bin/env bash
# Start-up of the real pellowserv: version and help texts, invalid arguments and their
# exit statuses, a server without its probe table, the termination watch and a telnet
# "exit". Usage: startup_check.sh BIN_DIR
set -u
bin=${1:?bin dir}
srv=$bin/pellowserv
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
. "$(dirname "$0")/../common/free_port.sh"
P_ALONE=$(free_port) P_WATCH=$(free_port) P_RPC=$(free_port) P_TELNET=$(free_port)
check() {  # check NAME CONDITION...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fail=1; fi
}

# Version and help.
out=$("$srv" --version); rc=$?
check "version exit 0" test "$rc" -eq 0
check "version text" bash -c '[[ "$1" =~ ^Quenfield\ IDE\ Hollin\ v11\.10\ \(.+\ [0-9:]{8}\ -\ pellowserv\ build\ 731\)$ ]]' _ "$out"
n=$("$srv" --help | wc -c); rc=${PIPESTATUS[0]}
check "help is 807 bytes" test "$n" -eq 807
check "help exit 0" test "$rc" -eq 0

# Invalid arguments.
"$srv" --bogus >"$tmp/o" 2>"$tmp/e"; rc=$?
check "--bogus exit 1" test "$rc" -eq 1
check "--bogus message" grep -qx 'Invalid argument:    bogus' "$tmp/e"
check "--bogus prints help" cmp -s "$tmp/o" <("$srv" --help)
"$srv" --port >/dev/null 2>&1; check "--port without value exit 1" test $? -eq 1
"$srv" --port 123456 >/dev/null 2>&1; check "--port of six characters exit 1" test $? -eq 1
"$srv" --telnetport 3050,x1 >"$tmp/o" 2>"$tmp/e"; rc=$?
check "bad telnet port exit 255" test "$rc" -eq 255
check "bad telnet port message" grep -qx "Ws: server - invalid telnet port number 'x1'" "$tmp/e"

# A copy without Scripts/ beside it: message, exit 0, no listener.
mkdir "$tmp/alone" && cp "$srv" "$tmp/alone/pellowserv"
"$tmp/alone/pellowserv" --port $P_ALONE --no-telnet-defaults >"$tmp/o" 2>"$tmp/e"; rc=$?
check "no table exit 0" test "$rc" -eq 0
check "no table message" grep -qx 'Ws: server -No probetable.csv file.' "$tmp/e"
check "no table: port $P_ALONE closed" bash -c '! exec 3<>/dev/tcp/127.0.0.1/$P_ALONE' 2>/dev/null

# Termination watch: no stop before a first connection; stop after the last one leaves.
"$srv" --port "$P_WATCH" --no-telnet-defaults >"$tmp/o" 2>"$tmp/e" &
pid=$!
wait_listening "$P_WATCH" "$pid"
sleep 1.5
check "runs without a connection" kill -0 "$pid"
exec 9<>/dev/tcp/127.0.0.1/"$P_WATCH"
sleep 1.5
check "runs while a client is connected" kill -0 "$pid"
exec 9<&-
# The watch looks once a second; a loaded host may take much longer to let the server end.
for _ in $(seq 1 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
wait "$pid"; rc=$?
check "stops after the last client, exit 0" test "$rc" -eq 0

# A telnet client's "exit" stops the server; "quit" only ends that client. An RPC client
# stays connected meanwhile: with no session left the termination watch would stop the
# server at its next check (each second) whatever the telnet client typed.
"$srv" --port "$P_RPC" --telnetport "$P_TELNET" --no-telnet-defaults >"$tmp/o" 2>"$tmp/e" &
pid=$!
wait_listening "$P_TELNET" "$pid"
wait_listening "$P_RPC" "$pid"
exec 9<>/dev/tcp/127.0.0.1/"$P_RPC"
exec 8<>/dev/tcp/127.0.0.1/"$P_TELNET"; printf 'quit\r\n' >&8; sleep 0.3; exec 8<&-
sleep 1.5
check "telnet quit keeps the server" kill -0 "$pid"
for _ in $(seq 1 600); do exec 8<>/dev/tcp/127.0.0.1/"$P_TELNET" 2>/dev/null && break; sleep 0.1; done
printf 'exit\r\n' >&8
exec 9<&-
# The watch looks once a second; a loaded host may take much longer to let the server end.
for _ in $(seq 1 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
exec 8<&- 2>/dev/null
if kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
wait "$pid"; rc=$?
check "telnet exit stops the server, exit 0" test "$rc" -eq 0
exit $fail
