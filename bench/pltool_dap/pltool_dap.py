#!/usr/bin/env python3
"""The pltool DAP benchmark (see run.sh): starts pellowserv on the bench (cm4.json with USB
timing) on a free port, runs one pltool script that opens the probe, reads 64 KiB with
`bus.rmw` and then queues 1024 `bus.qrd32` reads and flushes them, taking the bench's
packet counters between the phases, and prints the ratios against their floors."""
import json
import os
import re
import sys
import tempfile

KIB = 64
WORDS_PER_BLOCK_READ = 127  # DAP_TransferBlock words per read command with 512-byte packets


def main():
    bin_dir, src = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.join(src, "tests", "common"))
    from pltool_bench import bench_server, free_port, probe_prelude, run_script  # noqa: E402

    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        config = json.load(open(os.path.join(src, "simprobe", "configs", "cm4.json")))
        config["usb_timing"] = {"enabled": True}
        config_path = os.path.join(work, "cm4-timed.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        ctl = "@pltool-dap-%d" % os.getpid()
        env = dict(os.environ, SIMPROBE_CONFIG=config_path, SIMPROBE_CTL=ctl, TMPDIR=work,
                   ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
        with bench_server(bin_dir, port, env):
            ctl_cmd = os.path.join(bin_dir, "simprobe-ctl") + " counters --reset > " + os.path.join(work, "c%d.json")
            lines = probe_prelude(port)
            lines += ['sys.runrc "%s"!' % (ctl_cmd % 0), "bus.trace TRUE!",
                      'io.fprintf io.out "phase rmw\\n" <>!',
                      "set d (bus.rmw 1 0 0x20000000 %d!)" % (KIB * 256),
                      'io.fprintf io.out "phase end %v\\n" <(len d!)>!',
                      'sys.runrc "%s"!' % (ctl_cmd % 1),
                      "bus.queue 1 0 TRUE!", 'io.fprintf io.out "phase qrd\\n" <>!']
            lines += ["bus.qrd32 1 0 0x%X NULL!" % (0x20000000 + 4 * (i % 4096)) for i in range(1024)]
            lines += ["bus.flush 1 0!", 'io.fprintf io.out "phase end %v\\n" <pl.lasterr>!',
                      'sys.runrc "%s"!' % (ctl_cmd % 2)]
            pl = run_script(os.path.join(bin_dir, "pltool"), os.path.join(work, "bench.mx"), lines, env, 900, cwd=work)
            counters = []
            for i in (1, 2):
                try:
                    (serial, c), = json.load(open(os.path.join(work, "c%d.json" % i))).items()
                    counters.append(c["out_packets"] + c["in_packets"])
                except (OSError, ValueError):
                    counters.append(None)
    out = pl.stdout
    rmw = re.search(r"^phase rmw\n(.*?)^phase end (\d+)\n", out, re.M | re.S)
    qrd = re.search(r"^phase qrd\n(.*?)^phase end (\d+)\n", out, re.M | re.S)
    if not rmw or not qrd or rmw.group(2) != str(KIB * 1024) or qrd.group(2) != "0" or None in counters:
        print("pltool_dap: a run failed (%s %s %s)\n" % (rmw and rmw.group(2), qrd and qrd.group(2), counters) + pl.stderr[-2000:],
              file=sys.stderr)
        return 1
    repeats = len(re.findall(r"^pltool: repeat rd ", rmw.group(1), re.M))
    starts = len(re.findall(r"^pltool: start ", qrd.group(1), re.M))
    packets_floor = 2.0 * 256 / WORDS_PER_BLOCK_READ
    print("bus.rmw %d KiB: %d REPEATREADDPAP requests, %.2f per KiB (floor 1): ratio %.2f"
          % (KIB, repeats, repeats / KIB, repeats / KIB))
    print("bus.rmw %d KiB: %d USB packets, %.2f per KiB (floor %.2f): ratio %.2f"
          % (KIB, counters[0], counters[0] / KIB, packets_floor, counters[0] / KIB / packets_floor))
    print("1024 bus.qrd32 + bus.flush: %d STARTTRANSFERS requests per batch (floor 1): ratio %.2f"
          % (starts, starts / 1.0))
    print("1024 bus.qrd32 + bus.flush: %d USB packets" % counters[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
