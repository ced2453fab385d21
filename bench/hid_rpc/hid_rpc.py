#!/usr/bin/env python3
"""The HID request benchmark: pltool's `hid.rpc` of GLOBAL PROBETIME on the bench's KHID0001
with `hid.repeat 999` (1000 back-to-back requests through pltool's pool), run CALLS times in
one pltool run; the time of a run without those calls is taken off, so start-up does not
count. Against hid_rpc_floor's bare
hid_write/hid_read_timeout loop on the same device. Prints the requests per second of both,
their ratio (goal: at least 0.9) and the allocations per report that pltool's pool adds to
the bare loop's (goal: 0).
Usage: hid_rpc.py BIN_DIR SOURCE_DIR"""
import os
import subprocess
import sys
import tempfile
import time

N = 1000
CALLS = 20


def main():
    bin_dir, src = sys.argv[1], sys.argv[2]
    env = dict(os.environ, LD_PRELOAD=os.path.join(bin_dir, "libsimprobe.so"),
               SIMPROBE_CONFIG=os.path.join(src, "simprobe", "configs", "bralthid.json"),
               ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
    work = tempfile.mkdtemp()

    def pltool_seconds(calls):
        path = os.path.join(work, "r%d.mx" % calls)
        with open(path, "w") as f:
            f.write('set h (hid.openspec 0xffeb "/0x1fc9:0x143/KHID0001"!)\nhid.repeat %d!\n' % (N - 1))
            f.write('set r (hid.rpc h "\\x00\\x40"!)\n' * calls)
        best = None
        for _ in range(3):
            t0 = time.monotonic()
            subprocess.run([os.path.join(bin_dir, "pltool"), "-q", "-f", path], env=env, check=True,
                           capture_output=True, timeout=120)
            t = time.monotonic() - t0
            best = t if best is None else min(best, t)
        return best

    pool_s = max(pltool_seconds(CALLS) - pltool_seconds(0), 1e-6) / CALLS
    out = subprocess.run([os.path.join(bin_dir, "hid_rpc_floor"), "/dev/simprobe-hidraw-KHID0001", str(N * CALLS)],
                         env=env, check=True, capture_output=True, text=True, timeout=120).stdout
    vals = dict(line.split() for line in out.splitlines())
    bare_s = float(vals["bare_us"]) / 1e6 / CALLS
    print("hid_rpc: pltool hid.rpc     %8.0f requests/s" % (N / pool_s))
    print("hid_rpc: bare hidapi loop   %8.0f requests/s" % (N / bare_s))
    print("hid_rpc: ratio %.2f (goal >= 0.90)" % (bare_s / pool_s))
    if "pool_allocs_per_report" in vals:
        extra = float(vals["pool_allocs_per_report"]) - float(vals["bare_allocs_per_report"])
        print("hid_rpc: allocations per report added by the pool: %.3f (goal 0)" % max(extra, 0.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
