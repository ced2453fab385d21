#!/usr/bin/env python3
# Ctrl-C in a terminal, as a user meets it: each tool runs on a pseudo-terminal in a session
# of its own with the terminal as its controlling terminal, and the terminal's interrupt
# character (written to the master, so the line discipline sends SIGINT to the foreground
# process group) is typed at the idle prompt and inside an endless loop. The probe server
# that the client library started for the tool must not be hit: the tool reads the core's
# CPUID afterwards, and no transport failure ("Broken pipe") is printed. qorstub --server
# stopped by Ctrl-C while it waits for GDB ends with the failure of that wait alone.
# Usage: terminal_ctrl_c.py BIN_DIR SOURCE_DIR
import os
import pty
import select
import signal
import socket
import sys
import threading
import tempfile
import time

BIN, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
PARTS = os.path.join(SRC, "tests", "fixtures", "parts")
sys.path.insert(0, os.path.join(SRC, "tests", "common"))
from pltool_bench import free_port, listening  # noqa: E402

WORK = tempfile.mkdtemp(prefix="ctrl_c.", dir=os.path.realpath(os.environ.get("TMPDIR") or "/tmp"))
CPUID = b"0x410fc241"
# What a read shows instead of the value when the server's connection is gone.
LINK_FAILED = (b"failed", b"Ee(", b"Broken pipe", b"closed before responding")
INTR = b"\x03"
PROMPT = b"> "
failures = []


