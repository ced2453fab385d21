#!/usr/bin/env python3
# Driver starts that fail before the driver is in place, through bin/flashprog and a probe
# server of this test's own: the core's debug register port (DCRSR) answers with a fault
# from a pause before the start to a pause after it, so the start's first register
# access fails. The end that follows must not run the call-style driver's Close (nothing was
# downloaded: it would run whatever RAM holds), must not write registers the start never
# read, and must give the core back halted with the user's registers.
#   - the register read of the start fails (the user's core runs a loop in RAM, so its
#     registers are not cached): the end leaves every register as the core had it;
#   - the start's interrupt masking fails, after the reset, before the download: the end
#     writes back the registers the start saved.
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

bench.close()
if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("flashprog failed start: all checks passed")
