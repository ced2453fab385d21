#!/usr/bin/env python3
# The termination watch and a session thread that a loaded host starts late: the real
# pellowserv runs under gdb in non-stop mode, which holds the first RPC session thread at
# its entry for three seconds (three watch periods) while every other thread runs. The
# client it belongs to stays connected, so the server must keep listening: a second client
# is taken and served, the first one's request is answered once its thread runs, and the
# server still stops by itself after both have left.
# Usage: slow_session_start_e2e.py BIN_DIR (exit 77 without gdb)
import os, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pltool_bench import listening  # noqa: E402
from rpc_wire import free_port, rpc_head  # noqa: E402
import socket  # noqa: E402

BIN = sys.argv[1]
HOLD_S = 3
fails = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        fails.append(what)


def wait_for(cond, seconds):
    deadline = time.monotonic() + seconds
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def main():
    gdb = shutil.which("gdb") or shutil.which("gdb-multiarch")
    if not gdb:
        print("gdb is not installed: skipped")
        return 77
    work = tempfile.mkdtemp(prefix="slow-session.", dir=os.environ.get("TMPDIR") or "/tmp")
    port = free_port()
    log = os.path.join(work, "gdb.out")
    # LeakSanitizer cannot run under ptrace.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    env.pop("LD_PRELOAD", None)
    # gdb reads its commands from the pipe, which stays open: after `run` it waits on it
    # while the server runs, and `kill` ends it at the end whatever happened.
    g = subprocess.Popen([gdb, "-q", "-nx", "--args", os.path.join(BIN, "pellowserv"), "--no-telnet-defaults",
                          "--port", str(port)], env=env, cwd=work, stdin=subprocess.PIPE, stdout=open(log, "w"),
                         stderr=subprocess.STDOUT, text=True)
    g.stdin.write("set pagination off\nset confirm off\nset non-stop on\n"
                  "break Server_RpcSessionThread\ncommands\nsilent\nshell echo held >%s/held\n"
                  "shell sleep %d\ncontinue\nend\nrun\n" % (work, HOLD_S))
    g.stdin.flush()
    first = second = None
    try:
        if not wait_for(lambda: listening(port) or g.poll() is not None, 180):
            check(False, "the server under gdb listens within 180 s")
            return 1
        first = socket.create_connection(("127.0.0.1", port), timeout=120)
        held = wait_for(lambda: os.path.exists(os.path.join(work, "held")), 60)
        check(held, "gdb holds the first session thread")
        if not held:
            return 1
        time.sleep(HOLD_S)  # past the hold: every watch check in it found no session record
        check(listening(port), "the server still listens after its first client's session was slow to start")
        try:
            second = socket.create_connection(("127.0.0.1", port), timeout=120)
            status = rpc_head(second, 0)[0]
        except (OSError, EOFError) as e:
            status = "%r" % e
        check(isinstance(status, int), "a second client is taken and answered after the slow start (%s)" % status)
        try:
            status = rpc_head(first, 0)[0]
        except (OSError, EOFError) as e:
            status = "%r" % e
        check(isinstance(status, int), "the first client's request is answered (%s)" % status)
        for s in (first, second):
            if s:
                s.close()
        first = second = None
        stopped = wait_for(lambda: "exited normally" in open(log, errors="replace").read(), 120)
        check(stopped, "the server stops by itself after both clients left")
    finally:
        for s in (first, second):
            if s:
                s.close()
        try:
            g.stdin.write("kill\nquit\n")
            g.stdin.flush()
        except OSError:
            pass
        try:
            g.wait(60)
        except subprocess.TimeoutExpired:
            g.kill()
            g.wait()
        if fails:
            print(open(log, errors="replace").read()[-2000:])
        shutil.rmtree(work, ignore_errors=True)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
