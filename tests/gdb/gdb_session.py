#!/usr/bin/env python3
# A gdb-multiarch batch session against qorstub on the bench, over the pipe or over TCP:
# loads the RAM program, breaks in tick(), reads and changes the counter, compares the
# vector table with the ELF, steps, probes two odd addresses and detaches; then, in a
# second session, interrupts the endless loop with SIGINT.
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench_env import bench_env, free_port, qorstub_args, scratch_dir, start_server, stop_server  # noqa: E402

bin_dir, elf, mode = sys.argv[1], sys.argv[2], sys.argv[3]
port = free_port()
script = os.path.join(os.path.dirname(__file__), "ram_session.gdb")
failures = []


def check(cond, what, text=""):
    if not cond:
        failures.append(what)
        print("FAIL: %s\n%s" % (what, text))


def vector_words():
    out = subprocess.run(["arm-none-eabi-objdump", "-s", "-j", ".text", elf], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.strip().startswith("20000000"):
            words = line.split()[1:5]
            return ["0x%08x" % int.from_bytes(bytes.fromhex(w), "little") for w in words]
    return []


def gdb_command(target, extra):
    # GDB's own OS ABI choice stays: its breakpoints reach the target as Z packets.
    return ["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "file " + elf,
            "-ex", target] + extra


def target_for(qport):
    if mode == "pipe":
        stub = " ".join(shlex.quote(a) for a in qorstub_args(bin_dir, port))
        return "target extended-remote | " + stub, None
    proc = subprocess.Popen(qorstub_args(bin_dir, port) + ["--server", ":%d" % qport, "--kill-server"],
                            env=bench_env(bin_dir), stdout=subprocess.PIPE, stderr=open(os.path.join(scratch_dir("gdb_session"), "stub.log"), "w"))
    for _ in range(600):
        ss = subprocess.run(["ss", "-ltn"], capture_output=True, text=True).stdout
        if re.search(r":%d\b" % qport, ss):
            listeners = [l for l in ss.splitlines() if re.search(r":%d\b" % qport, l)]
            check(all("127.0.0.1:%d" % qport in l for l in listeners), "listener on 127.0.0.1 only", ss)
            break
        time.sleep(0.1)
    return "target extended-remote :%d" % qport, proc


env = bench_env(bin_dir)
env.pop("LD_PRELOAD")  # gdb itself runs without the bench; the stub gets it from the environment
env["LD_PRELOAD"] = os.path.join(bin_dir, "libsimprobe.so") if mode == "pipe" else ""

server = start_server(bin_dir, port)
try:
    target, stub = target_for(free_port())
    run = subprocess.run(gdb_command(target, ["-x", script]), env=env, capture_output=True, text=True, timeout=240)
    out = run.stdout + run.stderr
    if stub is not None:
        stub.wait(timeout=30)
        check(stub.stdout.read() == b"", "TCP stub writes nothing on stdout")
    check(run.returncode == 0, "gdb exit status 0", out)
    check("Breakpoint 1, tick ()" in out, "continue stops in tick", out)
    check(re.search(r"^\$1 = 5$", out, re.M) is not None, "counter printed", out)
    check(re.search(r"^\$2 = 41$", out, re.M) is not None, "counter changed", out)
    words = vector_words()
    m = re.search(r"^0x20000000 <vectors>:\s+(.*)$", out, re.M)
    check(m is not None and words and m.group(1).split() == words, "x/4xw equals the vector table %s" % words, out)
    check("stepi moved: 1" in out, "stepi moves the PC", out)
    check(re.search(r"^0xfffffff0:\s+0x00000000$", out, re.M) is not None, "pseudo-address reads 0", out)
    check("unreadable: yes" in out, "0x60000000 cannot be read", out)
    check("detached" in out, "detach", out)

    # Interrupt: continue into the endless loop, SIGINT after one second.
    if mode == "pipe":
        # The probe server ends with its last session: the next session gets a new one.
        stop_server(server)
        server = start_server(bin_dir, port)
        # qorstub logs each packet it takes (straight to the shared stderr, where GDB's own
        # output may wait in a buffer): the interrupt waits until the continue has arrived
        # however slowly the download went, since a signal during it would cut the load short.
        stub = " ".join(shlex.quote(a) for a in qorstub_args(bin_dir, port) + ["--debug", "4"])
        cmd = gdb_command("target extended-remote | " + stub,
                          ["-ex", "load", "-ex", "continue", "-ex", "printf \"pc=%x\\n\", $pc",
                           "-ex", "info line *$pc", "-ex", "detach"])
        gdb = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               start_new_session=True)
        lines = []
        running = threading.Event()
        resumed = re.compile(r"Lg: Command In: (vCont;c|c)\b")

        def reader():
            for line in gdb.stdout:
                lines.append(line)
                if resumed.search(line):
                    running.set()
        t = threading.Thread(target=reader, daemon=True)
        t.start()
        for _ in range(3600):
            if running.wait(timeout=0.05) or gdb.poll() is not None:
                break
        check(running.is_set(), "qorstub takes the continue", "".join(lines)[-3000:])
        time.sleep(1)  # the loop runs a while before the stop
        gdb.send_signal(signal.SIGINT)
        try:
            gdb.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(gdb.pid, signal.SIGKILL)
            gdb.wait()
        t.join(timeout=10)
        out = "".join(lines)
        check("SIGINT" in out, "GDB reports SIGINT", out)
        check(re.search(r'Line \d+ of ".*ram\.c" starts at address .*<run\+', out) is not None,
              "the PC is in the loop", out)
finally:
    stop_server(server)

if failures:
    sys.exit("%d check(s) failed: %s" % (len(failures), "; ".join(failures)))
print("ok")