class Terminal:
    """A program on a pseudo-terminal: pty.fork makes the child a session leader whose
    controlling terminal is the pty, so it is the terminal's foreground process group."""

    def __init__(self, args, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(WORK)
                os.execve(args[0], args, env)
            finally:
                os._exit(127)
        self.text = b""
        self.status = None

    def read_until(self, want, seconds=120, since=0, or_any=()):
        """Reads until want has been shown since the offset (or one of or_any, a failure
        that ends the wait early); whether want was shown."""
        deadline = time.monotonic() + seconds

        def seen():
            return any(w in self.text[since:] for w in (want,) + tuple(or_any))

        while not seen() and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # the child has gone: the master reads EIO
                break
            if not chunk:
                break
            self.text += chunk
        return want in self.text[since:]

    def type(self, data):
        os.write(self.fd, data)

    def wait(self, seconds=120):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.read_until(b"\0never\0", 0.2)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                return self.status
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        self.status = "killed"
        return None

    def shown(self):
        return self.text.decode(errors="replace")[-3000:]


def check(cond, what, term=None):
    if not cond:
        failures.append(what + ("\n" + term.shown() if term else ""))
    return cond


def bench_env(**extra):
    env = dict(os.environ, HOME=WORK, LC_ALL="C.UTF-8", TERM="dumb")
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    env.setdefault("FMK_DEBUG_SRV_TO_MS", "20000")
    env["LD_PRELOAD"] = env.get("PELLOW_SIM_PRELOAD", "")
    for k in ("DBGTOOL_PROLOG", "DBGTOOL_PATH", "DBGTOOL_RC", "DBGTOOL_OPTS", "QORSTUB_OPTS",
              "PLTOOL_PROLOG", "PLTOOL_PATH", "PLTOOL_RC"):
        env.pop(k, None)
    env.update(extra)
    return env


def pltool_rc(port):
    path = os.path.join(WORK, "pltool.rc")
    with open(path, "w") as f:
        f.write("pl.pellowport %d!\n" % port)
    return path


# One row per console tool: how to start it on a probe-server port of its own (the client
# library starts the server), its console's ready line, the lines that make the core
# readable, the CPUID read, and an endless loop in its console's own syntax.
def console_rows():
    dbg_port, pl_port = free_port(), free_port()
    return [
        ("dbgtool",
         [os.path.join(BIN, "dbgtool"), "-x", PARTS, "-p", "SIMCM4", "--no-info-romdevs", "--region-clear",
          "--pellow-port", str(dbg_port)],
         bench_env(), b"dbgtool: v1.1:", [], b"rw 0xE000ED00", b'WHILE {TRUE} "echo spin"'),
        ("pltool", [os.path.join(BIN, "pltool")], bench_env(PLTOOL_RC=pltool_rc(pl_port)), b"pltool: v",
         [(b"claimcore 1 0", b"'core' commands available")], b"core.rw 0xE000ED00",
         b'while {TRUE} {io.fprintf io.out "spin\\n" <>!; sleep 20!}'),
    ]


def console_case(name, args, env, ready, setup, read, loop):
    t = Terminal(args, env)

    def prompt_then_type(line):
        # Typed once the console waits for a line, as a user would.
        t.read_until(PROMPT, 30, since=max(len(t.text) - len(PROMPT), 0))
        mark = len(t.text)
        t.type(line)
        return mark

    try:
        if not check(t.read_until(ready), name + ": the console did not start", t):
            return
        for line, answer in setup:
            mark = prompt_then_type(line + b"\r")
            if not check(t.read_until(answer, since=mark), "%s: %r did not answer %r" % (name, line, answer), t):
                return
        mark = prompt_then_type(read + b"\r")
        if not check(t.read_until(CPUID, since=mark), name + ": CPUID before any Ctrl-C", t):
            return

        # Ctrl-C at the idle prompt, then the core is read again.
        mark = prompt_then_type(INTR)
        time.sleep(1)
        mark = prompt_then_type(read + b"\r")
        check(t.read_until(CPUID, since=mark, or_any=LINK_FAILED), name + ": CPUID after Ctrl-C at the prompt", t)

        # Ctrl-C inside a loop that never ends by itself (its output, not the typed line's echo).
        mark = prompt_then_type(loop + b"\r")
        if check(t.read_until(b"\nspin\r\n", since=mark), name + ": the loop did not run", t):
            t.type(INTR)
            time.sleep(1)
            mark = prompt_then_type(read + b"\r")
            check(t.read_until(CPUID, since=mark, or_any=LINK_FAILED), name + ": CPUID after Ctrl-C inside the loop",
                  t)

        prompt_then_type(b"exit\r")
        rc = t.wait(120)
        check(rc == 0, "%s: exit status %s after the console ended" % (name, rc), t)
        check(b"Broken pipe" not in t.text and b"has closed before responding" not in t.text,
              name + ": the probe server's connection failed", t)
    finally:
        if t.status is None:
            t.wait(5)


def qorstub_case():
    gdb_port = free_port()
    args = [os.path.join(BIN, "qorstub"), "-x", PARTS, "-p", "SIMCM4", "--no-info-romdevs",
            "--pellow-port", str(free_port()), "--server", ":%d" % gdb_port]
    t = Terminal(args, bench_env())
    try:
        # No GDB has come: the port listens and the probe has not been connected.
        deadline = time.monotonic() + 60
        while not listening(gdb_port) and time.monotonic() < deadline:
            t.read_until(b"\0never\0", 0.2)
        if not check(listening(gdb_port) and b"Nc: Probe(" not in t.text,
                     "qorstub --server: no connected probe and listening port", t):
            return
        time.sleep(1)
        mark = len(t.text)
        t.type(INTR)
        rc = t.wait(60)
        check(rc == 1 and b"Unable to setup ':%d': Failed on accept of socket: 4" % gdb_port in t.text[mark:],
              "qorstub --server: exit status %s after Ctrl-C" % rc, t)
        check(b"Broken pipe" not in t.text[mark:] and b"failed to send request" not in t.text[mark:],
              "qorstub --server: Ctrl-C gave transport failures", t)
    finally:
        if t.status is None:
            t.wait(5)


class SilentServer:
    """A listener on a port of its own that accepts connections and never answers them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            self.accepted.set()

    def close(self):
        for conn in self.held:
            conn.close()
        self.sock.close()


def request_wait_case():
    """Ctrl-C while a `pl` request waits for a server that never answers: the line ends with
    the console's exception message and its assignment is never made."""
    server = SilentServer()
    t = Terminal([os.path.join(BIN, "pltool")], bench_env(PLTOOL_RC=pltool_rc(server.port), LD_PRELOAD=""))
    try:
        if not check(t.read_until(b"pltool: v"), "pltool request wait: the console did not start", t):
            return
        t.read_until(PROMPT, 30)
        t.type(b'set r "unset"\r')
        t.read_until(PROMPT, 30, since=len(t.text) - len(PROMPT) + 1)
        mark = len(t.text)
        t.type(b"set r (pl.connect!)\r")
        if not check(server.accepted.wait(60), "pltool request wait: no connection came", t):
            return
        time.sleep(0.5)
        t.type(INTR)
        check(t.read_until(b"pltool: exception - ", 30, since=mark),
              "pltool request wait: Ctrl-C did not end the line with the exception message", t)
        t.read_until(PROMPT, 30, since=len(t.text) - len(PROMPT) + 1)
        mark2 = len(t.text)
        t.type(b'io.fprintf io.out "r=%v\\n" <r>!\r')
        check(t.read_until(b"\nr=unset", 30, since=mark2, or_any=(b"\nr=",)),
              "pltool request wait: the assignment was made", t)
        check(b"without an enclosing try block" not in t.text[mark:],
              "pltool request wait: the signal was reported outside the line", t)
        t.type(b"exit\r")
        t.wait(60)
    finally:
        if t.status is None:
            t.wait(5)
        server.close()


for row in console_rows():
    console_case(*row)
request_wait_case()
qorstub_case()

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("all terminal Ctrl-C checks passed")
