#!/usr/bin/env python3
"""Managed SWO trace from pltool's command line: the trace options drive the claim, the
trace job, the capture through the probe server or the bralthid trace probe, the spool
into out.bin and its decoding. Needs the command-line prolog's options and `main`.
Usage: trace_cli_e2e.py BIN_DIR SOURCE_DIR [ROW...]"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pltool_bench import FAILS, bench_server, check, free_port, itm_counting_words, run_script  # noqa: E402
from rpc_wire import rpc_head  # noqa: E402

BIN, SRC = sys.argv[1], sys.argv[2]
PLTOOL = os.path.join(BIN, "pltool")
CONFIGS = os.path.join(os.path.dirname(BIN), "configs")
# What a pltool run that ends by itself within seconds is given before it counts as hung: a
# loaded machine's share of processor time can stretch it to minutes.
HANG_S = 300


def pltool(work, args, config):
    rc_file = os.path.join(work, "rc.mx")
    with open(rc_file, "w") as f:
        f.write("pl.pellowport %d!\n" % free_port())
    env = dict(os.environ, HOME=work, LC_ALL="C.UTF-8", TMPDIR=work, PLTOOL_RC=rc_file)
    env.pop("FMK_DEBUG_SRV_TO_MS", None)
    env["LD_PRELOAD"] = os.path.join(BIN, "libsimprobe.so")
    env["SIMPROBE_CONFIG"] = os.path.join(CONFIGS, config)
    return subprocess.run([PLTOOL] + args, env=env, capture_output=True, text=True, timeout=600, cwd=work)


def decodes(work, config, name="out.bin"):
    p = pltool(work, ["-q", "--", "tracefileq_fn", '"%s"' % name], config)
    words = itm_counting_words(p.stdout)
    return words is not None and len(words) >= 200 and words == list(range(words[0], words[0] + len(words)))


def managed(work, config, probe_args, wants):
    p = pltool(work, ["-v", "--cpufreq", "72000000", "--swofreq", "2000000", "--itmmask", "1", "--claim",
                      "-o", "out.bin", "--wait", "1500"] + probe_args, config)
    check(p.returncode == 0, "%s: exits 0 (%d)" % (config, p.returncode))
    for want in wants:
        check(want in p.stdout, "%s: prints %s" % (config, want))
    check(decodes(work, config), "%s: out.bin decodes into a counting run" % config)


def itm_bench_env(work):
    """pltool on the ITM bench with a probe server of its own on a free port."""
    rc_file = os.path.join(work, "rc.mx")
    with open(rc_file, "w") as f:
        f.write("pl.pellowport %d!\n" % free_port())
    env = dict(os.environ, HOME=work, LC_ALL="C.UTF-8", TMPDIR=work, PLTOOL_RC=rc_file,
               LD_PRELOAD=os.path.join(BIN, "libsimprobe.so"), SIMPROBE_CONFIG=os.path.join(CONFIGS, "cm4-itm.json"))
    env.pop("FMK_DEBUG_SRV_TO_MS", None)
    return env


def interrupted(work, sig):
    """A trace spooled from the command line and ended by a signal: the spool ends, its
    status line names the bytes received, the file holds every one of them, and the signal
    still ends the run."""
    env = itm_bench_env(work)
    out = os.path.join(work, "cut.bin")
    p = subprocess.Popen([PLTOOL, "--cpufreq", "72000000", "--swofreq", "2000000", "--itmmask", "1", "--claim",
                          "--probetype", "kestrin", "--probe", ":1", "-o", out, "--wait", "600000"],
                         env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # the spool is running once its output holds bytes (the stdio buffer went out once)
    deadline = time.time() + HANG_S
    while time.time() < deadline and p.poll() is None and not (os.path.exists(out) and os.path.getsize(out) > 0):
        time.sleep(0.1)
    time.sleep(0.5)
    p.send_signal(sig)
    try:
        stdout, stderr = p.communicate(timeout=HANG_S)
    except subprocess.TimeoutExpired:
        p.kill()
        stdout, stderr = p.communicate()
        check(False, "%s: the run ends" % sig.name)
        return
    check(p.returncode == -sig, "%s: the signal ends the run (%d)" % (sig.name, p.returncode))
    m = re.search(r"rx'd (\d+) bytes\) .*spool interrupted", stdout + stderr)
    check(m is not None, "%s: the spool reports its bytes and the interruption (%r)" % (sig.name, (stdout + stderr)[-400:]))
    if m:
        check(os.path.getsize(out) == int(m.group(1)),
              "%s: the file holds every byte received (%d of %s)" % (sig.name, os.path.getsize(out), m.group(1)))


def endless_control(work):
    """A control input without line ends (/dev/zero) leaves the spool running and listening
    (its lines are cut, none a command); a Ctrl-C ends it as an interrupted spool."""
    env = itm_bench_env(work)
    log = os.path.join(work, "run.log")
    with open(log, "w") as out:
        p = subprocess.Popen([PLTOOL, "-v", "--cpufreq", "72000000", "--swofreq", "2000000", "--itmmask", "1",
                              "--claim", "--probetype", "kestrin", "--probe", ":1", "-o", os.path.join(work, "c.bin"),
                              "--control", "/dev/zero"], env=env, cwd=work, stdout=out, stderr=subprocess.STDOUT)

    def text():
        with open(log, errors="replace") as f:
            return f.read()
    def control_open():
        try:
            return any(os.readlink("/proc/%d/fd/%s" % (p.pid, fd)) == "/dev/zero"
                       for fd in os.listdir("/proc/%d/fd" % p.pid))
        except OSError:
            return False
    # the control input is opened just before the spool starts
    deadline = time.time() + HANG_S
    while time.time() < deadline and p.poll() is None and not control_open():
        time.sleep(0.1)
    time.sleep(3)
    p.send_signal(signal.SIGINT)
    try:
        p.wait(timeout=HANG_S)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    check(p.returncode == -signal.SIGINT and "spool interrupted" in text(),
          "a control input without line ends: the spool runs until the Ctrl-C (%d, %r)" % (p.returncode, text()[-400:]))


def own_server_env(work, rc_name):
    """A free port for a bench server of the caller's own, and pltool's environment for it:
    an rc file (not rc.mx, which decodes() writes) that names the port."""
    port = free_port()
    rc_file = os.path.join(work, rc_name)
    with open(rc_file, "w") as f:
        f.write("pl.pellowport %d!\n" % port)
    env = dict(os.environ, HOME=work, LC_ALL="C.UTF-8", TMPDIR=work, PLTOOL_RC=rc_file,
               SIMPROBE_CONFIG=os.path.join(CONFIGS, "cm4-itm.json"))
    env.pop("FMK_DEBUG_SRV_TO_MS", None)
    env.pop("LD_PRELOAD", None)
    return port, env


def shared_server(work, holder):
    """Captures one after another on a probe server that another client keeps up (idle, or
    holding a connection on the probe as a debugger does): each run finds the probe and its
    SWO as the first one did, so every run ends 0 with its data."""
    port, env = own_server_env(work, "shared-rc.mx")
    with bench_server(BIN, port, env):
        held = None
        if holder:
            held = socket.create_connection(("127.0.0.1", port), timeout=30)
            head = rpc_head(held, 26, 1, 0, 1)
            check(head[0] == 0, "shared server: another client connects probe 1 core 0 (%d)" % head[0])
        for n in (1, 2, 3):
            name = "n%d-%s.bin" % (n, "held" if holder else "idle")
            p = subprocess.run([PLTOOL, "-v", "--probetype", "kestrin", "--probe", ":1", "--claim", "--cpufreq",
                                "72000000", "--swofreq", "2000000", "--itmmask", "1", "-o", name, "--wait", "1500"],
                               env=env, cwd=work, capture_output=True, text=True, timeout=300)
            out = os.path.join(work, name)
            size = os.path.getsize(out) if os.path.exists(out) else -1
            check(p.returncode == 0 and size > 0,
                  "shared server, run %d: %s exits 0 with data (rc %d, %d bytes, %r)"
                  % (n, name, p.returncode, size, (p.stdout + p.stderr)[-300:] if p.returncode else ""))
            if size > 0:
                check(decodes(work, "cm4-itm.json", name), "shared server, run %d: %s decodes into a counting run" % (n, name))
        if held:
            # A client that starts a capture and drops its connection (op 27) while the
            # probe stays open for the other: the probe's SWO can be set up again.
            with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
                steps = [rpc_head(c, 26, 1, 0, 1)[0], rpc_head(c, 49, 1, 0, 0, 1)[0], rpc_head(c, 48, 1, 0, 0, 1)[0],
                         rpc_head(c, 50, 1, 0, 0, 2000000)[0], rpc_head(c, 51, 1, 0, 0, 1)[0], rpc_head(c, 27)[0]]
                again = rpc_head(held, 49, 1, 0, 0, 0)[0]
            check(steps == [0] * 6 and again == 0,
                  "shared server: after a capture's op 27 the SWO mode can be set again (%r, %d)" % (steps, again))
            held.close()


def swo_beside_queries(work):
    """A capture beside other clients that only ask the probe's SWO baud rate (op 50, which
    the probe answers 0 while a capture runs): one asks from a pltool script and ends while
    the capture runs, one asks and stays connected past the capture's end and the next
    capture. Beside another capture a client starts the running capture (op 51 start, which
    the probe answers 0), sets the SWO mode and transport to 0 (refused while it runs) and
    leaves. None of them takes the capture over: each capture runs its full time, its data
    still growing after the other client is done, and ends 0 with its data; the next one
    sets SWO up again."""
    port, env = own_server_env(work, "query-rc.mx")

    def trace(name, beside, wait_ms=15000):
        out = os.path.join(work, name)
        p = subprocess.Popen([PLTOOL, "-v", "--probetype", "kestrin", "--probe", ":1", "--claim", "--cpufreq",
                              "72000000", "--swofreq", "2000000", "--itmmask", "1", "-o", name, "--wait", str(wait_ms)],
                             env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.time() + HANG_S  # the capture runs once its output holds bytes
        while time.time() < deadline and p.poll() is None and not (os.path.exists(out) and os.path.getsize(out) > 0):
            time.sleep(0.1)
        check(p.poll() is None, "%s: the capture runs before the other client asks" % name)
        beside()
        check(p.poll() is None, "%s: the capture still runs after the other client asked" % name)
        # The other client is done (a closed one is seen gone by the server within moments):
        # the capture's data goes on growing while it runs, by more than the spool's buffer
        # (one that ran its full time and ended 0 before that was seen is judged by its end
        # below).
        time.sleep(1)
        before = os.path.getsize(out) if os.path.exists(out) else -1
        grew = False
        deadline = time.time() + 60
        while time.time() < deadline and p.poll() is None and not grew:
            time.sleep(0.2)
            grew = os.path.exists(out) and os.path.getsize(out) > before + 65536
        check(grew or p.poll() == 0, "%s: the capture's data still grows after the other client asked (%d bytes, %s)"
              % (name, before, "running" if p.poll() is None else "ended rc %d" % p.returncode))
        try:
            text, _ = p.communicate(timeout=HANG_S)
        except subprocess.TimeoutExpired:
            p.kill()
            text, _ = p.communicate()
        size = os.path.getsize(out) if os.path.exists(out) else -1
        check(p.returncode == 0 and size > 0, "%s: the capture ends 0 with its data (rc %d, %d bytes, %r)"
              % (name, p.returncode, size, text[-300:] if p.returncode else ""))

    def query_and_end():
        q = run_script(PLTOOL, os.path.join(work, "query.mx"), ["pl.connect!", "pl.swv_baudrate 1 0!"], env, HANG_S,
                       cwd=work)
        check(q.returncode == 0, "a pltool script's baud query beside the capture ends 0 (%d, %r)"
              % (q.returncode, (q.stdout + q.stderr)[-300:]))

    stayer = []

    def query_and_stay():
        c = socket.create_connection(("127.0.0.1", port), timeout=30)
        stayer.append(c)
        check(rpc_head(c, 50, 1, 0, 0, 0)[0] == 0, "a staying client's baud query beside the capture answers 0")

    def start_and_leave():
        with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
            start = rpc_head(c, 51, 1, 0, 0, 1)[0]
            mode, transport = rpc_head(c, 49, 1, 0, 0, 0)[0], rpc_head(c, 48, 1, 0, 0, 0)[0]
        check(start == 0, "a start of the running capture from another client answers 0 (%d; mode 0: %d, "
              "transport 0: %d)" % (start, mode, transport))

    with bench_server(BIN, port, env):
        trace("beside-start.bin", start_and_leave)
        trace("beside-ended.bin", query_and_end)
        trace("beside-staying.bin", query_and_stay)
        trace("after-staying.bin", lambda: None, 3000)  # the querying client still connected
        for c in stayer:
            c.close()


ROWS = {
    "beside_queries": swo_beside_queries,
    "shared_idle": lambda work: shared_server(work, False),
    "shared_held": lambda work: shared_server(work, True),
    "endless_control": endless_control,
    "sigint": lambda work: interrupted(work, signal.SIGINT),
    "sigterm": lambda work: interrupted(work, signal.SIGTERM),
    "managed_serv": lambda work: managed(work, "cm4-itm.json", ["--probetype", "kestrin", "--probe", ":1"],
                                         ["Setting ITM_TCR to 0x00010019", "Setting DWT_CTRL to 0x40000001",
                                          "Using 2000000 baud SWO link to 72000000Hz target over Kestrin probe "
                                          "hollinserv"]),
    "managed_hid": lambda work: managed(work, "cm4-itm-bralthid.json",
                                        ["--probetype", "kestrin_hid", "--probe", ":1", "--traceport", ":1"],
                                        ["Bralt HID probe SWO clock set at"]),
}
# The rows named on the command line (each CTest entry runs a few), or all of them.
unknown = set(sys.argv[3:]) - set(ROWS)
if unknown:
    raise SystemExit("no such row: %s" % " ".join(sorted(unknown)))
for name in [n for n in ROWS if n in sys.argv[3:]] if sys.argv[3:] else ROWS:
    with tempfile.TemporaryDirectory() as work:
        ROWS[name](work)
print("%d failure(s)" % len(FAILS))
sys.exit(1 if FAILS else 0)
