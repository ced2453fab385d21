#!/usr/bin/env python3
# gdb-multiarch against qorstub on the bench with an RTOS-shaped program: the qSymbol
# dialogue selects the kind, `info threads` lists every task with its name and state,
# saved contexts give the registers of tasks that are not running, and GDB's restart
# puts the kernel's not-started marker back.
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gdb"))
from bench_env import bench_env, free_port, qorstub_args, scratch_dir, start_server, stop_server  # noqa: E402

bin_dir, elf = sys.argv[1], sys.argv[2]
kind = sys.argv[3] if len(sys.argv) > 3 else "freertos"
log = os.path.join(scratch_dir("rtos-" + kind), "rtos.log")
failures = []


def check(cond, what, text=""):
    if not cond:
        failures.append(what)
        print("FAIL: %s\n%s" % (what, text))


def symbols():
    out = subprocess.run(["arm-none-eabi-nm", elf], capture_output=True, text=True).stdout
    return {f[2]: int(f[0], 16) for f in (l.split() for l in out.splitlines()) if len(f) == 3}


sym = symbols()
port = free_port()
env = bench_env(bin_dir)
stub = " ".join(shlex.quote(a) for a in qorstub_args(bin_dir, port) + ["--debug", "4"]) + " 2>" + shlex.quote(log)


def kernel_session(want, checks, log_line):
    server = start_server(bin_dir, port)
    try:
        cmd = ["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "set osabi none", "-ex",
               "set confirm off", "-ex", "file " + elf, "-ex", "target extended-remote | " + stub,
               "-ex", "set $want = 0x%x" % want, "-x", os.path.join(os.path.dirname(__file__), "kernel_session.gdb")]
        run = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=240)
        out = run.stdout + run.stderr
        check(run.returncode == 0, "gdb exit status 0", out)
        for pattern, what in checks:
            check(re.search(pattern, out) is not None, what, out)
        text = open(log, errors="replace").read()
        check(log_line in text, log_line, text[-3000:])
        if os.environ.get("RTOS_SHOW"):
            print(out)
        return text
    finally:
        stop_server(server)


if kind == "threadx":
    sp = sym["sleeper_stack"]
    kernel_session(sym["sleeper_thread"],
                   [(r'"main_thread" : STOPPED', "running thread STOPPED"), (r'"sleeper" : TX_SLEEP', "TX_SLEEP"),
                    (r'"queue_wait" : TX_QUEUE_SUSP', "TX_QUEUE_SUSP"), (r'"odd_state" : UNKNOWN', "UNKNOWN"),
                    ("thread pc=0x%x" % (sym["sleeper_loop"] & ~1), "stacked PC"),
                    ("thread sp=0x%x" % sp, "SP = saved SP")],
                   "Wc: Azure RTOS ThreadX stack backtrace is enabled")
elif kind == "zephyr":
    psp = sym["pending_stack"]
    kernel_session(sym["pending_thread"],
                   [(r'"main" : Stopped', "running thread Stopped"), (r'"pending" : Pending', "Pending"),
                    (r'"sleepy" : Suspended', "Suspended"), (r'"nostate" : Unknown', "Unknown"),
                    ("thread pc=0x%x" % sym["pending_pc"], "stacked PC"),
                    ("thread sp=0x%x" % (psp + 32), "SP = saved PSP + 32")],
                   "Wc: Zephyr stack backtrace is enabled")
elif kind == "ulmo":
    text = kernel_session(0x10002,
                          [(r'"main_task" : STOPPED', "running task STOPPED"), (r'"sem_wait" : SEM_BLOCKED', "SEM_BLOCKED"),
                           (r'"odd" : UNKNOWN \[0x50\]', "unknown state with its value"),
                           ("thread pc=0x%x" % (sym["sem_loop"] & ~1), "stacked PC"),
                           ("thread sp=0x%x" % sym["sem_stack"], "SP = saved SP")],
                          "Wc: Ulmo stack backtrace is enabled")
    check("Wc: ULMO RTOS v5.1." in text, "version line", text[-3000:])
