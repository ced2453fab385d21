#!/usr/bin/env python3
# What holds the probe-server port decides the connect's outcome, for qorstub and dbgtool
# alike: a program that never answers, one that answers something else, a server of this
# user that closes every connection at once, and nothing at all with no probe attached (the
# library starts a server that finds none) each fail with their own true message naming the
# port, and a cause found at the first request costs no further requests' time-outs. A
# server that ends while the tool connects (its last client had left) is no failure: the
# second pass starts a server and the connect succeeds. A program of another user (nobody,
# when the check runs as root) is refused before anything is sent to it, by pltool too.
# Usage: busy_port_e2e.py BIN_DIR SOURCE_DIR
import contextlib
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
from pltool_bench import free_port, listening, wait_closed  # noqa: E402

WORK = tempfile.mkdtemp(prefix="busy_port.", dir=os.path.realpath(os.environ.get("TMPDIR") or "/tmp"))
failures = []

NO_PROBE = "Ee(42). Could not connect to core."
NO_PROBE_LINE = "Nc: Server OK but no connection to probe 0 core -2(ANY) (after 3 attempts) - " + NO_PROBE
SILENT = "Ee(D3). The program on port %d did not answer like a probe server"
GARBAGE = "Ee(D3). The program on port %d answered, but not like a probe server"
CLOSED = "Ee(D4). The server on port %d closed the connection without answering"
FOREIGN = ("the program on 127.0.0.1:%d belongs to user 65534, not to this user (0), so nothing is sent to it - "
           "give this tool a port of its own with %s")
TIMED_OUT = "Ns: pellow server client - failed to receive response"


def check(cond, what, text=""):
    if not cond:
        failures.append(what + ("\n" + text[-3000:] if text else ""))


class Listener:
    """A program that is not a probe server on a port of its own: it accepts, then stays
    silent, answers with a line of another protocol, or closes at once; or a server that
    ends: it takes the first request, closes without answering and stops listening."""

    def __init__(self, mode):
        self.mode = mode
        self.sock = socket.socket()
        # As a probe server does: what its closed connections leave on the port does not
        # keep the next server from listening there.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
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
            if self.mode == "ending":
                self.sock.close()
                try:
                    conn.recv(64)
                except OSError:
                    pass
                conn.close()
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


class OtherUsersListener:
    """A program of another user (nobody) on a port of its own: it accepts and reports the
    size of everything it receives on its standard output."""

    SCRIPT = ("import socket, threading\n"
              "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)\n"
              "print(s.getsockname()[1], flush=True)\n"
              "def take(c):\n"
              "    while True:\n"
              "        d = c.recv(4096)\n"
              "        if not d: return\n"
              "        print(len(d), flush=True)\n"
              "while True:\n"
              "    c, _ = s.accept()\n"
              "    threading.Thread(target=take, args=(c,), daemon=True).start()\n")

    def __init__(self):
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PYTHON_FOR_NOBODY, "-c", self.SCRIPT],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
        line = self.proc.stdout.readline()
        self.ok = line.strip().isdigit()
        self.port = int(line) if self.ok else 0
        self.rest = ""

    def received(self):
        """After stop: whether anything was received."""
        return self.rest.strip() != ""

    def stop(self):
        self.proc.kill()
        self.rest = self.proc.stdout.read()
        self.proc.wait()


class OtherUsersServer:
    """The real probe server started by another user (nobody)."""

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


# Programs of another user: only when this check may run one.
can_switch_user = os.geteuid() == 0 and shutil.which("setpriv") is not None
# An interpreter that the other user may run (one under root's home is not).
PYTHON_FOR_NOBODY = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def run_pltool(port):
    script = os.path.join(WORK, "s.mx")
    with open(script, "w") as f:
        f.write("pl.pellowport %d!\n" % port)
        f.write('io.fprintf io.out "connect=%v\\n" <pl.connect!>!\n')
        f.write('io.fprintf io.out "why=[%v]\\n" <pl.lasterrstr>!\n')
        f.write('io.fprintf io.out "start=%v\\n" <pl.start!>!\n')
    env = dict(os.environ, HOME=WORK, LC_ALL="C.UTF-8")
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    env.pop("LD_PRELOAD", None)
    p = subprocess.run([os.path.join(BIN, "pltool"), "-f", script], env=env, input="", capture_output=True,
                       text=True, timeout=120, cwd=WORK)
    return p.stdout + p.stderr


