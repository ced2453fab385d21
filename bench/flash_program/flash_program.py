#!/usr/bin/env python3
# Programs 128 KB of random data over erased flash with flashprog through its own probe
# server on a copy of cm4-flashtimed.json (the flash controller's busy times modelled,
# USB timing on), for simtest and simtest-multi, at the default poll period and at 1 ms.
# Per row: the program time against the controller's modelled busy time (how much the
# host adds), USB packets per KB against the CMSIS-DAP write floor (two packets per
# DAP_TransferBlock of 126 words) for all packets (mailbox polls included; the packets of
# a bare start and end are taken off) and for DAP_TransferBlock packets alone, and the
# time to program the same image again with sector hashing against the first time.
# Usage: flash_program.py BIN_DIR WORK_DIR
import os
import re
import subprocess
import sys

from timed_bench import FLOOR, KB, TimedBench, busy_ms, packets

bin_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
flash_dir = os.path.join(bin_dir, "..", "tests", "Flash")
bench = TimedBench("flash_program", bin_dir, source, work)
# A command's time-out only bounds a hung driver; a loaded machine (sanitized builds beside
# other work) must not turn a slow ProgramPage of a multi-page buffer into a failed row.
bench.client_env["FMK_DEBUG_PROGRAM_MS"] = "20000"


def flashprog(driver, extra_env, *ops, hashing=False):
    # The bench part gives the session its memory map, so the DAP stride is set up as the
    # debug server does it.
    args = [os.path.join(bin_dir, "flashprog"), "--flash-dir", flash_dir, "--pellow-port", str(bench.port),
            "-x", os.path.join(source, "tests", "fixtures", "parts"), "-p", "SIMCM4"]
    if not hashing:
        args.append("--no-flash-hashing")
    run = subprocess.run(args + [driver] + list(ops), env=dict(bench.client_env, **extra_env), capture_output=True,
                         text=True, timeout=600)
    if run.returncode != 0:
        sys.exit("flash_program: flashprog %s %s failed:\n%s%s" % (driver, " ".join(ops), run.stdout[-2000:],
                                                                 run.stderr[-2000:]))
    return run.stdout


def op_ms(out, op):
    m = re.search(r"^flashprog: %s - OK \((\d+) ms\)$" % re.escape(op), out, re.M)
    if m is None:
        sys.exit("flash_program: no time for '%s' in:\n%s" % (op, out))
    return int(m.group(1))


program = "program 0x0 %s" % bench.image
rows = []
try:
    for driver in ("simtest.elf", "simtest-multi.elf"):
        for label, extra in (("default", {}), ("poll 1 ms", {"FMK_DEBUG_FLASHPOLL_MS": "1"})):
            flashprog(driver, extra, "start", "mass", "end")
            bench.ctl_json("counters", "--reset")
            flashprog(driver, extra, "start", "end")
            base_total, base_data = packets(bench.ctl_json("counters", "--reset"))
            bench.ctl_json("flash", "--reset")
            out = flashprog(driver, extra, "start", program, "end")
            flash = bench.ctl_json("flash", "--reset")
            total, data = packets(bench.ctl_json("counters", "--reset"))
            first = op_ms(out, program)
            again = op_ms(flashprog(driver, extra, "start", program, "end", hashing=True), program)
            rows.append((driver[:-4], label, first / max(busy_ms(flash), 1e-3), (total - base_total) / KB / FLOOR,
                         (data - base_data) / KB / FLOOR, again / float(max(first, 1))))
finally:
    bench.close()

print("128 KB over erased flash; floor %.2f USB packets per KB" % FLOOR)
print("%-14s %-10s %14s %14s %14s %14s" % ("driver", "poll", "time/modelled", "packets/floor", "data/floor",
                                           "rehash/first"))
for r in rows:
    print("%-14s %-10s %14.2f %14.2f %14.2f %14.2f" % r)
goal = [r for r in rows if r[0] == "simtest-multi" and r[1] == "default"][0]
print("flash_program: host overhead %.2f x modelled, data packets %.2f x floor" % (goal[2], goal[4]))
