#!/usr/bin/env python3
# On a copy of cm4.json with the USB timing model on: one mem.read of the 512 KB flash at 0
# through cm.debugmem32 (four 128 KB pieces), as USB packets per KB against the block-read
# floor (two packets per DAP_TransferBlock of (packet size - 4) / 4 words; goal at most
# 1.3); and 500 memap.rw1q with one memap.flush against 500 memap.rw1, as the ratio of their
# USB packets (goal at least 20: the queued reads travel as one batch). Packets of a run
# that only connects are taken off each figure.
# Usage: dbgtool_mem.py BIN_DIR SOURCE_DIR
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "common"))
from dbgtool_bench import Board  # noqa: E402

BYTES = 512 * 1024
KB = BYTES / 1024.0
PACKET = 512  # the CMSIS-DAP v2 probe of cm4.json
FLOOR = 2 * 256 / ((PACKET - 4) // 4)

bin_dir, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def timing_on(c):
    c["usb_timing"]["enabled"] = True


board = Board(bin_dir, source, patch=timing_on)


def packets():
    total = 0
    for v in board.ctl_json("counters", "--reset").values():
        total += v["out_packets"] + v["in_packets"]
    return total


def run(script, want):
    packets()
    rc, out, err = board.dbgtool(script, flash=False)
    n = packets()
    if want not in out.splitlines():
        sys.exit("dbgtool_mem: '%s' missing:\n%s%s" % (want, out[-2000:], err[-2000:]))
    return n


try:
    # The bench's control socket opens with the first probe session.
    board.dbgtool('io.fprintf io.out "connected\\n" <>!\n', flash=False)
    base = run('io.fprintf io.out "connected\\n" <>!\n', "connected")
    read = run('io.fprintf io.out "read %%d\\n" <(len (mem.read (cm.debugmem32!) 0 %d!)!)>!\n' % BYTES,
               "read %d" % BYTES) - base
    queued = run('for <0 .. 499> [i]:{memap.rw1q (0x20000000 + 4 * i)!}\n'
                 'io.fprintf io.out "flush %v\\n" <(memap.flush!)>!\n', "flush TRUE") - base
    single = run('for <0 .. 499> [i]:{memap.rw1 (0x20000000 + 4 * i)!}\n'
                 'io.fprintf io.out "single %v\\n" <cm.lasterr>!\n', "single NULL") - base
finally:
    board.close()
    shutil.rmtree(board.tmp, ignore_errors=True)

print("512 KB read through cm.debugmem32: %.2f USB packets per KB, floor %.2f: %.2f x floor (goal <= 1.3)"
      % (read / KB, FLOOR, read / KB / FLOOR))
print("500 reads: queued %d USB packets, immediate %d: ratio %.1f (goal >= 20)"
      % (queued, single, single / float(max(queued, 1))))
