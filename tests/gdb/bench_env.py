# Shared set-up of the qorstub end-to-end checks: a probe server on the check's own port
# with the bench preloaded, and the qorstub command line that reaches it.
import os
import socket
import subprocess
import sys
import time

SOURCE = os.environ.get("PELLOW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def bench_env(bin_dir, config="cm4.json"):
    env = dict(os.environ)
    env["LD_PRELOAD"] = os.path.join(bin_dir, "libsimprobe.so")
    env["SIMPROBE_CONFIG"] = os.path.join(SOURCE, "simprobe", "configs", config)
    env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1")
    return env


def start_server(bin_dir, port, config="cm4.json"):
    proc = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--port", str(port), "--no-telnet-defaults"],
                            env=bench_env(bin_dir, config), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    proc.kill()
    sys.exit("probe server did not start on port %d: %s" % (port, proc.stderr.read().decode(errors="replace")))


def stop_server(proc):
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def qorstub_args(bin_dir, port):
    return [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(SOURCE, "tests", "fixtures", "parts"), "-p",
            "SIMCM4", "--region-clear", "--no-info-romdevs", "--pellow-port", str(port)]


def packet(payload):
    data = payload.encode("latin1") if isinstance(payload, str) else payload
    return b"$" + data + b"#%02x" % (sum(data) & 0xFF)
