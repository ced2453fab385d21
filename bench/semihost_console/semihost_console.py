#!/usr/bin/env python3
# 64 KB of target console output in 1024 requests of 64 bytes, each reusing one parameter
# block and one buffer, run by qorstub's command-line load with local I/O to a file: once
# through BKPT 0xAB, once through a mailbox. With trace bit 0x80000 every client-library
# call (one probe-server round trip) is logged; the calls between the session's start and
# end, divided by the requests, give the round trips per request of each road. The floor of
# a road is the same loop of bare requests (SYS_ERRNO, which reads nothing from the target:
# only the stop poll or mailbox poll and the result write); a console write that reuses its
# parameter block and buffer should cost no more than that. Also printed: the ratio of the
# two roads.
# Usage: semihost_console.py BIN_DIR BUILD_DIR WORK_DIR
import os
import shutil
import subprocess
import sys

bin_dir, build, work = (os.path.abspath(a) for a in sys.argv[1:4])
source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(source, "tests", "gdb"))
from bench_env import bench_env, free_port, start_server, stop_server  # noqa: E402

REQUESTS = 1024
CHUNK = 64
STARTED = "Ns: local I/O session started"
COMPLETE = "Ns: local I/O session complete"


def run(road):
    elf = os.path.join(build, "bench", "semihost_console", "console_%s.elf" % road)
    folder = os.path.join(work, road)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    console = os.path.join(folder, "console.txt")
    port = free_port()
    server = start_server(bin_dir, port)
    env = bench_env(bin_dir)
    env["FMK_DEBUG_TRACE"] = "0x80000"
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0"
    args = [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(source, "tests", "fixtures", "parts"), "-p",
            "SIMCM4", "--no-info-romdevs", "--pellow-port", str(port),
            "--flash-dir", os.path.join(build, "tests", "Flash"),
            "--flash-load-exec", elf, "--local-io", "--stdout", console, "--iowait", "halt"]
    try:
        proc = subprocess.run(args, env=env, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=1800)
    finally:
        stop_server(server)
    lines = proc.stderr.splitlines()
    with open(os.path.join(folder, "qorstub.err"), "w") as f:
        f.write(proc.stderr)
    start = next((i for i, l in enumerate(lines) if STARTED in l), None)
    end = next((i for i, l in enumerate(lines) if COMPLETE in l), None)
    written = os.path.getsize(console) if os.path.exists(console) else 0
    want = 0 if road.endswith("_bare") else REQUESTS * CHUNK
    if proc.returncode != 0 or start is None or end is None or written != want:
        sys.exit("semihost_console: the %s road did not complete (exit %d, %d bytes written); see %s"
                 % (road, proc.returncode, written, os.path.join(folder, "qorstub.err")))
    calls = [l for l in lines[start:end] if "Nc: emu " in l]
    kinds = {}
    for l in calls:
        word = l.split("Nc: emu ", 1)[1].split()[0]
        kinds[word] = kinds.get(word, 0) + 1
    return len(calls), kinds


os.makedirs(work, exist_ok=True)
results = {road: run(road) for road in ("bkpt", "bkpt_bare", "mailbox", "mailbox_bare")}
for road in ("bkpt", "mailbox"):
    calls, kinds = results[road]
    floor = results[road + "_bare"][0]
    detail = ", ".join("%s %.2f" % (k, v / REQUESTS) for k, v in sorted(kinds.items()))
    print("semihost_console: %-7s road: %.2f probe-server round trips per 64-byte request (%s)"
          % (road, calls / REQUESTS, detail))
    print("semihost_console: %-7s road: floor %.2f per bare request; write / floor = %.2f (goal: 1.00)"
          % (road, floor / REQUESTS, calls / floor if floor else 0.0))
    # The transfer batches that reach the target: the cache refresh rides in batches that
    # run anyway, so their count should match the floor's even where the calls that queue
    # the refresh do not.
    batches, floor_batches = kinds.get("StartTransfers", 0), results[road + "_bare"][1].get("StartTransfers", 0)
    print("semihost_console: %-7s road: %.2f transfer batches per request, floor %.2f; ratio %.2f"
          % (road, batches / REQUESTS, floor_batches / REQUESTS, batches / floor_batches if floor_batches else 0.0))
bkpt, mailbox = results["bkpt"][0], results["mailbox"][0]
print("semihost_console: mailbox / breakpoint round trips per request = %.2f" % (mailbox / bkpt if bkpt else 0.0))
