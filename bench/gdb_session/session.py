#!/usr/bin/env python3
# The peer benchmark's orchestrator: runs the gdb session of gdb_steps.py through qorstub
# (with its own probe server on a free port) and through openocd's own CMSIS-DAP driver
# and GDB server (gdb_port pipe), on one copy of the bench config with the USB timing
# model on, for the HID probe (v1) and the bulk probe (v2). Prints USB packets against the
# CMSIS-DAP floor and ours / openocd ratios (median of paired runs), each goal row with
# met or MISSED, and fails when a dump differs from the image or a continue did not stop
# once at tick.
# usage: session.py BIN_DIR SOURCE_DIR WORK_DIR DATA_ELF DATA_BIN LOOP_ELF
import json
import os
import shlex
import socket
import statistics
import subprocess
import sys
import threading
import time

BIN, SRC, WORK, DATA_ELF, DATA_BIN, LOOP_ELF = sys.argv[1:7]
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
STEPS = int(os.environ.get("BENCH_STEPS", "50"))
CONTINUES = int(os.environ.get("BENCH_CONTINUES", "5"))
KB = 64.0
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "common"))
from rpc_relay import RpcRelay  # noqa: E402

# (name, config, openocd backend)
PROBES = [("v1", "cm4-v1.json", "hid"), ("v2", "cm4.json", "usb_bulk")]

# Goals per probe: load/dump time ours/openocd, USB packets against the CMSIS-DAP floor.
TIME_GOAL = {"v1": 0.95, "v2": 0.35}
FLOOR_GOAL = {"v1": 1.1, "v2": 1.3}
STEPI_REQUESTS_GOAL = 40
STEPI_TIME_GOAL = 0.8
CONTINUE_TIME_GOAL = 0.8
OP_NAMES = {1: "CLEARERRORS", 2: "REPEATREAD", 3: "REPEATWRITE", 4: "QREAD", 5: "QWRITE", 9: "STARTTRANSFERS",
            10: "READDPAP", 11: "WRITEDPAP", 20: "MEMWRITE32", 23: "MEMREAD32", 39: "MEMREADMULTIPLE",
            40: "MEMWRITEMULTIPLE", 43: "LOCK", 44: "UNLOCK"}
goals = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """Forwards the probe-server connections of one qorstub and counts its requests; the
    counts are given to whoever connects to query_port."""

    def __init__(self, target_port):
        self.count = 0
        self.ops = {}
        self.lock = threading.Lock()
        self.relay = RpcRelay(target_port, self.note)
        self.port = self.relay.port
        self.query = socket.socket()
        self.query.bind(("127.0.0.1", 0))
        self.query.listen(8)
        self.query_port = self.query.getsockname()[1]
        threading.Thread(target=self.answer, daemon=True).start()

    def note(self, op, params, length):
        with self.lock:
            self.count += 1
            self.ops[op] = self.ops.get(op, 0) + 1
        return True

    def answer(self):
        while True:
            c, _ = self.query.accept()
            with self.lock:
                n = self.count
                ops = " ".join("%d:%d" % kv for kv in sorted(self.ops.items()))
            c.sendall(("%d %s" % (n, ops)).encode())
            c.close()


def bench_config(name, config):
    with open(os.path.join(SRC, "simprobe", "configs", config)) as f:
        c = json.load(f)
    c["usb_timing"] = {"enabled": True}
    path = os.path.join(WORK, "%s-timed.json" % name)
    with open(path, "w") as f:
        json.dump(c, f)
    probe = c["probes"][0]
    packet = probe.get("packet_size", 64 if probe.get("kind") == "cmsis-dap-v1" else 512)
    return path, packet


def env_for(config_path, ctl):
    env = dict(os.environ, LD_PRELOAD=os.path.join(BIN, "libsimprobe.so"), SIMPROBE_CONFIG=config_path,
               SIMPROBE_CTL=ctl)
    env.pop("SIMPROBE_LOG", None)
    env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0")
    return env


