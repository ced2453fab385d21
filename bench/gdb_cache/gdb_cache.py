#!/usr/bin/env python3
# Runs bt and x/64xw $sp ten times in a halted gdb-multiarch session through qorstub's
# pipe, once with --cache ena and once without, on a copy of cm4.json with the USB timing
# model on, and prints USB packets per command for both and their ratio (the cached run
# should need at most half). GDB's own memory cache is flushed before each command, as a
# new stop would, so every command asks the server again.
# Usage: gdb_cache.py BIN_DIR WORK_DIR ELF
import json
import os
import shlex
import socket
import subprocess
import sys
import time

bin_dir, work, elf = sys.argv[1], sys.argv[2], sys.argv[3]
source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
REPEAT = 10
COMMON = os.path.join(source, "tests", "common")

with open(os.path.join(source, "simprobe", "configs", "cm4.json")) as f:
    config = json.load(f)
config["usb_timing"] = {"enabled": True}
os.makedirs(work, exist_ok=True)
config_path = os.path.join(work, "cm4-timed.json")
with open(config_path, "w") as f:
    json.dump(config, f)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def packets_per_command(cache):
    port = free_port()
    ctl_name = "gdb-cache-%d" % port
    env = dict(os.environ)
    env.update({"LD_PRELOAD": os.path.join(bin_dir, "libsimprobe.so"), "SIMPROBE_CONFIG": config_path,
                "SIMPROBE_CTL": "@" + ctl_name})
    env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0")
    stub = [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(source, "tests", "fixtures", "parts"), "-p",
            "SIMCM4", "--region-clear", "--no-info-romdevs", "--pellow-port", str(port)]
    if cache:
        stub += ["--cache", "ena"]
    script = os.path.join(work, "cache.gdb")
    with open(script, "w") as f:
        f.write("""set pagination off
set confirm off
load
break recurse
continue
continue
continue
python
import sys
sys.path.insert(0, %r)
from bench_ctl import usb_packets
usb_packets("%s")
for i in range(%d):
    for command in ("bt", "x/64xw $sp"):
        gdb.execute("maint flush dcache", to_string=True)
        gdb.execute(command, to_string=True)
print("RESULT %%d" %% usb_packets("%s"))
end
detach
""" % (COMMON, ctl_name, REPEAT, ctl_name))
    target = "target extended-remote | " + " ".join(shlex.quote(a) for a in stub) + " 2>/dev/null"
    # The probe server on the run's own port, without the default telnet ports.
    server = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--port", str(port), "--no-telnet-defaults"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        run = subprocess.run(["gdb-multiarch", "-batch", "-nx", "-ex", "file " + elf, "-ex", target, "-x", script],
                             env=env, capture_output=True, text=True, timeout=600)
    finally:
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    result = [l for l in run.stdout.splitlines() if l.startswith("RESULT ")]
    if not result:
        sys.exit("gdb_cache: no result\n" + run.stdout[-2000:] + run.stderr[-2000:])
    return int(result[0].split()[1]) / (2.0 * REPEAT)


plain = packets_per_command(False)
cached = packets_per_command(True)
print("gdb_cache: USB packets per command: %.1f without the read cache, %.1f with it" % (plain, cached))
print("gdb_cache: cached / uncached = %.2f (goal: at most 0.50)" % (cached / plain if plain else 0.0))
