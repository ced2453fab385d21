#!/usr/bin/env python3
# Driver starts that fail, through bin/flashprog and a probe server of this test's own.
# Before the driver is in place: the core's debug register port (DCRSR) answers with a fault
# from a pause before the start to a pause after it, so the start's first register
# access fails. The end that follows must not run the call-style driver's Close (nothing was
# downloaded: it would run whatever RAM holds), must not write registers the start never
# read, and must give the core back halted with the user's registers.
#   - the register read of the start fails (the user's core runs a loop in RAM, so its
#     registers are not cached): the end leaves every register as the core had it;
#   - the start's interrupt masking fails, after the reset, before the download: the end
#     writes back the registers the start saved.
#   - an Init run fails on a garbled reply after the driver is in place, and the end's
#     Close fails too: the end still gives the user's registers back.
# Commands the driver is sent are traced (a Close shows as "(Close)").
# Usage: flashprog_failed_start_test.py BIN_DIR SOURCE_DIR
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flash_bench import BenchServer  # noqa: E402

bin_dir, source = sys.argv[1], sys.argv[2]
flash_dir = os.path.join(bin_dir, "..", "tests", "Flash")
work = tempfile.mkdtemp(prefix="flash-failed-start-")
failures = []
DCRSR = 0xE000EDF4
RAM = 0x20000000


def check(ok, what, out=""):
    if not ok:
        failures.append(what)
        print("FAIL: %s\n%s" % (what, "\n".join("    " + l for l in out.splitlines()[-40:])))
    return ok


bench = BenchServer(bin_dir, source, work, "cm4", "cm4.json", "flash-failed-start")


def fault(plan):
    run = subprocess.run([os.path.join(bin_dir, "simprobe-ctl"), "fault", json.dumps(plan)],
                         env=dict(os.environ, SIMPROBE_CTL=bench.ctl), capture_output=True, text=True)
    check(run.stdout.strip() == "ok", "arming %s: %s%s" % (plan, run.stdout, run.stderr))


def flashprog(driver, ops):
    """Runs flashprog with ops; the register port faults from its first pause to its second."""
    plans = [{"target": {"fault_address": DCRSR}}, {"target": {}}]
    env = dict(os.environ, FMK_DEBUG_SRV_TO_MS="20000", FMK_DEBUG_TRACE="0x90")
    for k in ("LD_PRELOAD", "SIMPROBE_CONFIG"):
        env.pop(k, None)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    proc = subprocess.Popen([os.path.join(bin_dir, "flashprog"), "--pellow-port", str(bench.port), "--flash-dir",
                             flash_dir, driver] + ops, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    out, pauses = [], 0
    try:
        for line in proc.stdout:
            out.append(line)
            if line == "flashprog: paused\n":
                if pauses < len(plans):
                    fault(plans[pauses])
                pauses += 1
                proc.stdin.write("\n")
                proc.stdin.flush()
        proc.wait(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
        fault({"target": {}})
    return proc.returncode, "".join(out)


def result(out, op):
    m = re.search(r"^flashprog: %s - (.*?) \(\d+ ms\)$" % re.escape(op), out, re.M)
    return m.group(1) if m else None


def last_regs(out):
    """The registers of the last 'regs' operation, by number."""
    block = out[out.rfind("flashprog: halted "):]
    return {int(n): int(v, 16) for n, v in re.findall(r"^flashprog: reg (\d+) 0x([0-9A-F]{8})$", block, re.M)}


# A core running "b ." in RAM: its registers are read afresh by the start (and fail).
loop = ["poke 0x%X 0xE7FEE7FE" % RAM, "setreg 4 0x11223344", "setreg 15 0x%X" % RAM, "setreg 16 0x01000000"]
rc, out = flashprog("simtest-call.elf", loop + ["run", "pause", "start", "pause", "end", "regs"])
start = result(out, "start")
check(start not in (None, "OK"), "register read fault: the start did not fail (%s)" % start, out)
check(result(out, "end") == "OK", "register read fault: end: %s" % result(out, "end"), out)
check("(Close)" not in out, "register read fault: a Close ran", out)
regs = last_regs(out)
check("flashprog: halted 1" in out and regs.get(4) == 0x11223344 and regs.get(15) in (RAM, RAM + 2)
      and regs.get(16, 0) & 0x01000000, "register read fault: the core's registers were replaced: r4 %s pc %s xpsr %s"
      % tuple(hex(regs.get(n, -1)) for n in (4, 15, 16)), out)

# A halted core whose registers the start saves: the start fails at its interrupt mask,
# past the reset, before the download.
rc, out = flashprog("simtest-call.elf", ["setreg 4 0x11223344", "setreg 15 0x108", "regs", "pause", "start", "pause",
                                         "end", "regs"])
check("Nc: flash start - disabling IRQs failed" in out, "mask fault: the start did not fail at its interrupt mask", out)
check(result(out, "end") == "OK", "mask fault: end: %s" % result(out, "end"), out)
check("(Close)" not in out and "not set as written" not in out, "mask fault: a Close ran on RAM without a driver", out)
regs = last_regs(out)
check("flashprog: halted 1" in out and regs.get(4) == 0x11223344 and regs.get(15) == 0x108,
      "mask fault: the user's registers did not come back: r4 %s pc %s" % (hex(regs.get(4, -1)), hex(regs.get(15, -1))),
      out)

# A start that fails after the driver is in place, and an end whose Close fails too: one
# garbled reply (the probe's command byte echoed wrong) in an Init run leaves its BKPT in
# RAM with the core taken as halted, so the start fails and every Close then finds
# "Breakpoint instruction already in memory". The end must go on past the failing Close
# and give the user's registers back. The fault is placed by counting the DAP_Transfer
# commands of a clean start: each Init run takes the same number, and the fourth or fifth
# of the last or second-to-last one stages it.
ops = ["setreg 4 0x11223344", "setreg 15 0x108", "pause", "start", "pause", "end", "regs"]
marks = []
bench.flashprog("simtest-call.elf", ops, lambda n: marks.append(bench.dap_transfers()))
start_transfers = marks[1] - marks[0] if len(marks) == 2 else 0
staged = None
for back in (5, 6, 14, 15):
    def at(n, skip=start_transfers - back):
        plan = {"fault": "wrong_echo", "cmd": 5, "count": 1, "skip": skip} if n == 0 else {"clear": True}
        bench.simprobe_ctl("fault", json.dumps(plan))
    out = bench.flashprog("simtest-call.elf", ops, at)
    if ("Nc: Flash Driver V.1 startup failed" in out and re.search(r"op #0x80 Close\(.*\) Failed - rc ", out)
            and result(out, "end") not in (None, "OK")):
        staged = out
        break
if check(staged is not None, "Init and Close fault: no position in the start's %d transfers staged it"
         % start_transfers, out):
    out = staged
    check(result(out, "end") == "Ep(24). Breakpoint instruction already in memory.",
          "Init and Close fault: the end's result is not the Close's error: %s" % result(out, "end"), out)
    regs = last_regs(out)
    check("flashprog: halted 1" in out and regs.get(4) == 0x11223344 and regs.get(15) == 0x108,
          "Init and Close fault: the user's registers did not come back: r4 %s pc %s"
          % (hex(regs.get(4, -1)), hex(regs.get(15, -1))), out)

bench.close()
if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("flashprog failed start: all checks passed")
