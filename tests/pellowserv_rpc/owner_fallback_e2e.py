#!/usr/bin/env python3
# The probe server's own-user check where the kernel's exact socket query finds nothing:
#  - a kernel without TCP socket diagnostics (stood in for by a preloaded shim that answers
#    every diagnostics request "no such entry"): the server's own user is served on the RPC
#    and telnet ports and by the client library, another user is refused and nothing of its
#    requests runs;
#  - another user's clients bound to "lo" (the exact query does not match them), connecting
#    at a high rate: none of their requests runs, and the server's own connections are all
#    served within their time-out meanwhile.
# Runs as root with user nobody as the other user.
import os, shutil, socket, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import free_port, rpc_head as rpc  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]
SHIM = os.path.join(BIN, "libnodiag_shim.so")
if os.geteuid() != 0 or shutil.which("setpriv") is None:
    print("skipped: needs root and setpriv to run a client as another user")
    sys.exit(77)

ADDR_A, ADDR_B, ADDR_T = 0x20000110, 0x20000114, 0x20000118
FOREIGN = 20            # requests another user sends to the server without diagnostics
FLOOD_THREADS = 32      # another user's connecting threads, bound to "lo"
OWN_CONNECTS = 30       # the server's own connections during the flood
OWN_TIMEOUT = 5.0       # each one's time-out (connect and answer)


def read_until(s, marker, timeout=20):
    s.settimeout(timeout)
    got = b""
    while marker not in got:
        c = s.recv(4096)
        if not c:
            break
        got += c
    return got


fails = []
servers = []


class Server:
    def __init__(self, name, preload):
        self.rpc_port, self.tel_port = free_port(), free_port()
        env = dict(os.environ)
        env["LD_PRELOAD"] = ":".join(p for p in preload if p)
        self.log_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "owner_fallback.%s.%d.log" % (name, os.getpid()))
        self.log = open(self.log_path, "w+")
        self.proc = subprocess.Popen(
            [f"{BIN}/pellowserv", "--port", str(self.rpc_port), "--no-telnet-defaults", "--telnetport",
             str(self.tel_port)], stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.keeper = None
        servers.append(self)
        for _ in range(600):
            try:
                self.keeper = socket.create_connection(("127.0.0.1", self.rpc_port), timeout=60)
                break
            except OSError:
                time.sleep(0.05)
        assert self.keeper is not None, "the server did not listen"
        try:
            assert rpc(self.keeper, 26, 0, 0, 5)[0] == 0, "connect to the bench core"
            self.probe = rpc(self.keeper, 33)[1]
        except (EOFError, OSError) as e:
            raise AssertionError("the server's own first connection was not served: %s" % e)

    def read(self, addr):
        return rpc(self.keeper, 23, self.probe, 0, addr)[4]

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def refusals(self):
        return self.text().count(" refused - ")

    def stop(self):
        if self.keeper is not None:
            self.keeper.close()
        self.proc.kill()
        self.proc.wait()


def as_nobody(code, *args):
    return subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                             code] + [str(a) for a in args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            cwd="/", env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})


FOREIGN_WRITES = r'''
import socket, struct, sys
rpc_port, tel_port, probe, n, addr, taddr = map(lambda a: int(a, 0), sys.argv[1:7])
for i in range(n):
    s = socket.create_connection(("127.0.0.1", rpc_port), timeout=30)
    s.sendall(struct.pack("<7I", 20, probe, 0, addr, 0xBAD00000 + i, 0, 28))
    s.settimeout(30)
    try:
        s.recv(28)
    except OSError:
        pass
    s.close()
s = socket.create_connection(("127.0.0.1", tel_port), timeout=30)
s.sendall(b"POKE32 %d 0 0x%x 0xbad1\r\n" % (probe, taddr))
s.settimeout(30)
try:
    s.recv(4096)
except OSError:
    pass
s.close()
print("done", flush=True)
'''

BOUND_FLOOD = r'''
import socket, struct, sys, threading
rpc_port, probe, threads, addr = map(lambda a: int(a, 0), sys.argv[1:5])
stop = threading.Event()
sent = [0]
def hammer(k):
    i = 0
    while not stop.is_set():
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"lo")
            s.settimeout(10)
            s.connect(("127.0.0.1", rpc_port))
            s.sendall(struct.pack("<7I", 20, probe, 0, addr, 0xBAD20000 + k * 10000 + i, 0, 28))
            sent[0] += 1
            try:
                s.recv(28)
            except OSError:
                pass
            s.close()
        except OSError:
            pass
        i += 1
ts = [threading.Thread(target=hammer, args=(k,), daemon=True) for k in range(threads)]
for t in ts:
    t.start()
print("flooding", flush=True)
sys.stdin.read()
stop.set()
for t in ts:
    t.join(15)
print("sent %d" % sent[0], flush=True)
'''

