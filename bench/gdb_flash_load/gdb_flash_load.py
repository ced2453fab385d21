#!/usr/bin/env python3
# Loads a 256 KB flash image with gdb-multiarch through qorstub's pipe on a copy of
# cm4-flashtimed.json (USB timing and the flash controller's page-program, sector-erase
# times modelled), twice. Prints the first load's KB/s against the rate the modelled
# page-program time allows, and the unchanged reload's time against the first load's:
# the reload hashes the sectors on the target and writes nothing, so that ratio is small.
# Usage: gdb_flash_load.py BIN_DIR WORK_DIR FLASH_DIR [PORT]
import json
import os
import random
import re
import shlex
import subprocess
import sys
import time

bin_dir, work, flash_dir = sys.argv[1], sys.argv[2], sys.argv[3]
port = int(sys.argv[4]) if len(sys.argv) > 4 else 47250
source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
IMAGE = 256 * 1024
PAGE = 256  # the bench flash controller programs 256-byte pages

os.makedirs(work, exist_ok=True)
with open(os.path.join(source, "simprobe", "configs", "cm4-flashtimed.json")) as f:
    config = json.load(f)
config["targets"][0]["memory"][0]["backing_file"] = os.path.join(work, "flash.bin")
if os.path.exists(config["targets"][0]["memory"][0]["backing_file"]):
    os.remove(config["targets"][0]["memory"][0]["backing_file"])
config_path = os.path.join(work, "cm4-flashtimed.json")
with open(config_path, "w") as f:
    json.dump(config, f)
ctl = config["targets"][0]["devices"][0]
page_us = ctl["page_program_us"]

# The image: a vector table (SP in RAM, reset vector in the image) and random bytes, as
# one loadable section at 0.
rng = random.Random(256)
body = bytearray(rng.getrandbits(8) for _ in range(IMAGE))
body[0:8] = (0x20001000).to_bytes(4, "little") + (0x00000101).to_bytes(4, "little")
raw = os.path.join(work, "image.bin")
elf = os.path.join(work, "image.elf")
with open(raw, "wb") as f:
    f.write(body)
subprocess.run(["arm-none-eabi-objcopy", "-I", "binary", "-O", "elf32-littlearm", "-B", "arm",
                "--change-section-address", ".data=0", "--rename-section", ".data=.text,alloc,load,contents,code",
                raw, elf], check=True)

env = dict(os.environ)
env.update({"LD_PRELOAD": os.path.join(bin_dir, "libsimprobe.so"), "SIMPROBE_CONFIG": config_path})
env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0")
stub = [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(source, "tests", "fixtures", "parts"), "-p", "SIMCM4",
        "--no-info-romdevs", "--flash-dir", flash_dir, "--pellow-port", str(port), "--debug", "2"]


def load(tag):
    log = os.path.join(work, "stub-%s.log" % tag)
    target = "target extended-remote | " + " ".join(shlex.quote(a) for a in stub) + " 2>" + shlex.quote(log)
    t0 = time.time()
    run = subprocess.run(["gdb-multiarch", "-batch", "-nx", "-ex", "set osabi none", "-ex", "set remotetimeout 120", "-ex", "file " + elf,
                          "-ex", target, "-ex", "python import time; t = time.time()", "-ex", "load",
                          "-ex", "python print('LOADTIME %f' % (time.time() - t))", "-ex", "detach"],
                         env=env, capture_output=True, text=True, timeout=900)
    wall = time.time() - t0
    m = re.search(r"^LOADTIME ([0-9.]+)$", run.stdout, re.M)
    if run.returncode != 0 or m is None:
        sys.exit("gdb_flash_load: %s load failed\n%s%s" % (tag, run.stdout[-2000:], run.stderr[-2000:]))
    with open(log) as f:
        text = f.read()
    return float(m.group(1)), wall, text


first, first_wall, first_log = load("first")
again, again_wall, again_log = load("again")
kb = IMAGE / 1024.0
floor_kbs = PAGE / (page_us / 1e6) / 1024.0
written = len(re.findall(r"^Nt: (Erased/)?Wrote sector", again_log, re.M))
same = len(re.findall(r"^Nt: Verified-same sector", again_log, re.M))
print("gdb_flash_load: %d KB image, page program %d us per %d bytes" % (kb, page_us, PAGE))
print("  first load:  %.2f s, %.1f KB/s; page-program floor %.1f KB/s; ratio %.2f (1.00 = at the floor)"
      % (first, kb / first, floor_kbs, (kb / first) / floor_kbs))
print("  reload:      %.2f s; reload / first load %.3f; sectors written %d, verified same %d"
      % (again, again / first, written, same))
