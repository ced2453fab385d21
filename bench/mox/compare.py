#!/usr/bin/env python3
"""Times one benchmark program written three times (Mox, Tcl, Lua): the checksums must
agree; each runs 7 times and its best CPU time (user + system) less the best CPU time of an
empty script in the same language is its net time. A net time below 1 ms is within the
noise of starting a process: it counts as 1 ms, so the ratio against it is a lower bound,
and the line says so. Prints one "mox-bench <row>:" line, ending with the row's goal
(mox/tclsh at most 1.0 for loop and strings, 1.5 for the others; mox's peak RSS at most
tclsh's) and "met" or "missed (...)".
Usage: compare.py ROW MOX_BINARY PROGS_DIR"""
import os
import subprocess
import sys

RUNS = 7
TCL_GOAL = {"loop": 1.0, "strings": 1.0}  # other rows: 1.5
FLOOR = 0.001  # seconds


def peak_rss(cmd, cwd):
    """The program's own peak RSS in KB. A child forked from this process starts with this
    process's resident size, so its wait4 figure is at least that: the peak is read through
    /usr/bin/time, a small process, when there is one."""
    if not os.path.exists("/usr/bin/time"):
        return 0
    run = subprocess.run(["/usr/bin/time", "-f", "mox-bench-peak %M"] + cmd, cwd=cwd, capture_output=True, text=True)
    lines = [ln for ln in run.stderr.splitlines() if ln.startswith("mox-bench-peak ")]
    return int(lines[-1].split()[1]) if lines else 0


def best(cmd, cwd):
    times, out = [], None
    for _ in range(RUNS):
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout = proc.stdout.read()
        proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        times.append(usage.ru_utime + usage.ru_stime)
        out = stdout.decode().strip().splitlines()[-1] if stdout.strip() else ""
        if status != 0:
            sys.exit(f"mox-bench: {' '.join(cmd)} failed")
    return min(times), out, peak_rss(cmd, cwd)


def main():
    row, mox, progs = sys.argv[1], sys.argv[2], sys.argv[3]
    langs = [("mox", [mox], "mox"), ("tclsh", ["tclsh"], "tcl"), ("lua5.4", ["lua5.4"], "lua")]
    results = {}
    for name, cmd, ext in langs:
        t, out, peak = best(cmd + [f"{row}.{ext}"], progs)
        t0, _, _ = best(cmd + [f"empty.{ext}"], progs)
        results[name] = (max(t - t0, FLOOR), out, peak, t - t0 < FLOOR)
    sums = {r[1] for r in results.values()}
    if len(sums) != 1:
        sys.exit(f"mox-bench {row}: checksums differ: " +
                 ", ".join(f"{k}={v[1]}" for k, v in results.items()))
    m, t, l = (results[k][0] * 1000 for k in ("mox", "tclsh", "lua5.4"))
    mox_peak, tcl_peak = results["mox"][2], results["tclsh"][2]
    limit = TCL_GOAL.get(row, 1.5)
    missed = []
    if m / t > limit:
        missed.append(f"mox/tclsh {m / t:.2f} > {limit}")
    if mox_peak > tcl_peak:
        missed.append(f"peak {mox_peak} KB > {tcl_peak} KB")
    print(f"mox-bench {row}: mox {m:.0f} ms, tclsh {t:.0f} ms, lua5.4 {l:.0f} ms (CPU), "
          f"mox/tclsh {m / t:.2f}, mox/lua5.4 {m / l:.2f}, mox peak {mox_peak} KB, tclsh peak {tcl_peak} KB"
          + "".join(f" ({k} under 1 ms: its ratio is a lower bound)" for k in ("tclsh", "lua5.4")
                    if results[k][3])
          + f", goal mox/tclsh <= {limit} and peak <= tclsh's: "
          + ("met" if not missed else "missed (" + ", ".join(missed) + ")"))


if __name__ == "__main__":
    main()
