#!/usr/bin/env python3
# The probe server out of file descriptors (its limit lowered while it runs):
#  - one descriptor left: the accept takes it, the owner look-up has none; the telnet
#    client is told why it is turned away and the log names the cause;
#  - none left: accepts fail; the listeners wait (no busy loop) and keep their ports, and
#    the clients waiting meanwhile are served once descriptors are free again.
import os, resource, socket, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import free_port, rpc_head as rpc, bench_env  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]


def read_all(s, marker, timeout):
    s.settimeout(timeout)
    got = b""
    try:
        while marker not in got:
            c = s.recv(4096)
            if not c:
                break
            got += c
    except OSError:
        pass
    return got


RPC, TEL = free_port(), free_port()
ENV = bench_env()
log_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "fd_exhaustion_e2e.%d.log" % os.getpid())
log = open(log_path, "w+")
srv = subprocess.Popen([f"{BIN}/pellowserv", "--port", str(RPC), "--no-telnet-defaults", "--telnetport", str(TEL)],
                       stdout=log, stderr=subprocess.STDOUT, env=ENV)
fails = []
limits = resource.prlimit(srv.pid, resource.RLIMIT_NOFILE)


def lowest_free_fd():
    used = set(int(n) for n in os.listdir("/proc/%d/fd" % srv.pid))
    n = 0
    while n in used:
        n += 1
    return n


def limit_to(spare):
    # The limit that leaves `spare` descriptors free, set once the server's table has settled
    # (a connection it has just refused may still be closing).
    last = None
    for _ in range(50):
        free = lowest_free_fd()
        if free == last:
            break
        last = free
        resource.prlimit(srv.pid, resource.RLIMIT_NOFILE, (free + spare, limits[1]))
        time.sleep(0.3)


def cpu_seconds():
    with open("/proc/%d/stat" % srv.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def log_text():
    with open(log_path) as f:
        return f.read()


try:
    keeper = None
    for _ in range(600):
        try:
            keeper = socket.create_connection(("127.0.0.1", RPC), timeout=60)
            break
        except OSError:
            time.sleep(0.05)
    assert keeper is not None, "the server did not listen"
    assert rpc(keeper, 33) is not None
    with socket.create_connection(("127.0.0.1", TEL), timeout=30) as t:
        if b">" not in read_all(t, b">", 30):
            fails.append("no telnet prompt before the limit")
    time.sleep(0.5)  # the telnet session's end is behind us

    # One descriptor left: taken by the accept; the look-up has none.
    limit_to(1)
    with socket.create_connection(("127.0.0.1", TEL), timeout=30) as t:
        said = read_all(t, b"\n", 20).decode(errors="replace")
    if "no file descriptor left" not in said:
        fails.append("a telnet client turned away for want of descriptors was told %r" % said)
    deadline = time.monotonic() + 10
    while "no file descriptor is left to look up its owner" not in log_text() and time.monotonic() < deadline:
        time.sleep(0.1)
    if "no file descriptor is left to look up its owner" not in log_text():
        fails.append("the refusal in the log does not name the cause")

    # None left: the clients wait in the backlogs, the listeners wait without spinning.
    limit_to(0)
    waiting_rpc = socket.create_connection(("127.0.0.1", RPC), timeout=30)
    time.sleep(0.5)
    cpu0 = cpu_seconds()
    time.sleep(3)
    spent = cpu_seconds() - cpu0
    if spent > 0.75:
        fails.append("the server spent %.1f s of processor time in 3 s waiting for descriptors" % spent)
    try:
        waiting_tel = socket.create_connection(("127.0.0.1", TEL), timeout=30)
    except OSError as e:
        waiting_tel = None
        fails.append("the telnet port turned a client away during the shortage: %s" % e)
    time.sleep(1)

    resource.prlimit(srv.pid, resource.RLIMIT_NOFILE, limits)
    if waiting_tel is not None:
        if b">" not in read_all(waiting_tel, b">", 30):
            fails.append("the telnet port did not serve its waiting client once descriptors were free")
        waiting_tel.close()
    try:
        waiting_rpc.settimeout(30)
        if rpc(waiting_rpc, 33)[0] != 0:
            fails.append("the waiting RPC client was not answered")
    except (EOFError, OSError) as e:
        fails.append("the waiting RPC client was not served: %s" % e)
    waiting_rpc.close()
    try:
        with socket.create_connection(("127.0.0.1", TEL), timeout=30) as t:
            if b">" not in read_all(t, b">", 30):
                fails.append("the telnet port gives no prompt after the shortage")
    except OSError as e:
        fails.append("the telnet port is gone after the shortage: %s" % e)
    keeper.close()
finally:
    srv.kill()
    srv.wait()

if fails:
    print(log_text()[-4000:])
    print("\n".join(fails))
    sys.exit(1)
print("all descriptor-shortage checks passed")
