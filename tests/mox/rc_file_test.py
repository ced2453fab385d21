#!/usr/bin/env python3
"""The working-directory RC file (.mox/mox.rc): it runs only when the file opened is a
regular file of the user's, not writable by group or others, in a folder of the same kind;
a symbolic link or a FIFO in its place is refused (without waiting on the FIFO).
Usage: rc_file_test.py MOX_BINARY"""
import os
import subprocess
import sys
import tempfile

REFUSED = "mox: warning - ignoring RC file '.mox/mox.rc' - not owned by you or writable by others\n"


def main():
    mox = sys.argv[1]
    failed = 0

    def plain(d):
        with open(os.path.join(d, ".mox", "mox.rc"), "w") as f:
            f.write("echo rc ran\n")
        os.chmod(os.path.join(d, ".mox", "mox.rc"), 0o644)

    def link(d):
        with open(os.path.join(d, "other.rc"), "w") as f:
            f.write("echo rc ran\n")
        os.symlink(os.path.join(d, "other.rc"), os.path.join(d, ".mox", "mox.rc"))

    cases = [
        ("own regular file", plain, "rc ran\nmain\n", ""),
        ("group-writable file", lambda d: (plain(d), os.chmod(os.path.join(d, ".mox", "mox.rc"), 0o664)),
         "main\n", REFUSED),
        ("folder writable by others", lambda d: (plain(d), os.chmod(os.path.join(d, ".mox"), 0o757)),
         "main\n", REFUSED),
        ("symbolic link", link, "main\n", REFUSED),
        ("FIFO", lambda d: os.mkfifo(os.path.join(d, ".mox", "mox.rc")), "main\n", REFUSED),
    ]
    for name, make, want_out, want_err in cases:
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, ".mox"), 0o755)
            os.chmod(os.path.join(d, ".mox"), 0o755)
            make(d)
            with open(os.path.join(d, "m.mox"), "w") as f:
                f.write("echo main\n")
            env = {k: v for k, v in os.environ.items() if k not in ("MOX_RC", "MOX_PATH")}
            env["HOME"] = os.path.join(d, "nohome")
            try:
                run = subprocess.run([mox, "m.mox"], cwd=d, env=env, capture_output=True, text=True, timeout=60)
            except subprocess.TimeoutExpired:
                print(f"FAIL {name}: timed out")
                failed += 1
                continue
            if run.stdout != want_out or run.stderr != want_err or run.returncode != 0:
                print(f"FAIL {name}: status {run.returncode}, stdout {run.stdout!r}, stderr {run.stderr!r}")
                failed += 1
            else:
                print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
