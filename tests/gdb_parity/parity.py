#!/usr/bin/env python3
# One case of the differential GDB suite: the case's gdb-multiarch commands run once
# through qorstub and once through openocd's GDB server (over a pipe), both on the same
# copy of the bench config. What legitimately differs (banners, transfer rates, thread
# names) is normalised away; everything else, stops, values, memory and registers, must
# be the same. A difference fails with both transcripts side by side. A semihosting case
# also compares what the target wrote to its console and the host files it created, each
# server running in a folder of its own.
#
#   parity.py BIN_DIR FIXTURE_DIR CASE
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "gdb"))
from bench_env import (SOURCE, bench_env, flash_config, flash_image, free_port, listening, scratch_dir,  # noqa: E402
                       start_server, stop_server)
from cases import CASES  # noqa: E402

bin_dir, fixture_dir, case_name = sys.argv[1:4]
case = CASES[case_name]
work = scratch_dir("parity-" + case_name)

# A case compared with openocd cannot be judged without it: CTest reports the exit status
# SKIPPED as a skip (SKIP_RETURN_CODE), never as a pass. The cases openocd cannot do run
# on qorstub alone.
SKIPPED = 77
if not case.get("qorstub_only") and not case.get("connects") and shutil.which("openocd") is None:
    print("SKIP: openocd is not installed; the parity case %s needs it as the reference" % case_name)
    sys.exit(SKIPPED)

elf = os.path.normpath(os.path.join(fixture_dir, case.get("elf", "parity.elf")))
# Both servers run on one copy of the config; a flash case finds its program in flash.
if case.get("flash"):
    # The flash holds a program from the start (the case's own, or flash_from); flash_patch
    # overwrites words of it ({offset: word}).
    first = os.path.normpath(os.path.join(fixture_dir, case["flash_from"])) if "flash_from" in case else elf
    config = flash_config(first, work, "bench")
    backing = os.path.join(work, "bench-flash.bin")
    with open(backing, "r+b") as f:
        for offset, word in case.get("flash_patch", {}).items():
            f.seek(offset)
            f.write(word.to_bytes(4, "little"))
else:
    config = os.path.join(work, "bench.json")
    shutil.copy(os.path.join(SOURCE, "simprobe", "configs", "cm4.json"), config)

preload = os.path.join(bin_dir, "libsimprobe.so")


def side(name):
    # The folder a server runs in: the host files a semihosting target names land there,
    # and its console text goes to the file "console" in it.
    folder = os.path.join(work, name + ".side")
    os.makedirs(folder, exist_ok=True)
    return folder


def qorstub_command(port, log):
    # A case that programs flash keeps the part's flash regions, each driver found where the
    # stub looks by default.
    keep = ["--region-clear"] if not case.get("regions") else []
    args = [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(SOURCE, "tests", "fixtures", "parts"), "-p",
            "SIMCM4"] + keep + ["--no-info-romdevs", "--pellow-port", str(port)] + case.get("qorstub", [])
    if case.get("semihosting"):
        # The local back end: the target's console into a file.
        args += ["--local-io", "--stdout", os.path.join(side("qorstub"), "console")]
    return " ".join(shlex.quote(a) for a in args) + " 2>>" + shlex.quote(log)


def openocd_command(gdb_port, log):
    cmds = ["gdb_port " + gdb_port, "telnet_port disabled", "tcl_port disabled", "log_output " + log,
            "adapter driver cmsis-dap", "cmsis_dap_vid_pid 0x1209 0xda42", "cmsis_dap_backend usb_bulk",
            "transport select swd", "adapter speed 1000", "swd newdap sim cpu -expected-id 0x2ba01477",
            "dap create sim.dap -chain-position sim.cpu", "target create sim.cpu cortex_m -dap sim.dap"]
    cmds += case.get("openocd", [])
    return "openocd " + " ".join("-c " + shlex.quote(c) for c in cmds)


def session(name, target, settings=True):
    # Both servers send a memory map that covers the whole address space, so GDB asks the
    # server for every address. Without settings GDB keeps its defaults (its time-outs too).
    cmd = ["gdb-multiarch", "-batch", "-nx", "-ex", "set confirm off", "-ex", "set pagination off",
           "-ex", "set width 0"]
    if settings:
        cmd += ["-ex", "set remotetimeout 120"]
    cmd += ["-ex", "file " + elf, "-ex", target]
    for c in case["commands"]:
        if c == "@server":
            cmd += sum((["-ex", x] for x in case["server_commands"][name]), [])
        else:
            cmd += ["-ex", target if c == "@reattach" else c]
    env = bench_env(bin_dir, config)
    env["LD_PRELOAD"] = preload  # the pipe's server inherits it from gdb
    # Its own process group: a session that hangs is ended with everything it started.
    gdb = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           start_new_session=True)
    try:
        transcript, _ = gdb.communicate(timeout=case.get("timeout", 400))
        rc = gdb.returncode
    except subprocess.TimeoutExpired:
        os.killpg(gdb.pid, signal.SIGKILL)
        transcript, _ = gdb.communicate()
        transcript += "\n<session timed out>\n"
        rc = -1
    transcript = transcript.replace("\r", "")
    with open(os.path.join(work, name + ".out"), "w") as f:
        f.write(transcript)
    return rc, transcript


