#!/usr/bin/env python3
# The cache plug-in host end to end: the plug-in chosen by --cachelib or the part name,
# the messages when there is none or its file is missing (a FIFO in its place holds nothing
# up), the host record a plug-in sees, and the calls at chip set-up and around GDB's steps,
# through a logging stub plug-in.
import os
import re
import subprocess
import sys
import tempfile
import time

BIN, BUILD = sys.argv[1], sys.argv[2]
SRC = os.environ.get("PELLOW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PARTS = os.path.join(SRC, "tests", "fixtures", "parts")
ELF = os.path.join(BUILD, "tests", "fixtures", "gdbram", "ram.elf")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from free_port import free_port  # noqa: E402 (a port no other check is handed meanwhile)


PORT = free_port()
failures = []


def check(cond, what, out=""):
    if not cond:
        failures.append(what + ("\n" + out if out else ""))


def env_for(extra):
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    env["LD_PRELOAD"] = env.get("PELLOW_SIM_PRELOAD", "")
    # A loaded machine answers slowly: the client library waits up to 20 s for a reply.
    env.setdefault("FMK_DEBUG_SRV_TO_MS", "20000")
    env.update(extra)
    return env


def run(args, extra=None, cwd=None, stub=None, timeout=240):
    # A sanitized probe server started on demand may be slow to answer on a loaded machine.
    for _ in range(3):
        p = subprocess.run(args, env=env_for(extra or {}), cwd=cwd, capture_output=True, text=True, timeout=timeout)
        out = p.stdout + p.stderr
        if "failed to connect to new server" not in out:
            break
        time.sleep(1)
    return p.returncode, out


def qorstub(part, *more, exe=None):
    return [exe or os.path.join(BIN, "qorstub"), "-x", PARTS, "-p", part, "--connect", "--region-clear",
            "--no-info-romdevs", "--pellow-port", str(PORT)] + list(more)


def read_log(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


with tempfile.TemporaryDirectory() as tmp:
    log = os.path.join(tmp, "stub.log")

    rc, out = run(qorstub("SIMCM4"))
    check(rc == 0 and "Wc(03). No cache support.\n" in out, "no plug-in for SIMCM4", out)

    # A copy of the programs without any cache plug-in: the default for TRV40Q... is missing.
    alone = os.path.join(tmp, "bin")
    os.mkdir(alone)
    subprocess.run(["cp", os.path.join(BIN, "qorstub"), alone], check=True)
    for name in ("libpellowclient.so", "pellowserv"):
        os.symlink(os.path.join(BIN, name), os.path.join(alone, name))
    exe = os.path.join(alone, "qorstub")
    rc, out = run(qorstub("TRV40QSIM", exe=exe))
    check(rc == 0, "TRV40QSIM without its plug-in: rc %d" % rc, out)
    check("Ec(03). Cache library not found.\n" in out, "TRV40QSIM: library not found", out)
    rc, out = run(qorstub("trv40qsim", exe=exe))
    check("Wc(03). No cache support.\n" in out and "Ec(03)" not in out, "lower-case part name: no plug-in", out)

    # A bare --cachelib name is found beside the executable; the stub sees the connected core.
    rc, out = run(qorstub("SIMCM4", "--cachelib", "libcachestub.so"), {"CACHESTUB_LOG": log, "CACHESTUB_FEATURES": "16"})
    text = read_log(log)
    check(rc == 0, "stub plug-in: rc %d" % rc, out)
    check("Wc(03)" not in out and "Ec(03)" not in out, "stub plug-in: no cache message", out)
    lines = text.splitlines()
    check(lines[:1] == ["Setup"], "Setup first", text)
    check(re.search(r"^DiscoverFeatures cpu_part=0xC24 processor=Cortex-M4 family=Cortex-M chip=SIMCM4 "
                    r"rev=\d+\.\d+ cpuid=0x410FC241$", text, re.M) is not None, "discovery sees the core", text)
    # A connect-only run attaches: the caches are left as they are.
    check(not any(l.startswith("DisableCache") for l in lines), "connect-only run disables nothing", text)
    check("Cortex-M4 Rev. " in out, "plug-in report line reaches the output", out)

    # A --cachelib name with a directory part is taken as given, relative to the working directory.
    rc, out = run(qorstub("SIMCM4", "--cachelib", "./libcachestub.so"), cwd=tmp)
    check("Ec(03). Cache library not found.\n" in out, "./ name from another directory", out)

    # A FIFO nobody writes is no library: the session goes on without a plug-in instead of
    # waiting in the library's open for ever.
    fifo = os.path.join(tmp, "fifo.so")
    os.mkfifo(fifo)
    try:
        rc, out = run(qorstub("SIMCM4", "--cachelib", fifo), timeout=120)
        check(rc == 0 and "Ec(03)" not in out, "FIFO as plug-in: rc %d" % rc, out)
    except subprocess.TimeoutExpired:
        check(False, "FIFO as plug-in: qorstub still waits after 120 s")

    os.remove(log)
    rc, out = run(qorstub("SIMCM4", "--cachelib", "libcachestub_nodiscover.so"), {"CACHESTUB_LOG": log})
    text = read_log(log)
    check(rc == 0, "plug-in without discovery: rc %d" % rc, out)
    check(text.splitlines() == ["Setup"], "without discovery: set-up only", text)

    rc, out = run(qorstub("SIMCM4", "--cachelib", "libcachestub_faildiscover.so"), {"CACHESTUB_LOG": log})
    check(rc != 0, "failing discovery: non-zero exit", out)
    check("Ed:03: Failed on chip setup: cache stub discovery failed" in out, "failing discovery: Ed:03 line", out)

    # GDB steps: a flush before each step and after each stop, one disable, no enable.
    os.remove(log)
    stub = " ".join([os.path.join(BIN, "qorstub"), "-x", PARTS, "-p", "SIMCM4", "--region-clear",
                     "--no-info-romdevs", "--cachelib", "libcachestub.so", "--pellow-port", str(PORT)])
    gdb = ["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "set osabi none", "-ex", "file " + ELF,
           "-ex", "target extended-remote | " + stub, "-ex", "load", "-ex", "stepi", "-ex", "stepi", "-ex", "detach"]
    env = env_for({"CACHESTUB_LOG": log, "CACHESTUB_FEATURES": "16"})
    env["LD_PRELOAD"] = ""
    env["PELLOW_STUB_PRELOAD"] = os.environ.get("PELLOW_SIM_PRELOAD", "")
    gdb[gdb.index("target extended-remote | " + stub)] = "target extended-remote | env LD_PRELOAD=%s %s" % (
        os.environ.get("PELLOW_SIM_PRELOAD", ""), stub)
    p = subprocess.run(gdb, env=env, capture_output=True, text=True, timeout=300)
    out = p.stdout + p.stderr
    text = read_log(log)
    lines = text.splitlines()
    check(p.returncode == 0, "gdb session: rc %d" % p.returncode, out)
    check(lines.count("DisableCache(6)") == 1, "one disable at set-up", text)
    disc = [i for i, l in enumerate(lines) if l.startswith("DiscoverFeatures")]
    check(disc and "DisableCache(6)" in lines and disc[0] < lines.index("DisableCache(6)"),
          "disable after discovery", text)
    check(not any(l.startswith("EnableCache") for l in lines), "never enabled", text)
    check(lines.count("FlushCache(6)") >= 4, "a flush before and after each of two steps", text)
    check(all(l in ("Setup", "DisableCache(6)", "FlushCache(6)") or l.startswith("DiscoverFeatures")
              for l in lines), "only the expected calls", text)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
