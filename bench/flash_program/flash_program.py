#!/usr/bin/env python3
# Programs 128 KB of random data over erased flash with flashprog through its own probe
# server on a copy of cm4-flashtimed.json (the flash controller's busy times modelled,
# USB timing on), for simtest and simtest-multi, at the default poll period and at 1 ms.
# Per row: the program time against the controller's modelled busy time (how much the
# host adds), USB packets per KB against the CMSIS-DAP write floor (two packets per
# DAP_TransferBlock of 126 words) for all packets (mailbox polls included; the packets of
# a bare start and end are taken off) and for DAP_TransferBlock packets alone, and the
# time to program the same image again with sector hashing against the first time.
# Usage: flash_program.py BIN_DIR WORK_DIR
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
FLOOR = 2 * 256 / 126.0  # packets per KB: 256 words per KB, 126 words per DAP_TransferBlock
TRANSFER_BLOCK = "0x06"

os.makedirs(work, exist_ok=True)
with open(os.path.join(source, "simprobe", "configs", "cm4-flashtimed.json")) as f:
    config = json.load(f)
backing = os.path.join(work, "flash.bin")
if os.path.exists(backing):
    os.remove(backing)
for m in config["targets"][0]["memory"]:
    if m["kind"] == "flash":
        m["backing_file"] = backing
config_path = os.path.join(work, "flashtimed.json")
with open(config_path, "w") as f:
    json.dump(config, f)
image = os.path.join(work, "image.bin")
with open(image, "wb") as f:
    f.write(os.urandom(BYTES))

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
ctl = "@flash-program-%d" % os.getpid()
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
    sys.exit("flash_program: pellowserv did not start on port %d" % port)

client_env = dict(os.environ)
for k in ("LD_PRELOAD", "SIMPROBE_CONFIG", "SIMPROBE_LOG", "FMK_DEBUG_FLASHPOLL_MS"):
    client_env.pop(k, None)
client_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
# A command's time-out only bounds a hung driver; a loaded machine (sanitized builds beside
# other work) must not turn a slow ProgramPage of a multi-page buffer into a failed row.
client_env["FMK_DEBUG_PROGRAM_MS"] = "20000"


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


def flashprog(driver, extra_env, *ops, hashing=False):
    # The bench part gives the session its memory map, so the DAP stride is set up as the
    # debug server does it.
    args = [os.path.join(bin_dir, "flashprog"), "--flash-dir", flash_dir, "--pellow-port", str(port),
            "-x", os.path.join(source, "tests", "fixtures", "parts"), "-p", "SIMCM4"]
    if not hashing:
        args.append("--no-flash-hashing")
    run = subprocess.run(args + [driver] + list(ops), env=dict(client_env, **extra_env), capture_output=True,
                         text=True, timeout=600)
    if run.returncode != 0:
        sys.exit("flash_program: flashprog %s %s failed:\n%s%s" % (driver, " ".join(ops), run.stdout[-2000:],
                                                                 run.stderr[-2000:]))
    return run.stdout


def op_ms(out, op):
    m = re.search(r"^flashprog: %s - OK \((\d+) ms\)$" % re.escape(op), out, re.M)
    if m is None:
        sys.exit("flash_program: no time for '%s' in:\n%s" % (op, out))
    return int(m.group(1))


program = "program 0x0 %s" % image
rows = []
try:
    for driver in ("simtest.elf", "simtest-multi.elf"):
        for label, extra in (("default", {}), ("poll 1 ms", {"FMK_DEBUG_FLASHPOLL_MS": "1"})):
            flashprog(driver, extra, "start", "mass", "end")
            bench_ctl("counters", "--reset")
            flashprog(driver, extra, "start", "end")
            base_total, base_data = packets(bench_ctl("counters", "--reset"))
            bench_ctl("flash", "--reset")
            out = flashprog(driver, extra, "start", program, "end")
            flash = bench_ctl("flash", "--reset")
            total, data = packets(bench_ctl("counters", "--reset"))
            first = op_ms(out, program)
            again = op_ms(flashprog(driver, extra, "start", program, "end", hashing=True), program)
            rows.append((driver[:-4], label, first / max(busy_ms(flash), 1e-3), (total - base_total) / KB / FLOOR,
                         (data - base_data) / KB / FLOOR, again / float(max(first, 1))))
finally:
    keeper.close()
    server.terminate()
    server.wait()

print("128 KB over erased flash; floor %.2f USB packets per KB" % FLOOR)
print("%-14s %-10s %14s %14s %14s %14s" % ("driver", "poll", "time/modelled", "packets/floor", "data/floor",
                                           "rehash/first"))
for r in rows:
    print("%-14s %-10s %14.2f %14.2f %14.2f %14.2f" % r)
goal = [r for r in rows if r[0] == "simtest-multi" and r[1] == "default"][0]
print("flash_program: host overhead %.2f x modelled, data packets %.2f x floor" % (goal[2], goal[4]))
