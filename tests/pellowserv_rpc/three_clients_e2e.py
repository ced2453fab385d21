#!/usr/bin/env python3
# Three tools on one bench probe through one probe server: a GDB session through qorstub
# (which takes core 0 at priority 0), pltool after `pl.probecoreconnect` at priority 0 on
# the first probe, and dbgtool writing and reading a RAM word in a loop. The later two are
# answered as connected to the first probe while GDB's claim stands. pltool disconnects and
# ends, then GDB detaches: GDB's claim outlives pltool's disconnect, dbgtool's memory
# operations keep working to its end, and the probe stays open (PROBESTATUS on the telnet
# console, polled throughout) while any of the three holds it.
# Usage: three_clients_e2e.py (PELLOW_BIN_DIR and PELLOW_SOURCE_DIR from the environment)
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from rpc_wire import free_port  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]
SRC = os.environ.get("PELLOW_SOURCE_DIR", os.path.join(HERE, "..", ".."))
GDB = shutil.which("gdb-multiarch")
if GDB is None:
    print("gdb-multiarch is not installed: skipped")
    sys.exit(77)

WORK = tempfile.mkdtemp(prefix="three_clients-", dir=os.environ.get("TMPDIR"))
WORD = 0x20000400  # dbgtool's RAM word
LONG = 180  # seconds for anything a loaded machine may do slowly
fails = []


class Stop(Exception):
    pass


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        fails.append(what)
    return ok


def need(ok, what):
    # A step the rest builds on: without it the run stops here.
    if not check(ok, what):
        raise Stop()


def path(name):
    return os.path.join(WORK, name)


def listening(port):
    want = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        if any(r.split()[3] == "0A" and r.split()[1].endswith(want) for r in rows):
            return True
    return False


