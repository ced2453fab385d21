#!/usr/bin/env python3
"""Script sources that never end a command: `mox /dev/zero`, MOX_RC=/dev/zero and a regular
file with a line longer than a command may be each end with a counted error within
seconds and bounded memory; what comes after such an RC file still runs, the rest of such a
script does not, and a long but bounded command (a few MB, or exactly the limit) still runs.
Usage: endless_source_test.py MOX_BINARY"""
import os
import resource
import subprocess
import sys
import tempfile
import time

TOO_LONG = b"command longer than"


def main():
    mox = sys.argv[1]
    failed = 0
    with tempfile.TemporaryDirectory() as d:
        script = os.path.join(d, "s.mox")
        with open(script, "w") as f:
            f.write("echo main ran\n")
        long_line = os.path.join(d, "long.mox")
        with open(long_line, "wb") as f:
            f.write(b"echo before\nset x \"" + b"a" * (20 << 20) + b"\"\necho after\n")
        big_ok = os.path.join(d, "big.mox")
        with open(big_ok, "wb") as f:
            f.write(b"set f {" + b"x = 1;\n" * (500 << 10) + b"}\necho kept\n")
        # A command of exactly the limit's 16 MiB characters: the line end after it is not
        # one of them, so it runs.
        at_limit = os.path.join(d, "at_limit.mox")
        at_limit_text = b"a" * ((16 << 20) - len(b"echo "))
        with open(at_limit, "wb") as f:
            f.write(b"echo " + at_limit_text + b"\necho after\n")
        env = {k: v for k, v in os.environ.items() if k not in ("MOX_RC", "MOX_PATH")}
        env.update(HOME=d, LC_ALL="C.UTF-8")
        cases = [
            # name, arguments, extra environment, stdout wanted, error wanted, status 0 wanted
            ("script /dev/zero", ["/dev/zero"], {}, b"", True, False),
            ("RC file /dev/zero", [script], {"MOX_RC": "/dev/zero"}, b"main ran\n", True, False),
            ("line without end in a file", [long_line], {}, b"before\n", True, False),
            ("long bounded command", [big_ok], {}, b"kept\n", False, True),
            ("command of exactly the limit", [at_limit], {}, at_limit_text + b"\nafter\n", False, True),
        ]
        for name, args, extra, want_out, want_err, want_ok in cases:
            start = time.monotonic()
            try:
                run = subprocess.run([mox] + args, cwd=d, env=dict(env, **extra), capture_output=True, timeout=60)
            except subprocess.TimeoutExpired:
                print(f"FAIL {name}: still reading after 60 s")
                failed += 1
                continue
            took = time.monotonic() - start
            problems = []
            if run.stdout != want_out:
                problems.append(f"stdout ({len(run.stdout)} bytes) {run.stdout[:100]!r}...{run.stdout[-100:]!r}")
            if (TOO_LONG in run.stderr) != want_err:
                problems.append(f"stderr {run.stderr[-400:]!r}")
            if (run.returncode == 0) != want_ok:
                problems.append(f"status {run.returncode}")
            print(("FAIL " if problems else "ok   ") + f"{name} ({took:.1f} s) " + "; ".join(problems))
            failed += bool(problems)
    # The largest child: a reader that keeps what it reads would pass a gigabyte in 60 s.
    peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
    print(("ok   " if peak_mb < 600 else "FAIL ") + f"peak memory of a run {peak_mb} MB")
    failed += peak_mb >= 600
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
