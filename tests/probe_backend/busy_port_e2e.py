#!/usr/bin/env python3
# What holds the probe-server port decides the connect failure's message, for qorstub and
# dbgtool alike: a program that never answers, one that answers something else, a probe
# server that refuses this user (another user's: run as nobody when the check runs as root,
# else a peer that closes every connection at once, which is how the refusal looks from
# here) and nothing at all with no probe attached (the library starts a server that finds
# none). Each case has its own true message naming the port, each run fails, and a cause
# found at the first request costs no further requests' time-outs.
# Usage: busy_port_e2e.py BIN_DIR SOURCE_DIR
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
PARTS = os.path.join(SRC, "tests", "fixtures", "parts")
sys.path.insert(0, os.path.join(SRC, "tests", "common"))
from pltool_bench import free_port, listening  # noqa: E402

WORK = tempfile.mkdtemp(prefix="busy_port.", dir=os.path.realpath(os.environ.get("TMPDIR") or "/tmp"))
failures = []

NO_PROBE = "Ee(A0). No probe was found - attach a probe and try again."
SILENT = "Ee(D3). The program on port %d did not answer like a probe server"
GARBAGE = "Ee(D3). The program on port %d answered, but not like a probe server"
CLOSED = "Ee(D1). The server on port %d closed the connection without answering"
TIMED_OUT = "Ns: pellow server client - failed to receive response"


def check(cond, what, text=""):
    if not cond:
        failures.append(what + ("\n" + text[-3000:] if text else ""))


class Listener:
    """A program that is not a probe server on a port of its own: it accepts, then stays
    silent, answers with a line of another protocol, or closes at once."""

    def __init__(self, mode):
        self.mode = mode
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.kept = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.mode == "close":
                conn.close()
                continue
            self.kept.append(conn)
            if self.mode == "garbage":
                try:
                    conn.recv(64)
                    conn.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")
                except OSError:
                    pass

    def stop(self):
        self.sock.close()
        for c in self.kept:
            c.close()


class OtherUsersServer:
    """The real probe server started by another user (nobody), which refuses this one."""

    def __init__(self):
        self.port = free_port()
        self.log = os.path.join(WORK, "other_user_server.err")
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        with open(self.log, "w") as err:
            self.proc = subprocess.Popen(
                ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", os.path.join(BIN, "pellowserv"),
                 "--port", str(self.port), "--no-telnet-defaults"],
                env=env, stdout=subprocess.DEVNULL, stderr=err, cwd="/")
        deadline = time.monotonic() + 60
        while not listening(self.port) and self.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.ok = listening(self.port)

    def refusal_logged(self):
        with open(self.log) as f:
            return "refused - it belongs to user %d, not 65534" % os.geteuid() in f.read()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def run(tool, port, sim, env_extra=None):
    args = [os.path.join(BIN, tool), "-x", PARTS, "-p", "SIMCM4", "--no-info-romdevs", "--pellow-port", str(port)]
    if tool == "qorstub":
        args.append("--connect")
    env = dict(os.environ, HOME=WORK)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    env.pop("LD_PRELOAD", None)
    if sim and env.get("PELLOW_SIM_PRELOAD"):
        env["LD_PRELOAD"] = env["PELLOW_SIM_PRELOAD"]
    for k in ("DBGTOOL_PROLOG", "DBGTOOL_PATH", "DBGTOOL_RC", "DBGTOOL_OPTS", "QORSTUB_OPTS"):
        env.pop(k, None)
    env.update(env_extra or {})
    p = subprocess.run(args, env=env, input="", capture_output=True, text=True, timeout=240, cwd=WORK)
    return p.returncode, p.stdout + p.stderr


# The refusing server: the real one run as another user when this check may do so.
can_switch_user = os.geteuid() == 0 and shutil.which("setpriv") is not None

for tool in ("qorstub", "dbgtool"):
    seen = {}
    # A short reply time-out: the silent program costs two of them (the connect, then the
    # wait for its late answer a probe server would give), not two per attempt.
    quick = {"FMK_DEBUG_SRV_TO_MS": "1500"}
    for case, make, want in (("silent", lambda: Listener("silent"), SILENT),
                             ("garbage", lambda: Listener("garbage"), GARBAGE),
                             ("refusing", OtherUsersServer if can_switch_user else (lambda: Listener("close")),
                              CLOSED)):
        holder = make()
        try:
            if not getattr(holder, "ok", True):
                check(False, "%s %s: the other user's server did not start" % (tool, case))
                continue
            rc, text = run(tool, holder.port, sim=True, env_extra=quick)
            line = "Ed:02: Failed on connect: " + want % holder.port
            check(rc != 0, "%s %s: exit status %d" % (tool, case, rc), text)
            check(line in text, "%s %s: wanted '%s'" % (tool, case, line), text)
            check("No probe was found" not in text and "Could not connect to core" not in text,
                  "%s %s: a probe or core is blamed" % (tool, case), text)
            check(text.count(TIMED_OUT) <= 2 and "Retrying" not in text,
                  "%s %s: the known cause was retried" % (tool, case), text)
            if isinstance(holder, OtherUsersServer):
                check(holder.refusal_logged(), "%s %s: the server did not refuse this user" % (tool, case),
                      open(holder.log).read())
            seen[case] = [ln for ln in text.splitlines() if ln.startswith("Ed:02:")]
        finally:
            holder.stop()

    # Nothing on the port and no probe attached: the library starts a server that finds none.
    rc, text = run(tool, free_port(), sim=False)
    check(rc != 0 and "Ed:02: Failed on connect: " + NO_PROBE in text, "%s: nothing on the port, no probe" % tool,
          text)
    check("Ee(D1)" not in text and "Ee(D3)" not in text, "%s: no probe blamed on the port" % tool, text)
    seen["no probe"] = [ln for ln in text.splitlines() if ln.startswith("Ed:02:")]
    texts = [tuple(v) for v in seen.values()]
    check(len(set(texts)) == len(texts), "%s: the cases share a message: %s" % (tool, seen))

shutil.rmtree(WORK, ignore_errors=True)
if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("all busy-port checks passed (refusing server: %s)" % ("run as nobody" if can_switch_user else "modelled"))
