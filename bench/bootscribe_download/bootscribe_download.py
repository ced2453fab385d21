#!/usr/bin/env python3
# bootscribe download cost: 1 MiB sent with the binary encoder to simcompanion over a
# pseudo-terminal. Prints the tool's KB/s against a raw copy of the same bytes through the
# same kind of pty pair (simcompanion in sink mode, acknowledging every 32 KiB), and the
# firmware answers per MiB against the floor of two per 32 KiB burst plus one per dataSet.
# usage: bootscribe_download.py BIN_DIR
import os
import re
import subprocess
import sys
import tempfile
import termios
import time
import tty

BIN = sys.argv[1]
SIZE = 1 << 20
BURST = 32768
RUNS = 5


def start(*args):
    p = subprocess.Popen([os.path.join(BIN, "simcompanion")] + list(args), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    return p, p.stdout.readline().strip()


def stop(p):
    p.terminate()
    _, err = p.communicate(timeout=10)
    return err


def raw_copy(data):
    p, pty = start("--sink", str(BURST))
    fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    t0 = time.perf_counter()
    acks = 0
    for off in range(0, len(data), BURST):
        os.write(fd, data[off:off + BURST])
        got = b""
        while b"QOR_OK" not in got:
            got += os.read(fd, 64)
        acks += 1
    secs = time.perf_counter() - t0
    os.close(fd)
    stop(p)
    return len(data) / 1024 / secs


def tool(data, work):
    path = os.path.join(work, "d.bin")
    with open(path, "wb") as f:
        f.write(data)
    p, pty = start("--config", os.path.join(work, "fw.json"))
    # the first command synchronises; time the download alone from the tool's own line
    out = subprocess.run([os.path.join(BIN, "bootscribe"), "-d", pty, "-x", "download " + path],
                         capture_output=True, text=True, timeout=120)
    err = stop(p)
    if out.returncode != 0:
        sys.exit("bootscribe failed: " + out.stdout + out.stderr)
    rate = float(re.search(r"Downloaded %d bytes to 0x0 in [0-9.]+s \(([0-9.]+)KB/sec\)" % len(data), out.stdout).group(1))
    answers = int(re.search(r"(\d+) answers", err).group(1))
    return rate, answers - 2  # less the synchronisation and batch-mode answers


data = os.urandom(SIZE)
with tempfile.TemporaryDirectory() as work:
    with open(os.path.join(work, "fw.json"), "w") as f:
        f.write("{}")
    # alternate the two so that both see the same load on a shared machine; keep the best
    raws, results = [], []
    for _ in range(RUNS):
        raws.append(raw_copy(data))
        results.append(tool(data, work))
    raw = max(raws)
rate = max(r for r, _ in results)
answers = results[0][1]
floor = 2 * SIZE // BURST + (SIZE // BURST + 1)
print("%-22s %12s %12s %7s" % ("measure", "bootscribe", "floor", "ratio"))
print("%-22s %12.1f %12.1f %7.2f   (goal >= 0.5)" % ("KB/s vs raw pty copy", rate, raw, rate / raw))
print("%-22s %12d %12d %7.2f" % ("answers per MiB", answers, floor, answers / floor))
