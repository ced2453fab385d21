#!/usr/bin/env python3
# The cost of `qorstub --connect` on the bench (cm4.json), from process start to the first
# target access, in its parts: part set-up (options and part files before the probe server
# is asked for, and the set-up between the core connection and the first memory access),
# server start (reaching the probe server, or starting it), USB open (from the core-connect
# request to the probe's first USB packet) and DAP connect (from there to the core being
# connected). Times come from qorstub's own trace lines, read as they are written, and from
# the bench's USB packet log. Medians of 5; with a server already running, and with the
# server started by qorstub; and the whole run to the process's exit.
# Usage: connect_cost.py BIN_DIR WORK_DIR
import os
import re
import socket
import statistics
import subprocess
import sys
import time

bin_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
config = os.path.join(source, "simprobe", "configs", "cm4.json")
GOAL = 0.4
RUNS = 5
os.makedirs(work, exist_ok=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bench_env(usb_log):
    env = dict(os.environ, LD_PRELOAD=os.path.join(bin_dir, "libsimprobe.so"), SIMPROBE_CONFIG=config,
               SIMPROBE_LOG=usb_log)
    env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0")
    return env


def first_packet(usb_log, after):
    try:
        with open(usb_log) as f:
            for line in f:
                m = re.match(r"^(\d+\.\d+) ", line)
                if m and float(m.group(1)) >= after:
                    return float(m.group(1))
    except OSError:
        pass
    return None


def one(port, env, usb_log):
    args = [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(source, "tests", "fixtures", "parts"), "-p",
            "SIMCM4", "--no-info-romdevs", "--pellow-port", str(port), "--connect"]
    env = dict(env, FMK_DEBUG_TRACE="0x80000")
    marks = {}
    t0 = time.time()
    p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, bufsize=1)
    pending = None
    for line in p.stderr:
        now = time.time()
        if pending is not None and pending not in marks:
            marks[pending] = now  # the line after a request: its answer has come
            pending = None
        if "emu ConnectToServer" in line and "server_call" not in marks:
            marks["server_call"] = now
            pending = "server_done"
        elif "emu ConnectProbeCore" in line and "core_call" not in marks:
            marks["core_call"] = now
            pending = "core_done"
        elif re.search(r"emu Connect(Swd|Jtag)", line) and "core_call" in marks and "wire" not in marks:
            marks["wire"] = now
        elif re.search(r"emu QueueWrite \d+ AP4:wr", line) and "core_call" in marks and "tar" not in marks:
            marks["tar"] = now
        elif "emu StartTransfers" in line and "tar" in marks and "access" not in marks:
            marks["access"] = now
            pending = "access_done"
    p.wait()
    ended = time.time()
    # A wire the server still holds from an earlier session is not connected again.
    marks.setdefault("wire", marks.get("core_done", 0))
    need = ("server_call", "server_done", "core_call", "tar", "access_done")
    if any(k not in marks for k in need):
        sys.exit("connect_cost: trace lines missing (%s) after %s" % (", ".join(k for k in need if k not in marks), sorted(marks)))
    # The probe is open when its first USB packet goes (the wire connect's first command).
    usb = first_packet(usb_log, marks["core_call"]) or marks["wire"]
    usb = min(max(usb, marks["core_call"]), marks["tar"])
    return {
        "part set-up": (marks["server_call"] - t0) + (marks["access_done"] - marks["tar"]),
        "server start": marks["server_done"] - marks["server_call"],
        "USB open": usb - marks["core_call"],
        "DAP connect": marks["tar"] - usb,
        "total": marks["access_done"] - t0,
        "to exit": ended - t0,
    }


def median_parts(runs):
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


rows = []
# A server already running (as the other benchmarks have it).
port = free_port()
log = os.path.join(work, "connect-usb.log")
if os.path.exists(log):
    os.remove(log)
server = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--port", str(port), "--no-telnet-defaults"],
                          cwd=work, env=bench_env(log), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
keeper = None
for _ in range(200):
    try:
        keeper = socket.create_connection(("127.0.0.1", port))
        break
    except OSError:
        time.sleep(0.05)
try:
    client_env = dict(os.environ)
    for k in ("LD_PRELOAD", "SIMPROBE_CONFIG", "SIMPROBE_LOG"):
        client_env.pop(k, None)
    client_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    rows.append(("server running", median_parts([one(port, client_env, log) for _ in range(RUNS)])))
finally:
    if keeper is not None:
        keeper.close()
    server.terminate()
    server.wait()

# No server: qorstub starts one (with the bench preloaded) and it ends with the session.
runs = []
for i in range(RUNS):
    log = os.path.join(work, "connect-usb-%d.log" % i)
    if os.path.exists(log):
        os.remove(log)
    runs.append(one(free_port(), bench_env(log), log))
rows.append(("server started", median_parts(runs)))

print("qorstub --connect on cm4.json, process start to the first target access (median of %d), seconds" % RUNS)
parts = ("part set-up", "server start", "USB open", "DAP connect")
print("%-16s" % "" + "".join("%14s" % p for p in parts) + "%10s %6s %-8s %9s" % ("total", "goal", "verdict",
                                                                                  "to exit"))
for name, r in rows:
    print("%-16s" % name + "".join("%14.3f" % r[p] for p in parts) +
          "%10.3f %6.2f %-8s %9.3f" % (r["total"], GOAL, "met" if r["total"] <= GOAL else "missed", r["to exit"]))
print("(to exit: the whole run; closing the probe and core ends with a one-second wait)")
