#!/bin/bash
# The real pellowserv through its console and a telnet port: lines and prompts, one telnet
# client at a time, 511-byte lines, exit, a second server on a taken port, and the probe
# commands on the bench's probe.
set -u
BIN=${1:?bin dir}
SRC=${2:?source dir}
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/../common/free_port.sh"
P_CON=$(free_port) P_TEL=$(free_port) P_RPC=$(free_port) P_RPC2=$(free_port) P_BENCH=$(free_port)
check() {  # check <description> <expected substring> <actual text>
    if [[ "$3" != *"$2"* ]]; then
        echo "FAIL: $1: expected '$2' in:"; echo "$3"; fail=1
    fi
}
wait_port() {  # wait_port <port> <pid>: the port listens (no client is made for it)
    wait_listening "$1" "$2"
}
wait_listen() {  # wait_listen <port>: the port listens on loopback (no client is made for it)
    local hex
    hex=$(printf '0100007F:%04X' "$1")
    for _ in $(seq 1 200); do
        awk -v a="$hex" '$2 == a && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp && return 0
        sleep 0.05
    done
    return 1
}
read_for() {  # read_for <fd> <seconds>: what arrives on the fd within the time
    timeout "$2" cat <&"$1"
}

# ---- console ---------------------------------------------------------------------------
# No probe attached: opening one before and after a listing, and a listing, print only
# their error lines.
out=$(printf 'PRINT (6*7)\nPROBEOPENBYINDEX 1\nPROBELIST\nAPLIST\nWIREBOOTCONFIGSET 1 "12"\n' |
      "$BIN/pellowserv" --commandline --no-telnet-defaults --port $P_CON 2>"$tmp/err"; echo "rc=$?")
want=$'pellow>42\npellow>Error: Probe not connected\npellow>Error: No probes found\npellow>Error: Probe not connected\npellow>Error: Syntax error\nError: Syntax Error - Usage: WIREBOOTCONFIGSET {[THIS] | [<ProbeIndex>]} <"DATA">\npellow>rc=0'
[[ "$out" == "$want" ]] || { echo "FAIL: console lines:"; echo "$out"; cat "$tmp/err"; fail=1; }

# A line longer than 2047 characters is refused whole; EXIT stops the server.
long=$(printf 'PRINT 1%2050s\nEXIT\nPRINT 2\n' '')
out=$(printf '%s' "$long" | "$BIN/pellowserv" --commandline --no-telnet-defaults --port $P_CON 2>/dev/null; echo "rc=$?")
check "console exit" $'pellow>Error: line too long - at most 2047 characters; nothing of it was run\npellow>rc=0' "$out"
[[ "$out" != *'pellow>2'* && "$out" != *'pellow>1'* ]] || { echo "FAIL: a refused line or the line after EXIT ran: $out"; fail=1; }

# A last line without a line end runs before the end of the input stops the server.
out=$(printf 'PRINT 4\nPRINT 5' | "$BIN/pellowserv" --commandline --no-telnet-defaults --port $P_CON 2>&1; echo "rc=$?")
[[ "$out" == $'pellow>4\npellow>5\npellow>rc=0' ]] || { echo "FAIL: last line without a line end:"; echo "$out"; fail=1; }

# The end of piped input is no interrupt: the program runs to its end, then the lines read
# while it ran, then the server stops as at any end of input.
out=$(printf '10 PRINT 1\n20 PRINT 2\nRUN\nPRINT 7\n' |
      "$BIN/pellowserv" --commandline --no-telnet-defaults --port $P_CON 2>&1; echo "rc=$?")