def wait_for(cond, timeout=LONG, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def tail(name, n=2500):
    try:
        with open(path(name), errors="replace") as f:
            return f.read()[-n:]
    except OSError:
        return ""


# --- the probe server, its console and the clients' environment ----------------------------

RPC, TEL = free_port(), free_port()
srv_env = dict(os.environ)
srv_env["LD_PRELOAD"] = os.environ.get("PELLOW_SIM_PRELOAD") or os.path.join(BIN, "libsimprobe.so")
srv_env.setdefault("SIMPROBE_CONFIG", os.path.join(SRC, "simprobe", "configs", "cm4.json"))
srv_env["ASAN_OPTIONS"] = srv_env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
server = subprocess.Popen([os.path.join(BIN, "pellowserv"), "--port", str(RPC), "--no-telnet-defaults",
                           "--telnetport", str(TEL)], env=srv_env, cwd=WORK, stdin=subprocess.DEVNULL,
                          stdout=open(path("server.log"), "w"), stderr=subprocess.STDOUT)

# The clients use the server's bench, not one of their own.
env = dict(os.environ, HOME=WORK, LC_ALL="C.UTF-8")
for k in ("LD_PRELOAD", "SIMPROBE_CONFIG", "SIMPROBE_LOG", "DBGTOOL_PROLOG", "DBGTOOL_PATH", "DBGTOOL_RC",
          "DBGTOOL_OPTS", "PLTOOL_PATH"):
    env.pop(k, None)
env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
slow_env = dict(env, FMK_DEBUG_SRV_TO_MS="20000")  # a loaded machine answers slowly

COMMON = ["-x", os.path.join(SRC, "tests", "fixtures", "parts"), "-p", "SIMCM4", "--region-clear",
          "--no-info-romdevs", "--pellow-port", str(RPC)]


class Console:
    """The server's telnet console; PROBESTATUS 1 as (IsOpen, reference count, core 0's
    priority or None when no core is counted)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sock = socket.create_connection(("127.0.0.1", TEL), timeout=LONG)
        self.read_prompt()

    def read_prompt(self):
        got = b""
        while not got.endswith(b"pellow>"):
            c = self.sock.recv(4096)
            if not c:
                raise EOFError("the console closed")
            got += c
        return got.decode(errors="replace").replace("\r", "")

    def status(self):
        with self.lock:
            self.sock.sendall(b"PROBESTATUS 1\r\n")
            text = self.read_prompt()
        is_open = re.search(r"^IsOpen = (\w+)", text, re.M)
        refs = re.search(r"^Reference Count = (\d+)", text, re.M)
        prio = re.search(r"Core = 0\s+CoreReferenceCount = \d+\s+HighestPriority = (\d+)", text)
        return (is_open.group(1) if is_open else None, int(refs.group(1)) if refs else None,
                int(prio.group(1)) if prio else None)


class Lines:
    """A process's standard output read line by line as it comes."""

    def __init__(self, proc, name):
        self.proc, self.lines, self.log = proc, [], open(path(name), "w")
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            self.log.write(line)
            self.log.flush()

    def ops(self):
        """(operations that read back what they wrote, those that did not)."""
        ok = sum(1 for l in list(self.lines) if l.endswith(" ok"))
        bad = sum(1 for l in list(self.lines) if " bad " in l)
        return ok, bad


def more_ops(dbg, count=20):
    """Waits until dbgtool has done `count` more good operations, or one fails, or it ends."""
    start = dbg.ops()[0]
    wait_for(lambda: dbg.ops()[0] >= start + count or dbg.ops()[1] > 0 or dbg.proc.poll() is not None)
    return dbg.ops()[0] - start


procs = []
closed_seen = []  # PROBESTATUS answers with the probe not open while a client held it
watching = threading.Event()


def watch(console):
    while watching.is_set():
        s = console.status()
        if s[0] != "TRUE":
            closed_seen.append(s)
        time.sleep(0.2)


keeper = console = None
try:
    need(wait_for(lambda: listening(RPC) and listening(TEL) or server.poll() is not None, 60)
         and server.poll() is None, "the probe server listens")
    keeper = socket.create_connection(("127.0.0.1", RPC), timeout=LONG)  # keeps it running; holds nothing
    console = Console()

    # 1. The GDB session: qorstub on a port of its own, gdb-multiarch attached, a RAM read,
    # then a wait for the word to go on.
    gport = free_port()
    stub = subprocess.Popen([os.path.join(BIN, "qorstub")] + COMMON + ["--server", ":%d" % gport, "--kill-server"],
                            env=slow_env, cwd=WORK, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(path("qorstub.log"), "w"))
    procs.append(stub)
    need(wait_for(lambda: listening(gport) or stub.poll() is not None) and stub.poll() is None,
         "qorstub listens for GDB")
    gdb = subprocess.Popen([GDB, "-batch", "-nx", "-ex", "set remotetimeout 120",
                            "-ex", "target extended-remote :%d" % gport,
                            "-ex", "x/1xw 0x20000100",
                            "-ex", "shell touch %s; while [ ! -e %s ]; do sleep 0.1; done" % (
                                path("gdb_attached"), path("gdb_go")),
                            "-ex", "x/1xw 0x20000100", "-ex", "detach"],
                           env=env, cwd=WORK, stdin=subprocess.DEVNULL, stdout=open(path("gdb.log"), "w"),
                           stderr=subprocess.STDOUT)
    procs.append(gdb)
    need(wait_for(lambda: os.path.exists(path("gdb_attached")) or gdb.poll() is not None)
         and gdb.poll() is None, "GDB is attached")
    check(console.status()[0] == "TRUE", "the probe is open with the GDB session")

    # 2. pltool connects core 0 of the first probe at priority 0 and waits to be told to end.
    with open(path("pl.mx"), "w") as f:
        f.write('pl.pellowport %d!\n'
                'pl.connect!\n'
                'io.fprintf io.out "cc=%%v\\n" <(pl.probecoreconnect 0 0x8000 0 0!)>!\n'
                'io.flush io.out!\n'
                'io.close (io.file "%s" "w"!)!\n'
                'while {equal NULL (io.file "%s" "r"!)!} {sleep 100!}!\n'
                'io.fprintf io.out "dc=%%v\\n" <(pl.probecoredisconnect!)>!\n'
                'io.fprintf io.out "pl done\\n" <>!\n' % (RPC, path("pl_holds"), path("pl_go")))
    pl = subprocess.Popen([os.path.join(BIN, "pltool"), "--np", "-q", "-f", path("pl.mx")], env=env, cwd=WORK,
                          stdin=subprocess.DEVNULL, stdout=open(path("pl.log"), "w"), stderr=subprocess.STDOUT)
    procs.append(pl)
    need(wait_for(lambda: os.path.exists(path("pl_holds")) or pl.poll() is not None) and pl.poll() is None,
         "pltool runs")
    need("cc=TRUE" in tail("pl.log"), "pltool connects to the first probe's core 0 at priority 0")

    # 3. dbgtool writes a counter to a RAM word and reads it back until told to end.
    with open(path("dbg.mx"), "w") as f:
        f.write('set n 0\n'
                'set bad 0\n'
                'set w NULL\n'
                'set r NULL\n'
                'while {equal NULL (io.file "%s" "r"!)!} {'
                'n = n + 1; w = (memap.ww1 0x%X n!); r = (memap.rw1 0x%X!); '
                'if (equal r n!) {io.fprintf io.out "op %%d ok\\n" <n>!} '
                '{bad = bad + 1; io.fprintf io.out "op %%d bad %%v %%v %%v\\n" <n, w, r, cm.lasterr>!}!; '
                'io.flush io.out!; sleep 10!}!\n'
                'io.fprintf io.out "done %%d %%d\\n" <n, bad>!\n' % (path("dbg_go"), WORD, WORD))
    dbg_proc = subprocess.Popen([os.path.join(BIN, "dbgtool")] + COMMON + ["--", path("dbg.mx")], env=slow_env,
                                cwd=WORK, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=open(path("dbg.err"), "w"), text=True)
    procs.append(dbg_proc)
    dbg = Lines(dbg_proc, "dbg.log")
    need(more_ops(dbg) >= 20, "dbgtool's loop runs next to GDB and pltool")
    s = console.status()
    check(s[0] == "TRUE" and s[2] == 0, "three clients: the probe open, core 0 at priority 0 (%s)" % (s,))

    watching.set()
    watcher = threading.Thread(target=watch, args=(console,), daemon=True)
    watcher.start()

    # pltool disconnects and ends; GDB's claim stays.
    open(path("pl_go"), "w").close()
    try:
        pl.wait(timeout=LONG)
    except subprocess.TimeoutExpired:
        pass
    need(pl.returncode == 0 and "pl done" in tail("pl.log"), "pltool ends")
    check("dc=TRUE" in tail("pl.log"), "pltool's disconnect")
    s = console.status()
    check(s[0] == "TRUE" and s[2] == 0, "after pltool: the probe open, GDB's priority 0 on core 0 (%s)" % (s,))
    check(more_ops(dbg) >= 20, "dbgtool's loop goes on after pltool ended")

    # The GDB session reads again, detaches and its stub ends.
    open(path("gdb_go"), "w").close()
    for p, what in ((gdb, "GDB"), (stub, "qorstub")):
        try:
            p.wait(timeout=LONG)
        except subprocess.TimeoutExpired:
            pass
        check(p.returncode == 0, "%s ends (status %s)" % (what, p.returncode))
    gdb_out = tail("gdb.log", 20000)
    check(len(re.findall(r"^0x20000100:\s+0x[0-9a-f]{8}$", gdb_out, re.M)) == 2,
          "GDB reads RAM before and after pltool ended")
    check("Detaching" in gdb_out or "detached" in gdb_out.lower(), "GDB detaches")
    check(more_ops(dbg) >= 20, "dbgtool's loop goes on after the GDB session ended")
    watching.clear()
    watcher.join(timeout=LONG)
    check(console.status()[0] == "TRUE", "the probe is open while dbgtool holds it")
    check(not closed_seen, "the probe stayed open while a client held it (%s)" % closed_seen[:3])

    open(path("dbg_go"), "w").close()
    try:
        dbg_proc.wait(timeout=LONG)
    except subprocess.TimeoutExpired:
        pass
    dbg.thread.join(timeout=30)
    done = [l for l in dbg.lines if l.startswith("done ")]
    ok, bad = dbg.ops()
    check(dbg_proc.returncode == 0 and len(done) == 1, "dbgtool ends (status %s)" % dbg_proc.returncode)
    check(bad == 0 and done == ["done %d 0" % ok], "every dbgtool operation worked (%d good, %d bad)" % (ok, bad))
    check("Probe is not open" not in tail("dbg.err", 100000), "dbgtool never reports the probe not open")
except Stop:
    pass
finally:
    watching.clear()
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()
    for s in (console.sock if console else None, keeper):
        if s is not None:
            s.close()
    if server.poll() is None:
        server.terminate()
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()

if fails:
    for name in ("server.log", "qorstub.log", "gdb.log", "pl.log", "dbg.log", "dbg.err"):
        print("--- %s\n%s" % (name, tail(name)))
    print("%d check(s) failed" % len(fails))
    sys.exit(1)
shutil.rmtree(WORK, ignore_errors=True)
print("all checks passed")
