#!/usr/bin/env python3
# A GDB session through qorstub holds a hardware watch (a DWT comparator the probe server
# granted it) when qorstub is killed with SIGKILL. The probe server gives the comparator back
# with the dead session: disarmed (its FUNCTION register reads 0) and granted again to the
# next client that asks, and the next GDB session, which sets no watch, runs from breakpoint
# to breakpoint without a stop at the old watch. A client's op 27 gives its comparators back
# the same way.
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_env import SOURCE, bench_env, free_port, listens_here, qorstub_args, scratch_dir, start_server, stop_server  # noqa: E402
from rpc_wire import rpc_head  # noqa: E402 (bench_env puts tests/common on the path)

bin_dir, elf = sys.argv[1], sys.argv[2]
DWT_TAKEN = 0xC0
DWT_FUNCTION0 = 0xE0001028
failures = []
work = scratch_dir("gdb_dwt_kill")


def check(cond, what, text=""):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)
        if text:
            print(text[-3000:])


def wait_for(cond, seconds):
    deadline = time.monotonic() + seconds
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.1)
    return cond()


def gdb_env(preload):
    env = bench_env(bin_dir)
    env["LD_PRELOAD"] = os.path.join(bin_dir, "libsimprobe.so") if preload else ""
    return env


# The bench's DWT keeps its comparators across a system reset, as a core's debug unit does:
# a watch left armed is still there when the next session connects with a reset.
with open(os.path.join(SOURCE, "simprobe", "configs", "cm4.json")) as f:
    config = json.load(f)
config["targets"][0].setdefault("faults", {})["dwt_survives_reset"] = True
config_path = os.path.join(work, "cm4-dwt-kept.json")
with open(config_path, "w") as f:
    json.dump(config, f)

port = free_port()
server = start_server(bin_dir, port, config_path)
stub = gdb = None
try:
    # An idle client keeps the server up between the two sessions, and asks for comparators.
    probe_client = socket.create_connection(("127.0.0.1", port), timeout=60)

    # 1. The watch: GDB keeps it inserted while the core is stopped, then waits for the kill.
    armed, done = os.path.join(work, "armed"), os.path.join(work, "done")
    holder = os.path.join(work, "holder.gdb")
    with open(holder, "w") as f:
        f.write("set confirm off\nset pagination off\nset breakpoint always-inserted on\nload\nwatch counter\n"
                "python\nimport os, time\nopen(%r, 'w').close()\ndeadline = time.time() + 300\n"
                "while not os.path.exists(%r) and time.time() < deadline:\n    time.sleep(0.1)\nend\n"
                % (armed, done))
    qport = free_port()
    stub = subprocess.Popen(qorstub_args(bin_dir, port) + ["--server", ":%d" % qport], env=bench_env(bin_dir),
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "stub1.log"), "w"))
    check(wait_for(lambda: stub.poll() is not None or listens_here(stub.pid, qport), 120) and stub.poll() is None,
          "the first qorstub listens", open(os.path.join(work, "stub1.log")).read())
    gdb_log = open(os.path.join(work, "gdb1.log"), "w+")
    gdb = subprocess.Popen(["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "file " + elf,
                            "-ex", "target extended-remote :%d" % qport, "-x", holder],
                           env=gdb_env(False), stdout=gdb_log, stderr=subprocess.STDOUT)
    check(wait_for(lambda: os.path.exists(armed) or gdb.poll() is not None, 180) and gdb.poll() is None,
          "GDB set the watch", open(gdb_log.name).read())
    got = rpc_head(probe_client, 28, 1, 0, 0)[0]
    check(got == DWT_TAKEN, "while the watch is set, comparator 0 is the first session's (op 28: 0x%X)" % got)

    # 2. qorstub dies without a word to the probe server.
    stub.send_signal(signal.SIGKILL)
    stub.wait(timeout=30)
    open(done, "w").close()
    try:
        gdb.wait(timeout=60)
    except subprocess.TimeoutExpired:
        gdb.kill()
        gdb.wait()

    deadline = time.monotonic() + 30  # the server sees the dead session's socket close
    granted = rpc_head(probe_client, 28, 1, 0, 0)[0]
    while granted != 0 and time.monotonic() < deadline:
        time.sleep(0.2)
        granted = rpc_head(probe_client, 28, 1, 0, 0)[0]
    check(granted == 0, "after the kill op 28 grants comparator 0 again (0x%X)" % granted)
    head = rpc_head(probe_client, 23, 1, 0, DWT_FUNCTION0)
    check(head[0] == 0 and head[4] & 0xF == 0,
          "the dead session's comparator is disarmed (FUNCTION0 0x%08X, status 0x%X)" % (head[4], head[0]))
    if granted == 0:
        rpc_head(probe_client, 29, 1, 0, 0)  # this client's own grant goes back

    # A client that arms a comparator it reserved and ends its connection with op 27 gives it
    # back the same way.
    with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
        steps = [rpc_head(c, 26, 1, 0, 5)[0], rpc_head(c, 28, 1, 0, 1)[0],
                 rpc_head(c, 20, 1, 0, DWT_FUNCTION0 + 16, 6)[0], rpc_head(c, 27)[0]]
        granted = rpc_head(probe_client, 28, 1, 0, 1)[0]
        head = rpc_head(probe_client, 23, 1, 0, DWT_FUNCTION0 + 16)
    check(steps[:3] == [0, 0, 0] and granted == 0 and head[0] == 0 and head[4] & 0xF == 0,
          "a comparator reserved and armed before op 27 is disarmed and granted again (steps %r, op 28 0x%X, "
          "FUNCTION1 0x%08X)" % (steps, granted, head[4]))
    if granted == 0:
        rpc_head(probe_client, 29, 1, 0, 1)

    # 3. The next session sets no watch: it stops at its breakpoint at each call of tick(),
    # the second time after tick() wrote the old watch's variable.
    stub_cmd = " ".join(shlex.quote(a) for a in qorstub_args(bin_dir, port))
    run = subprocess.run(["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "file " + elf,
                          "-ex", "target extended-remote | " + stub_cmd, "-ex", "set confirm off", "-ex", "load",
                          "-ex", "break tick", "-ex", "continue", "-ex", "continue", "-ex", "detach"],
                         env=gdb_env(True), capture_output=True, text=True, timeout=240)
    out = run.stdout + run.stderr
    check(len(re.findall(r"Breakpoint 1, tick \(\)", out)) == 2 and "SIGTRAP" not in out,
          "the next session runs to its breakpoint twice without a stop at the old watch", out)
    probe_client.close()
finally:
    for p in (gdb, stub):
        if p is not None and p.poll() is None:
            p.kill()
            p.wait()
    stop_server(server)

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all checks passed")