[[ "$out" == $'pellow>pellow>pellow>1\n2\npellow>7\npellow>rc=0' ]] || { echo "FAIL: piped program and the line after it:"; echo "$out"; fail=1; }
# ^C still breaks a run (a program that never ends), and the lines after it run.
mkfifo "$tmp/in"
"$BIN/pellowserv" --commandline --no-telnet-defaults --port $P_CON <"$tmp/in" >"$tmp/run.out" 2>&1 &
SP=$!
exec 6>"$tmp/in"
printf '10 PRINT 1\n20 WAIT 20\n30 GOTO 10\nRUN\n' >&6
for _ in $(seq 1 400); do grep -q '^1$' "$tmp/run.out" && break; sleep 0.05; done
printf '\003PRINT 7\n' >&6
exec 6>&-
wait $SP
rc=$?
out=$(cat "$tmp/run.out")
check "line after ^C" $'pellow>7\npellow>' "$out"
[[ $rc == 0 ]] || { echo "FAIL: ^C run: status $rc"; fail=1; }

# While a program runs, the console reads ahead a bounded number of lines: what is typed
# beyond them stays in the pipe (the writer is held up), however long the program runs.
# Read on without a bound, a few seconds of empty lines take megabytes of the server's
# memory.
out=$(python3 - "$BIN/pellowserv" "$P_CON" <<'PY'
import os, subprocess, sys, time
srv = subprocess.Popen([sys.argv[1], "--commandline", "--no-telnet-defaults", "--port", sys.argv[2]],
                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
fd = srv.stdin.fileno()
os.write(fd, b"10 GOTO 10\nRUN\n")
os.set_blocking(fd, False)
# Bounded, the server holds a few thousand lines and the pipe 64 KiB: the writer stops
# well below the limit and makes no progress for seconds.
limit, written = 512 * 1024, 0
start = last = time.monotonic()
while written < limit and time.monotonic() - last < 3 and time.monotonic() - start < 120:
    try:
        written += os.write(fd, b"\n" * 4096)
        last = time.monotonic()
    except BlockingIOError:
        time.sleep(0.01)
alive = srv.poll() is None
srv.kill()
srv.wait()
print("taken=%s %d bytes, %s" % ("bounded" if written < limit else "unbounded", written,
                                "server running" if alive else "server ended"))
PY
)
[[ "$out" == "taken=bounded "*", server running" ]] || { echo "FAIL: console read-ahead while a program runs: $out"; fail=1; }

# SAVE checks its writes through to the close: over a file size limit (the signal ignored, as
# on a full disk) it reports the failure and stores 515; nothing claims the program saved.
prog=$(for n in $(seq 10 10 600); do printf '%d REM %040d\n' "$n" "$n"; done)
out=$( (trap '' XFSZ; ulimit -f 1; printf '%s\nSAVE "%s"\nLASTERROR\n' "$prog" "$tmp/big.pel" |
        "$BIN/pellowserv" --commandline --no-telnet-defaults --port $P_CON 2>&1) )
check "SAVE over the size limit" "Error: Could not write file '$tmp/big.pel' - File too large"$'\npellow>0x203, Bad file given to SAVE command' "$out"

# ---- telnet ------------------------------------------------------------------------------
"$BIN/pellowserv" --no-telnet-defaults --telnetport $P_TEL --port $P_RPC >"$tmp/out" 2>"$tmp/err" &
SP=$!
wait_port $P_RPC $SP || { echo "FAIL: server did not start"; cat "$tmp/err"; exit 1; }
exec 9<>/dev/tcp/127.0.0.1/$P_RPC
wait_listen $P_TEL || { echo "FAIL: telnet port not listening"; fail=1; }
exec 3<>/dev/tcp/127.0.0.1/$P_TEL
printf 'PRINT (1+2)\r\n' >&3
out=$(read_for 3 1)
[[ "$out" == $'pellow>3\npellow>' ]] || { echo "FAIL: telnet line: '$out'"; fail=1; }
# A second client waits while the first one is served: no prompt for it.
exec 4<>/dev/tcp/127.0.0.1/$P_TEL
out=$(read_for 4 1)
[[ -z "$out" ]] || { echo "FAIL: second client served beside the first: '$out'"; fail=1; }
exec 4<&-

printf 'quit\n' >&3
exec 3<&-
wait_listen $P_TEL || { echo "FAIL: port not reopened after quit"; fail=1; }
exec 3<>/dev/tcp/127.0.0.1/$P_TEL
printf '%-511s%-88s\nPRINT 33\n' 'PRINT 11' 'PRINT 22' >&3
out=$(read_for 3 1)
[[ "$out" == $'pellow>Error: line too long - at most 511 characters; nothing of it was run\r\npellow>33\npellow>' ]] ||
    { echo "FAIL: a 599-character line is refused whole: '$out'"; fail=1; }
printf 'quit\n' >&3
exec 3<&-

# A client that sends a last line without a line end and then half-closes gets it run.
wait_listen $P_TEL || { echo "FAIL: port not listening"; fail=1; }
out=$(python3 - "$P_TEL" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"PRINT 101\nPRINT 202")
s.shutdown(socket.SHUT_WR)
data = b""
try:
    while True:
        c = s.recv(4096)
        if not c:
            break
        data += c
except OSError:
    pass
print(data.decode(errors="replace"))
PY
)
[[ "$out" == *101* && "$out" == *202* ]] || { echo "FAIL: telnet last line without a line end: '$out'"; fail=1; }

