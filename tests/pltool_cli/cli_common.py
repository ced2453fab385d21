"""Shared running of pltool for the command-line prolog checks: options on the command
line, console lines on standard input, and a probe server on the bench on a port of its
own (the RC file names it before `main` runs)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pltool_bench import FAILS, check, free_port, own_server  # noqa: E402

PLTOOL = None
WORK = None
SOURCE = None


def setup(name):
    global PLTOOL, WORK, SOURCE
    PLTOOL = os.path.join(sys.argv[1], "pltool")
    SOURCE = sys.argv[2]
    # A folder of this run's own: two runs of the suite from one build tree share TMPDIR.
    WORK = tempfile.mkdtemp(prefix=name + ".", dir=os.path.realpath(os.environ.get("TMPDIR") or "/tmp"))


def write(name, text):
    path = os.path.join(WORK, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def pltool(args, stdin="", rc_lines=None, sim=False, env_extra=None, timeout=600):
    """Runs pltool with the words given; rc_lines become its RC file. Returns (rc, out, err)."""
    env = dict(os.environ, HOME=WORK, LC_ALL="C.UTF-8")
    env.pop("LD_PRELOAD", None)
    for name in ("PLTOOL_RC", "PLTOOL_PATH", "PLSERV_PATH"):
        env.pop(name, None)
    if rc_lines is not None:
        env["PLTOOL_RC"] = write("rc.mx", "\n".join(rc_lines) + "\n")
    if sim:
        env["LD_PRELOAD"] = os.environ.get("PELLOW_SIM_PRELOAD", "")
        env["TMPDIR"] = os.path.join(WORK, "tmp")
        os.makedirs(env["TMPDIR"], exist_ok=True)
    env.update(env_extra or {})
    port = None
    for line in rc_lines or []:
        m = re.match(r"^pl\.pellowport (\d+)!$", line)
        port = int(m.group(1)) if m else port
    if not sim or port is None:
        p = subprocess.run([PLTOOL] + args, env=env, input=stdin, capture_output=True, text=True, timeout=timeout,
                           cwd=WORK)
        return p.returncode, p.stdout, p.stderr
    # The bench's probe server on the RC file's port, as the library would start it.
    with own_server(os.path.dirname(PLTOOL), env, WORK, port) as server:
        p = subprocess.run([PLTOOL] + args, env=env, input=stdin, capture_output=True, text=True, timeout=timeout,
                           cwd=WORK)
    return p.returncode, p.stdout, p.stderr + server.err


def bench_rc(extra=None):
    """RC lines that point pltool at a probe server of its own on the bench."""
    return ["pl.pellowport %d!" % free_port()] + (extra or [])


def values(out):
    """The tag=value lines a script printed."""
    got = {}
    for line in out.splitlines():
        m = re.match(r"^(\w+)=(.*)$", line)
        if m:
            got.setdefault(m.group(1), m.group(2))
    return got


def in_order(text, parts):
    """Whether the parts occur in the text in this order."""
    at = 0
    for part in parts:
        at = text.find(part, at)
        if at < 0:
            return False
        at += len(part)
    return True


def finish():
    if FAILS:
        print("%d check(s) failed (files in %s)" % (len(FAILS), WORK))
        sys.exit(1)
    shutil.rmtree(WORK, ignore_errors=True)
    print("all checks passed")
