#!/usr/bin/env python3
# The cache plug-ins in qorstub on the bench: the default plug-in of a TRV40Q part on the
# simulated Cortex-M7 (report lines at connect, both caches off after a GDB session's
# set-up, its data cache cleaned through DCCISW alone), and --cachelib on a Cortex-M4 with a
# two-bus controller and a CPCR2 register.
import atexit
import json
import os
import re
import shutil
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
PRELOAD = os.environ.get("PELLOW_SIM_PRELOAD", os.path.join(BIN, "libsimprobe.so"))
failures = []


def check(cond, what, out=""):
    if not cond:
        failures.append(what + ("\n" + out if out else ""))


def env_for(config, preload=True):
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    env["SIMPROBE_CONFIG"] = os.path.join(SRC, "simprobe", "configs", config)
    env["LD_PRELOAD"] = PRELOAD if preload else ""
    # A loaded machine answers slowly: the client library waits up to 20 s for a reply.
    env.setdefault("FMK_DEBUG_SRV_TO_MS", "20000")
    return env


def run(args, env):
    for _ in range(3):
        p = subprocess.run(args, env=env, capture_output=True, text=True, timeout=300)
        out = p.stdout + p.stderr
        if "failed to connect to new server" not in out:
            break
        time.sleep(1)
    return p.returncode, out


def stub(part, *more):
    return [os.path.join(BIN, "qorstub"), "-x", PARTS, "-p", part, "--region-clear", "--no-info-romdevs",
            "--pellow-port", str(PORT)] + list(more)


def gdb_words(config, part, addresses, *more):
    target = "target extended-remote | env LD_PRELOAD=%s %s" % (PRELOAD, " ".join(stub(part, *more)))
    # The cache registers lie in a gap of the memory map, which the stub serves as RAM.
    args = ["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "set osabi none", "-ex", "file " + ELF,
            "-ex", target]
    for a in addresses:
        args += ["-ex", "x/xw 0x%08X" % a]
    args += ["-ex", "detach"]
    rc, out = run(args, env_for(config, preload=False))
    words = {}
    for a in addresses:
        m = re.search(r"^0x%08x:\s+0x([0-9a-f]{8})$" % a, out, re.M | re.I)
        words[a] = int(m.group(1), 16) if m else None
    return rc, out, words


# Default selection on the M7: report lines at connect...
rc, out = run(stub("TRV40QSIM", "--connect"), env_for("cm7-cache.json"))
check(rc == 0, "M7 connect: rc %d" % rc, out)
for text in ("Rev. 1.2  DTCM: 64KB  ITCM: 128KB", "Level 1 Cache Type: Instruction+Data"):
    check(text in out, "M7 connect: " + text, out)
check(re.search(r"ICache 16K:.*NumSets:  256 Assoc:   2 LineSize:  8", out) is not None, "M7: ICache line", out)
check(re.search(r"DCache 32K:.*Assoc:   4", out) is not None, "M7: DCache line", out)

# ...and both caches off once a GDB session has set the chip up, the data cache cleaned on
# the way: every set/way operand goes to DCCISW (32 KB, 4 ways, 32-byte lines: 1024 operands
# per walk, sets and ways counted down), and no write runs on into ITCMCR, DTCMCR or the
# registers after them (the bench logs each write to that block).
CCR = 0xE000ED14
work = tempfile.mkdtemp(prefix="cache-plugins-")
atexit.register(shutil.rmtree, work, True)
log = os.path.join(work, "l1-writes.txt")
with open(os.path.join(SRC, "simprobe", "configs", "cm7-cache.json")) as f:
    m7 = json.load(f)
m7["targets"][0]["core"]["l1"]["write_log"] = log
m7_config = os.path.join(work, "cm7-cache-log.json")
with open(m7_config, "w") as f:
    json.dump(m7, f)
rc, out, w = gdb_words(m7_config, "TRV40QSIM", [CCR])
check(rc == 0 and w[CCR] is not None and w[CCR] & 0x30000 == 0, "M7: CCR IC and DC clear after set-up", out)
writes = [tuple(int(x, 16) for x in line.split()) for line in open(log)] if os.path.exists(log) else []
DCCISW = 0xE000EF74
ops = [v for a, v in writes if a == DCCISW]
check(rc == 0 and len(ops) >= 1024 and len(ops) % 1024 == 0, "M7: whole set/way walks to DCCISW (%d operands)" % len(ops), out)
check(ops[:1] == [0xC0001FE0] and ops[1023:1024] == [0], "M7: walk from set 255 way 3 down to 0 %s" % ops[:2])
stray = sorted({a for a, v in writes if a not in (DCCISW, 0xE000EF50)})
check(not stray, "M7: writes outside DCCISW and ICIALLU: %s" % ["0x%08X" % a for a in stray[:8]])

# --cachelib on the M4 bench with both controllers.
PC, PS, CPCR2 = 0xE0082000, 0xE0082800, 0xE0080034
rc, out, w = gdb_words("cm4-caches.json", "SIMCM4", [PC, PS], "--cachelib", "libdravint.so")
check("Rev. 0.1  GELMOR" in out, "dravint report line", out)
check(w[PC] == 0 and w[PS] == 0, "dravint: both caches cleaned and off %s" % w, out)

rc, out, w = gdb_words("cm4-caches.json", "SIMCM4", [CPCR2], "--cachelib", "libsolvenk.so")
check("CPCR2  SCSIZ: 4KB  CCSIZ: 4KB" in out, "solvenk report line", out)
check(w[CPCR2] is not None and w[CPCR2] & 0x808 == 0x808, "solvenk: both disable bits set %s" % w, out)

rc, out, w = gdb_words("cm4-caches.json", "SIMCM4", [PC, PS, CPCR2], "--cachelib", "libtesmar.so")
check("Rev." not in out, "tesmar on an M4: no plug-in line", out)
check(w == {PC: 1, PS: 1, CPCR2: 0x3030}, "tesmar on an M4: registers untouched %s" % w, out)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
