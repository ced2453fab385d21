#!/usr/bin/env python3
# Break- and watchpoints from gdb-multiarch through qorstub's Z/z packets, on the flash
# program of the run-control suites (in the bench's flash through its backing file): a
# software break and a comparator break on the flash functions, then write, read and
# access watches on the words they bump, and a comparator break refused above 0x20000000.
# GDB runs the whole list in one batch; a step it does not finish within STEP_LIMIT (a stop
# that never comes) ends the run with a line naming that step and what it waited for.
import os
import re
import shlex
import signal
import subprocess
import sys
import time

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


# Seconds GDB may spend on one step: a step takes a few seconds at most on a loaded machine.
STEP_LIMIT = 60
MARK = "@@step "


def cont(waits_for):
    # A "continue" and the stop it waits for, named when that stop never comes.
    return ("continue", waits_for)


# Without flash areas (--region-clear) the memory map still covers the flash: GDB asks the
# stub for it.
commands = [
    "set confirm off", "set pagination off",
    "set var *(unsigned *)0x20000000 = 5",
    "break *0x1000", cont("the software break at break_a"),
    "hbreak *0x1100", cont("the comparator break at break_b"),
    "delete",
    "watch *(unsigned *)0x20000018", cont("the write watch on 0x20000018"),
    "delete",
    "rwatch *(unsigned *)0x20000014", cont("the read watch on 0x20000014"),
    "delete",
    "awatch *(unsigned *)0x20000010", cont("the access watch on 0x20000010"),
    "delete",
    "hbreak *0x20000100", cont("GDB's refusal of a comparator break in RAM"),
    # Always inserted: a comparator break held across "monitor reset" (a reconnect) still
    # stops the core; a watch set again after the program cleared DWT_CTRL leaves no stale
    # comparator behind once deleted (break_b's store must not stop the core before break_c).
    "delete", "set breakpoint always-inserted on",
    "hbreak *0x1000", "monitor reset", "set var *(unsigned *)0x20000000 = 5",
    cont("the comparator break at break_a held across monitor reset"),
    "delete",
    "watch *(unsigned *)0x20000014", "set var *(unsigned *)0xE0001000 = 0", "watch *(unsigned *)0x20000010",
    "delete", "hbreak *0x1200", cont("the comparator break at break_c, no deleted watch stopping first"),
    "detach",
]
steps = [c if isinstance(c, tuple) else (c, None) for c in commands]
stub = " ".join(shlex.quote(a) for a in qorstub_args(bin_dir, port))
cmd = ["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "file " + elf, "-ex", "target extended-remote | " + stub]
for i, (c, _) in enumerate(steps):
    cmd += ["-ex", "echo %s%d\\n" % (MARK, i), "-ex", c]
env = bench_env(bin_dir, config)


def last_step(text):
    found = re.findall(r"^" + MARK + r"(\d+)$", text, re.M)
    return int(found[-1]) if found else -1


def run_gdb():
    # GDB's output goes to a file (flushed after every command); the run ends when GDB
    # does, or when no step ended for STEP_LIMIT seconds: then GDB and the stub it started
    # (its own process group) are killed. Returns (exit status or None, output, stuck step).
    path = os.path.join(work, "gdb.out")
    with open(path, "w") as log:
        gdb = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                               start_new_session=True)
        step, since = -2, time.monotonic()
        while gdb.poll() is None:
            time.sleep(0.2)
            with open(path, errors="replace") as f:
                now_at = last_step(f.read())
            if now_at != step:
                step, since = now_at, time.monotonic()
            elif time.monotonic() - since > STEP_LIMIT:
                os.killpg(gdb.pid, signal.SIGKILL)
                gdb.wait()
                break
        else:
            step = None
    with open(path, errors="replace") as f:
        return (gdb.returncode if step is None else None), f.read(), step


server = start_server(bin_dir, port, config)
try:
    status, out, stuck = run_gdb()
finally:
    stop_server(server)
if status is None:
    if stuck < 0:
        what = "connecting to the stub"
    else:
        command, waits_for = steps[stuck]
        what = "step %d '%s'" % (stuck, command) + (" waiting for %s" % waits_for if waits_for else "")
    print(out[-3000:])
    sys.exit("FAIL: GDB made no progress for %d s at %s" % (STEP_LIMIT, what))
check(status == 0, "gdb exit status 0", out)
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