def serve(command, port, name):
    # A GDB server on a TCP port, for cases that connect more than once and for semihosting
    # cases, whose server writes the target's console on its standard output.
    folder = side(name)
    with open(os.path.join(folder, "stdout"), "w") as out:
        proc = subprocess.Popen(command, shell=True, env=dict(bench_env(bin_dir, config), LD_PRELOAD=preload),
                                stdin=subprocess.DEVNULL, stdout=out, cwd=folder, start_new_session=True)
    for _ in range(600):
        if listening(port) or proc.poll() is not None:
            break
        time.sleep(0.05)
    return proc


def end(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


DROP = [
    re.compile(r"^Remote debugging using "),
    re.compile(r"^Transfer rate: "),
    re.compile(r"^\[New Thread "),
    re.compile(r"^\[Switching to Thread "),
    re.compile(r"^\[Inferior \d+ \(.*\) detached\]$"),
    re.compile(r"^warning: (No executable has been specified|Can not parse XML target description|"
               r"while parsing target description)"),
    re.compile(r"^Info : |^Warn : |^\[sim\.cpu\] "),
]
SUBST = [
    (re.compile(r'^Thread \d+ (".*" )?hit '), ""),
    (re.compile(r"Remote target|Thread \d+( \(.*?\))?|process \d+"), "<target>"),
]


def normalise(text):
    out = []
    lines = text.splitlines()
    # Where the core happens to be when a server first halts it is no part of the comparison.
    start = case.get("skip_until")
    if start is not None:
        first = next((i for i, l in enumerate(lines) if re.search(start, l)), 0)
        lines = lines[first:]
    drop = [re.compile(p) for p in case.get("drop", [])]
    for line in lines:
        if any(p.search(line) for p in drop):
            continue
        line = line.rstrip()
        if any(p.search(line) for p in DROP):
            continue
        for pattern, repl in SUBST + [(re.compile(a), b) for a, b in case.get("normalise", [])]:
            line = pattern.sub(repl, line)
        out.append(line)
    return out


def side_by_side(a, b):
    width = max([len(x) for x in a] + [20])
    rows = ["%-*s | %s" % (width, "qorstub", "openocd"), "-" * (width * 2 + 3)]
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else ""
        y = b[i] if i < len(b) else ""
        rows.append("%-*s %s %s" % (width, x, "|" if x == y else "X", y))
    return "\n".join(rows)


def load_extent(path):
    # The flash addresses an ELF's loadable bytes land at, as (start, end) pairs.
    import struct
    data = open(path, "rb").read()
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    out = []
    for i in range(phnum):
        p_type, _off, _vaddr, p_paddr, p_filesz = struct.unpack_from("<IIIII", data, phoff + i * phentsize)
        if p_type == 1 and p_filesz != 0 and p_paddr < 0x20000000:
            out.append((p_paddr, p_paddr + p_filesz))
    return out


def busy_processes():
    # Two processes per core that never sleep, for the connects that must beat GDB's time-out.
    per_core = case.get("busy_per_core", 0)
    if per_core == 0:
        return None
    # The cores this check may run on (a CPU set narrower than the machine is common).
    count = per_core * len(os.sched_getaffinity(0))
    if shutil.which("stress"):
        cmd = ["stress", "--cpu", str(count)]
    else:
        cmd = ["sh", "-c", " & ".join(["while :; do :; done"] * count) + " & wait"]
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def connects():
    # qorstub alone: GDB with its default settings connects again and again; each session
    # must get through GDB's start-up packets and read the core.
    failures = []
    # An idle client keeps the probe server up between the sessions.
    keeper = socket.create_connection(("127.0.0.1", port))
    busy = busy_processes()
    try:
        for i in range(case["connects"]):
            rc, out = session("qorstub", "target extended-remote | " +
                              qorstub_command(port, os.path.join(work, "qorstub.log")), settings=False)
            bad = [l for l in out.splitlines() if re.search(case["refuse"], l)]
            if rc != 0 or bad or not all(any(re.search(w, l) for l in out.splitlines()) for w in case["expect"]):
                failures.append("connect %d (exit %d): %s" % (i + 1, rc, bad or out[-400:]))
    finally:
        if busy is not None:
            os.killpg(busy.pid, signal.SIGTERM)
            busy.wait()
        keeper.close()
    if failures:
        print("FAIL %s: %d of %d connects failed\n%s" % (case_name, len(failures), case["connects"],
                                                         "\n".join(failures)))
        sys.exit(1)
    print("ok: %s, %d connects" % (case_name, case["connects"]))
    sys.exit(0)


port = free_port()
server = start_server(bin_dir, port, config)
if case.get("connects"):
    try:
        connects()
    finally:
        stop_server(server)
stub = keeper = None
try:
    if case.get("tcp"):
        # An idle client keeps the probe server, and with it the bench's target, alive
        # between the stub's sessions, as a board stays powered between debugger runs.
        keeper = socket.create_connection(("127.0.0.1", port))
        gdb_port = free_port()
        stub = serve(qorstub_command(port, os.path.join(work, "qorstub.log")) + " --server :%d" % gdb_port,
                     gdb_port, "qorstub")
        rc_q, out_q = session("qorstub", "target extended-remote :%d" % gdb_port)
    else:
        rc_q, out_q = session("qorstub", "target extended-remote | " +
                              qorstub_command(port, os.path.join(work, "qorstub.log")))
finally:
    if stub is not None:
        end(stub)
    if keeper is not None:
        keeper.close()
    stop_server(server)
ocd_log = os.path.join(work, "openocd.log")
if case.get("qorstub_only"):
    # openocd cannot do this job on the bench: qorstub's transcript is judged by expect and
    # refuse, and what landed in flash by the ELF.
    a = normalise(out_q)
    problems = [] if rc_q == 0 else ["exit status qorstub %d" % rc_q]
    for want in case.get("expect", []):
        if not any(re.search(want, line) for line in a):
            problems.append("qorstub transcript lacks /%s/" % want)
    for line in a:
        if "refuse" in case and re.search(case["refuse"], line):
            problems.append("qorstub transcript holds %r" % line)
    log = open(os.path.join(work, "qorstub.log"), errors="replace").read()
    for want in case.get("log", []):
        if not re.search(want, log, re.M):
            problems.append("qorstub log lacks /%s/" % want)
    if case.get("check_flash"):
        flash = open(backing, "rb").read()
        wanted = flash_image(elf, len(flash))
        for start, end in load_extent(elf):
            if flash[start:end] != wanted[start:end]:
                problems.append("flash 0x%x-0x%x differs from the ELF" % (start, end))
    if problems:
        print("FAIL %s: %s\n%s\n--- log\n%s" % (case_name, "; ".join(problems), "\n".join(a), log[-3000:]))
        sys.exit(1)
    print("\n".join(a))
    print("ok: %s, %d lines" % (case_name, len(a)))
    sys.exit(0)
if case.get("tcp"):
    gdb_port = free_port()
    stub = serve(openocd_command(str(gdb_port), ocd_log), gdb_port, "openocd")
    try:
        rc_o, out_o = session("openocd", "target extended-remote :%d" % gdb_port)
    finally:
        end(stub)
else:
    rc_o, out_o = session("openocd", "target extended-remote | %s 2>>%s" % (openocd_command("pipe", ocd_log),
                                                                           shlex.quote(ocd_log)))

a, b = normalise(out_q), normalise(out_o)
problems = []
if rc_q != 0 or rc_o != 0:
    problems.append("exit status qorstub %d, openocd %d" % (rc_q, rc_o))


def side_file(name, file):
    path = os.path.join(work, name + ".side", file)
    return open(path, "rb").read() if os.path.exists(path) else None


if case.get("semihosting"):
    # openocd writes the console on its standard output, qorstub into the file it was given.
    console_q, console_o = side_file("qorstub", "console"), side_file("openocd", "stdout")
    a += ["console: %r" % console_q]
    b += ["console: %r" % console_o]
    for file in case.get("host_files", []):
        a += ["%s: %r" % (file, side_file("qorstub", file))]
        b += ["%s: %r" % (file, side_file("openocd", file))]
if a != b:
    problems.append("transcripts differ")
for want in case.get("expect", []):
    if not any(re.search(want, line) for line in a):
        problems.append("qorstub transcript lacks /%s/" % want)
if "same_blocks" in case:
    blocks, run = [], []
    for line in a + [""]:
        if re.search(case["same_blocks"], line):
            run.append(line)
        elif run:
            blocks.append(run)
            run = []
    if len(blocks) < 2 or any(b != blocks[0] for b in blocks):
        problems.append("register blocks differ: %r" % blocks)
if problems:
    print("FAIL %s: %s\n%s" % (case_name, "; ".join(problems), side_by_side(a, b)))
    sys.exit(1)
print("\n".join(a))
print("ok: %s, %d lines the same" % (case_name, len(a)))