# A second server serves its own RPC port without the telnet port the first one holds.
wait_listen $P_TEL || { echo "FAIL: port not listening"; fail=1; }
"$BIN/pellowserv" --no-telnet-defaults --telnetport $P_TEL --port $P_RPC2 >"$tmp/out2" 2>&1 &
SP2=$!
wait_port $P_RPC2 $SP2 || { echo "FAIL: second server did not serve its RPC port"; cat "$tmp/out2"; fail=1; }
# One exchange (op 0 answers UNSUPPORTED) and the client leaves: the server stops. A client
# must still hold its end when the server looks at it: one that closes at once is refused.
exec 5<>/dev/tcp/127.0.0.1/$P_RPC2
printf '\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x1c\0\0\0' >&5
timeout 30 head -c 28 <&5 >/dev/null || { echo "FAIL: no reply from the second server"; fail=1; }
exec 5<&-
wait $SP2
rc=$?
out=$(cat "$tmp/out2")
check "taken telnet port" "telnet server: bind to port $P_TEL - Address already in use (rc 98)"$'\n'"Ws: server - warning: serving without telnet port $P_TEL" "$out"
[[ $rc == 0 ]] || { echo "FAIL: second server status $rc"; fail=1; }

wait_listen $P_TEL
exec 3<>/dev/tcp/127.0.0.1/$P_TEL
printf 'exit\n' >&3
wait $SP
rc=$?
[[ $rc == 0 ]] || { echo "FAIL: exit from a telnet client: status $rc"; cat "$tmp/err"; fail=1; }
exec 3<&- 9<&-

# ---- probe commands on the bench ---------------------------------------------------------
if [[ -n "${PELLOW_SIM_PRELOAD:-}" ]]; then
    out=$(printf '%s\n' 'PROBELIST' 'PROBEOPENBYINDEX 1 "/nonexistent"' 'WIRESWDCONNECT 1' 'CORECONFIG 1' \
              'APLIST 1 0' 'PROBESTATUS' 'PROBEDAPINFO 1' |
          env LD_PRELOAD="$PELLOW_SIM_PRELOAD" SIMPROBE_CONFIG="$SIMPROBE_CONFIG" \
              "$BIN/pellowserv" --commandline --no-telnet-defaults --port $P_BENCH 2>&1)
    for want in 'Index = 1' 'Serial Number = SIM0001' 'VID:PID = 1209:DA42' \
                $'Error: Could not open key-value file \'/nonexistent\' for reading\nProbe Handle 1 Open' \
                'DpID = 2BA01477' 'Number of CORES/TAPs = 1, Fully recognized: True' \
                $'Invalid AP Limit - Forced to 256\nTAP 0: 2BA01477 Core 0: M4  APID: 24770011 ROM Table: E00FF003' \
                'IsOpen = TRUE' $'Probe Type = CMSIS-DAP\n'; do
        check "bench probe" "$want" "$out"
    done
    [[ "$out" =~ $'\n\tPackets '[0-9]+' bytes x '[0-9]+$'\n\npellow>' ]] || { echo "FAIL: DAP info packet line"; echo "$out"; fail=1; }
fi

exit $fail
