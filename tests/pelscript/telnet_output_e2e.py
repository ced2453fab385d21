#!/usr/bin/env python3
# A telnet client that takes no output holds up its own session only. Beside a client whose
# program prints for ever (or dumps memory for ever) and who never reads, a client holding
# the probe reads the CPUID every 50 ms and has every answer within 2 s, and a GDB session
# through qorstub, with the client library's default reply time-out, reads memory and
# detaches; the stalled session ends by itself and the port serves the next client. A slow
# reader that also stops reading for a few seconds gets every byte of its program's output,
# in order, while the other clients are served.
import os, re, shutil, socket, subprocess, sys, tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from rpc_wire import connect, free_port, rpc  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]
SRC = os.environ.get("PELLOW_SOURCE_DIR", os.path.join(HERE, "..", ".."))
if not os.environ.get("PELLOW_SIM_PRELOAD"):
    print("no bench: skipped")
    sys.exit(77)
GDB = shutil.which("gdb-multiarch")
if GDB is None:
    print("gdb-multiarch is not installed: skipped")
    sys.exit(77)

CPUID = 0x410FC241     # the bench core's CPUID
REPLY_BOUND = 2.0      # seconds a request beside a stalled telnet client may take, loaded machine
LONG = 120             # anything else a loaded machine may do slowly
WRITES = 16            # memory writes of each GDB session, half a second apart
WORK = tempfile.mkdtemp(prefix="telnet_output-", dir=os.environ.get("TMPDIR"))
RPC, TEL = free_port(), free_port()
fails = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        fails.append(what)
    return ok


def path(name):
    return os.path.join(WORK, name)


def tail(name, n=2500):
    try:
        with open(path(name), errors="replace") as f:
            return f.read()[-n:]
    except OSError:
        return ""


