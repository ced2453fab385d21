#!/usr/bin/env python3
# A flash erase whose log stream is a FIFO that its reader leaves half way: qorstub and
# dbgtool go on with the erase and end with its result line and exit status, and the
# log's loss is said once on the standard error stream. Cases: --log into the FIFO (the
# result line on standard error), and --err into the FIFO with --log a plain file (the
# result line in the log file; nothing is said, standard error being the lost stream).
# A dbgtool script with --err into the FIFO erases the flash and then writes to standard
# error itself (a print to io.err and a Mox error text, which do not go through the
# message writer): it ends with its own result and exit status. The bench's flash
# controller takes 10 ms a sector, so the erase goes on for about a second after the
# reader has gone. Standard output into a pipe that closes still ends the program as a
# broken pipe always has.
# Usage: log_pipe_e2e.py BIN_DIR BUILD_DIR SOURCE_DIR
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

bindir, build, src = sys.argv[1:4]
sys.path.insert(0, os.path.join(src, "tests", "common"))
from free_port import free_port  # noqa: E402

GONE_NOTE = "Wa: The log file's reader has gone - no more lines are written to it"
ERASE_START = b"Nt: Erase flash at 0x0"
ERASE_END = b"Nt: Erase completed"
failures = []


def fail(what):
    print("FAIL: " + what, flush=True)
    failures.append(what)


work = tempfile.mkdtemp()
config = json.load(open(os.path.join(src, "simprobe", "configs", "cm4.json")))
target = config["targets"][0]
for m in target["memory"]:
    if m["kind"] == "flash":
        m["backing_file"] = os.path.join(work, "flash.bin")
for d in target.get("devices", []):
    if d["kind"] == "flashctl":
        d["sector_erase_ms"] = 10
json.dump(config, open(os.path.join(work, "c.json"), "w"))

env = dict(os.environ)
env["SIMPROBE_CONFIG"] = os.path.join(work, "c.json")
env.setdefault("FMK_DEBUG_SRV_TO_MS", "20000")
preload = os.environ.get("PELLOW_SIM_PRELOAD", os.path.join(bindir, "libsimprobe.so"))
port = free_port()
server = subprocess.Popen(
    [os.path.join(bindir, "pellowserv"), "--port", str(port), "--no-telnet-defaults"],
    env=dict(env, LD_PRELOAD=preload), stdout=subprocess.DEVNULL,
    stderr=open(os.path.join(work, "server.err"), "wb"))


def common_args(program):
    return [os.path.join(bindir, program), "-x", os.path.join(src, "tests", "fixtures", "parts"),
            "-p", "SIMCM4", "--no-info-romdevs", "--pellow-port", str(port),
            "--flash-dir", os.path.join(build, "tests", "Flash")]


def run_erase(program, fifo, stream_option, extra, tail=("--flash-erase",),
              start=ERASE_START, end=ERASE_END):
    """Runs PROGRAM with STREAM_OPTION naming FIFO, EXTRA and TAIL (the operation); a
    reader takes the FIFO's lines until START is among them and then leaves. Returns (exit
    status or None, standard error text, standard output text). A reader that a busy
    machine kept from leaving until END had been written proves nothing: that run is made
    again (three tries)."""
    for _ in range(3):
        if os.path.exists(fifo):
            os.unlink(fifo)
        os.mkfifo(fifo)
        # The read end is open before the program opens the FIFO to write (it opens
        # without waiting, and would fail with no reader).
        rfd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        err_file = os.path.join(work, program + ".stderr")
        cmd = common_args(program) + [stream_option, fifo] + extra + list(tail)
        out_file = os.path.join(work, program + ".stdout")
        with open(err_file, "wb") as err, open(out_file, "wb") as out:
            proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err)
        seen = b""
        deadline = time.monotonic() + 120
        while start not in seen and time.monotonic() < deadline and proc.poll() is None:
            ready, _, _ = select.select([rfd], [], [], 0.5)
            if ready:
                try:
                    seen += os.read(rfd, 65536)
                except BlockingIOError:
                    pass
        os.close(rfd)  # the reader leaves
        if start not in seen:
            fail(f"{program} {stream_option}: the reader never saw the erase begin "
                 f"(within 120 s): {seen[-400:]!r}")
        try:
            rc = proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            rc = None
            fail(f"{program} {stream_option}: still running 120 s after its log reader left")
        if end not in seen:
            break
    else:
        fail(f"{program} {stream_option}: the reader never left before the erase ended (3 tries)")
    return (rc, open(err_file, "rb").read().decode(errors="replace"),
            open(out_file, "rb").read().decode(errors="replace"))


