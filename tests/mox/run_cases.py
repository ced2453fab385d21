#!/usr/bin/env python3
"""Runs the Mox conformance cases of one area: every <name>.mox under tests/mox/cases/<area>
runs as `mox <name>.mox [args]` in its folder, with HOME an empty temporary folder,
LC_ALL=C.UTF-8 and no MOX_RC/MOX_PATH. Standard output must equal <name>.out, standard
error <name>.err when that file exists, the exit status <name>.status (default 0).
<name>.env adds NAME=VALUE lines to the environment ($NAME in a value is the inherited one).
Usage: run_cases.py MOX_BINARY CASES_DIR"""
import difflib
import os
import shlex
import subprocess
import sys
import tempfile


def main():
    mox, folder = sys.argv[1], sys.argv[2]
    names = sorted(f[:-4] for f in os.listdir(folder) if f.endswith(".mox"))
    failed = 0
    for name in names:
        base = os.path.join(folder, name)

        def read(ext, default=None):
            path = base + ext
            if not os.path.exists(path):
                return default
            with open(path, "rb") as f:
                return f.read()

        args = shlex.split((read(".args", b"") or b"").decode())
        stdin = read(".stdin", b"")
        with tempfile.TemporaryDirectory() as home:
            env = {k: v for k, v in os.environ.items() if k not in ("MOX_RC", "MOX_PATH")}
            env.update(HOME=home, LC_ALL="C.UTF-8")
            for line in (read(".env", b"") or b"").decode().splitlines():
                if "=" in line:
                    key, value = line.split("=", 1)
                    env[key] = os.path.expandvars(value)
            try:
                run = subprocess.run([mox, name + ".mox"] + args, cwd=folder, input=stdin, env=env,
                                     capture_output=True, timeout=60)
            except subprocess.TimeoutExpired:
                print(f"FAIL {name}: timed out")
                failed += 1
                continue
        problems = []
        want_out = read(".out", b"")
        if run.stdout != want_out:
            diff = difflib.unified_diff(want_out.decode(errors="replace").splitlines(),
                                        run.stdout.decode(errors="replace").splitlines(),
                                        "expected stdout", "actual stdout", lineterm="")
            problems.append("\n".join(diff))
        want_err = read(".err")
        if want_err is not None and run.stderr != want_err:
            diff = difflib.unified_diff(want_err.decode(errors="replace").splitlines(),
                                        run.stderr.decode(errors="replace").splitlines(),
                                        "expected stderr", "actual stderr", lineterm="")
            problems.append("\n".join(diff))
        elif want_err is None and b"Sanitizer" in run.stderr:
            problems.append(run.stderr.decode(errors="replace"))
        want_status = int((read(".status", b"0") or b"0").decode().strip() or 0)
        if run.returncode != want_status:
            problems.append(f"exit status {run.returncode}, expected {want_status}\n"
                            + run.stderr.decode(errors="replace"))
        if problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print(p)
        else:
            print(f"ok   {name}")
    print(f"{len(names) - failed}/{len(names)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