def gdb_run(remote, env, tag, relay_port=0, preload=True):
    dump = os.path.join(WORK, "dump-%s.bin" % tag)
    if os.path.exists(dump):
        os.unlink(dump)
    genv = dict(env, BENCH_DATA_ELF=DATA_ELF, BENCH_LOOP_ELF=LOOP_ELF, BENCH_DUMP_OUT=dump,
                BENCH_STEPS=str(STEPS), BENCH_CONTINUES=str(CONTINUES), BENCH_RELAY_PORT=str(relay_port),
                BENCH_CTL=env["SIMPROBE_CTL"])
    # gdb itself runs without the bench: only the server it starts needs it.
    genv.pop("LD_PRELOAD", None)
    # The program gdb starts gets the bench only when it drives the probe itself.
    keys = ("LD_PRELOAD", "SIMPROBE_CONFIG", "SIMPROBE_CTL", "ASAN_OPTIONS") if preload else ("ASAN_OPTIONS",)
    server_env = " ".join("%s=%s" % (k, shlex.quote(env[k])) for k in keys)
    target = "target extended-remote | env %s %s 2>>%s" % (server_env, remote, shlex.quote(
        os.path.join(WORK, "server-%s.log" % tag)))
    run = subprocess.run(["gdb-multiarch", "-batch", "-nx", "-ex", "set osabi none", "-ex", "set remotetimeout 60",
                          "-ex", target,
                          "-x", os.path.join(HERE, "gdb_steps.py")], env=genv, capture_output=True, text=True,
                         timeout=900)
    lines = [l for l in run.stdout.splitlines() if l.startswith("RESULT ")]
    if not lines:
        sys.exit("gdb_session: %s gave no result\n%s\n%s" % (tag, run.stdout[-3000:], run.stderr[-3000:]))
    r = json.loads(lines[0][7:])
    with open(DATA_BIN, "rb") as f:
        image = f.read()
    with open(dump, "rb") as f:
        back = f.read()
    if back != image:
        sys.exit("gdb_session: %s: the dump differs from the loaded image" % tag)
    if not r["continue_ok"]:
        sys.exit("gdb_session: %s: a continue did not stop exactly once at tick" % tag)
    return r


