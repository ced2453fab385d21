#!/usr/bin/env python3
# The probe server serves only its own user's sockets, even when another user's client
# closes at once. As root, the server is attacked by user nobody: 300 RPC memory writes and
# 100 telnet POKE32 lines, each sent on a fresh connection that is closed right after, while
# the attacker holds 3000 loopback sockets of its own (a long socket table). No write may
# reach the target, and meanwhile 2000 connections of the server's own user are all served.
import os, resource, shutil, socket, subprocess, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import free_port, rpc_head as rpc, bench_env  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]
if os.geteuid() != 0 or shutil.which("setpriv") is None:
    print("skipped: needs root and setpriv to run a client as another user")
    sys.exit(77)

ADDR_RPC, ADDR_TEL = 0x20000100, 0x20000104
ATTACKS_RPC, ATTACKS_TEL, OWN_CONNECTS, EXTRA_SOCKETS = 300, 100, 2000, 3000


ATTACKER = r'''
import socket, struct, sys
rpc_port, tel_port, probe, n_rpc, n_tel, n_extra = map(int, sys.argv[1:7])
addr_rpc, addr_tel = int(sys.argv[7], 0), int(sys.argv[8], 0)
ls = socket.socket(); ls.bind(("127.0.0.1", 0)); ls.listen(4096)
extra = []
for _ in range(n_extra // 2):
    c = socket.create_connection(ls.getsockname()); a, _ = ls.accept(); extra += [c, a]
print("ready", flush=True)
def hit(port, data):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(data)
        s.close()
    except OSError:
        pass
for i in range(n_rpc):
    hit(rpc_port, struct.pack("<7I", 20, probe, 0, addr_rpc, 0xBAD00000 + i, 0, 28))
for i in range(n_tel):
    hit(tel_port, b"POKE32 %d 0 0x%x 0x%x\r\n" % (probe, addr_tel, 0xBAD10000 + i))
print("done", flush=True)
sys.stdin.read()
'''

RPC, TEL = free_port(), free_port()
ENV = bench_env()
log_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "peer_owner_e2e.%d.log" % os.getpid())
log = open(log_path, "w+")
srv = subprocess.Popen([f"{BIN}/pellowserv", "--port", str(RPC), "--no-telnet-defaults", "--telnetport", str(TEL)],
                       stdout=log, stderr=subprocess.STDOUT, env=ENV)
fails = []
attacker = None


def refusals():
    with open(log_path) as f:
        return sum(1 for line in f if " refused - " in line)


try:
    a = None
    for _ in range(400):
        try:
            a = socket.create_connection(("127.0.0.1", RPC), timeout=60)
            break
        except OSError:
            time.sleep(0.05)
    assert a is not None, "the server did not listen"
    assert rpc(a, 26, 0, 0, 5)[0] == 0, "connect to the bench core"
    probe = rpc(a, 33)[1]
    for addr in (ADDR_RPC, ADDR_TEL):
        rpc(a, 20, probe, 0, addr, 0)

    def raise_fd_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (EXTRA_SOCKETS + 256, EXTRA_SOCKETS + 256))

    attacker = subprocess.Popen(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", ATTACKER,
         str(RPC), str(TEL), str(probe), str(ATTACKS_RPC), str(ATTACKS_TEL), str(EXTRA_SOCKETS), hex(ADDR_RPC),
         hex(ADDR_TEL)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/", preexec_fn=raise_fd_limit,
        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    assert attacker.stdout.readline().strip() == "ready", "the attacker did not start"

    # The server's own user, under the same churn: every connection is served.
    unserved = []
    for i in range(OWN_CONNECTS):
        s = socket.create_connection(("127.0.0.1", RPC), timeout=60)
        port = s.getsockname()[1]
        try:
            rpc(s, 33)
        except (EOFError, OSError):
            unserved.append(port)
        s.close()
    check_done = attacker.stdout.readline().strip()
    if check_done != "done":
        fails.append("the attacker did not finish: %r" % check_done)

    # Every attack was refused (and logged) before the target is read back.
    deadline = time.monotonic() + 60
    while refusals() < ATTACKS_RPC + ATTACKS_TEL and time.monotonic() < deadline:
        time.sleep(0.2)
    got_rpc, got_tel = rpc(a, 23, probe, 0, ADDR_RPC)[4], rpc(a, 23, probe, 0, ADDR_TEL)[4]
    if got_rpc != 0:
        fails.append("an RPC write of another user reached the target: %#x" % got_rpc)
    if got_tel != 0:
        fails.append("a telnet POKE32 of another user reached the target: %#x" % got_tel)
    with open(log_path) as f:
        text = f.read()
    own_refused = [p for p in unserved if ("127.0.0.1:%d refused" % p) in text]
    if own_refused:
        fails.append("%d of %d connections of the server's own user were refused" % (len(own_refused), OWN_CONNECTS))
    if refusals() < ATTACKS_RPC + ATTACKS_TEL:
        fails.append("only %d of %d attacks were refused" % (refusals(), ATTACKS_RPC + ATTACKS_TEL))
    a.close()
finally:
    if attacker is not None:
        attacker.kill()
        attacker.wait()
    srv.kill()
    srv.wait()

if fails:
    log.seek(0)
    print(log.read()[-4000:])
    print("\n".join(fails))
    sys.exit(1)
print("all peer-owner checks passed")