for tool in ("qorstub", "dbgtool"):
    seen = {}
    # A short reply time-out: the silent program costs two of them (the connect, then the
    # wait for its late answer a probe server would give), not two per attempt.
    quick = {"FMK_DEBUG_SRV_TO_MS": "1500"}
    for case, make, want in (("silent", lambda: Listener("silent"), SILENT),
                             ("garbage", lambda: Listener("garbage"), GARBAGE),
                             ("closing", lambda: Listener("close"), CLOSED)):
        holder = make()
        try:
            rc, text = run(tool, holder.port, sim=True, env_extra=quick)
            line = "Ed:02: Failed on connect: " + want % holder.port
            check(rc != 0, "%s %s: exit status %d" % (tool, case, rc), text)
            check(line in text, "%s %s: wanted '%s'" % (tool, case, line), text)
            check("Could not connect to core" not in text and "Server OK" not in text,
                  "%s %s: a probe or core is blamed" % (tool, case), text)
            if case == "closing":
                # Both passes ran: the server connect was made again.
                check(text.count("Nc: Reconnected to existing Hollin process.") == 2,
                      "%s %s: the second pass did not run" % (tool, case), text)
            else:
                check(text.count(TIMED_OUT) <= 2 and "Retrying" not in text,
                      "%s %s: the known cause was retried" % (tool, case), text)
            seen[case] = [ln for ln in text.splitlines() if ln.startswith("Ed:02:")]
        finally:
            holder.stop()

    # A server that ends under the connect (it closes without answering and stops
    # listening): the second pass starts a server of its own on the bench and connects.
    ending = Listener("ending")
    try:
        rc, text = run(tool, ending.port, sim=True)
        check(rc == 0 and "Ed:02:" not in text and "Nc: Restarted Hollin process" in text,
              "%s: a server that ended between the passes ends the connect" % tool, text)
    finally:
        ending.stop()
        with contextlib.suppress(OSError):
            # The server this run started ends with the tool (its last client left).
            wait_closed(ending.port, 100)

    # Nothing on the port and no probe attached: the library starts a server that finds none.
    rc, text = run(tool, free_port(), sim=False)
    check(rc != 0 and NO_PROBE_LINE in text and "Ed:02: Failed on connect: " + NO_PROBE in text,
          "%s: nothing on the port, no probe" % tool, text)
    check("Ee(D4)" not in text and "Ee(D3)" not in text, "%s: no probe blamed on the port" % tool, text)
    seen["no probe"] = [ln for ln in text.splitlines() if ln.startswith("Ed:02:")]
    texts = [tuple(v) for v in seen.values()]
    check(len(set(texts)) == len(texts), "%s: the cases share a message: %s" % (tool, seen))

    # Another user's program, and another user's probe server: refused before anything is
    # sent, with the port and what to do; nothing is started in its place.
    if can_switch_user:
        for make in (OtherUsersListener, OtherUsersServer):
            holder = make()
            try:
                check(holder.ok, "%s: the other user's %s did not start" % (tool, make.__name__))
                if not holder.ok:
                    continue
                rc, text = run(tool, holder.port, sim=True)
                check(rc != 0 and (FOREIGN % (holder.port, "--pellow-port")) in text and
                      "Ed:02: Failed on connect: Ee(D0). Could not connect to server" in text and
                      "Restarted Hollin" not in text, "%s: another user's %s" % (tool, make.__name__), text)
            finally:
                holder.stop()
            if isinstance(holder, OtherUsersListener):
                check(not holder.received(), "%s: bytes were sent to another user's program" % tool)

if can_switch_user:
    holder = OtherUsersListener()
    try:
        check(holder.ok, "pltool: the other user's listener did not start")
        text = run_pltool(holder.port)
        check("connect=FALSE" in text and ("why=[pltool: " + FOREIGN % (holder.port, "pl.pellowport")) in text,
              "pltool: its own connection to another user's program", text)
        # The library's refusal names pltool's own way to set the port, not the debug servers'.
        check("start=FALSE" in text and ("Ns: pellow server client - " + FOREIGN % (holder.port, "pl.pellowport"))
              in text and "--pellow-port" not in text, "pltool: the server start through the library", text)
    finally:
        holder.stop()
    check(not holder.received(), "pltool: bytes were sent to another user's program")

shutil.rmtree(WORK, ignore_errors=True)
if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("all busy-port checks passed (other users' programs: %s)" % ("run as nobody" if can_switch_user else "skipped"))
