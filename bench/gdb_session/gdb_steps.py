# Runs inside gdb-multiarch (gdb -x): the measured session of the peer benchmark. It loads
# the data image, dumps it back, loads the loop program, continues to a breakpoint on tick
# again and again, then single-steps, and prints one "RESULT {json}" line. USB packets
# come from the bench's control socket, probe-server requests from the counting relay of
# the orchestrator when there is one (BENCH_RELAY_PORT).
import json
import os
import socket
import sys
import time

import gdb

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "common"))
from bench_ctl import read_to_close, usb_packets  # noqa: E402

CTL = os.environ["BENCH_CTL"]
RELAY = int(os.environ.get("BENCH_RELAY_PORT", "0"))
DATA_ELF = os.environ["BENCH_DATA_ELF"]
LOOP_ELF = os.environ["BENCH_LOOP_ELF"]
DUMP_OUT = os.environ["BENCH_DUMP_OUT"]
STEPS = int(os.environ.get("BENCH_STEPS", "50"))
CONTINUES = int(os.environ.get("BENCH_CONTINUES", "5"))
RAM = 0x20000000
IMAGE = 64 * 1024


def relay_requests():
    """Requests the relay has forwarded so far, and how many of each operation code."""
    if not RELAY:
        return 0, {}
    with socket.create_connection(("127.0.0.1", RELAY)) as s:
        data = read_to_close(s)
    fields = data.decode().split()
    ops = {}
    for f in fields[1:]:
        op, n = f.split(":")
        ops[op] = int(n)
    return int(fields[0]), ops


def ctl_packets():
    """USB packets both ways since the last call."""
    return usb_packets(CTL)


def measured(fn):
    ctl_packets()
    r0, ops0 = relay_requests()
    t0 = time.monotonic()
    fn()
    dt = time.monotonic() - t0
    r1, ops1 = relay_requests()
    ops = {k: v - ops0.get(k, 0) for k, v in ops1.items() if v != ops0.get(k, 0)}
    return dt, ctl_packets(), r1 - r0, ops


def run(line):
    gdb.execute(line, to_string=True)


result = {}
run("set pagination off")
run("set confirm off")
run("file " + DATA_ELF)
result["load"] = measured(lambda: run("load"))
result["dump"] = measured(lambda: run("dump binary memory %s 0x%x 0x%x" % (DUMP_OUT, RAM, RAM + IMAGE)))

run("file " + LOOP_ELF)
run("load")
run("set $sp = (unsigned)&_stack_top")
run("set $pc = (unsigned)&start")
run("break tick")
run("continue")
stops = []
seconds = packets = requests = 0
continue_ops = {}
for i in range(CONTINUES):
    before = int(gdb.parse_and_eval("counter"))
    dt, p, q, o = measured(lambda: run("continue"))
    seconds += dt
    packets += p
    requests += q
    for k, v in o.items():
        continue_ops[k] = continue_ops.get(k, 0) + v
    where = gdb.selected_frame().name()
    after = int(gdb.parse_and_eval("counter"))
    # Stopped in tick at the breakpoint, and once: tick's body ran exactly once between.
    stops.append(where == "tick" and after == before + 1)
result["continue"] = (seconds, packets, requests, continue_ops)
result["continue_ok"] = all(stops) and len(stops) == CONTINUES
run("delete breakpoints")


def steps():
    for _ in range(STEPS):
        run("stepi")


result["stepi"] = measured(steps)
result["steps"] = STEPS
result["continues"] = CONTINUES
print("RESULT " + json.dumps(result))
run("detach")
