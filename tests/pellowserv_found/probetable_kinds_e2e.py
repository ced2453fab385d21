#!/usr/bin/env python3
# The real pellowserv whose Scripts/probetable.csv is not a regular file: a FIFO nobody
# writes, a link to an endless device and a directory are each a table that cannot be
# opened. The start-up neither waits in the open nor reads without end: within seconds the
# server says "No probetable.csv file." and exits 0, its memory staying small. A link to a
# regular table is read as before and the server serves.
# Usage: probetable_kinds_e2e.py BIN_DIR
import os, shutil, socket, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import connect, free_port, rpc  # noqa: E402

BIN = sys.argv[1]
LIMIT_S = 20          # a start-up that took longer is the fault (generous on a busy host)
RSS_LIMIT_KB = 1 << 20  # a server reading an endless device is stopped long before it hurts
MESSAGE = "Ws: server -No probetable.csv file."

fails = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        fails.append(what)


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_server(exe, port):
    """Runs the copy until it exits, the time limit passes or its memory grows past the
    bound. Answers (exit status or None, what stopped it, seconds, stderr text)."""
    err_path = exe + ".err"
    with open(err_path, "w") as err:
        p = subprocess.Popen([exe, "--port", str(port), "--no-telnet-defaults"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
    t0 = time.monotonic()
    why = "exited"
    while p.poll() is None:
        if time.monotonic() - t0 > LIMIT_S:
            why = "still running after %d s" % LIMIT_S
            break
        if rss_kb(p.pid) > RSS_LIMIT_KB:
            why = "memory past %d MiB" % (RSS_LIMIT_KB >> 10)
            break
        time.sleep(0.05)
    took = time.monotonic() - t0
    rc = p.poll()
    if rc is None:
        p.kill()
        p.wait()
    with open(err_path) as f:
        return rc, why, took, f.read()


tmp = tempfile.mkdtemp()
table = os.path.join(BIN, "Scripts", "probetable.csv")
try:
    def copy_with(name, make_table):
        d = os.path.join(tmp, name)
        os.makedirs(os.path.join(d, "Scripts"))
        exe = os.path.join(d, "pellowserv")
        shutil.copy2(os.path.join(BIN, "pellowserv"), exe)
        make_table(os.path.join(d, "Scripts", "probetable.csv"))
        return exe

    cases = [
        ("FIFO", os.mkfifo),
        ("link to /dev/zero", lambda p: os.symlink("/dev/zero", p)),
        ("directory", os.mkdir),
    ]
    for what, make in cases:
        exe = copy_with(what.replace(" ", "_").replace("/", "_"), make)
        port = free_port()
        rc, why, took, err = run_server(exe, port)
        check(rc == 0, "%s table: the server exits 0 at start-up (%s, rc %s, %.1f s)" % (what, why, rc, took))
        check(MESSAGE in err.splitlines(), "%s table: %r on stderr: %r" % (what, MESSAGE, err[-300:]))

    # A link to a regular table: read through the link, and the server serves.
    exe = copy_with("link_to_table", lambda p: os.symlink(table, p))
    port = free_port()
    err_path = exe + ".err"
    with open(err_path, "w") as err:
        srv = subprocess.Popen([exe, "--port", str(port), "--no-telnet-defaults"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=err)
    try:
        try:
            with connect(port, guard=LIMIT_S, tries=int(LIMIT_S / 0.05)) as c:
                head = rpc(c, 33)[0]  # whatever it finds, it answers
                check(head[6] >= 28, "linked regular table: the server answers op 33: %s" % (head,))
                rpc(c, 255)
        except (OSError, RuntimeError) as e:
            check(False, "linked regular table: the server serves: %s" % e)
        try:
            srv.wait(timeout=LIMIT_S)
        except subprocess.TimeoutExpired:
            check(False, "linked regular table: op 255 stops the server")
    finally:
        if srv.poll() is None:
            srv.kill()
            srv.wait()
    with open(err_path) as f:
        err = f.read()
    check(MESSAGE not in err, "linked regular table: no table message: %r" % err[-300:])
finally:
    shutil.rmtree(tmp, ignore_errors=True)
sys.exit(1 if fails else 0)
