#!/usr/bin/env python3
"""Console input from a standard input that is not a terminal and never ends a line: `mox`,
`pltool -q --np` and `dbgtool` (on the bench) each read /dev/zero, and `mox` a file whose
second line is longer than a command may be. Each ends within seconds with the counted
"command longer than" report, bounded memory and a failure exit; the lines before the long
one run, those after it do not. A line longer than a command may be whose commands each fit
(two echoes of 10 MiB) runs whole on each host, as it would from a named file: no piece of
it runs as a command of its own.
Usage: endless_stdin_test.py BIN_DIR SOURCE_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from free_port import free_port  # noqa: E402

BIN, SRC = sys.argv[1], sys.argv[2]
TOO_LONG = b"command longer than"
RSS_CAP_MB = 600  # a reader that keeps what it reads passes this within seconds
FAILS = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILS.append(what)


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


def run_bounded(args, stdin_path, env, cwd, limit_s=90):
    """Runs a program on the input file; it is killed when it outgrows RSS_CAP_MB or
    limit_s. Returns (status or None, stdout, stderr, seconds, peak MB)."""
    with open(stdin_path, "rb") as inp, tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        p = subprocess.Popen(args, stdin=inp, stdout=out, stderr=err, env=env, cwd=cwd)
        peak = 0
        while p.poll() is None:
            peak = max(peak, rss_mb(p.pid))
            if peak > RSS_CAP_MB or time.monotonic() - start > limit_s:
                p.kill()
                p.wait()
                break
            time.sleep(0.05)
        took = time.monotonic() - start
        status = p.returncode if p.returncode is not None and p.returncode >= 0 else None
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read(), took, peak


def main():
    work = tempfile.mkdtemp(prefix="endless_stdin.", dir=os.path.realpath(os.environ.get("TMPDIR") or "/tmp"))
    home = os.path.join(work, "home")
    os.mkdir(home)
    long_line = os.path.join(work, "long.txt")
    with open(long_line, "wb") as f:
        f.write(b"echo before\n" + b"a" * (20 << 20) + b"\necho after\n")
    two_echoes = os.path.join(work, "two.mox")
    a_run, b_run = b"a" * (10 << 20), b"b" * (10 << 20)
    with open(two_echoes, "wb") as f:
        f.write(b"echo " + a_run + b"; echo " + b_run + b"\necho after\n")
    both_echoes = a_run + b"\n" + b_run + b"\nafter\n"

    base = {k: v for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "MOX_RC", "MOX_PATH", "PLTOOL_RC", "PLTOOL_PATH", "PLSERV_PATH",
                         "DBGTOOL_PROLOG", "DBGTOOL_PATH", "DBGTOOL_RC", "DBGTOOL_OPTS")}
    base.update(HOME=home, LC_ALL="C.UTF-8")
    dbg_env = dict(base, SIMPROBE_CONFIG=os.path.join(SRC, "simprobe", "configs", "cm4.json"),
                   FMK_DEBUG_SRV_TO_MS="20000")
    dbg_env["ASAN_OPTIONS"] = dbg_env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    if os.environ.get("PELLOW_SIM_PRELOAD"):
        dbg_env["LD_PRELOAD"] = os.environ["PELLOW_SIM_PRELOAD"]
    dbgtool = [os.path.join(BIN, "dbgtool"), "-x", os.path.join(SRC, "tests", "fixtures", "parts"), "-p", "SIMCM4",
               "--no-info-romdevs", "--region-clear", "--pellow-port", str(free_port())]

    mox, pltool = [os.path.join(BIN, "mox")], [os.path.join(BIN, "pltool"), "-q", "--np"]
    cases = [
        # name, command, environment, standard input, refused (the counted report and a
        # failure exit, else no report and status 0), text wanted on stdout, text not wanted
        ("mox < /dev/zero", mox, base, "/dev/zero", True, b"", None),
        ("mox < a line past the limit", mox, base, long_line, True, b"before\n", b"after"),
        ("pltool -q --np < /dev/zero", pltool, base, "/dev/zero", True, b"", None),
        ("dbgtool < /dev/zero", dbgtool, dbg_env, "/dev/zero", True, b"finished", None),
        ("mox < two echoes of 10 MiB on one line", mox, base, two_echoes, False, both_echoes, None),
        ("pltool -q --np < two echoes of 10 MiB on one line", pltool, base, two_echoes, False, both_echoes, None),
        ("dbgtool < two echoes of 10 MiB on one line", dbgtool, dbg_env, two_echoes, False, both_echoes, None),
    ]
    for name, args, env, inp, refused, want, unwanted in cases:
        for _ in range(3):  # the bench's server may fail to start on a loaded machine
            status, out, err, took, peak = run_bounded(args, inp, env, work)
            text = out + err
            if b"failed to connect to new server" not in text and b"Failed on connect" not in text:
                break
            time.sleep(1)
        problems = []
        if status is None:
            problems.append(f"killed ({took:.0f} s, {peak} MB)")
        elif (status == 0) == refused:
            problems.append(f"status {status}")
        if refused and (TOO_LONG not in err or b"*console*" not in err):
            problems.append(f"no report ({err[-300:]!r})")
        if not refused and (TOO_LONG in err or b"unknown command" in err):
            problems.append(f"a piece of the line ran as a command ({err[:300]!r})")
        if want not in out or (unwanted and unwanted in out):
            problems.append(f"stdout {out[-300:]!r}")
        if b"Sanitizer" in err:
            problems.append("sanitizer report")
        outcome = "counted report, failure exit" if refused else "runs whole, status 0"
        check(not problems, f"{name}: {outcome} ({took:.1f} s, peak {peak} MB) " + "; ".join(problems))
    shutil.rmtree(work, ignore_errors=True)
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
