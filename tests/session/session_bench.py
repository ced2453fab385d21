#!/usr/bin/env python3
# qorstub and dbgtool end to end on the bench: a connect-only session on the simulated
# Cortex-M4 (part description, connect report, set-up, probe server stopped afterwards),
# a flash operation refused in attach mode, an unknown part, and a missing client library.
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1]
SRC = os.environ.get("PELLOW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PARTS = os.path.join(SRC, "tests", "fixtures", "parts")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from free_port import free_port  # noqa: E402 (a port no other check is handed meanwhile)


PORT = free_port()
failures = []


def run(args, preload=True, cwd=None):
    # The client library gives a probe server it starts a few seconds to answer; on a
    # loaded machine a sanitized server may need longer, which is no fault of the session.
    for _ in range(3):
        rc, out = run_once(args, preload, cwd)
        if "failed to connect to new server" not in out:
            break
        time.sleep(1)
    return rc, out


def run_once(args, preload, cwd):
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    # A loaded machine answers slowly: the client library waits up to 20 s for a reply.
    env.setdefault("FMK_DEBUG_SRV_TO_MS", "20000")
    if preload and env.get("PELLOW_SIM_PRELOAD"):
        env["LD_PRELOAD"] = env["PELLOW_SIM_PRELOAD"]
    p = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout + p.stderr


def check(cond, what, out=""):
    if not cond:
        failures.append(what + ("\n" + out if out else ""))


def servers_on_port():
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and os.path.basename(words[0]) == b"pellowserv" and str(PORT).encode() in words:
            found.append(pid)
    return found


for program in ("qorstub", "dbgtool"):
    rc, out = run([os.path.join(BIN, program), "-x", PARTS, "-p", "SIMCM4", "--connect", "--region-clear",
                   "--no-info-romdevs", "-g", "--pellow-port", str(PORT)])
    check(rc == 0, f"{program}: rc {rc}", out)
    check("Pc: (  5) Remote configuration complete\n" in out, f"{program}: configuration line", out)
    check(re.search(r"^Nc: Probe\([0-9]+\): Connected(&Reset)?\. DpID: 2BA01477\. CpuID: [0-9A-F]{8}\. Info: .+$",
                    out, re.M) is not None, f"{program}: probe line", out)
    check("Nc: Debug protocol: SWD. RTCK: Disabled. Vector catch: Disabled.\n" in out, f"{program}: protocol", out)
    check("Pc: ( 65) Chip Setup Complete\n" in out, f"{program}: set-up line", out)
    for _ in range(100):
        if not servers_on_port():
            break
        time.sleep(0.1)
    check(not servers_on_port(), f"{program}: probe server still running")

rc, out = run([os.path.join(BIN, "qorstub"), "-x", PARTS, "-p", "SIMCM4", "--attach", "--flash-erase",
               "--region-clear", "--no-info-romdevs", "-g", "--pellow-port", str(PORT)])
check(rc == 1, f"attach with erase: rc {rc}", out)
check("Et:83: '-attach' (hot attach) is incompatible with flash operation.\n" in out, "attach with erase: Et:83", out)
check("Pc: (100) Target Operation Failed\n" in out, "attach with erase: progress line", out)

rc, out = run([os.path.join(BIN, "qorstub"), "-x", PARTS, "-p", "NOSUCH", "--connect", "--pellow-port", str(PORT)])
check(rc == 1, f"unknown part: rc {rc}", out)
check("Et:51: This MCU is not supported by the product (Failed on -p named Package (chip/board) lookup).\n" in out,
      "unknown part: Et:51", out)

with tempfile.TemporaryDirectory() as tmp:
    for name in os.listdir(BIN):
        src = os.path.join(BIN, name)
        if os.path.isfile(src) and name != "libpellowclient.so":
            shutil.copy2(src, tmp)
    rc, out = run([os.path.join(tmp, "qorstub"), "--connect"], preload=False)
    check(rc == 1, f"no client library: rc {rc}", out)
    check(re.search(r"^Et: Failed probe initialization - ", out, re.M) is not None, "no client library: Et line", out)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
