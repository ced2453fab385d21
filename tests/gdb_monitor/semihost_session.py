#!/usr/bin/env python3
# Semihosting switched on by "monitor semihosting ena" in a gdb-multiarch session on the
# bench: the target's console output and host files go through GDB's File-I/O, a console
# line typed into GDB reaches the target, and the application's exit stops with SIGQUIT.
# Programs: the semihosting fixtures built for RAM (demo, echo, and the newlib rdimon one).
# Exits 77 (skipped) when the fixtures were not built.
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gdb"))
from bench_env import bench_env, free_port, qorstub_args, start_server, stop_server  # noqa: E402

bin_dir, fixtures = sys.argv[1], sys.argv[2]
demo = os.path.join(fixtures, "semi_demo_ram.elf")
echo = os.path.join(fixtures, "semi_echo_ram.elf")
rdimon = os.path.join(fixtures, "semi_rdimon_ram.elf")
if not os.path.exists(demo) or not os.path.exists(echo):
    print("semihosting fixtures not built in %s" % fixtures)
    sys.exit(77)
failures = []


def check(cond, what, text=""):
    if not cond:
        failures.append(what)
        print("FAIL: %s\n%s" % (what, text[-3000:]))


def session(elf, workdir, stdin=None):
    port = free_port()
    server = start_server(bin_dir, port)
    stub = " ".join(shlex.quote(a) for a in qorstub_args(bin_dir, port))
    args = ["gdb-multiarch", "-batch", "-nx", "-ex", "set osabi none", "-ex", "set remotetimeout 120",
            "-ex", "file " + elf, "-ex", "target extended-remote | " + stub,
            "-ex", "monitor semihosting ena", "-ex", "load", "-ex", "continue"]
    try:
        proc = subprocess.run(args, env=bench_env(bin_dir), input=stdin, capture_output=True, text=True,
                              timeout=300, cwd=workdir)
        return proc.returncode, proc.stdout + proc.stderr
    finally:
        stop_server(server)


work = tempfile.mkdtemp(prefix="semihost_session_", dir=os.environ.get("TMPDIR"))
try:
    rc, log = session(demo, work)
    check(rc == 0, "demo: gdb exit status %d" % rc, log)
    check("hello from target" in log, "demo: console output printed by GDB", log)
    check("Program received signal SIGQUIT" in log, "demo: stop after SYS_EXIT", log)
    check("semi_demo: file round trip failed" not in log, "demo: host file round trip", log)
    path = os.path.join(work, "semi_demo.txt")
    content = open(path).read() if os.path.exists(path) else None
    check(content == "written by the target\n", "demo: host file in the working directory: %r" % content, log)

    rc, log = session(echo, work, stdin="abcde\n")
    check(rc == 0, "echo: gdb exit status %d" % rc, log)
    check("abcde" in log and "Program received signal SIGQUIT" in log, "echo: the line comes back", log)

    if os.path.exists(rdimon):
        rc, log = session(rdimon, work)
        check(rc == 0 and "hello from rdimon" in log, "rdimon: printf output", log)
        path = os.path.join(work, "semi_rdimon.txt")
        check(os.path.exists(path), "rdimon: fopen'd host file", log)
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("%d failure(s): %s" % (len(failures), ", ".join(failures)))
    sys.exit(1)
print("semihosting session checks passed")
