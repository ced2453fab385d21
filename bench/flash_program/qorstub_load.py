#!/usr/bin/env python3
# The command-line load row of the flash_program benchmark: qorstub --flash-load of 128 KB
# of random data (as a binary at 0) over erased flash, through its own probe server on a
# copy of cm4-flashtimed.json (the flash controller's busy times modelled, USB timing on).
# Columns as the flashprog rows: the load time (from "Nt: Loaded ... in Nms") against the
# controller's modelled busy time, USB packets per KB against the CMSIS-DAP write floor (two
# packets per DAP_TransferBlock of 126 words) for all packets (the packets of a session that
# only connects are taken off) and for DAP_TransferBlock packets alone, and the time of the
# same load again (every sector found unchanged by its hash) against the first.
# Usage: qorstub_load.py BIN_DIR WORK_DIR
import os
import re
import subprocess
import sys

from timed_bench import FLOOR, KB, TimedBench, busy_ms, packets

bin_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
flash_dir = os.path.join(bin_dir, "..", "tests", "Flash")
bench = TimedBench("qorstub_load", bin_dir, source, work, prefix="qorstub-")


def qorstub(*words):
    args = [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(source, "tests", "fixtures", "parts"), "-p",
            "SIMCM4", "--no-info-romdevs", "--pellow-port", str(bench.port), "--flash-dir", flash_dir] + list(words)
    run = subprocess.run(args, env=bench.client_env, capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        sys.exit("qorstub_load: qorstub %s failed:\n%s" % (" ".join(words), run.stderr[-3000:]))
    return run.stderr + run.stdout


def loaded_ms(out):
    m = re.search(r"^Nt: Loaded 0x[0-9A-F]+ bytes in (\d+)ms", out, re.M)
    if m is None:
        sys.exit("qorstub_load: no load time in:\n%s" % out[-3000:])
    return int(m.group(1))


try:
    qorstub("--flash-mass-erase")
    bench.ctl_json("counters", "--reset")
    qorstub("--connect")
    base_total, base_data = packets(bench.ctl_json("counters", "--reset"))
    bench.ctl_json("flash", "--reset")
    first = loaded_ms(qorstub("--flash-load", bench.image, "--base", "0"))
    flash = bench.ctl_json("flash", "--reset")
    total, data = packets(bench.ctl_json("counters", "--reset"))
    again = loaded_ms(qorstub("--flash-load", bench.image, "--base", "0"))
    row = ("qorstub load", "default", first / max(busy_ms(flash), 1e-3), (total - base_total) / KB / FLOOR,
           (data - base_data) / KB / FLOOR, again / float(max(first, 1)))
finally:
    bench.close()

print("%-14s %-10s %14.2f %14.2f %14.2f %14.2f" % row)