def wait_for(cond, timeout=LONG, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def telnet(rcvbuf=None, guard=LONG):
    """A telnet client with its prompt read; a small receive buffer makes a stall quick."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(guard)
    s.connect(("127.0.0.1", TEL))
    got = b""
    while not got.endswith(b"pellow>"):
        c = s.recv(4096)
        if not c:
            raise EOFError("the telnet port closed")
        got += c
    return s


class Reader:
    """Client B: holds probe 1 core 0 at priority 5 (op 26) and reads the CPUID every 50 ms
    until stopped; keeps the slowest answer (one that never came counts from its request)
    and any wrong one."""

    def __init__(self):
        self.stop, self.slowest, self.count, self.bad = threading.Event(), 0.0, 0, []
        self.sock = connect(RPC, guard=30)
        try:
            held = rpc(self.sock, 26, 1, 0, 5)[0][0] == 0
        except OSError as e:
            held = False
            self.bad.append("op 26: %s" % e)
        check(held, "client B holds probe 1 core 0 at priority 5")
        self.thread = threading.Thread(target=self.run if held else (lambda: None), daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                h = rpc(self.sock, 23, 1, 0, 0xE000ED00)[0]
            except OSError as e:
                self.slowest = max(self.slowest, time.monotonic() - t0)
                self.bad.append(str(e))
                return
            self.slowest = max(self.slowest, time.monotonic() - t0)
            self.count += 1
            if h[0] != 0 or h[4] != CPUID:
                self.bad.append(h[:5])
            time.sleep(0.05)

    def end(self):
        self.stop.set()
        self.thread.join(LONG)
        self.sock.close()


def gdb_session(tag, writes):
    """qorstub and GDB attached, waiting for the file `tag`.go; then `writes` memory writes,
    each read back, half a second apart, and a detach."""
    gport = free_port()
    env = dict(os.environ, HOME=WORK, LC_ALL="C.UTF-8")
    for k in ("LD_PRELOAD", "SIMPROBE_CONFIG", "SIMPROBE_LOG", "FMK_DEBUG_SRV_TO_MS"):
        env.pop(k, None)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    stub = subprocess.Popen([os.path.join(BIN, "qorstub"), "-x", os.path.join(SRC, "tests", "fixtures", "parts"),
                             "-p", "SIMCM4", "--region-clear", "--no-info-romdevs", "--pellow-port", str(RPC),
                             "--server", ":%d" % gport, "--kill-server"],
                            env=env, cwd=WORK, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(path(tag + ".qorstub.log"), "w"))
    args = [GDB, "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "target extended-remote :%d" % gport,
            "-ex", "shell touch %s; while [ ! -e %s ]; do sleep 0.1; done" % (path(tag + ".attached"),
                                                                         path(tag + ".go"))]
    for i in range(writes):
        args += ["-ex", "set {int}0x20000200 = 0x%X" % (0x5100 + i), "-ex", "x/1xw 0x20000200",
                 "-ex", "shell sleep 0.5"]
    args += ["-ex", "detach"]
    # GDB retries its connection until the stub listens.
    gdb = None
    if wait_for(lambda: stub.poll() is not None or any(
            l.split()[1].endswith(":%04X" % gport) and l.split()[3] == "0A"
            for l in open("/proc/net/tcp").read().splitlines()[1:]), LONG) and stub.poll() is None:
        gdb = subprocess.Popen(args, env=env, cwd=WORK, stdin=subprocess.DEVNULL,
                               stdout=open(path(tag + ".gdb.log"), "w"), stderr=subprocess.STDOUT)
    return stub, gdb


def stalled_client(tag, program):
    """A telnet client runs `program` and takes none of its output."""
    stub, gdb = gdb_session(tag, WRITES)
    attached = gdb is not None and wait_for(lambda: os.path.exists(path(tag + ".attached")) or gdb.poll() is not None) \
        and gdb.poll() is None
    check(attached, "%s: GDB attaches through qorstub" % tag)
    t = telnet(rcvbuf=4096)
    t.sendall(b"NEW\r\n" + b"".join(l.encode() + b"\r\n" for l in program) + b"RUN\r\n")
    reader = Reader()
    open(path(tag + ".go"), "w").close()
    for p, what in ((gdb, "GDB"), (stub, "qorstub")):
        if p is None:
            continue
        try:
            p.wait(timeout=LONG)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if attached:
        out = tail(tag + ".gdb.log", 100000)
        seen = sum(1 for i in range(WRITES) if re.search(r"^0x20000200:\s+0x%08x$" % (0x5100 + i), out, re.M))
        check(gdb.returncode == 0 and stub.returncode == 0 and seen == WRITES,
              "%s: the GDB session beside the stalled client writes and reads back memory %d times and ends "
              "(%d read back, gdb %s, qorstub %s)%s"
              % (tag, WRITES, seen, gdb.returncode, stub.returncode,
                 "" if seen == WRITES else "\n" + tail(tag + ".qorstub.log", 600)))
    # The stalled client's session ends by itself: the port, which serves one client at a
    # time, gives the next one its prompt.
    t0 = time.monotonic()
    try:
        n = telnet(guard=60)
        took = time.monotonic() - t0
        n.sendall(b"quit\r\n")
        n.close()
    except (OSError, EOFError):
        took = None
    check(took is not None, "%s: the session of the client that takes no output ends by itself and the next "
                            "telnet client gets its prompt (%s)" % (tag, "%.1f s" % took if took else "none"))
    reader.end()
    t.close()
    check(not reader.bad and reader.count > 0, "%s: every CPUID read beside the stalled client answers the "
                                               "CPUID: %s" % (tag, reader.bad[:3]))
    check(reader.slowest < REPLY_BOUND, "%s: every CPUID read beside a telnet client that takes no output is "
                                        "answered within %.0f s (slowest %.1f s of %d)"
          % (tag, REPLY_BOUND, reader.slowest, reader.count))


server = subprocess.Popen([os.path.join(BIN, "pellowserv"), "--port", str(RPC), "--no-telnet-defaults",
                           "--telnetport", str(TEL)],
                          env=dict(os.environ, LD_PRELOAD=os.environ["PELLOW_SIM_PRELOAD"]), cwd=WORK,
                          stdin=subprocess.DEVNULL, stdout=open(path("server.log"), "w"), stderr=subprocess.STDOUT)
keeper = None
try:
    keeper = connect(RPC, guard=LONG)  # keeps the server up between the clients
    rpc(keeper, 33)
    x100 = "x" * 100
    for tag, program in (("print", ['10 PRINT "%s"' % x100, "20 GOTO 10"]),
                         ("memdump", ["10 MEMDUMP 1 0 0x20000000 0x8000", "20 GOTO 10"])):
        stalled_client(tag, program)

    # A slow reader: reads a little, stops reading for 6 s, then reads the rest in small
    # pieces. Its program's 6 MB are more than the sockets hold and than the server keeps for
    # a client, so they only arrive whole if the program waits for the client.
    lines, fill = 24000, "y" * 240
    t = telnet(rcvbuf=4096)
    t.sendall(('NEW\r\n10 FOR i%% = 1 TO %d\r\n20 PRINT "L" i%% " %s"\r\n30 NEXT i%%\r\nRUN\r\n'
               % (lines, fill)).encode())
    got = t.recv(20000)
    reader = Reader()
    time.sleep(6)
    t.settimeout(30)
    t0 = time.monotonic()
    # Four prompts come before the output (NEW and the three program lines), one after it.
    while not (got.count(b"pellow>") >= 5 and got.endswith(b"pellow>")) and time.monotonic() - t0 < LONG:
        try:
            c = t.recv(8192)
        except socket.timeout:
            break
        if not c:
            break
        got += c
        time.sleep(0.001)
    reader.end()
    t.close()
    text = got.decode(errors="replace").replace("\r", "")
    body = [l for l in text.replace("pellow>", "").split("\n") if l.startswith("L")]
    want = ["L%d %s" % (i, fill) for i in range(1, lines + 1)]
    first_bad = next((i for i, (g, w) in enumerate(zip(body, want)) if g != w), min(len(body), len(want)))
    check(body == want and text.endswith("pellow>"),
          "a slow reader gets every line of its program's output in order (%d of %d lines, first difference "
          "at line %d: %r)" % (len(body), lines, first_bad + 1, body[first_bad][:40] if first_bad < len(body) else None))
    check(not reader.bad and reader.slowest < REPLY_BOUND,
          "every CPUID read beside a slow reader is answered within %.0f s (slowest %.1f s of %d) %s"
          % (REPLY_BOUND, reader.slowest, reader.count, reader.bad[:3]))
finally:
    if keeper is not None:
        keeper.close()
    server.terminate()
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()

if fails:
    print("--- server.log\n" + tail("server.log"))
    print("%d check(s) failed" % len(fails))
    sys.exit(1)
shutil.rmtree(WORK, ignore_errors=True)
print("all checks passed")
