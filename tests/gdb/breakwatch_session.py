#!/usr/bin/env python3
# Break- and watchpoints from gdb-multiarch through qorstub's Z/z packets, on the flash
# program of the run-control suites (in the bench's flash through its backing file): a
# software break and a comparator break on the flash functions, then write, read and
# access watches on the words they bump, and a comparator break refused above 0x20000000.
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from bench_env import bench_env, flash_config, free_port, qorstub_args, scratch_dir, start_server, stop_server  # noqa: E402

bin_dir, elf = sys.argv[1], sys.argv[2]
work = scratch_dir("breakwatch")
# FPB revision 1 (REV field 0): comparators match code below 0x20000000 only.
config = flash_config(elf, work, "breakwatch", "cmrun-fpbv1.json")
port = free_port()
failures = []


def check(cond, what, text):
    if not cond:
        failures.append(what)
        print("FAIL: %s\n%s" % (what, text))


# Without flash areas (--region-clear) the memory map still covers the flash: GDB asks the
# stub for it.
commands = [
    "set confirm off", "set pagination off",
    "set var *(unsigned *)0x20000000 = 5",
    "break *0x1000", "continue",
    "hbreak *0x1100", "continue",
    "delete",
    "watch *(unsigned *)0x20000018", "continue",
    "delete",
    "rwatch *(unsigned *)0x20000014", "continue",
    "delete",
    "awatch *(unsigned *)0x20000010", "continue",
    "delete",
    "hbreak *0x20000100", "continue",
    # Always inserted: a comparator break held across "monitor reset" (a reconnect) still
    # stops the core; a watch set again after the program cleared DWT_CTRL leaves no stale
    # comparator behind once deleted (break_b's store must not stop the core before break_c).
    "delete", "set breakpoint always-inserted on",
    "hbreak *0x1000", "monitor reset", "set var *(unsigned *)0x20000000 = 5", "continue",
    "delete",
    "watch *(unsigned *)0x20000014", "set var *(unsigned *)0xE0001000 = 0", "watch *(unsigned *)0x20000010",
    "delete", "hbreak *0x1200", "continue",
    "detach",
]
stub = " ".join(shlex.quote(a) for a in qorstub_args(bin_dir, port))
cmd = ["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "file " + elf, "-ex", "target extended-remote | " + stub]
for c in commands:
    cmd += ["-ex", c]
env = bench_env(bin_dir, config)

server = start_server(bin_dir, port, config)
try:
    run = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600)
finally:
    stop_server(server)
out = run.stdout + run.stderr
check(run.returncode == 0, "gdb exit status 0", out)
check(re.search(r"^Breakpoint 1, (0x00001000 in )?break_a \(\)", out, re.M), "break stops at break_a", out)
check("Hardware assisted breakpoint 2 at 0x1100" in out, "hbreak accepted", out)
check(re.search(r"^Breakpoint 2, (0x00001100 in )?break_b \(\)", out, re.M), "hbreak stops at break_b", out)
m = re.search(r"Hardware watchpoint 3: \*\(unsigned \*\)0x20000018\s+Old value = (\d+)\s+New value = (\d+)", out)
check(m and int(m.group(2)) == int(m.group(1)) + 1, "watch reports old and new value one apart", out)
check(re.search(r"Hardware read watchpoint 4: \*\(unsigned \*\)0x20000014\s+Value = \d+", out),
      "rwatch stops", out)
check(re.search(r"Hardware access \(read/write\) watchpoint 5: \*\(unsigned \*\)0x20000010\s+(Old )?[Vv]alue = \d+", out),
      "awatch stops", out)
check("Cannot insert hardware breakpoint 6" in out, "no comparator break in RAM", out)
check(re.search(r"^Breakpoint 7, (0x00001000 in )?break_a \(\)", out, re.M), "hbreak held across monitor reset stops", out)
check(re.search(r"^Breakpoint 10, (0x00001200 in )?break_c \(\)", out, re.M),
      "deleted watches leave no comparator armed", out)
check("none found set" not in out, "no stop on a watch the table does not hold", out)
check("Detaching from program" in out or "detached" in out, "detach", out)

if failures:
    sys.exit("%d check(s) failed: %s" % (len(failures), "; ".join(failures)))
print("ok")
