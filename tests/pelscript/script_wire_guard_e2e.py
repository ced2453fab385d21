#!/usr/bin/env python3
# The real pellowserv on the bench: a program run by a script request (op 32) may not undo
# what another client built on a probe, just as that client's own requests may not (ops 63
# and 66). While client A holds the probe, client B's programs that disconnect the wire,
# power the DP down, write a DP register other than ABORT (CTRL/STAT, SELECT, the last DP
# address), reset the probe, reset the target into its boot loader, switch the wire to the
# other protocol or release the probe layer (EXIT) are refused "Probe in use" (175, the last
# error) whether B holds nothing or a connection of its own, and A's next read is right.
# What leaves A's wire as it was still runs: a connect of the protocol in use, an ABORT
# write, an AP register write, a DP power-up, a pulse of the reset line. A telnet line is not
# refused; and the only holder's program still cuts its own wire.
import os, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import bench_env, connect, free_port, recv_exact, rpc  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]
if not os.environ.get("PELLOW_SIM_PRELOAD"):
    print("no bench: skipped")
    sys.exit(77)

PROBE_IN_USE = 175
CPUID = 0x410FC241  # the bench core's CPUID
fails = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        fails.append(what)


tmp = tempfile.mkdtemp()


def run_script(s, text):
    """Op 32 with a program that leaves the last error in a%: (status, a%, printed text)."""
    path = os.path.join(tmp, "guard.pel")
    with open(path, "w") as f:
        f.write(text + "\n")
    payload = b"\0" + path.encode() + b"\0"
    s.sendall(struct.pack("<7I", 32, 0, 0, 0, 0, 0, 28 + len(payload)) + payload)
    head = struct.unpack("<7I", recv_exact(s, 28))
    body = recv_exact(s, head[6] - 28).rstrip(b"\0").decode(errors="replace")
    return head[0], head[1], body


def read_cpuid(s, probe):
    return rpc(s, 23, probe, 0, 0xE000ED00)[0]


def wire_up(s, probe):
    """Brings a cut wire back (SWD connect, DP and AP up) so that each row starts alike."""
    h = read_cpuid(s, probe)
    if h[0] != 0:
        rpc(s, 47, probe, 1, 0, 0)
        rpc(s, 42, probe, 0)
        h = read_cpuid(s, probe)
    return h[0] == 0 and h[4] == CPUID


def until_prompt(s):
    data = b""
    while not data.endswith(b"pellow>"):
        c = s.recv(4096)
        if not c:
            raise EOFError("the telnet port closed")
        data += c
    return data[: -len(b"pellow>")].decode(errors="replace")


RPC, TEL = free_port(), free_port()
log = open(os.path.join(tmp, "server.log"), "w+")
srv = subprocess.Popen([f"{BIN}/pellowserv", "--port", str(RPC), "--no-telnet-defaults", "--telnetport", str(TEL)],
                       stdout=log, stderr=subprocess.STDOUT, env=bench_env())
try:
    a = connect(RPC, guard=60)
    check(rpc(a, 26, 0, 0, 5)[0][0] == 0, "A connects the probe")
    probe = rpc(a, 33)[0][1]
    h = read_cpuid(a, probe)
    check(h[0] == 0 and h[4] == CPUID, "A reads the CPUID: %s" % (h,))

    commands = ["WIREDISCONNECT %d" % probe, "CMUNINITAPDP %d 0" % probe, "PROBERESET %d 0" % probe,
                "WIREISPRESET %d" % probe, "WIREJTAGCONNECT %d" % probe,  # A's wire is SWD
                "CMWRITEDP %d 0 1 0" % probe, "CMWRITEDP %d 0 1 0xF00" % probe,  # CTRL/STAT: power down
                "CMWRITEDP %d 0 2 0x10" % probe,  # SELECT: another AP bank
                "CMWRITEDP %d 0 3 0" % probe,  # TARGETSEL on a multi-drop wire
                "EXIT"]  # releases the whole probe layer
    b = connect(RPC, guard=60)
    for b_holds in (False, True):
        if b_holds:
            check(rpc(b, 26, probe, 0, 5)[0][0] == 0, "B connects the probe too")
        who = "B holding a connection too" if b_holds else "B holding nothing"
        for line in commands:
            check(wire_up(a, probe), "%s, before op 32 %r: A reads the CPUID" % (who, line))
            st, err, text = run_script(b, "10 %s\n20 a%% = LASTERROR" % line)
            check(st == 0 and err == PROBE_IN_USE and "Error: Probe in use" in text,
                  "%s, op 32 %r beside holder A: refused 175: status %d, last error %d, %r" % (who, line, st, err, text))
            h = read_cpuid(a, probe)
            check(h[0] == 0 and h[4] == CPUID, "%s, after op 32 %r: A's next read is right: %s" % (who, line, h))

    # What leaves A's core reachable is not refused: a connect of the protocol in use, ABORT
    # (sticky flags cleared), an AP register (TAR) that A's next access sets again, a DP
    # power-up, a pulse of the target's reset line (the debug domain keeps its state).
    left = ["WIRESWDCONNECT %d" % probe, "CMWRITEDP %d 0 0 0x1E" % probe, "CMWRITEAP %d 0 1 0x20000000" % probe,
            "CMINITAPDP %d 0" % probe, "WIRETIMEDRESET %d 10" % probe]
    for line in left:
        check(wire_up(a, probe), "before op 32 %r: A reads the CPUID" % line)
        st, err, text = run_script(b, "10 %s\n20 a%% = LASTERROR" % line)
        h = read_cpuid(a, probe)
        check(st == 0 and err == 0 and "Error" not in text and h[0] == 0 and h[4] == CPUID,
              "op 32 %r beside holder A runs: status %d, last error %d, %r; A reads %s" % (line, st, err, text, h))

    # A telnet line is the server's own console: it is not refused (the holder's wire goes).
    tel = connect(TEL, guard=60)
    tel.settimeout(30)
    until_prompt(tel)
    tel.sendall(b"WIREDISCONNECT %d\r\n" % probe)
    text = until_prompt(tel)
    h = read_cpuid(a, probe)
    check("Error" not in text and h[0] != 0, "telnet WIREDISCONNECT beside holder A runs: %r; A reads %s" % (text, h))
    tel.close()

    # A ends its connection: B is the only holder, and its program cuts its own wire.
    check(wire_up(a, probe), "A reads the CPUID before it ends its connection")
    check(rpc(a, 27)[0][0] == 0, "A ends its connection")
    st, err, text = run_script(b, "10 WIREDISCONNECT %d\n20 a%% = LASTERROR" % probe)
    check(st == 0 and err == 0 and "Error" not in text,
          "the only holder's op 32 WIREDISCONNECT runs: status %d, last error %d, %r" % (st, err, text))
    h = read_cpuid(b, probe)
    check(h[0] != 0, "the only holder's wire is down after its WIREDISCONNECT: %s" % (h,))
    rpc(b, 27)
    a.close()
    b.close()
    srv.wait(timeout=30)
except (OSError, EOFError, subprocess.TimeoutExpired) as e:
    check(False, "the server answers every request: %r" % e)
finally:
    if srv.poll() is None:
        srv.kill()
        srv.wait()
if fails:
    log.seek(0)
    print(log.read()[-4000:])
sys.exit(1 if fails else 0)
