#!/usr/bin/env python3
# The page channel under faults, through bin/flashprog and a probe server of this test's
# own: a controller that fails a page while the next pages already wait in target RAM (one
# page per command and half the buffer per command), and USB replies the probe loses or
# delivers late in the middle of programming or in the driver start. Each run must end with
# the error of what failed and claim no sector it did not write, or recover and leave
# exactly the data in flash; the next operation on the same session must work.
# Usage: flashprog_stream_test.py BIN_DIR SOURCE_DIR
import json
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flash_bench import BenchServer  # noqa: E402

bin_dir, source = sys.argv[1], sys.argv[2]
flash_dir = os.path.join(bin_dir, "..", "tests", "Flash")
work = tempfile.mkdtemp(prefix="flash-stream-")
failures = []


def check(ok, what, out=""):
    if not ok:
        failures.append(what)
        print("FAIL: %s\n%s" % (what, "\n".join("    " + l for l in out.splitlines()[-25:])))


class Bench(BenchServer):
    def __init__(self, name, faults=None):
        super().__init__(bin_dir, source, work, name, "cm4.json", "flash-stream", faults)

    def flashprog(self, driver, *ops, timeout_ms="20000"):
        env = dict(os.environ, FMK_DEBUG_PROGRAM_MS="20000")
        for k in ("LD_PRELOAD", "SIMPROBE_CONFIG"):
            env.pop(k, None)
        if timeout_ms is None:
            env.pop("FMK_DEBUG_SRV_TO_MS", None)
        else:
            env["FMK_DEBUG_SRV_TO_MS"] = timeout_ms
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        run = subprocess.run([os.path.join(bin_dir, "flashprog"), "--pellow-port", str(self.port), "--flash-dir",
                              flash_dir, driver] + list(ops), env=env, capture_output=True, text=True, timeout=600)
        return run.returncode, run.stdout + run.stderr

    def fault(self, plan):
        run = subprocess.run([os.path.join(bin_dir, "simprobe-ctl"), "fault", json.dumps(plan)],
                             env=dict(os.environ, SIMPROBE_CTL=self.ctl), capture_output=True, text=True)
        check(run.stdout.strip() == "ok", "arming %s: %s%s" % (plan, run.stdout, run.stderr))



def data_file(name, size, seed):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(random.Random(seed).randbytes(size))
    return path


def result(out, op):
    m = re.search(r"^flashprog: %s - (.*?)(?: \(\d+ ms\))?$" % re.escape(op), out, re.M)
    return m.group(1) if m else None


def same(path, at, flash, length):
    with open(path, "rb") as f:
        want = f.read()[:length]
    with open(flash, "rb") as f:
        f.seek(at)
        return f.read(length) == want


# A page fails at 0x5010 (sector 5 of 16). simtest sends up to 16 pages ahead of the one
# being programmed; simtest-multi programs 8 KB per command while the next 8 KB is in RAM.
bench = Bench("pagefail", {"flash_program_fail_at": "0x5010"})
try:
    for n, (driver, good_end) in enumerate((("simtest.elf", 0x5000), ("simtest-multi.elf", 0x4000))):
        what = "page error (%s)" % driver
        D = data_file("d%d.bin" % n, 0x10000, 7 + n)  # every sector differs from what flash holds
        program = "program 0x0 %s" % D
        again = "program 0x8000 %s" % D
        rc, out = bench.flashprog(driver, "start", program, "read 0 0x4000 %s" % os.path.join(work, "head.bin"), again,
                                  "end")
        check(rc == 1, "%s: exit %d" % (what, rc), out)
        check(result(out, program) == "Ef(49): Flash driver operation gave error.", "%s: result %r" %
              (what, result(out, program)), out)
        check(re.search(r"driver reported driver error .* readback compare", out) is not None,
              "%s: the failing page's driver error" % what, out)
        # The request writes one run of 16 sectors and it failed: none is claimed.
        check("Sectors written: 0, unchanged: 0, total: 16" in out, "%s: sectors claimed" % what, out)
        check(result(out, again) == "OK", "%s: next program %r" % (what, result(out, again)), out)
        check(same(D, 0, bench.flash, good_end), "%s: pages before the failing one" % what, out)
        check(same(D, 0x8000, bench.flash, 0x10000), "%s: next program's data" % what, out)
        with open(bench.flash, "rb") as f:
            f.seek(0x5000)
            failing = f.read(0x100)
        with open(D, "rb") as f:
            f.seek(0x5000)
            check(failing != f.read(0x100), "%s: the failing page holds the data" % what, out)
finally:
    bench.close()

