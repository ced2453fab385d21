#!/usr/bin/env python3
# The local-I/O session from qorstub's command line on the bench: --flash-load-exec puts a
# semihosting program into the board's flash and the session runs it with its standard
# streams on qorstub's own (the console text on stdout, host files in the working
# directory) or on a telnet port, where a client receives the text and, for the echo
# program, sends the line that comes back. Each run starts in a fresh directory.
# Exits 77 (skipped) when the semihosting fixtures were not built.
#
#   semihost_cmdline.py BIN_DIR BUILD_DIR
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gdb"))
from bench_env import SOURCE, bench_env, free_port, listening, start_server, stop_server  # noqa: E402

bin_dir, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
fixtures = os.path.join(build, "tests", "fixtures", "semihost")
demo = os.path.join(fixtures, "semi_demo_flash.elf")
echo = os.path.join(fixtures, "semi_echo_flash.elf")
if not os.path.exists(demo) or not os.path.exists(echo):
    print("semihosting fixtures not built in %s" % fixtures)
    sys.exit(77)
failures = []


def check(cond, what, text=""):
    if not cond:
        failures.append(what)
        print("FAIL: %s\n%s" % (what, text[-3000:]))


def qorstub(port, elf, extra):
    return [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(SOURCE, "tests", "fixtures", "parts"), "-p",
            "SIMCM4", "--no-info-romdevs", "--pellow-port", str(port),
            "--flash-dir", os.path.join(build, "tests", "Flash"),
            "--flash-load-exec", elf, "--local-io", "--iowait", "halt"] + extra


def telnet_client(proc, port, send):
    # Connects once the session listens, sends the line (if any) and collects what arrives
    # until the session closes the connection.
    deadline = time.time() + 240
    while not listening(port):
        if proc.poll() is not None or time.time() > deadline:
            return None
        time.sleep(0.05)
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=240) as s:
        if send:
            s.sendall(send)
        while True:
            try:
                chunk = s.recv(4096)
            except OSError:
                break
            if not chunk:
                break
            received += chunk
    return received.decode(errors="replace")


def run(workdir, elf, telnet=False, send=None):
    # Returns (exit status, stdout, stderr, what the telnet client received).
    port = free_port()
    server = start_server(bin_dir, port)
    extra = []
    if telnet:
        telnet_port = free_port()
        extra = ["--telnet", str(telnet_port)]
    received = None
    try:
        proc = subprocess.Popen(qorstub(port, elf, extra), env=bench_env(bin_dir), cwd=workdir,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
        if telnet:
            received = telnet_client(proc, telnet_port, send)
        try:
            out, err = proc.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            err += "\n<qorstub timed out>\n"
        return proc.returncode, out, err, received
    finally:
        stop_server(server)


def fresh():
    return tempfile.mkdtemp(prefix="semihost_cmdline_", dir=os.environ.get("TMPDIR"))


dirs = []
try:
    # Standard streams: the text on stdout, the host file beside it, the end on stderr.
    d = fresh()
    dirs.append(d)
    rc, out, err, _ = run(d, demo)
    log = out + err
    check(rc == 0, "demo: exit status %d" % rc, log)
    check("hello from target\n" in out, "demo: console text on stdout", log)
    check("Ns: local I/O session started" in err, "demo: session start on stderr", log)
    check("Ns: local I/O session complete\n" in err, "demo: session end on stderr", log)
    check("semi_demo: file round trip failed" not in out, "demo: host file read back by the target", log)
    path = os.path.join(d, "semi_demo.txt")
    content = open(path).read() if os.path.exists(path) else None
    check(content == "written by the target\n", "demo: host file in the working directory: %r" % content, log)

    # A telnet port in place of the standard streams.
    d = fresh()
    dirs.append(d)
    rc, out, err, got = run(d, demo, telnet=True)
    log = out + err + "\nclient received: %r" % got
    check(rc == 0, "demo over telnet: exit status %d" % rc, log)
    check(got is not None and "hello from target" in got, "demo over telnet: the client receives the text", log)
    check("hello from target" not in out, "demo over telnet: nothing on stdout", log)
    check(os.path.exists(os.path.join(d, "semi_demo.txt")), "demo over telnet: host file written", log)

    # The echo program reads the client's line and writes it back.
    d = fresh()
    dirs.append(d)
    rc, out, err, got = run(d, echo, telnet=True, send=b"abcde\n")
    log = out + err + "\nclient received: %r" % got
    check(rc == 0, "echo over telnet: exit status %d" % rc, log)
    check(got is not None and "abcde\n" in got, "echo over telnet: the line comes back", log)
    check("Ns: local I/O session complete\n" in err, "echo over telnet: session end", log)
finally:
    for d in dirs:
        shutil.rmtree(d, ignore_errors=True)

if failures:
    print("%d failure(s): %s" % (len(failures), ", ".join(failures)))
    sys.exit(1)
print("local I/O session checks passed")
