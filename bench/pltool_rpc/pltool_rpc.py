#!/usr/bin/env python3
"""The pltool request benchmark (see run.sh): starts pellowserv on the bench on a free
port, times N `pl.rpc` SETPROBEINDEX requests and `pl.pingtest 100` inside one pltool run,
runs rpc_roundtrip for the raw floor on the same server, and prints the ratio."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(port):
    want = ":%04X " % port
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            for line in open(name).read().splitlines()[1:]:
                f = line.split()
                if f[3] == "0A" and (f[1] + " ").find(want) >= 0:
                    return True
        except OSError:
            pass
    return False


def main():
    bin_dir, src, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    port = free_port()
    env = dict(os.environ, LD_PRELOAD=os.path.join(bin_dir, "libsimprobe.so"),
               SIMPROBE_CONFIG=os.path.join(src, "simprobe", "configs", "cm4.json"),
               ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
    with tempfile.TemporaryDirectory() as work:
        env["TMPDIR"] = work
        server = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--no-telnet-defaults", "--port", str(port)],
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            # Waits by looking at the listening sockets: a probing connection would be the
            # server's first session, and the server ends with its last one.
            for _ in range(600):
                if listening(port):
                    break
                time.sleep(0.1)
            # An idle session of our own keeps the server up between the two clients (it ends
            # with its last session).
            keeper = socket.create_connection(("127.0.0.1", port), timeout=5)
            # Requests and timing inside pltool; the warm-up is a tenth of N.
            lines = ["pl.pellowport %d!" % port, "pl.connect!"]
            lines += ["pl.rpc NULL 0 0 0 0 1 14!"] * (n // 10 + 1)
            lines += ["set t0 run_ms!"] + ["pl.rpc NULL 0 0 0 0 1 14!"] * n + ["set t1 run_ms!"]
            # The interpreter's own share: the same number of `pl` command lines that send nothing.
            lines += ["set t2 run_ms!"] + ["pl.pellowport NULL!"] * n + ["set t3 run_ms!"]
            lines += ["set p (pl.pingtest 100!)",
                      'io.fprintf io.out "bench %v %v %v %v %v\\n" <t0, t1, p, t2, t3>!']
            script = os.path.join(work, "bench.mx")
            with open(script, "w") as f:
                f.write("\n".join(lines) + "\n")
            plenv = dict(env)
            plenv.pop("LD_PRELOAD")
            pl = subprocess.run([os.path.join(bin_dir, "pltool"), "--np", "-q", "-f", script], env=plenv,
                                capture_output=True, text=True, timeout=600)
            out = pl.stdout + pl.stderr[-2000:]
            m = re.search(r"^bench (\d+) (\d+) (\d+) (\d+) (\d+)$", out, re.M)
            rr = subprocess.run([os.path.join(bin_dir, "rpc_roundtrip"), "--port", str(port), "-n", str(n)],
                                env=plenv, capture_output=True, text=True, timeout=600)
            raw = rr.stdout + rr.stderr[-2000:]
            r = re.search(r"^raw: \d+ round trips in [\d.]+ s \(([\d.]+) us each\)$", raw, re.M)
            keeper.close()
        finally:
            server.kill()
            server.wait()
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
