#!/usr/bin/env python3
# Block transfer cost: the probe server on the simulated bench writes 64 KB (four op 40s)
# and reads it back (four op 39s) on a 64-byte-report probe and a 512-byte-packet probe;
# the bench's packet counters give USB packets per KB, printed against the CMSIS-DAP floor.
# usage: block_transfer.py BIN_DIR SOURCE_DIR
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

BIN, SRC = sys.argv[1], sys.argv[2]
ADDRESS = 0x20000000
PIECE = 16384
PIECES = 4
KB = PIECE * PIECES / 1024

# (config, port, words per DAP_TransferBlock read, written) for 64-byte reports and
# 512-byte packets: two packets per command. The own-protocol HID probe carries
# (L - 10) / 4 = 13 words per 64-byte report either way.


def free_port():
    # A port the kernel has just handed out and nobody listens on, for the probe server.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PROBES = [("cm4-v1.json", free_port(), 15, 14), ("cm4.json", free_port(), 127, 126),
          ("pellow-hid.json", free_port(), 13, 13)]


def floor(words_per_command):
    return 2 * 256 / words_per_command


def run(config, port):
    work = tempfile.mkdtemp(prefix="block_transfer.")
    ctl = "@block-transfer-%d-%d" % (os.getpid(), port)
    env = dict(os.environ, LD_PRELOAD=os.path.join(BIN, "libsimprobe.so"),
               SIMPROBE_CONFIG=os.path.join(SRC, "simprobe", "configs", config), SIMPROBE_CTL=ctl)
    env.pop("SIMPROBE_LOG", None)
    # A sanitized build must accept the bench being preloaded ahead of its runtime.
    env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0")
    server = subprocess.Popen([os.path.join(BIN, "pellowserv"), "--port", str(port), "--no-telnet-defaults"],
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
        sys.exit("pellowserv did not start on port %d" % port)

    def rpc(*ops):
        out = subprocess.run([os.path.join(BIN, "pelrpc"), "--port", str(port)] + list(ops),
                             capture_output=True, text=True, check=True).stdout
        return out.splitlines()

    def counters():
        cenv = dict(os.environ, SIMPROBE_CTL=ctl)
        out = subprocess.run([os.path.join(BIN, "simprobe-ctl"), "counters", "--reset"], env=cenv,
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out)

    data = os.urandom(PIECE * PIECES)
    files = []
    for i in range(PIECES):
        path = os.path.join(work, "piece%d.bin" % i)
        with open(path, "wb") as f:
            f.write(data[i * PIECE:(i + 1) * PIECE])
        files.append(path)

    try:
        status = rpc("26 1 0 5")
        if "status=0x00" not in status[0]:
            sys.exit("%s: connect failed: %s" % (config, status[0]))
        counters()
        writes = rpc(*["40 1 0 %d %d file:%s" % (ADDRESS + i * PIECE, PIECE, files[i]) for i in range(PIECES)])
        written = counters()
        reads = rpc(*["39 1 0 %d %d" % (ADDRESS + i * PIECE, PIECE) for i in range(PIECES)])
        read = counters()
    finally:
        keeper.close()
        server.terminate()
        server.wait()

    for line in writes + reads:
        if "status=0x00" not in line:
            sys.exit("%s: request failed: %s" % (config, line[:120]))
    back = b"".join(bytes.fromhex(re.search(r"payload=([0-9a-f]*)", l).group(1)) for l in reads)
    if back != data:
        sys.exit("%s: the data read back differs from the data written" % config)

    def packets(c):
        (serial, v), = c.items()
        return serial, v["out_packets"] + v["in_packets"]

    serial, wp = packets(written)
    _, rp = packets(read)
    return serial, wp / KB, rp / KB


print("%-10s %-6s %12s %12s %7s" % ("probe", "dir", "packets/KB", "floor", "ratio"))
for config, port, rwords, wwords in PROBES:
    serial, write_kb, read_kb = run(config, port)
    for direction, measured, fl in (("write", write_kb, floor(wwords)), ("read", read_kb, floor(rwords))):
        print("%-10s %-6s %12.2f %12.2f %7.2f" % (serial, direction, measured, fl, measured / fl))
