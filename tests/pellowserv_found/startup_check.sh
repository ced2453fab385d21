#!/usr/bin/env bash
# Start-up of the real pellowserv: version and help texts, invalid arguments and their
# exit statuses, a server without its probe table, the start-up script, the termination
# watch and a telnet "exit". Usage: startup_check.sh BIN_DIR
set -u
bin=${1:?bin dir}
srv=$bin/pellowserv
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
. "$(dirname "$0")/../common/free_port.sh"
P_ALONE=$(free_port) P_WATCH=$(free_port) P_RPC=$(free_port) P_TELNET=$(free_port)
P_SCRIPT=$(free_port) P_SERVE=$(free_port)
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

# The start-up script runs once, then the server serves. Each failing line is named (by its
# number, or by its text when the script has no numbers; a line refused while loading too);
# the server serves all the same and ends with status 1 when it stops.
printf '10 PRINT 5\n20 PROBEOPENBYINDEX 9\n30 PRINT 6\n' >"$tmp/numbered.pel"
printf 'PRINT 5\nFROB 1\n' >"$tmp/second.pel"
printf 'FROB 1\n' >"$tmp/word.pel"
printf 'PRINT 5\n' >"$tmp/good.pel"
# The script runner keeps 1022 characters after a line's number; a longer line is refused and
# named with its own reason.
printf '10 PRINT 5\n20 REM %01017d\n30 PRINT 6\n' 0 >"$tmp/fits.pel"
printf '10 PRINT 5\n20 REM %01018d\n30 PRINT 6\n' 0 >"$tmp/over.pel"
while IFS='|' read -r name status printed named; do
    f=$tmp/$name
    printf 'PRINT 7\n' | "$srv" --commandline --no-telnet-defaults --port "$P_SCRIPT" --script "$f" >"$tmp/o" 2>"$tmp/e"
    rc=$?
    check "script $name: exit $status" test "$rc" -eq "$status"
    check "script $name: serves after it" grep -qx 'pellow>7' "$tmp/o"
    IFS=';' read -ra lines <<<"$printed"
    for l in "${lines[@]}"; do check "script $name: '$l'" grep -qxF -- "${l//TMP/$tmp}" "$tmp/o"; done
    if [ -n "$named" ]; then
        check "script $name: named" grep -qF -- "Ws: server - script '$f' $named" "$tmp/e"
    else
        check "script $name: nothing named" test ! -s "$tmp/e"
    fi
done <<'ROWS'
numbered.pel|1|5;Error: Probe not connected;6|line 20 failed - Probe not connected
second.pel|1|5;Error: Line number 0 already exists|line 'FROB 1' failed - Duplicate line number used
word.pel|1|Error: Unexpected token 'ERROR' (31) in line: 0|line 'FROB 1' failed - Token was not a command name
missing.pel|1|Error: Could not open script file ('TMP/missing.pel')|failed - 
good.pel|0|5|
fits.pel|0|5;6|
over.pel|1|5;Error: Line number 20 is longer than 1022 characters and was not loaded;6|line 20 failed - longer than 1022 characters and was not loaded
ROWS
# Without a console: the failed start-up script leaves a server that takes clients, and
# stops after the last one with status 1.
"$srv" --port "$P_SERVE" --no-telnet-defaults --script "$tmp/numbered.pel" >"$tmp/o" 2>"$tmp/e" &
pid=$!
wait_listening "$P_SERVE" "$pid"
check "failed script: the server serves" kill -0 "$pid"
# One exchange (op 0 answers UNSUPPORTED), then the client leaves: a client must still hold
# its end when the server looks at it, since one that closes at once is refused.
exec 9<>/dev/tcp/127.0.0.1/"$P_SERVE"
printf '\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x1c\0\0\0' >&9
timeout 30 head -c 28 <&9 >/dev/null
exec 9<&-
for _ in $(seq 1 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
wait "$pid"; rc=$?
check "failed script: exit 1 when the server stops" test "$rc" -eq 1
check "failed script: line named" grep -qxF "Ws: server - script '$tmp/numbered.pel' line 20 failed - Probe not connected" "$tmp/e"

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
