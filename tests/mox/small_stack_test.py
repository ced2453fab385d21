#!/usr/bin/env python3
"""The stack guard on a small stack: under `ulimit -s 256` a script still runs, recursion
reaches a smaller depth, and recursion past it ends the line with the counted error
instead of the process. Usage: small_stack_test.py MOX_BINARY"""
import os
import subprocess
import sys
import tempfile

SCRIPT = """func deep [n]:{if (n lt 1) {0} {1 + (deep (n - 1))}!}
echo ${1}
echo d=${deep 3}
echo v=${deep 100000}
deep 100000
echo after
"""


def main():
    mox = sys.argv[1]
    failed = 0
    with tempfile.TemporaryDirectory() as home:
        path = os.path.join(home, "small.mox")
        with open(path, "w") as f:
            f.write(SCRIPT)
        env = {k: v for k, v in os.environ.items() if k not in ("MOX_RC", "MOX_PATH")}
        env["HOME"] = home
        for limit in ("256", "1024"):
            run = subprocess.run(["sh", "-c", f'ulimit -s {limit} && exec "$0" "$1"', mox, path], cwd=home,
                                 env=env, capture_output=True, text=True, timeout=120)
            problems = []
            if run.returncode != 1:
                problems.append(f"exit status {run.returncode}, expected 1")
            if run.stdout != "1\nd=3\nafter\n":
                problems.append(f"stdout {run.stdout!r}")
            if run.stderr.count("nesting too deep - execution abandoned") != 2:
                problems.append("expected two 'nesting too deep' reports")
            if "terminate called" in run.stderr or "Sanitizer" in run.stderr:
                problems.append("the process failed")
            if problems:
                failed += 1
                print(f"FAIL ulimit -s {limit}: " + "; ".join(problems))
                print(run.stderr[-2000:])
            else:
                print(f"ok   ulimit -s {limit}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
