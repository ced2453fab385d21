#!/usr/bin/env python3
# One USB fault per run over a whole flash job (connect, driver start, program, end)
# through bin/flashprog and a probe server of this check's own, on the Cortex-M4 board
# behind the HID probe and behind the bulk probe, and on an ECC-flash board. A clean run
# first counts each phase's DAP_Transfer (5) and DAP_TransferBlock (6) commands; then each
# run loses, cuts short, garbles or delays one reply at a position spread over a phase. A
# faulted run must either recover, with exactly its image in flash, or fail with an error
# that names a link fault; and the clean run after it on the same server must program its
# own image. Faulted runs keep the client library's own request time-out, as a user's
# would: shorter than the probe server's recovery from a lost reply, so requests time out
# and are made again while the server still answers the first. The boards are swept side by
# side (most of a faulted run is the probe server waiting out a lost reply).
#
# flashprog pauses between the phases, so a fault is armed as its phase begins and dropped
# when it ends. A flashprog without the pause (an older build) runs the job straight
# through: each fault is armed as the run begins, at the phase's offset in the clean run.
#
# PELLOW_SWEEP_FULL=1 puts every fault kind at every position (a manual run);
# PELLOW_SWEEP_POSITIONS=N sets the positions per phase and command (default 6, the kinds
# taking turns); PELLOW_SWEEP_BOARDS, PELLOW_SWEEP_PHASES (connect, start, program, end) and
# PELLOW_SWEEP_KINDS (no_reply, short_reply, wrong_echo, late_reply), each a list name,...,
# limit the boards, phases and fault kinds; PELLOW_SWEEP_VERBOSE=1 prints every run.
# Usage: flash_fault_sweep.py BIN_DIR SOURCE_DIR
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flash_bench import BenchServer  # noqa: E402

bin_dir, source = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="flash-sweep-")
full = os.environ.get("PELLOW_SWEEP_FULL", "") not in ("", "0")
positions = int(os.environ.get("PELLOW_SWEEP_POSITIONS", "6"))
verbose = os.environ.get("PELLOW_SWEEP_VERBOSE", "") not in ("", "0")
only = {k: [w for w in os.environ.get("PELLOW_SWEEP_" + k.upper(), "").split(",") if w]
        for k in ("boards", "phases", "kinds")}
failures = []
print_lock = threading.Lock()

# What the product says when a reply was lost, late, cut short or garbled, and nothing
# else (the texts the debug server itself takes for a link fault): the probe statuses of a
# broken transfer ("Ee(83). Hardware Transfer Error", "Ee(84). Hardware Transfer Timeout")
# and of a reply that is not the one asked for ("Ee(C0). Invalid Response", "Ee(47).
# Invalid Transfer", "Ee(FF)..." from the probe). A core taken by the run's own first
# connect ("Ee(37)"), a reply that does not fit ("Ee(41). Invalid Buffer Size"), a target
# access error ("Em(..)"), a driver that timed out or reported an error, or a probe the
# server closed ("Ee(AD)": one fault must not cost the probe) are not the fault injected.
LINK_FAULTS = ("Ee(47)", "Ee(83)", "Ee(84)", "Ee(C0)", "Ee(FF)")

# name, bench config, driver, flash address, image size. The ECC board's flash has
# 512-byte sectors that read as bus errors while erased.
BOARDS = [
    ("cm4-v1", "cm4-v1.json", "simtest.elf", 0x0, 0x4000),
    ("cm4-v2", "cm4.json", "simtest-multi.elf", 0x0, 0x8000),
    ("ecc", "ctl3.json", "flashdrv-ctl-3.elf", 0x0, 0x2000),
]

# A late reply comes after the probe server has given up on it (its reply time is 2 s).
KINDS = [
    ("no_reply", {"fault": "no_reply"}),
    ("short_reply", {"fault": "short_reply", "bytes": 2}),
    ("wrong_echo", {"fault": "wrong_echo"}),
    ("late_reply", {"fault": "late_reply", "delay_ms": 2500}),
]
KINDS = [k for k in KINDS if not only["kinds"] or k[0] in only["kinds"]]
if not KINDS:
    raise SystemExit("PELLOW_SWEEP_KINDS names no fault kind")
COMMANDS = {5: "DAP_Transfer", 6: "DAP_TransferBlock"}


def log(text):
    with print_lock:
        print(text, flush=True)


def check(ok, what, out=""):
    if not ok:
        failures.append(what)
        log("FAIL: %s\n%s" % (what, "\n".join("    " + l for l in out.splitlines()[-40:] if "Wc:" not in l)))
    return ok


