#!/usr/bin/env python3
# GDB "monitor" commands against qorstub on the bench: raw qRcmd packets through the pipe
# (plain and --mi), then one gdb-multiarch session that runs the commands before and
# after loading the RAM program, registers and peripherals, bad input, vector catches and
# the cycle counter.
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gdb"))
from bench_env import bench_env, free_port, packet, qorstub_args, start_server, stop_server  # noqa: E402

bin_dir, elf = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what, text=""):
    if not cond:
        failures.append(what)
        print("FAIL: %s\n%s" % (what, text[-3000:]))


def rcmd(line):
    return b"+" + packet("qRcmd," + line.encode().hex())


def raw(data, extra=()):
    port = free_port()
    server = start_server(bin_dir, port)
    try:
        proc = subprocess.run(qorstub_args(bin_dir, port) + list(extra), env=bench_env(bin_dir), input=data,
                              capture_output=True, timeout=120)
        return proc.stdout, proc.stderr.decode(errors="replace")
    finally:
        stop_server(server)


# Raw replies: hex console text, the failing and silent test commands.
out, err = raw(rcmd("console") + rcmd("error") + rcmd("fail") + rcmd("quiet"))
check(out == b"+$436f6e736f6c652064697361626c65642e0a#B2+$E22#A9+$#00+$OK#9A", "raw replies %r" % out, err)

# --mi: the text on standard error, "OK" to GDB, then the completion line.
out, err = raw(rcmd("console") + rcmd("info"), extra=["--mi"])
check(out == b"+$OK#9A+$OK#9A", "mi replies %r" % out, err)
text = err.find("Console disabled.")
check(text >= 0 and err.find("Ni: monitor command completed.", text) > text, "mi console on stderr", err)
check('<processor determined="detected">' in err and "Cortex-M4" in err, "mi info is XML", err)


def gdb_session(target_elf, commands):
    port = free_port()
    server = start_server(bin_dir, port)
    stub = " ".join(shlex.quote(a) for a in qorstub_args(bin_dir, port))
    args = ["gdb-multiarch", "-batch", "-nx", "-ex", "set osabi none", "-ex", "set remotetimeout 120",
            "-ex", "file " + target_elf, "-ex", "target extended-remote | " + stub]
    for c in commands:
        args += ["-ex", c]
    try:
        proc = subprocess.run(args, env=bench_env(bin_dir), capture_output=True, text=True,
                              timeout=300)
        return proc.returncode, proc.stdout + proc.stderr
    finally:
        stop_server(server)


commands = [
    # Before load: the server's commands and the layers below.
    "monitor help", "monitor help counter", "monitor capabilities", "monitor console", "monitor mcuarch",
    "monitor probetype", "monitor semihosting", "monitor semihosting ena", "monitor stdout",
    "monitor flash_load_option", "monitor ondisconnect", "monitor success", "monitor info", "monitor info all",
    # Registers and peripherals.
    "monitor register_modify r0=0x1234", "monitor register_display r0", "monitor register_display core",
    "monitor register_display GPIO", "monitor register_modify GPIO.OUT=0x5",
    "x/x 0x40000004", "monitor register_modify nosuch=1",
    # Bad input: each printed, the session goes on.
    "monitor info foo", "monitor console foo", "monitor counter foo", "monitor catch set=bogus", "monitor catch set",
    "monitor help stdout", "monitor register_modify x", "monitor register_modify r0=", "monitor fakestop x",
    "monitor targetclock =12x", "monitor error", "monitor bogus",
    # After load, at a breakpoint.
    "load", "break tick", "continue", "monitor reset", "monitor catch", "monitor catch set=hardf", "monitor catch",
    "monitor catch clear=hardf", "monitor catch", "monitor counter set=0x10", "monitor counter",
    "monitor fakestop ena", "monitor fakestop dis",
    "monitor counter watch=100000", "delete", "continue", "monitor counter", "monitor counter clear", "monitor kill_server",
]
rc, log = gdb_session(elf, commands)
check(rc == 0, "gdb exit status %d" % rc, log)