def without_diagnostics():
    srv = Server("nodiag", [os.environ.get("PELLOW_SIM_PRELOAD"), SHIM])
    for addr in (ADDR_A, ADDR_T):
        rpc(srv.keeper, 20, srv.probe, 0, addr, 0)
    served = 0
    for _ in range(10):
        try:
            with socket.create_connection(("127.0.0.1", srv.rpc_port), timeout=30) as s:
                served += rpc(s, 33)[0] == 0
        except (EOFError, OSError):
            pass
    if served != 10:
        fails.append("no diagnostics: %d of 10 own RPC connections served" % served)
    try:
        with socket.create_connection(("127.0.0.1", srv.tel_port), timeout=30) as t:
            read_until(t, b">")
            t.sendall(b"PRINT 42\r\n")
            if b"42" not in read_until(t, b"42"):
                fails.append("no diagnostics: the own telnet line did not run")
    except (EOFError, OSError) as e:
        fails.append("no diagnostics: own telnet connection not served: %s" % e)
    # The client library, under the same kernel, connects to its own server.
    env = dict(os.environ, LD_PRELOAD=SHIM)
    r = subprocess.run([f"{BIN}/pelrpc", "--port", str(srv.rpc_port), "--start", "33"], capture_output=True, text=True,
                       env=env, timeout=120)
    if "op=33 status=0x00" not in r.stdout:
        fails.append("no diagnostics: the client library refused its own server:\n%s%s" % (r.stdout, r.stderr))
    before = srv.refusals()
    other = as_nobody(FOREIGN_WRITES, srv.rpc_port, srv.tel_port, srv.probe, FOREIGN, hex(ADDR_A), hex(ADDR_T))
    out, _ = other.communicate(timeout=240)
    if out.strip() != "done":
        fails.append("no diagnostics: the other user's client did not finish: %r" % out)
    deadline = time.monotonic() + 30
    while srv.refusals() - before < FOREIGN + 1 and time.monotonic() < deadline:
        time.sleep(0.1)
    if srv.read(ADDR_A) != 0 or srv.read(ADDR_T) != 0:
        fails.append("no diagnostics: another user's write reached the target")
    if srv.text().count("refused - it belongs to user 65534") < FOREIGN + 1:
        fails.append("no diagnostics: the other user's connections were not refused as its own")
    if " refused - its owner is unknown" in srv.text():
        fails.append("no diagnostics: a connection was refused as of an unknown owner")
    srv.stop()


def bound_to_lo():
    srv = Server("bound", [os.environ.get("PELLOW_SIM_PRELOAD")])
    rpc(srv.keeper, 20, srv.probe, 0, ADDR_B, 0)
    flood = as_nobody(BOUND_FLOOD, srv.rpc_port, srv.probe, FLOOD_THREADS, hex(ADDR_B))
    assert flood.stdout.readline().strip() == "flooding", "the flood did not start"
    deadline = time.monotonic() + 30
    while srv.refusals() < 50 and time.monotonic() < deadline:
        time.sleep(0.1)
    served, slow, took = 0, [], []
    for i in range(OWN_CONNECTS):
        t0 = time.monotonic()
        while True:
            try:
                with socket.create_connection(("127.0.0.1", srv.rpc_port), timeout=OWN_TIMEOUT) as s:
                    s.settimeout(OWN_TIMEOUT)
                    served += rpc(s, 33)[0] == 0
            except ConnectionRefusedError as e:
                # The flood reuses client ports fast: a port pair still in the server's
                # time-wait can answer a connect with a reset. That is the kernel's, not the
                # server's; the client connects again.
                if time.monotonic() - t0 < OWN_TIMEOUT:
                    time.sleep(0.05)
                    continue
                slow.append("%s after %.1f s" % (type(e).__name__, time.monotonic() - t0))
            except (EOFError, OSError) as e:
                slow.append("%s after %.1f s" % (type(e).__name__, time.monotonic() - t0))
            break
        took.append(time.monotonic() - t0)
    flood.stdin.close()
    sent = flood.stdout.readline().strip()
    flood.wait(timeout=60)
    if served != OWN_CONNECTS:
        fails.append("bound to lo: %d of %d own connections served within %.0f s (%s); the flood %s" %
                     (served, OWN_CONNECTS, OWN_TIMEOUT, ", ".join(slow[:5]), sent))
    # Each foreign connection ahead in the backlog must cost the accept loop next to nothing:
    # waits of tens of milliseconds each add up to most of a second per own connection.
    median = sorted(took)[len(took) // 2]
    if median > 0.4:
        fails.append("bound to lo: own connections took %.2f s each (median) behind the flood" % median)
    if srv.read(ADDR_B) != 0:
        fails.append("bound to lo: another user's write reached the target: %#x" % srv.read(ADDR_B))
    if srv.refusals() < 50:
        fails.append("bound to lo: only %d refusals logged; the flood %s" % (srv.refusals(), sent))
    if " refused - its owner is unknown" in srv.text():
        fails.append("bound to lo: a connection was refused as of an unknown owner")


try:
    for name, section in (("no diagnostics", without_diagnostics), ("bound to lo", bound_to_lo)):
        try:
            section()
        except (AssertionError, EOFError, OSError, subprocess.TimeoutExpired) as e:
            fails.append("%s: %s: %s" % (name, type(e).__name__, e))
finally:
    for s in servers:
        s.stop()

if fails:
    for s in servers:
        print(s.text()[-3000:])
    print("\n".join(fails))
    sys.exit(1)
print("all owner fall-back checks passed")
