#!/usr/bin/env python3
# The debug server's traffic to the probe server keeps to the wire protocol's frame table:
# a gdb-multiarch session (load, break, read and change a variable, step, read registers)
# runs once through a relay that refuses every request whose length the operation does
# not allow (a start of transfers carries nothing behind its header), and once straight to
# the server; both must print the same values. While the debugger holds the probe, a
# second session, first without and then with a connection of its own, may change the
# wire clock and pulse the reset line, but its wire disconnect, probe reset and DP power-
# down are refused as "Probe in use", and the debugger's next read still works.
import os
import re
import shlex
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_relay import RpcRelay  # noqa: E402
from bench_env import bench_env, free_port, qorstub_args, scratch_dir, start_server, stop_server  # noqa: E402

PROBE_INUSE = 0xAF

bin_dir, elf = sys.argv[1], sys.argv[2]
work = scratch_dir("wire_conformance")
failures = []


def check(cond, what, text=""):
    if not cond:
        failures.append(what)
        print("FAIL: %s\n%s" % (what, text[-4000:]))


def allowed_length(op, p):
    """The request length the frame table allows for the operation, None for any length
    the operation's own payload rule accepts (checked by the caller)."""
    if op == 3:
        return 28 + 4 * p[2]   # REPEATWRITEDPAP: count words
    if op == 40:
        return 28 + p[3]       # CMMEMWRITEMULTIPLE: length bytes
    if op in (32, 61):
        return None            # two file names; a wide serial number
    return 28


class StrictRelay:
    """Relays the debug server's connection and closes it at the first request whose
    length the frame table does not allow."""

    def __init__(self, target):
        self.violations = []
        self.starts = 0
        self.relay = RpcRelay(target, self.check_frame)
        self.port = self.relay.port

    def check_frame(self, op, p, length):
        want = allowed_length(op, p)
        ok = 28 <= length <= 16412 and (want is None or length == want)
        if op == 32:
            ok = ok and length >= 30
        if op == 61:
            ok = ok and (length - 28) % 4 == 0 and length >= 32
        if not ok:
            self.violations.append("op %d with length %d (allowed %s)" % (op, length, want))
            return False
        if op == 9:
            self.starts += 1
        return True


SESSION = """set confirm off
set pagination off
load
break tick
continue
print/d counter
set var counter = 41
print/d counter
x/4xw 0x20000000
stepi
stepi
stepi
printf "pc %%08x sp %%08x lr %%08x\\n", $pc, $sp, $lr
x/2i $pc
print/d counter
%s
x/4xw 0x20000000
detach
"""


def second_session(server_port):
    """Ops of a second session next to the debugger, without and with its own connection;
    their statuses as one line each for the transcript."""
    rows = []
    for own in (False, True):
        ops = (["26 1 0 5"] if own else []) + ["17 1 1000000", "16 1", "18 1 10", "63 1", "66 1 0", "64 1 0"] + \
              (["27"] if own else [])
        run = subprocess.run([os.path.join(bin_dir, "pelrpc"), "--port", str(server_port)] + ops,
                             capture_output=True, text=True, timeout=120)
        statuses = re.findall(r"^op=(\d+) status=0x([0-9a-f]+)", run.stdout, re.M)
        rows.append((own, [(int(o), int(s, 16)) for o, s in statuses], run.stdout + run.stderr))
    return rows


def run_session(qport, extra):
    env = bench_env(bin_dir)
    env.pop("LD_PRELOAD")
    stub = " ".join(shlex.quote(a) for a in qorstub_args(bin_dir, qport))
    script = os.path.join(work, "session-%d.gdb" % qport)
    with open(script, "w") as f:
        f.write(SESSION % extra)
    env["LD_PRELOAD"] = os.path.join(bin_dir, "libsimprobe.so")
    run = subprocess.run(["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "file " + elf,
                          "-ex", "target extended-remote | " + stub, "-x", script], env=env, capture_output=True,
                         text=True, timeout=300)
    return run.returncode, run.stdout + run.stderr


def values(out):
    # What the session printed of the target: $n values, memory words, registers.
    return [l for l in out.splitlines() if re.match(r"^(\$\d+ = |0x2000000\d <|pc |=> |   0x)", l)]


if len(sys.argv) > 3 and sys.argv[3] == "--second-session":
    # Run from inside the gdb session (its `shell` command) while the debugger holds the probe.
    port = int(sys.argv[4])
    with open(sys.argv[5], "w") as f:
        for own, statuses, text in second_session(port):
            f.write("%s %s\n" % ("own" if own else "none", " ".join("%d:%d" % s for s in statuses)))
    sys.exit(0)

port = free_port()
server = start_server(bin_dir, port)
# The server ends when its last client leaves: a connection of the check's own keeps it up
# between the two sessions.
keeper = socket.create_connection(("127.0.0.1", port))
try:
    relay = StrictRelay(port)
    rc, relayed = run_session(relay.port, "")
    check(rc == 0, "gdb exit status 0 through the strict relay", relayed)
    check(not relay.violations, "every request keeps to the frame table: %s" % relay.violations, relayed)
    check(relay.starts > 0, "the session started queued transfers", relayed)

    results = os.path.join(work, "second.txt")
    hook = "shell %s %s %s %s --second-session %d %s" % (sys.executable, os.path.abspath(__file__), bin_dir, elf,
                                                        port, results)
    rc, direct = run_session(port, hook)
    check(rc == 0, "gdb exit status 0 straight to the server", direct)
    check(values(relayed) == values(direct) and len(values(direct)) >= 8,
          "the same values through the relay and straight: %s / %s" % (values(relayed), values(direct)), direct)
    check(re.search(r"^\$2 = 41$", direct, re.M) is not None, "the changed counter reads back", direct)
    words = re.findall(r"^0x20000000 <.*$", direct, re.M)
    check(len(words) == 2 and words[0] == words[1],
          "the debugger's read after the second session works and agrees: %s" % words, direct)
    check(direct.count("Cannot access memory") == 0 and "Remote communication error" not in direct,
          "no read of the debugger failed", direct)

    lines = open(results).read().splitlines() if os.path.exists(results) else []
    check(len(lines) == 2, "the second session ran both ways", "\n".join(lines))
    for line in lines:
        own, *pairs = line.split()
        st = {}
        for pair in pairs:
            op, status = (int(x) for x in pair.split(":"))
            st.setdefault(op, status)
        what = "second session (%s connection of its own)" % ("with a" if own == "own" else "no")
        if own == "own":
            check(st.get(26) == 0, what + ": its connect", line)
        for op, name in ((17, "WIRESETSPEED"), (16, "WIREGETSPEED"), (18, "WIRETIMEDRESET")):
            check(st.get(op) == 0, "%s: %s succeeds" % (what, name), line)
        for op, name in ((63, "WIREDISCONNECT"), (66, "PROBERESET"), (64, "UNINITAPDP")):
            check(st.get(op) == PROBE_INUSE, "%s: %s refused as probe in use" % (what, name), line)
    pl = subprocess.run([os.path.join(bin_dir, "pltool"), "--np", "-q", "--cmd",
                         'io.fprintf io.out "text=[%v]\\n" <pl.err.175>!'],
                        capture_output=True, text=True, timeout=60, env=dict(os.environ, HOME=work))
    check("text=[Probe is already in use elsewhere]" in pl.stdout, "pltool names the refusal", pl.stdout + pl.stderr)
finally:
    keeper.close()
    stop_server(server)

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("wire conformance: ok")
