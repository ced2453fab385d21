#!/usr/bin/env python3
# Dumps 64 KB of bench RAM with gdb-multiarch through qorstub's pipe on a copy of cm4.json
# with the USB timing model on, and prints USB packets per KB against the floor (two
# packets per DAP_TransferBlock of the most words one packet holds) and the dump's wall
# time against the modelled USB time of those floor packets.
# Usage: gdb_dump.py BIN_DIR WORK_DIR [PORT]
import json
import os
import shlex
import socket
import subprocess
import sys

bin_dir, work = sys.argv[1], sys.argv[2]


def free_port():
    # A port the kernel has just handed out and nobody listens on, for the probe server.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = int(sys.argv[3]) if len(sys.argv) > 3 else free_port()
source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BYTES = 64 * 1024
RAM = 0x20000000

with open(os.path.join(source, "simprobe", "configs", "cm4.json")) as f:
    config = json.load(f)
config["usb_timing"] = {"enabled": True}
os.makedirs(work, exist_ok=True)
config_path = os.path.join(work, "cm4-timed.json")
with open(config_path, "w") as f:
    json.dump(config, f)

probe = config["probes"][0]
packet_size = probe.get("packet_size", 64 if probe.get("kind") == "cmsis-dap-v1" else 512)
full_speed = probe.get("kind") == "cmsis-dap-v1" or probe.get("full_speed", False)
frame_s = 0.001 if full_speed else 0.000125

ctl_name = "gdb-dump-%d" % port
env = dict(os.environ)
env.update({"LD_PRELOAD": os.path.join(bin_dir, "libsimprobe.so"), "SIMPROBE_CONFIG": config_path,
            "SIMPROBE_CTL": "@" + ctl_name})
env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0")

stub = [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(source, "tests", "fixtures", "parts"), "-p", "SIMCM4",
        "--region-clear", "--no-info-romdevs", "--pellow-port", str(port)]
out_file = os.path.join(work, "dump.bin")
# The counters are read over the bench's control socket from inside GDB, right around the dump.
script = os.path.join(work, "dump.gdb")
with open(script, "w") as f:
    f.write("""set pagination off
python
import sys, time
sys.path.insert(0, %r)
from bench_ctl import usb_packets
usb_packets("%s")
t0 = time.time()
gdb.execute("dump binary memory %s 0x%x 0x%x")
dt = time.time() - t0
packets = usb_packets("%s")
print("RESULT %%f %%d" %% (dt, packets))
end
detach
""" % (os.path.join(source, "tests", "common"), ctl_name, out_file, RAM, RAM + BYTES, ctl_name))

target = "target extended-remote | " + " ".join(shlex.quote(a) for a in stub) + " 2>/dev/null"
run = subprocess.run(["gdb-multiarch", "-batch", "-nx", "-ex", "set osabi none", "-ex", target, "-x", script],
                     env=env, capture_output=True, text=True, timeout=600)
result = [l for l in run.stdout.splitlines() if l.startswith("RESULT ")]
if not result:
    sys.exit("gdb_dump: no result\n" + run.stdout[-2000:] + run.stderr[-2000:])
seconds, packets = float(result[0].split()[1]), int(result[0].split()[2])
kb = BYTES / 1024.0
per_block = (packet_size - 4) // 4
floor_packets = 2 * ((BYTES // 4 + per_block - 1) // per_block)
floor_seconds = floor_packets * frame_s
print("packet size %d, %s USB" % (packet_size, "full-speed" if full_speed else "high-speed"))
print("%-12s %12s %8s" % ("", "measured", "/floor"))
print("%-12s %12.3f %8.2f" % ("packets/KB", packets / kb, packets / float(floor_packets)))
print("%-12s %12.3f %8.2f" % ("seconds", seconds, seconds / floor_seconds))