def ours(name, config_path, ctl, relay):
    env = env_for(config_path, ctl)
    port = free_port()
    server = subprocess.Popen([os.path.join(BIN, "pellowserv"), "--port", str(port), "--no-telnet-defaults"],
                              cwd=WORK, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The server stops when its last session ends: one idle connection keeps it up.
    keeper = None
    try:
        for _ in range(200):
            try:
                keeper = socket.create_connection(("127.0.0.1", port), timeout=0.2)
                break
            except OSError:
                time.sleep(0.05)
        if keeper is None:
            sys.exit("gdb_session: pellowserv did not start on port %d" % port)
        r_port = port
        relay_query = 0
        if relay:
            rl = Relay(port)
            r_port, relay_query = rl.port, rl.query_port
        stub = [os.path.join(BIN, "qorstub"), "-x", os.path.join(SRC, "tests", "fixtures", "parts"), "-p", "SIMCM4",
                "--region-clear", "--no-info-romdevs", "--pellow-port", str(r_port)]
        return gdb_run(" ".join(shlex.quote(a) for a in stub), env, "ours-" + name, relay_query, preload=False)
    finally:
        if keeper is not None:
            keeper.close()
        server.terminate()
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()


def openocd(name, config_path, ctl, backend):
    env = env_for(config_path, ctl)
    cmd = ["openocd", "-c", "gdb_port pipe", "-c", "telnet_port disabled", "-c", "tcl_port disabled",
           "-c", "adapter driver cmsis-dap", "-c", "cmsis_dap_vid_pid 0x1209 0xda42",
           "-c", "cmsis_dap_backend " + backend, "-c", "transport select swd", "-c", "adapter speed 1000",
           "-c", "swd newdap sim cpu -expected-id 0x2ba01477", "-c", "dap create sim.dap -chain-position sim.cpu",
           "-c", "target create sim.cpu cortex_m -dap sim.dap", "-c", "init", "-c", "halt"]
    return gdb_run(" ".join(shlex.quote(a) for a in cmd), env, "openocd-" + name)


def goal(label, value, limit):
    met = value <= limit
    goals.append(met)
    print("%-34s %12.2f  goal <= %.2f  %s" % (label, value, limit, "met" if met else "MISSED"))


def op_mix(ops, n):
    return ", ".join("%s %.1f" % (OP_NAMES.get(int(k), "op " + k), v / float(n))
                     for k, v in sorted(ops.items(), key=lambda kv: -kv[1]))


def row(label, a, b, unit):
    print("%-34s %12.3f %12.3f %8.2f  %s" % (label, a, b, a / b if b else float("nan"), unit))


def main():
    os.makedirs(WORK, exist_ok=True)
    print("gdb session through qorstub and openocd on the bench (usb_timing on), median of %d paired runs" % RUNS)
    for name, config, backend in PROBES:
        config_path, packet = bench_config(name, config)
        ctl = "@gdb-session-%d-%s" % (os.getpid(), name)
        # One untimed pass through the counting relay: probe-server requests per operation.
        counted = ours(name, config_path, ctl, relay=True)
        pairs = []
        for _ in range(RUNS):
            pairs.append((ours(name, config_path, ctl, relay=False), openocd(name, config_path, ctl, backend)))
        write_words = (packet - 5) // 4
        read_words = (packet - 4) // 4
        floor_w = 2 * 256.0 / write_words  # USB packets per KB
        floor_r = 2 * 256.0 / read_words

        def med(fn):
            return statistics.median(fn(p) for p in pairs)

        print("\n[%s: %d-byte packets, floor %.2f packets/KB written, %.2f read]" % (name, packet, floor_w, floor_r))
        print("%-34s %12s %12s %8s" % ("", "ours", "openocd", "ratio"))
        for op, fl in (("load", floor_w), ("dump", floor_r)):
            o = med(lambda p: p[0][op][1]) / KB
            c = med(lambda p: p[1][op][1]) / KB
            print("%-34s %12.2f %12.2f %8.2f  (ours %.2f x floor, openocd %.2f x floor)" %
                  (op + " USB packets/KB", o, c, o / c, o / fl, c / fl))
            row(op + " ms", med(lambda p: p[0][op][0] * 1000), med(lambda p: p[1][op][0] * 1000), "")
            goal(op + " time ours/openocd (median)",
                 statistics.median(p[0][op][0] / p[1][op][0] for p in pairs), TIME_GOAL[name])
            goal(op + " USB packets / floor", o / fl, FLOOR_GOAL[name])
        for op, n in (("stepi", STEPS), ("continue", CONTINUES)):
            row(op + " USB packets each", med(lambda p: p[0][op][1] / n), med(lambda p: p[1][op][1] / n), "")
            row(op + " ms each", med(lambda p: p[0][op][0] * 1000 / n), med(lambda p: p[1][op][0] * 1000 / n), "")
            goal(op + " time ours/openocd (median)", statistics.median(p[0][op][0] / p[1][op][0] for p in pairs),
                 STEPI_TIME_GOAL if op == "stepi" else CONTINUE_TIME_GOAL)
            if op == "stepi":
                goal("stepi probe-server requests each", counted[op][2] / float(n), STEPI_REQUESTS_GOAL)
            else:
                print("%-34s %12.1f" % (op + " probe-server requests each", counted[op][2] / float(n)))
            if len(counted[op]) > 3:
                print("%-34s %s" % ("  by operation", op_mix(counted[op][3], n)))
        print("%-34s %12.1f" % ("load probe-server requests/KB", counted["load"][2] / KB))
        print("%-34s %12.1f" % ("dump probe-server requests/KB", counted["dump"][2] / KB))
        print("checked: dump equals the image byte for byte; every continue stopped once at tick")


main()
print("\ngoals met: %d of %d" % (sum(goals), len(goals)))
