#!/usr/bin/env python3
# qorstub serving GDB on TCP: 4 KB X and m packets while the bench injects faults below the
# probe server (every answer is the exact data or E22, and the next request works); the probe
# is not used before GDB's first byte; SIGTERM with GDB connected ends the process with
# status 0; a new server binds the port at once; a read that failed through the read cache
# is logged as such. Then qorstub with a probe server of its own: the end of a session
# (monitor kill_server, detach, and the wait for the next GDB with SIGTERM in it), a core
# that will not halt, SIGTERM while waiting for the telnet client and SIGTERM during a flash
# load.
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from bench_ctl import ctl as bench_ctl, usb_packets  # noqa: E402
from bench_env import (bench_env, free_port, listens_here, packet, qorstub_args, scratch_dir, start_server,  # noqa: E402
                       stop_server)
from pltool_bench import listening  # noqa: E402

bin_dir, port, gdb_port = sys.argv[1], free_port(), free_port()
failures = []
CTL = "@pellow-stubfaults-%d" % os.getpid()


def fail(what):
    failures.append(what)
    print("FAIL:", what, flush=True)


def ctl(line):
    return bench_ctl(CTL, line)


class Gdb:
    def __init__(self, port):
        for _ in range(200):
            try:
                self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("qorstub does not listen")
        self.buf = b""

    def ask(self, payload):
        self.s.sendall(packet(payload))
        return self.ask_reply()

    def ask_reply(self):
        while True:
            start = self.buf.find(b"$")
            end = self.buf.find(b"#", start + 1) if start >= 0 else -1
            if start >= 0 and end >= 0 and len(self.buf) >= end + 3:
                reply = self.buf[start + 1:end]
                self.buf = self.buf[end + 3:]
                self.s.sendall(b"+")
                return reply
            c = self.s.recv(65536)
            if not c:
                raise EOFError("qorstub closed the connection")
            self.buf += c


def escape(data):
    out = bytearray()
    for b in data:
        if b in (0x23, 0x24, 0x7D, 0x2A):
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    return bytes(out)


def pattern(seed):
    return bytes(((i * 7 + seed * 13 + (i >> 8)) ^ 0x5A) & 0xFF for i in range(4096))


env = bench_env(bin_dir)
env["SIMPROBE_CTL"] = CTL


def start_bench_server():
    """The probe server with the bench's control socket, listening; qorstub must find it on
    the port, as a client that finds none starts a server of its own there. A port another
    process took between its pick and the server's bind is picked again."""
    global port
    why = ""
    for _ in range(5):
        while port == gdb_port:
            port = free_port()
        proc = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--port", str(port), "--no-telnet-defaults"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(1200):
            if listens_here(proc.pid, port) or proc.poll() is not None:
                break
            time.sleep(0.1)
        if proc.poll() is None and listens_here(proc.pid, port):
            return proc
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        why = proc.stderr.read().decode(errors="replace")
        port = free_port()
    sys.exit("probe server did not start: " + why)


