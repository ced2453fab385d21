#!/usr/bin/env python3
"""The spool benchmark: a copy of bralthid.json whose KHID0001 serves a large SWO file far
faster than it can be read (so a full buffer is always waiting), and bralthid_spool_bench
on it: the trace spool against the bare lockstep request rate, and the analog spool at
10 kHz into binprot against the configured rate.
Usage: bralthid_spool.py BIN_DIR SOURCE_DIR [SECONDS]"""
import json
import os
import subprocess
import sys
import tempfile


def main():
    bin_dir, src = sys.argv[1], sys.argv[2]
    secs = sys.argv[3] if len(sys.argv) > 3 else "2"
    work = tempfile.mkdtemp()
    swo = os.path.join(work, "swo.bin")
    with open(swo, "wb") as f:
        f.write(os.urandom(48 * 1024 * 1024))
    with open(os.path.join(src, "simprobe", "configs", "bralthid.json")) as f:
        cfg = json.load(f)
    for p in cfg["probes"]:
        if "swo_file" in p:
            p["swo_file"] = os.path.join(src, "tests", "bralthid", "swo.bin")
    probe = next(p for p in cfg["probes"] if p.get("serial") == "KHID0001")
    probe.update(swo_file=swo, swo_rate=1000000000, report_size=64)
    path = os.path.join(work, "bench.json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    env = dict(os.environ, LD_PRELOAD=os.path.join(bin_dir, "libsimprobe.so"), SIMPROBE_CONFIG=path,
               ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
    return subprocess.run([os.path.join(bin_dir, "bralthid_spool_bench"), "/dev/simprobe-hidraw-KHID0001", secs],
                          env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
