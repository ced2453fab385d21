#!/usr/bin/env python3
# The command-line load row of the flash_program benchmark: qorstub --flash-load of 128 KB
# of random data (as a binary at 0) over erased flash, through its own probe server on a
# copy of cm4-flashtimed.json (the flash controller's busy times modelled, USB timing on).
# Columns as the flashprog rows: the load time (from "Nt: Loaded ... in Nms") against the
# controller's modelled busy time, USB packets per KB against the CMSIS-DAP write floor (two
# packets per DAP_TransferBlock of 126 words) for all packets (the packets of a session that
# only connects are taken off) and for DAP_TransferBlock packets alone, and the time of the
# same load again (every sector found unchanged by its hash) against the first.
# Usage: qorstub_load.py BIN_DIR WORK_DIR
import json
import os
import re
import socket
import subprocess
import sys
import time

bin_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
flash_dir = os.path.join(bin_dir, "..", "tests", "Flash")
BYTES = 128 * 1024
KB = BYTES / 1024.0
FLOOR = 2 * 256 / 126.0
TRANSFER_BLOCK = "0x06"

os.makedirs(work, exist_ok=True)
with open(os.path.join(source, "simprobe", "configs", "cm4-flashtimed.json")) as f:
    config = json.load(f)
backing = os.path.join(work, "qorstub-flash.bin")
if os.path.exists(backing):
    os.remove(backing)
for m in config["targets"][0]["memory"]:
    if m["kind"] == "flash":
        m["backing_file"] = backing
config_path = os.path.join(work, "qorstub-flashtimed.json")
with open(config_path, "w") as f:
    json.dump(config, f)
image = os.path.join(work, "qorstub-image.bin")
with open(image, "wb") as f:
    f.write(os.urandom(BYTES))

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
ctl = "@qorstub-load-%d" % os.getpid()
env = dict(os.environ, LD_PRELOAD=os.path.join(bin_dir, "libsimprobe.so"), SIMPROBE_CONFIG=config_path,
           SIMPROBE_CTL=ctl)
env.pop("SIMPROBE_LOG", None)
env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0")
server = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--port", str(port), "--no-telnet-defaults"],
                          cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
keeper = None
for _ in range(100):
    try:
        keeper = socket.create_connection(("127.0.0.1", port))
        break
    except OSError:
        time.sleep(0.1)
if keeper is None:
    server.kill()
    sys.exit("qorstub_load: pellowserv did not start on port %d" % port)

client_env = dict(os.environ)
for k in ("LD_PRELOAD", "SIMPROBE_CONFIG", "SIMPROBE_LOG", "FMK_DEBUG_FLASHPOLL_MS"):
    client_env.pop(k, None)
client_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")


def bench_ctl(*args):
    out = subprocess.run([os.path.join(bin_dir, "simprobe-ctl")] + list(args), env=dict(os.environ, SIMPROBE_CTL=ctl),
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def packets(counters):
    total = data = 0
    for v in counters.values():
        total += v["out_packets"] + v["in_packets"]
        c = v.get("commands", {}).get(TRANSFER_BLOCK)
        if c:
            data += c["out_packets"] + c["in_packets"]
    return total, data


def busy_ms(flash):
    ms = 0.0
    for target in flash.values():
        devices = target.values() if all(isinstance(v, dict) for v in target.values()) else [target]
        for d in devices:
            ms += float(d.get("busy_ms", 0))
    return ms


def qorstub(*words):
    args = [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(source, "tests", "fixtures", "parts"), "-p",
            "SIMCM4", "--no-info-romdevs", "--pellow-port", str(port), "--flash-dir", flash_dir] + list(words)
    run = subprocess.run(args, env=client_env, capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        sys.exit("qorstub_load: qorstub %s failed:\n%s" % (" ".join(words), run.stderr[-3000:]))
    return run.stderr + run.stdout


def loaded_ms(out):
    m = re.search(r"^Nt: Loaded 0x[0-9A-F]+ bytes in (\d+)ms", out, re.M)
    if m is None:
        sys.exit("qorstub_load: no load time in:\n%s" % out[-3000:])
    return int(m.group(1))


try:
    qorstub("--flash-mass-erase")
    bench_ctl("counters", "--reset")
    qorstub("--connect")
    base_total, base_data = packets(bench_ctl("counters", "--reset"))
    bench_ctl("flash", "--reset")
    first = loaded_ms(qorstub("--flash-load", image, "--base", "0"))
    flash = bench_ctl("flash", "--reset")
    total, data = packets(bench_ctl("counters", "--reset"))
    again = loaded_ms(qorstub("--flash-load", image, "--base", "0"))
    row = ("qorstub load", "default", first / max(busy_ms(flash), 1e-3), (total - base_total) / KB / FLOOR,
           (data - base_data) / KB / FLOOR, again / float(max(first, 1)))
finally:
    keeper.close()
    server.terminate()
    server.wait()

print("%-14s %-10s %14.2f %14.2f %14.2f %14.2f" % row)