server = start_bench_server()
stub_env = bench_env(bin_dir)
stub = None
try:
    stub = subprocess.Popen(qorstub_args(bin_dir, port) + ["--server", ":%d" % gdb_port], env=stub_env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # The target is left alone until GDB has connected and spoken: no USB packet while the
    # server waits for a GDB, nor while a connected GDB has sent nothing.
    for _ in range(1200):
        if listening(gdb_port) or stub.poll() is not None:
            break
        time.sleep(0.05)
    usb_packets(CTL)
    time.sleep(2)
    g = Gdb(gdb_port)
    time.sleep(2)
    if usb_packets(CTL) != 0:
        fail("the probe was used before GDB's first byte")
    g.ask("?")
    if usb_packets(CTL) == 0:
        fail("no USB packet counted for the session")
    base = 0x20001000
    faults = ['{"target":{"fault_on_transfer":%d}}' % n for n in (1, 3, 9, 200, 700, 1030)]
    faults += ['{"target":{"wait_after":5,"wait_count":400}}',
               '{"fault":"wrong_count","cmd":6,"skip":1}', '{"fault":"wrong_echo","cmd":6,"skip":1}',
               '{"fault":"short_reply","cmd":6,"bytes":3,"skip":1}', '{"fault":"no_reply","cmd":6,"skip":1}']
    for seed, fault in enumerate(faults):
        before, after = pattern(2 * seed), pattern(2 * seed + 1)
        ctl('fault {"clear":true}')
        ctl('fault {"target":{}}')
        if g.ask(b"X%x,1000:" % base + escape(before)) != b"OK":
            fail("set-up write for " + fault)
            continue
        for kind in ("X", "m"):
            if kind == "m" and g.ask(b"X%x,1000:" % base + escape(before)) != b"OK":
                fail("set-up write before m for " + fault)
                continue
            ctl("fault " + fault)
            if kind == "X":
                r = g.ask(b"X%x,1000:" % base + escape(after))
            else:
                r = g.ask("m%x,1000" % base)
            ctl('fault {"clear":true}')
            ctl('fault {"target":{}}')
            if kind == "X" and r == b"OK":
                back = g.ask("m%x,1000" % base)
                if back != after.hex().encode():
                    fail("X answered OK with other data in memory under " + fault)
            elif kind == "m" and not r.startswith(b"E"):
                if r != before.hex().encode():
                    fail("m answered data that memory does not hold under " + fault)
            elif not r.startswith(b"E"):
                fail("%s answered %r under %s" % (kind, r[:20], fault))
            nxt = g.ask("m%x,4" % base)
            if nxt.startswith(b"E"):
                fail("the request after %s %s failed: %r" % (kind, fault, nxt))

    # SIGTERM with GDB connected: the process ends, with status 0.
    stub.send_signal(signal.SIGTERM)
    try:
        rc = stub.wait(timeout=20)
    except subprocess.TimeoutExpired:
        fail("qorstub still runs after SIGTERM")
        stub.kill()
        rc = stub.wait()
    if rc != 0:
        fail("qorstub exit status %d after SIGTERM: %s" % (rc, stub.stderr.read().decode(errors="replace")[-1500:]))
    g.s.close()

    # The port is free at once for the next server (TIME_WAIT does not block its bind).
    stub = subprocess.Popen(qorstub_args(bin_dir, port) + ["--server", ":%d" % gdb_port], env=stub_env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    g = Gdb(gdb_port)
    if not g.ask("m%x,4" % base):
        fail("the second qorstub did not answer")
    stub.send_signal(signal.SIGINT)
    if stub.wait(timeout=20) != 0:
        fail("qorstub exit status after SIGINT")
    g.s.close()

    # With the read cache on and trace bit 0x4000, a read of unmapped memory that failed
    # through the cache says so in its log line.
    with tempfile.TemporaryFile() as err:
        stub = subprocess.Popen(qorstub_args(bin_dir, port) + ["--cache", "ena", "--server", ":%d" % gdb_port],
                                env=dict(stub_env, FMK_DEBUG_TRACE="0x4000"), stdout=subprocess.DEVNULL, stderr=err)
        g = Gdb(gdb_port)
        g.ask("?")
        r = g.ask("m60000000,4")
        stub.send_signal(signal.SIGINT)
        stub.wait(timeout=20)
        g.s.close()
        err.seek(0)
        text = err.read().decode(errors="replace")
    if not r.startswith(b"E"):
        fail("m of unmapped memory through the cache answered %r" % r[:20])
    if re.search(r"^Nc: read \(via cache\) 60000000\[4\] \(1\*4\) failed - \S", text, re.M) is None:
        fail("no cached read failure line: %s" % text[-1500:])
finally:
    if stub is not None and stub.poll() is None:
        stub.kill()
    stop_server(server)


# ---- qorstub starting its own probe server (which it stops when the session ends) ----
SCRATCH = scratch_dir("stub-faults")
FAILED_END = ("server has closed before responding", "Could not shutdown server",
              "error closing down debug session")


class OwnStub:
    # qorstub --server on a fresh port with a probe server of its own on the bench; its
    # error stream goes to a file that the checks read while it runs.
    def __init__(self, name, extra=(), config="cm4.json"):
        self.gdb_port = free_port()
        self.path = os.path.join(SCRATCH, name + ".log")
        self.log = open(self.path, "w")
        self.proc = subprocess.Popen(qorstub_args(bin_dir, free_port()) + ["--server", ":%d" % self.gdb_port] +
                                     list(extra), env=bench_env(bin_dir, config), stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        OWN.append(self)
        for _ in range(1200):
            if listening(self.gdb_port) or self.proc.poll() is not None:
                break
            time.sleep(0.05)

    def text(self):
        with open(self.path, errors="replace") as f:
            return f.read()

    def wait_for(self, what, seconds=120):
        # Polls the log until it holds what (or the process ended); the time it was seen.
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if what in self.text():
                return time.monotonic()
            if self.proc.poll() is not None:
                return time.monotonic() if what in self.text() else None
            time.sleep(0.05)
        return None

    def end(self, seconds):
        # The exit status within seconds, or None (the process is then killed).
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.log.close()


def gdb_batch(gdb_port, *commands):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    args = ["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex",
            "target extended-remote :%d" % gdb_port]
    for c in commands:
        args += ["-ex", c]
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=240)


WAITING = "Waiting for new GDB session to start"
OWN = []
try:
    # monitor kill_server: the stub ends with the GDB session, and a session that ends well
    # reports no failure of its end (the probe server's exit request, the close of the
    # debug session).
    st = OwnStub("kill-server")
    run = gdb_batch(st.gdb_port, "x/4xw 0x20000000", "monitor kill_server", "detach")
    rc = st.end(20)
    log = st.text()
    if "Server will now quit when GDB does" not in run.stdout + run.stderr:
        fail("monitor kill_server answer: " + (run.stdout + run.stderr)[-800:])
    if rc is None or WAITING in log:
        fail("after monitor kill_server and detach the stub goes on (%r):\n%s" % (rc, log[-1500:]))
    for line in FAILED_END:
        if line in log:
            fail("a session that ended well logs %r:\n%s" % (line, log[-1500:]))

    # Without it the stub waits for the next GDB; SIGTERM in that wait fails the accept.
    st = OwnStub("reaccept")
    run = gdb_batch(st.gdb_port, "x/4xw 0x20000000", "detach")
    seen = st.wait_for(WAITING)
    time.sleep(0.5)
    st.proc.send_signal(signal.SIGTERM)
    rc = st.end(20)
    log = st.text()
    if seen is None:
        fail("no wait for the next GDB after detach:\n" + log[-1500:])
    for line in FAILED_END:
        if line in log:
            fail("a session that ended well logs %r:\n%s" % (line, log[-1500:]))
    if rc != 1 or ("Unable to re-attach socket ':%d': Failed on accept of socket: 4" % st.gdb_port) not in log:
        fail("SIGTERM while waiting for the next GDB: status %r\n%s" % (rc, log[-1500:]))

    # A core that will not halt: the stub gives up on the ^C and GDB's connection ends then,
    # not at the next GDB's accept.
    st = OwnStub("no-halt", config="cmrun-nohalt.json")
    g = Gdb(st.gdb_port)
    g.ask("?")
    g.s.sendall(packet("c") + b"\x03")
    given_up = st.wait_for("suicide requested by GDB")
    g.s.settimeout(1)
    closed_at = None
    deadline = time.monotonic() + 60
    while given_up is not None and closed_at is None and time.monotonic() < deadline:
        try:
            if g.s.recv(65536) == b"":
                closed_at = time.monotonic()
        except socket.timeout:
            pass
        except OSError:
            closed_at = time.monotonic()
    g.s.close()
    st.proc.send_signal(signal.SIGTERM)
    st.end(20)
    if given_up is None:
        fail("the stub did not give up on the core:\n" + st.text()[-1500:])
    elif closed_at is None or closed_at - given_up > 5:
        fail("GDB's connection still open %s s after the stub gave up" %
             ("60" if closed_at is None else "%.1f" % (closed_at - given_up)))

    # SIGTERM while the session waits for its telnet client: the wait fails within seconds
    # (a loaded host may take a few seconds; the check waits at most 20 s).
    st = OwnStub("telnet", ["--telnet", str(free_port())])
    g = Gdb(st.gdb_port)
    g.s.sendall(b"+")
    waiting = st.wait_for("Awaiting telnet connection")
    time.sleep(0.5)
    sent = time.monotonic()
    st.proc.send_signal(signal.SIGTERM)
    rc = st.end(20)
    took = time.monotonic() - sent
    g.s.close()
    log = st.text()
    if waiting is None or rc is None or rc == 0 or took > 10 or \
            "Ea: accepting connection on socket failed - Interrupted system call (rc 4)" not in log:
        fail("SIGTERM while waiting for the telnet client: status %r after %.1f s\n%s" % (rc, took, log[-1500:]))

    # SIGTERM during GDB's flash load (vFlashDone writing 512 KiB): the write stops at its
    # next driver step, GDB is answered with an error rather than OK, and the stub ends.
    flash_dir = os.path.join(os.environ.get("PELLOW_BUILD_DIR", os.path.join(bin_dir, "..")), "tests", "Flash")
    st = OwnStub("flash-term", ["--flash-dir", flash_dir, "--region", "F,0,0x80000,simtest-multi.elf", "-g"])
    g = Gdb(st.gdb_port)
    g.ask("?")
    erased = g.ask("vFlashErase:0,80000")
    image = bytes(((i * 131) ^ (i >> 9)) & 0xFF for i in range(0x80000))
    for at in range(0, len(image), 0x400):
        g.ask(b"vFlashWrite:%x:" % at + escape(image[at:at + 0x400]))
    g.s.sendall(packet("vFlashDone"))
    writing = st.wait_for("Ps: (")
    st.proc.send_signal(signal.SIGTERM)
    try:
        done = g.ask_reply()
    except (EOFError, OSError) as e:
        done = repr(e).encode()
    rc = st.end(60)
    log = st.text()
    if erased != b"OK" or writing is None or not done.startswith(b"E") or rc is None or \
            "Writing Flash ended with an error." not in log or "Finished writing Flash successfully" in log:
        fail("SIGTERM during a flash load: erase %r, vFlashDone answered %r, status %r\n%s" %
             (erased, done[:40], rc, log[-1500:]))
    g.s.close()
finally:
    for st in OWN:
        if st.proc.poll() is None:
            st.proc.kill()
            st.proc.wait()

if failures:
    sys.exit("%d case(s) failed" % len(failures))