def has_pause():
    run = subprocess.run([os.path.join(bin_dir, "flashprog"), "--help"], capture_output=True, text=True,
                         env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    return re.search(r"^  pause ", run.stdout, re.M) is not None


class Bench(BenchServer):
    def __init__(self, name, config):
        super().__init__(bin_dir, source, work, name, config, "flash-sweep")

    def flashprog(self, driver, ops, at_pause=None, patient=True):
        """Runs flashprog; at_pause(n) is called at its n-th pause (from 0) and once more at
        its exit (n = the number of pauses). A patient run waits up to 20 s for each reply of
        the probe server (a loaded machine answers slowly); else the client library's own
        request time-out holds, shorter than the server's recovery from a lost USB reply.
        Returns the exit status and the output."""
        env = dict(os.environ, FMK_DEBUG_PROGRAM_MS="20000", FMK_DEBUG_SRV_TO_MS="20000")
        if not patient:
            env.pop("FMK_DEBUG_SRV_TO_MS")
        for k in ("LD_PRELOAD", "SIMPROBE_CONFIG"):
            env.pop(k, None)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        dirs = ["--flash-dir", os.path.join(bin_dir, "..", "tests", "Flash"), "--flash-dir",
                os.path.join(bin_dir, "Flash")]
        proc = subprocess.Popen([os.path.join(bin_dir, "flashprog"), "--pellow-port", str(self.port)] + dirs +
                                [driver] + list(ops), env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        timer = threading.Timer(600, proc.kill)
        timer.start()
        out, pauses = [], 0
        try:
            for line in proc.stdout:
                out.append(line)
                if line == "flashprog: paused\n":
                    if at_pause:
                        at_pause(pauses)
                    pauses += 1
                    proc.stdin.write("\n")
                    proc.stdin.flush()
            proc.wait()
        finally:
            timer.cancel()
        if at_pause:
            at_pause(pauses)
        return proc.returncode, "".join(out)

    def ctl_run(self, *args):
        return subprocess.run([os.path.join(bin_dir, "simprobe-ctl")] + list(args),
                              env=dict(os.environ, SIMPROBE_CTL=self.ctl), capture_output=True, text=True)

    def fault(self, plan):
        run = self.ctl_run("fault", json.dumps(plan))
        check(run.stdout.strip() == "ok", "arming %s: %s%s" % (plan, run.stdout, run.stderr))

    def counters(self, reset=False):
        """The DAP_Transfer and DAP_TransferBlock commands sent since the last reset (the
        bench comes up with the server's first use of the probe: none before)."""
        run = self.ctl_run("counters", "--reset") if reset else self.ctl_run("counters")
        probes = json.loads(run.stdout).values() if run.returncode == 0 and run.stdout.strip() else []
        return {cmd: sum(p["commands"].get("0x%02x" % cmd, {}).get("out_packets", 0) for p in probes)
                for cmd in COMMANDS}



def result(out, op):
    m = re.search(r"^flashprog: %s - (.*?)(?: \(\d+ ms\))?$" % re.escape(op), out, re.M)
    return m.group(1) if m else None


def spread(lo, hi, n):
    """n positions spread evenly over [lo, hi), its first and last included."""
    if hi <= lo:
        return []
    if full or hi - lo <= n:
        return list(range(lo, hi))
    if n <= 1:
        return [lo] if n == 1 else []
    return sorted({lo + (hi - 1 - lo) * i // (n - 1) for i in range(n)})


class Sweep:
    def __init__(self, name, config, driver, addr, size, pause):
        self.name, self.driver, self.addr, self.size, self.pause = name, driver, addr, size, pause
        self.bench = Bench(name, config)
        self.images = 0
        self.runs = self.recovered = self.named = self.missed = 0

    def image(self):
        self.images += 1
        path = os.path.join(work, "%s-%d.bin" % (self.name, self.images))
        with open(path, "wb") as f:
            f.write(random.Random("%s %d" % (self.name, self.images)).randbytes(self.size))
        return path

    def holds(self, path):
        with open(path, "rb") as f:
            want = f.read()
        with open(self.bench.flash, "rb") as f:
            f.seek(self.addr)
            return f.read(len(want)) == want

    def job(self, image):
        ops = ["start", "program 0x%X %s" % (self.addr, image), "end"]
        return ["pause", ops[0], "pause", ops[1], "pause", ops[2]] if self.pause else ops

    def clean(self, what, counts=None):
        """A run without a fault that must program its image; counts collects each
        stretch's commands (between pauses, or the whole run)."""
        d = self.image()

        def step(n):
            if counts is not None:
                counts.append(self.bench.counters(reset=True))

        self.bench.counters(reset=True)
        rc, out = self.bench.flashprog(self.driver, self.job(d), step)
        ok = rc == 0 and all(result(out, op) == "OK" for op in self.job(d)) and self.holds(d)
        return check(ok, "%s: %s: exit %d, results %r" % (self.name, what, rc, [result(out, op) for op in self.job(d)]),
                     out)

    def phases(self):
        """(phase, stretch the fault is armed at, first position, end) for each command."""
        b = self.bench
        b.counters(reset=True)
        b.flashprog(self.driver, ["peek 0x%X" % self.addr])
        connect = b.counters()  # and the one word the peek reads
        stretches = []
        if not self.clean("counted run", stretches):
            return None
        if self.pause:
            # Before the first pause nothing is sent; then connect and start, program, end.
            _, start, program, end = stretches
            table = {cmd: [("connect", 0, 0, min(connect[cmd], start[cmd])),
                           ("start", 0, min(connect[cmd], start[cmd]), start[cmd]),
                           ("program", 1, 0, program[cmd]), ("end", 2, 0, end[cmd])] for cmd in COMMANDS}
            shown = " ".join("%s %d/%d" % (p, c[5], c[6]) for p, c in (("connect", connect), ("start", start),
                                                                         ("program", program), ("end", end)))
        else:
            total = stretches[0]
            b.counters(reset=True)
            b.flashprog(self.driver, ["start", "end"])
            start_end = b.counters()
            # Without pauses the start and the end are told from the program only by their
            # count: the end's positions are the run's last ones, as many as both take.
            table = {}
            for cmd in COMMANDS:
                c, se, t = min(connect[cmd], total[cmd]), min(start_end[cmd], total[cmd]), total[cmd]
                table[cmd] = [("connect", 0, 0, c), ("start", 0, c, se), ("program", 0, se, max(se, t - (se - c))),
                              ("end", 0, max(se, t - (se - c)), t)]
            shown = "connect %d/%d, connect start end %d/%d, run %d/%d (no pauses)" % (
                connect[5], connect[6], start_end[5], start_end[6], total[5], total[6])
        log("%s: commands DAP_Transfer/DAP_TransferBlock: %s" % (self.name, shown))
        return table

    def faulted(self, phase, at, cmd, skip, kind, plan):
        # skip counts the commands from where the fault is armed: the run's start, or the
        # pause before the program or the end.
        what = "%s, %s %d after pause %d (%s)" % (kind, COMMANDS[cmd], skip, at, phase)
        plan = dict(plan, cmd=cmd, skip=skip, count=1)
        d = self.image()
        struck = [None]

        def step(n):
            if n == at:
                self.bench.counters(reset=True)
                self.bench.fault(plan)
            elif n == at + 1:
                self.bench.fault({"clear": True})
                struck[0] = self.bench.counters()[cmd] > skip

        if not self.pause:
            step(0)
        t0 = time.time()
        rc, out = self.bench.flashprog(self.driver, self.job(d), step if self.pause else None, patient=False)
        secs = time.time() - t0
        if not self.pause:
            step(1)
        results = [result(out, op) for op in self.job(d)]
        if not struck[0]:
            # The phase sent fewer commands than the clean run did: nothing was injected.
            self.missed += 1
            if verbose:
                log("  %s: %s: not reached" % (self.name, what))
        else:
            self.runs += 1
            if rc == 0 and all(r == "OK" for r in results):
                if check(self.holds(d), "%s: %s: success without the image in flash" % (self.name, what), out):
                    self.recovered += 1
            else:
                # Every operation that failed names a link fault (one that follows a failed
                # start repeats the start's error).
                bad = [r for r in results if r not in (None, "OK") and not r.startswith(LINK_FAULTS)]
                if check(rc == 1 and not bad and any(r not in (None, "OK") for r in results),
                         "%s: %s: exit %d, results %r" % (self.name, what, rc, results), out):
                    self.named += 1
            if verbose:
                log("  %s: %s: exit %d, %.1f s, %r" % (self.name, what, rc, secs, results))
        self.clean("the run after %s" % what)

    def run(self):
        try:
            self.sweep()
        except Exception as e:  # a broken sweep is a failed check, not a quiet thread
            check(False, "%s: %r" % (self.name, e))

    def sweep(self):
        try:
            # The bench's first connect brings the wire up, which later connects do not:
            # the phases are counted on the second run.
            if not self.clean("first run"):
                return
            table = self.phases()
            if table is None:
                return
            turn = 0
            for cmd in COMMANDS:
                for phase, at, lo, hi in table[cmd]:
                    if only["phases"] and phase not in only["phases"]:
                        continue
                    for skip in spread(lo, hi, positions):
                        kinds = KINDS if full else [KINDS[turn % len(KINDS)]]
                        turn += 1
                        for kind, plan in kinds:
                            self.faulted(phase, at, cmd, skip, kind, plan)
        finally:
            self.bench.close()
        log("%s: %d faulted runs, %d recovered, %d failed naming the fault, %d failed otherwise (%d faults not "
            "reached)" % (self.name, self.runs, self.recovered, self.named, self.runs - self.recovered - self.named,
                          self.missed))


pause = has_pause()
sweeps = [Sweep(*board, pause) for board in BOARDS if not only["boards"] or board[0] in only["boards"]]
threads = [threading.Thread(target=s.run) for s in sweeps]
for t in threads:
    t.start()
for t in threads:
    t.join()
shutil.rmtree(work, ignore_errors=True)
ran = sum(s.runs for s in sweeps)
if failures:
    log("flash fault sweep: %d failed" % len(failures))
elif ran == 0:
    log("flash fault sweep: no fault was injected")
else:
    log("flash fault sweep: %d faulted runs, all checks passed" % ran)
sys.exit(1 if failures or not ran else 0)