else:
    # Without an RTOS: the single-thread answers, and qSymbol asking for the first name.
    server = start_server(bin_dir, port)
    try:
        raw = (b"+$qC#b4+$qfThreadInfo#bb+$qsThreadInfo#c8+$T1#85+$T2#86+$Hg0#df+$qThreadExtraInfo,1#b6"
               b"+$qP00000008#49+$vStopped#55+$vAttach;1#37+$qSymbol::#5b")
        proc = subprocess.run(qorstub_args(bin_dir, port), env=env, input=raw, capture_output=True, timeout=120)
        want = (b"+$QC1#C5+$m1OK#38+$lOK#06+$OK#9A+$E22#A9+$OK#9A+$52756e6e61626c65#DC+$E22#A9+$OK#9A+$S05#B8"
                b"+$qSymbol:707852656164795461736b734c69737473#8B")
        check(proc.stdout == want, "raw thread packets without an RTOS", repr(proc.stdout) + proc.stderr.decode()[-2000:])
    finally:
        stop_server(server)

    server = start_server(bin_dir, port)
    try:
        cmd = ["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "set osabi none", "-ex",
               "set confirm off", "-ex", "file " + elf, "-ex", "target extended-remote | " + stub,
               "-x", os.path.join(os.path.dirname(__file__), "freertos_session.gdb")]
        run = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=240)
        out = run.stdout + run.stderr
        check(run.returncode == 0, "gdb exit status 0", out)
        for name, state in (("main_task", "Stopped"), ("worker", "Ready"), ("fpu_task", "Ready"),
                            ("sleeper", "Delayed"), ("late", "Delayed"), ("waiter", "Suspended"),
                            ("wakeup", "Pending Ready")):
            check(re.search(r'"%s" : %s' % (name, state), out) is not None, "task %s listed as %s" % (name, state), out)
        check("worker sp=0x%x" % (sym["worker_stack"] + 68) in out, "worker SP = saved SP + 68", out)
        check("worker pc=0x%x" % (sym["worker_loop"] & ~1) in out, "worker PC = stacked PC", out)
        check("worker r4=0x2004" in out, "worker r4 = stacked r4", out)
        check("r4=0x00002004" in out, "monitor register_display shows the worker's stacked r4", out)
        check("worker r4 now=0x12345678" in out, "monitor register_modify writes the worker's context", out)
        check(re.search(r"^main r4=0x", out, re.M) is not None and "main r4=0x12345678" not in out,
              "the running task's r4 stays", out)
        check(re.search(r"#0\s+(0x[0-9a-f]+ in )?worker_loop", out) is not None, "bt frame 0 worker_loop", out)
        check(re.search(r"#1\s+0x[0-9a-f]+ in worker_entry", out) is not None, "bt frame 1 worker_entry", out)
        check("fpu sp=0x%x" % (sym["fpu_stack"] + 200) in out, "fpu_task SP = saved SP + 200", out)
        # PRIMASK..CONTROL of fpu_task are the core's, never its saved s9-s12 (bytes 0x49..0x4C);
        # register_modify basepri writes the core and leaves the saved s10.
        masks = {k: re.search(r"^%s=(\d+),(\d+),(\d+),(\d+)$" % k, out, re.M)
                 for k in ("main masks before", "fpu masks", "main masks")}
        check(None not in masks.values(), "PRIMASK, BASEPRI, FAULTMASK, CONTROL printed", out)
        if None not in masks.values():
            live = masks["main masks before"].groups()
            check(masks["fpu masks"].groups() == live,
                  "fpu_task PRIMASK, BASEPRI, FAULTMASK, CONTROL are the core's %s, not its saved s9-s12" % (live,), out)
            check(masks["main masks"].groups() == (live[0], "32", live[2], live[3]),
                  "register_modify basepri in fpu_task writes the core's BASEPRI", out)
        check("fpu basepri now=0x20" in out, "register_modify basepri in fpu_task reads back", out)
        check("fpu saved s10=0x4a4a4a4a" in out, "register_modify basepri leaves fpu_task's saved s10", out)
        check(re.search(r"^\$1 = 0$", out, re.M) is not None, "xSchedulerRunning 0 after the restart", out)
        tail = out[out.rfind("xSchedulerRunning"):]
        check(tail.count("Thread ") <= 1 and '"worker"' not in tail, "one thread after the restart", tail)
        text = open(log, errors="replace").read()
        check("Lg: FreeRTOS symbol(s) found:" in text, "symbols listed", text[-3000:])
        check(re.search(r'Lg: - "pxCurrentTCB"\t+0x%08X' % sym["pxCurrentTCB"], text) is not None,
              "pxCurrentTCB with its address", text[-3000:])
        check("Wc: FreeRTOS stack backtrace is enabled" in text, "backtrace enabled", text[-3000:])
    finally:
        stop_server(server)

if failures:
    sys.exit("%d check(s) failed: %s" % (len(failures), "; ".join(failures)))
print("ok")
