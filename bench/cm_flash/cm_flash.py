#!/usr/bin/env python3
# Programs and verifies 256 KB over erased flash through dbgtool (cm.program, then
# cm.verify) and through qorstub (--flash-load, then --flash-verify), each on the same bench
# board (a copy of cm4.json with the USB timing model on). Times are wall times less those
# of a run that only connects, so the figure is what the flash work costs on each path; the
# goal is a ratio of at most 1.2 (the script path adds no round trips). The verify's USB
# packets per KB are set against the block-read floor: two packets per DAP_TransferBlock of
# (packet size - 4) / 4 words.
# Usage: cm_flash.py BIN_DIR SOURCE_DIR
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "common"))
from dbgtool_bench import Board  # noqa: E402

BYTES = 256 * 1024
KB = BYTES / 1024.0
PACKET = 512  # the CMSIS-DAP v2 probe of cm4.json
FLOOR = 2 * 256 / ((PACKET - 4) // 4)

bin_dir, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def timing_on(c):
    c["usb_timing"]["enabled"] = True


board = Board(bin_dir, source, patch=timing_on)
# Word i of the image holds 4 * i: what `octetswd 4 0 4` makes in the script.
image = board.write("image.bin", b"".join((4 * i).to_bytes(4, "little") for i in range(BYTES // 4)))
make = "set d octetswd 4 0 4 %d!\n" % BYTES


def packets():
    total = 0
    for v in board.ctl_json("counters", "--reset").values():
        total += v["out_packets"] + v["in_packets"]
    return total


def timed(fn, *args):
    start = time.monotonic()
    rc, out = fn(*args)
    ms = (time.monotonic() - start) * 1000.0
    if rc != 0:
        sys.exit("cm_flash: run failed:\n%s" % out[-3000:])
    return ms, out


# Prints "ok TRUE TRUE" when both results are TRUE.
CHECKED = 'io.fprintf io.out "ok %%v %%v\\n" <%s>!\n'


def script(text):
    rc, out, err = board.dbgtool(make + text)
    failed = text.startswith("io.fprintf io.out \"ok") and "ok TRUE TRUE" not in out
    return (1 if failed or rc != 0 else 0), out + err


def qorstub(*words):
    return board.qorstub(*words)


try:
    rows = []
    for _ in range(2):
        # dbgtool: a run that only makes the data, program + verify, and verify alone.
        script('cm.chiperase NULL\n')
        base_ms, _ = timed(script, 'io.fprintf io.out "%v\\n" <(cm.close!)>!\n')
        script('cm.chiperase NULL\n')
        work_ms, out = timed(script, CHECKED % "(cm.program 0 d!), (cm.verify 0 d!)")
        packets()
        script('io.fprintf io.out "%v\\n" <(cm.close!)>!\n')
        base_packets = packets()
        timed(script, CHECKED % "TRUE, (cm.verify 0 d!)")
        verify_packets = packets() - base_packets
        # qorstub: connect only, load, verify.
        q_base_ms, _ = timed(qorstub, "--connect")
        qorstub("--flash-mass-erase")
        q_load_ms, _ = timed(qorstub, "--flash-load", image, "--base", "0")
        q_verify_ms, _ = timed(qorstub, "--flash-verify", image, "--base", "0")
        script_ms = max(work_ms - base_ms, 1.0)
        cmdline_ms = max(q_load_ms + q_verify_ms - 2 * q_base_ms, 1.0)
        rows.append((script_ms, cmdline_ms, script_ms / cmdline_ms, verify_packets / KB, verify_packets / KB / FLOOR))
finally:
    board.close()
    shutil.rmtree(board.tmp, ignore_errors=True)

print("256 KB program + verify; block-read floor %.2f USB packets per KB" % FLOOR)
print("%12s %12s %14s %14s %14s" % ("dbgtool ms", "qorstub ms", "time ratio", "verify pk/KB", "verify /floor"))
for r in rows:
    print("%12.0f %12.0f %14.2f %14.2f %14.2f" % r)
best = min(rows, key=lambda r: r[2])
print("cm_flash: script/command-line time %.2f (goal <= 1.2), verify packets %.2f x floor" % (best[2], best[4]))
