#!/usr/bin/env python3
"""The SWO spool benchmark (see run.sh): one pltool run on the counting program's board
spools 3 s of trace, halts the core, reads the program's counter, drains what was on
its way and spools idle; the
bench's USB log gives the SWO data commands of the idle part."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "common"))
from pltool_bench import free_port  # noqa: E402

TURNS = 0x20000000  # the counting program's `turns` (its first and only RAM variable)
DAP_SWO_DATA = "1c"
SPOOL_S, IDLE_S, SETTLE_S = 3, 6, 2  # the idle rate is counted after SETTLE_S of back-off


def main():
    build = sys.argv[1]
    bin_dir = os.path.join(build, "bin")
    with tempfile.TemporaryDirectory() as work:
        log = os.path.join(work, "usb.log")
        env = dict(os.environ, LD_PRELOAD=os.path.join(bin_dir, "libsimprobe.so"), TMPDIR=work,
                   SIMPROBE_CONFIG=os.path.join(build, "configs", "cm4-itm.json"), SIMPROBE_LOG=log,
                   ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
        script = "\n".join([
            "pl.pellowport %d!" % free_port(), "pl.start!", "pl.connect!", "set p (pl.probefindfirst!)",
            "pl.wireswdconnect p TRUE TRUE 0!", "pl.probecoreconnect 0 0x8000 p 0!",
            "pl.swv_mode p 1!", "pl.swv_transport p 1!", "pl.swv_baudrate p 2000000!", "pl.swv_control p 1!",
            "pl.cmmemwrite32 p 0 0xE000EDFC 0x01000000!", "pl.cmmemwrite32 p 0 0xE0000FB0 0xC5ACCE55!",
            "pl.cmmemwrite32 p 0 0xE0000E80 0x00010005!", "pl.cmmemwrite32 p 0 0xE0000E00 1!",
            'stream.tspool spooler.hollinserv (stream.tap.wait_ms %d!) protocol.swobin p (io.binfile "t.bin" "w"!)!'
            % (SPOOL_S * 1000),
            "pl.cmmemwrite32 p 0 0xE000EDF0 0xA05F0003!",
            'io.fprintf io.out "turns=%%d\\n" <(pl.cmmemread32 p 0 %d!)>!' % TURNS,
            # The ITM off too, so that no synchronisation packets keep the link busy.
            "pl.cmmemwrite32 p 0 0xE0000E80 0!",
            'stream.tspool spooler.hollinserv (stream.tap.wait_ms 1500!) protocol.swobin p (io.binfile "t2.bin" "w"!)!',
            'stream.tspool spooler.hollinserv (stream.tap.wait_ms %d!) protocol.null p (io.binfile "/dev/null" "w"!)!'
            % (IDLE_S * 1000),
        ]) + "\n"
        path = os.path.join(work, "bench.mx")
        with open(path, "w") as f:
            f.write(script)
        p = subprocess.run([os.path.join(bin_dir, "pltool", ), "-q", "-f", path], env=env, cwd=work,
                           capture_output=True, text=True, timeout=60)
        values = dict(re.findall(r"^(\w+)=(-?\d+)$", p.stdout, re.M))
        if "turns" not in values:
            print("swo_spool: the run failed\n" + p.stdout + p.stderr[-3000:])
            return 1
        produced = (int(values["turns"]) & 0xFFFFFFFF) * 5
        # What the spool wrote, and what was still on its way when the core stopped.
        written = sum(os.path.getsize(os.path.join(work, n)) for n in ("t.bin", "t2.bin"))
        # SWO data commands: OUT packets whose command byte is DAP_SWO_Data, with their times.
        times = []
        for line in open(log, errors="replace"):
            f = line.split()
            if len(f) >= 4 and f[2] == "OUT" and f[3] == DAP_SWO_DATA:
                times.append(float(f[0]))
        # The idle window, on the log's clock: its last SETTLE_S..IDLE_S seconds.
        end = times[-1] if times else 0.0
        idle = [t for t in times if end - (IDLE_S - SETTLE_S) <= t <= end]
        per_s = len(idle) / float(IDLE_S - SETTLE_S)
        print("swo_spool: %d trace bytes written, %d produced in %d s; drain ratio %.3f (goal 1.0)"
              % (written, produced, SPOOL_S, written / produced if produced else 0.0))
        print("swo_spool: %.1f SWV data requests per second while idle; idle ratio %.2f against 5/s (goal <= 1.2)"
              % (per_s, per_s / 5.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