def check_status(what, rc, text):
    if rc is None:
        return
    if rc < 0:
        fail(f"{what}: killed by signal {signal.Signals(-rc).name} when its log reader left; "
             f"last lines: {text[-300:]!r}")
    elif rc != 0:
        fail(f"{what}: exit {rc}, wanted 0; last lines: {text[-300:]!r}")


keep = None
try:
    # The probe server stops when its last session ends: an open connection keeps it up
    # between the runs.
    deadline = time.monotonic() + 60
    while keep is None and server.poll() is None and time.monotonic() < deadline:
        try:
            keep = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            time.sleep(0.05)
    if keep is None:
        print("FAIL: probe server did not start within 60 s")
        print(open(os.path.join(work, "server.err"), errors="replace").read())
        sys.exit(1)

    fifo = os.path.join(work, "log.fifo")
    for program in ("qorstub", "dbgtool"):
        # --log into the FIFO: the result line and the note reach standard error.
        what = f"{program} --log FIFO whose reader leaves during --flash-erase"
        rc, err, _ = run_erase(program, fifo, "--log", [])
        check_status(what, rc, err)
        if rc is not None and rc >= 0:
            if "Nt: Erase completed" not in err:
                fail(f"{what}: no result line on standard error: {err[-400:]!r}")
            if err.count(GONE_NOTE) != 1:
                fail(f"{what}: the log's loss said {err.count(GONE_NOTE)} times, wanted once: "
                     f"{err[-400:]!r}")

        # --err into the FIFO, --log a plain file: the result line reaches the log file;
        # standard error is the lost stream, so nothing is said anywhere.
        what = f"{program} --err FIFO whose reader leaves during --flash-erase"
        log = os.path.join(work, program + ".log")
        rc, _, _ = run_erase(program, fifo, "--err", ["--log", log])
        log_text = open(log, errors="replace").read() if os.path.exists(log) else ""
        check_status(what, rc, log_text)
        if rc is not None and rc >= 0:
            if "Nt: Erase completed" not in log_text:
                fail(f"{what}: no result line in the log file: {log_text[-400:]!r}")
            if GONE_NOTE in log_text:
                fail(f"{what}: the note was said although standard error is the lost stream")

    # A dbgtool script with --err into the FIFO: after the erase the script writes to
    # standard error itself, past the message writer. The first such write after the
    # reader has left must not end the program; the script's result and exit status stand.
    what = "dbgtool --err FIFO, a script writing to standard error after its reader left"
    script = os.path.join(work, "erase.mx")
    with open(script, "w") as f:
        f.write('io.fprintf io.err "script erase begins\\n" <>!\n'
                'set ok cm.erase NULL (-1)!\n'
                'io.fprintf io.err "script erase ended %v\\n" <ok>!\n'
                'no_such_command_here!\n'
                'io.fprintf io.out "erase %v\\n" <ok>!\n')
    rc, _, out = run_erase("dbgtool", fifo, "--err", ["--log", os.path.join(work, "script.log")],
                           tail=("--", script), start=b"script erase begins",
                           end=b"script erase ended")
    check_status(what, rc, out)
    if rc is not None and rc >= 0 and "erase TRUE" not in out.splitlines():
        fail(f"{what}: no 'erase TRUE' on standard output: {out[-400:]!r}")

    # Standard output into a pipe that has lost its reader still ends the program as a
    # broken pipe does, also while standard error is a pipe (its reader here stays).
    what = "dbgtool writing to standard output after its reader left"
    script = os.path.join(work, "stdout.mx")
    with open(script, "w") as f:
        f.write('io.fprintf io.out "to a pipe without a reader\\n" <>!\n'
                'io.fprintf io.err "still running\\n" <>!\n')
    r, w = os.pipe()
    os.close(r)
    proc = subprocess.Popen(common_args("dbgtool") + ["--", script], env=env,
                            stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE)
    os.close(w)
    try:
        _, err = proc.communicate(timeout=120)
        if proc.returncode != -signal.SIGPIPE:
            fail(f"{what}: exit {proc.returncode}, wanted the end by SIGPIPE: "
                 f"{err[-400:].decode(errors='replace')!r}")
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        fail(f"{what}: still running after 120 s")
finally:
    if keep is not None:
        keep.close()
    server.terminate()
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    subprocess.run(["rm", "-rf", work])

if failures:
    sys.exit(1)
print("log_pipe_e2e: all checks passed")