# USB replies lost or late while pages stream: DAP_Transfer (5, mailbox polls and command
# writes) and DAP_TransferBlock (6, page data). One lost reply is absorbed, also with the
# client's default 2000 ms request time-out, shorter than the probe server's recovery (the
# last row). Which DAP_Transfer is the 40th depends on how many polls the run needed, so that
# loss can land in the connect; the long time-out on that row keeps it about page streaming
# (lost replies in the connect are flash_fault_sweep's).
bench = Bench("usb")
try:
    rows = [
        ("one lost DAP_TransferBlock reply", {"fault": "no_reply", "cmd": 6, "skip": 20}, "20000", "simtest-multi.elf"),
        ("one lost DAP_Transfer reply", {"fault": "no_reply", "cmd": 5, "skip": 40}, "20000", "simtest.elf"),
        ("one late DAP_TransferBlock reply", {"fault": "late_reply", "cmd": 6, "skip": 20, "delay_ms": 3000}, "20000",
         "simtest-multi.elf"),
        ("one lost reply, default request time-out", {"fault": "no_reply", "cmd": 6, "skip": 20}, None,
         "simtest-multi.elf"),
    ]
    for n, (what, plan, timeout_ms, driver) in enumerate(rows):
        d = data_file("u%d.bin" % n, 0x8000, 100 + n)
        program = "program 0x%X %s" % (0x10000 * n, d)
        rc, out = bench.flashprog(driver, "start", "end", timeout_ms=timeout_ms)
        check(rc == 0, "%s: start" % what, out)
        bench.fault(plan)
        rc, out = bench.flashprog(driver, "start", program, "end", timeout_ms=timeout_ms)
        bench.fault({"clear": True})
        check(rc == 0 and result(out, program) == "OK", "%s: %r" % (what, result(out, program)), out)
        check(same(d, 0x10000 * n, bench.flash, 0x8000), "%s: flash holds the data" % what, out)

    # Every page-data reply lost until the operation gives up (the fault is cleared only
    # afterwards; block runs lose a whole window of replies per attempt, so a fixed number
    # of losses would be absorbed by the retries): the failure names the link, not a target
    # fault, and the next session programs.
    what = "replies lost again and again"
    d = data_file("lost.bin", 0x8000, 77)
    program = "program 0x60000 %s" % d
    bench.flashprog("simtest-multi.elf", "start", "end")
    bench.fault({"fault": "no_reply", "cmd": 6, "skip": 20, "count": 0})
    rc, out = bench.flashprog("simtest-multi.elf", "start", program, "end")
    bench.fault({"clear": True})
    r = result(out, program) or ""
    check(rc == 1 and r.startswith("Ee(") and "Em(12)" not in out, "%s: exit %d, %r" % (what, rc, r), out)
    rc, out = bench.flashprog("simtest-multi.elf", "start", program, "end")
    check(rc == 0 and same(d, 0x60000, bench.flash, 0x8000), "%s: next program" % what, out)
finally:
    bench.close()

# Replies lost in the driver start (its register batch around masking the interrupts):
# the start fails with the link's error, and the program after it ends at once with that
# error, with nothing sent to a driver that is not running (it used to wait out a hash and
# an erase time-out, 48 s); the next run programs. Which DAP_Transfer the start's batch
# is depends on the connect before it: the row looks for it around the count a connect
# takes. Two replies are lost, so that repeating the batch once cannot hide the failure.
bench = Bench("start")
try:
    what = "lost replies in the driver start"
    d = data_file("start.bin", 0x8000, 91)
    program = "program 0x30000 %s" % d

    def counted(*ops):
        subprocess.run([os.path.join(bin_dir, "simprobe-ctl"), "counters", "--reset"],
                       env=dict(os.environ, SIMPROBE_CTL=bench.ctl), capture_output=True)
        bench.flashprog("simtest.elf", *ops)
        run = subprocess.run([os.path.join(bin_dir, "simprobe-ctl"), "counters"],
                             env=dict(os.environ, SIMPROBE_CTL=bench.ctl), capture_output=True, text=True)
        return sum(p["commands"].get("0x05", {}).get("in_packets", 0) for p in json.loads(run.stdout).values())

    bench.flashprog("simtest.elf", "start", "end")  # the bench's first connect counts more
    connect = counted("peek 0x20000000")
    started = counted("start")
    failed = None
    # The start's first DAP_Transfers come just before a lone connect's count ends (its own
    # register reads are served from what the connect read): nearest first.
    for skip in sorted(range(max(0, connect - 12), started), key=lambda n: abs(n - (connect - 2))):
        bench.fault({"fault": "no_reply", "cmd": 5, "skip": skip, "count": 2})
        rc, out = bench.flashprog("simtest.elf", "start", "end")
        bench.fault({"clear": True})
        if result(out, "start") not in (None, "OK"):
            failed = skip
            break
    check(failed is not None, "%s: no lost reply in DAP_Transfers %d-%d failed the start" % (what, connect - 12,
                                                                                             started))
    if failed is not None:
        bench.fault({"fault": "no_reply", "cmd": 5, "skip": failed, "count": 2})
        rc, out = bench.flashprog("simtest.elf", "start", program, "end")
        bench.fault({"clear": True})
        start_error = result(out, "start")
        m = re.search(r"^flashprog: %s - .* \((\d+) ms\)$" % re.escape(program), out, re.M)
        check(rc == 1 and start_error not in (None, "OK") and result(out, program) == start_error and
              m is not None and int(m.group(1)) < 1000,
              "%s (DAP_Transfer %d): start %r, program %r" % (what, failed, start_error, result(out, program)), out)
        rc, out = bench.flashprog("simtest.elf", "start", program, "end")
        check(rc == 0 and result(out, program) == "OK" and same(d, 0x30000, bench.flash, 0x8000),
              "%s: next run %r" % (what, result(out, program)), out)
finally:
    bench.close()

print("flash stream: %s" % ("all checks passed" if not failures else "%d failed" % len(failures)))
sys.exit(1 if failures else 0)