def has(text, what=None):
    check(text in log, what or "output has %r" % text, log)


lines = log.splitlines()
help_start = next((i for i, l in enumerate(lines) if l.startswith("breakmodel [no_swbrk | allow_swbrk]")), None)
check(help_start is not None, "general help", log)
if help_start is not None:
    check(lines[help_start + 27].startswith("reset ") and lines[help_start + 28].startswith("Watch or Clear, (re)Set"),
          "help has 28 lines, then the counter's 6", "\n".join(lines[help_start:help_start + 36]))
    check(lines[help_start + 33].startswith("or, with 0x") and lines[help_start + 34] == "FMKv00.1/APFe/MB06W04C1S/rt/Lf",
          "counter help has 6 lines, then the capabilities", "\n".join(lines[help_start + 28:help_start + 36]))
for text in ["Console disabled.", "\nCortex\n", "\nHollin\n", "Semihosting disabled.", "Semihosting enabled.",
             "Stdout is currently buffered", "\nMass erase load at 0, ", "\nCurrent on disconnect action is: ",
             "This is a success", "Server will now quit when GDB does"]:
    has(text)
has("Processor: Cortex-M4 r0p1", "info names the processor")
has("+GPIO", "info names the GPIO peripheral")
check(len(re.findall(r"^  Serial Number:  SIM0001$", log, re.M)) == 1, "info all (only) names the probe serial", log)
has("r0=0x00001234")
has("[Core Registers]")
check(re.search(r"^\[[-+]\w+\]$", log, re.M) is not None and re.search(r"^OUT=", log, re.M) is not None,
      "GPIO group headers and registers", log)
check(re.search(r"0x40000004:\s+0x00000005", log) is not None, "GPIO.OUT written", log)
for text in ["Et:33: Unknown register in register modify nosuch",
             "Et:71: Invalid argument for info. Must be: all, emu, or periph",
             "Et:81: Invalid console argument. Expected 'ena' or 'dis'.",
             "Et:63: Unknown counter argument.", "Error: Unknown event name: bogus", "Et:65: Invalid catch argument.",
             "Error: unknown monitor command to show help on.",
             "Et:72: Invalid register modify request, missing '=' assignment.",
             "Et:74: Invalid register modify request, missing value to assign.",
             "Et:77: Unknown fakestop argument. Expected 'ena' or 'dis'.",
             "Et:69: Error: invalid argument for targetclock.", "Protocol error with Rcmd",
             "Target does not support this command.", "Processor connection reset",
             "There are 8 events for catching", "Name\tStops\tDefault\tCurrent\tDescription",
             "Counter was 0x", "Counter is 0x", "Fakestop activated. On next start (c or s),",
             "^C will fake a stop of the target to allow access.", "Fakestop de-activated.",
             "Set cycle counter watchpoint for "]:
    has(text)
# The cycle-count watch stops the running core when the counter reaches it.
check("Program received signal SIGTRAP" in log and "Counter is 0x000186A0 (100000)" in log,
      "counter watch=100000 stops the core at cycle 100000", log[-2000:])
hardf = re.findall(r"^HARDF\t[^\t]*\t[^\t]*\t(\w+)\t", log, re.M)
check(hardf[-2:] == ["Ena", "Dis"], "catch set/clear of HARDF: %r" % hardf, log)
catch_rows = re.search(r"There are 8 events for catching\nName\tStops\tDefault\tCurrent\tDescription\n((?:[^\n]*\t[^\n]*\n){8})",
                       log)
check(catch_rows is not None, "catch lists 8 rows", log)

if failures:
    print("%d failure(s): %s" % (len(failures), ", ".join(failures)))
    sys.exit(1)
print("monitor session checks passed")
