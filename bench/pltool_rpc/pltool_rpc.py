#!/usr/bin/env python3
"""The pltool request benchmark (see run.sh): starts pellowserv on the bench on a free
port, times N `pl.rpc` SETPROBEINDEX requests and `pl.pingtest 100` inside one pltool run,
runs rpc_roundtrip for the raw floor on the same server, and prints the ratio."""
import os
import re
import subprocess
import sys
import tempfile


def main():
    bin_dir, src, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sys.path.insert(0, os.path.join(src, "tests", "common"))
    from pltool_bench import bench_server, free_port, run_script  # noqa: E402

    port = free_port()
    env = dict(os.environ, SIMPROBE_CONFIG=os.path.join(src, "simprobe", "configs", "cm4.json"),
               ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
    env.pop("LD_PRELOAD", None)
    with tempfile.TemporaryDirectory() as work:
        env["TMPDIR"] = work
        # The server is waited for by looking at the listening sockets (a probing connection
        # would be its first session) and kept up between the two clients by an idle session.
        with bench_server(bin_dir, port, env):
            # Requests and timing inside pltool; the warm-up is a tenth of N.
            lines = ["pl.pellowport %d!" % port, "pl.connect!"]
            lines += ["pl.rpc NULL 0 0 0 0 1 14!"] * (n // 10 + 1)
            lines += ["set t0 run_ms!"] + ["pl.rpc NULL 0 0 0 0 1 14!"] * n + ["set t1 run_ms!"]
            # The interpreter's own share: the same number of `pl` command lines that send nothing.
            lines += ["set t2 run_ms!"] + ["pl.pellowport NULL!"] * n + ["set t3 run_ms!"]
            lines += ["set p (pl.pingtest 100!)",
                      'io.fprintf io.out "bench %v %v %v %v %v\\n" <t0, t1, p, t2, t3>!']
            pl = run_script(os.path.join(bin_dir, "pltool"), os.path.join(work, "bench.mx"), lines, env, 600)
            out = pl.stdout + pl.stderr[-2000:]
            m = re.search(r"^bench (\d+) (\d+) (\d+) (\d+) (\d+)$", out, re.M)
            rr = subprocess.run([os.path.join(bin_dir, "rpc_roundtrip"), "--port", str(port), "-n", str(n)],
                                env=env, capture_output=True, text=True, timeout=600)
            raw = rr.stdout + rr.stderr[-2000:]
            r = re.search(r"^raw: \d+ round trips in [\d.]+ s \(([\d.]+) us each\)$", raw, re.M)
    if not m or not r:
        print("pltool_rpc: a run failed\n" + out[-2000:] + raw, file=sys.stderr)
        return 1
    pl_us = (int(m.group(2)) - int(m.group(1))) * 1000.0 / n
    raw_us = float(r.group(1))
    line_us = (int(m.group(5)) - int(m.group(4))) * 1000.0 / n
    print("pltool: %d requests, %.1f us each" % (n, pl_us))
    print("pltool: %d local pl command lines, %.1f us each (the interpreter's share)" % (n, line_us))
    print("raw: %d round trips, %.1f us each" % (n, raw_us))
    print("ratio pltool/raw: %.2f" % (pl_us / raw_us))
    print("ratio (pltool - local line)/raw: %.2f (goal <= 1.5)" % ((pl_us - line_us) / raw_us))
    print("pl.pingtest 100: %s ms" % m.group(3))
    return 0


if __name__ == "__main__":
    sys.exit(main())
