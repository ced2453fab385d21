#!/usr/bin/env python3
"""End-to-end runs of qorstub and dbgtool as far as start-up goes without a probe: usage,
banner, effective options, option errors, message port, log file, directory listings,
the default flash driver search, the GDB channel's --server set-up, a GDB that goes
away before its first byte, and a signal while the server waits for GDB.

usage: front_e2e.py <bin dir>
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ide_listener import IdeListener  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
FAILURES = []


def run(prog, *args, env=None, timeout=150):
    e = dict(os.environ)
    for k in ("DBGTOOL_OPTS", "QORSTUB_OPTS", "DBGTOOL_FLASHDIR", "QORSTUB_FLASHDIR",
              "FMK_DEBUG_TRACE"):
        e.pop(k, None)
    e.update(env or {})
    p = subprocess.run([os.path.join(BIN, prog), *args], env=e, capture_output=True,
                       text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from free_port import free_port  # noqa: E402 (a port no other check is handed meanwhile)


def listening_ports():
    # The TCP ports something listens on (from /proc, no connection made).
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 3 and fields[3] == "0A":
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def check(name, cond, detail=""):
    if not cond:
        FAILURES.append(f"{name}: {detail}")


def no_sanitizer_report(name, err):
    check(name + " (sanitizers)", "Sanitizer" not in err and "runtime error" not in err, err[-2000:])


BANNER = r"^Ns: Quenfield IDE PellowMulti Driver v11\.10 \(.+ - {} build 731\)$"


def main():
    tmp = tempfile.mkdtemp(prefix="front_e2e_")
    bindir = os.path.realpath(BIN)

    rc, _, err = run("qorstub", "--help")
    first = err.splitlines()[0] if err else ""
    check("help", rc == 0 and first == "usage: qorstub [-v | --flash-<op> | --reset hard] [arguments]"
          and "Arguments for use with GDB (in GDB 'target extended-remote |' command):" in err, err[:300])

    rc, _, err = run("dbgtool", "--args", "-v", "-s", "1000", env={"DBGTOOL_OPTS": "--rh 70 --vc"})
    lines = err.splitlines()
    check("effective options", rc == 0 and lines[0] == "Ns: Effective options -v -s 1000 --rh 70 --vc --pellow-port -1"
          and re.match(BANNER.format("dbgtool"), lines[1]) is not None, err)

    # Bad input: one line, exit 1.
    bad = [
        (["--reserve", "1"], "Ea: Unrecognized option: --reserve"),
        (["--flash-load", "a.elf", "--flash-verify", "b.elf"],
         "Ea: incompatible -flash-x operation specified: --flash-verify"),
        (["-p"], "Ea: No arguments left for keyvalue: -p"),
        (["--debug", "5"], "Ea: Missing or invalid debug level in '--debug'"),
        (["--flash-protect", "1,2,x"], "Ea: invalid -flash-protect command: --flash-protect"),
        (["--fd", "16:w:f"], "Ea: file descriptor number too large"),
    ]
    for args, line in bad:
        rc, _, err = run("dbgtool", *args)
        check("bad " + " ".join(args), rc == 1 and err == line + "\n", repr(err))
    rc, _, err = run("dbgtool", *(["-a"] * 31), "-v")
    check("33 words", rc == 1 and err.startswith("Ea:") and err.count("\n") == 1, err)
    no_sanitizer_report("33 words", err)
    rc, _, err = run("dbgtool", *(["-a"] * 30), "-v")
    check("32 words", rc == 0, err)

    rc, _, err = run("dbgtool", "--args", "-v", "--pellow-port", "3491")
    check("pellow-port", err.splitlines()[0] == "Ns: Effective options -v --pellow-port 3491", err)
    rc, _, err = run("dbgtool", "--args", "-v", "--reset", ",soft", "--romstall", "--rst")
    for part in ("--romstall 0x40000040 ", "--reset ,soft ", "--rst ", "--connect "):
        check("romstall/rst " + part, part in err.splitlines()[0], err)

    zeros = "/" + "0" * 900
    rc, _, err = run("dbgtool", "--args", "-v", *(["--flash-dir=" + zeros] * 16))
    eff = err.splitlines()[0][len("Ns: Effective options "):]
    check("long dirs", rc == 0 and len(eff) <= 999, len(eff))
    no_sanitizer_report("long dirs", err)

    # Time stamps.
    for value, stamped in (("0x40000000", True), ("1073741824", True), ("", False)):
        rc, _, err = run("dbgtool", "-v", env={"FMK_DEBUG_TRACE": value})
        ok = re.match(r"^Ns:[0-9]{5}\.[0-9]{3} Quenfield", err) is not None
        check("stamp " + value, rc == 0 and ok == stamped, err)

    # Message port: the banner reaches the port and the log file, not the error stream.
    ide = IdeListener()
    log = os.path.join(tmp, "log.txt")
    rc, _, err = run("dbgtool", "--msg-port", str(ide.port), "--log", log, "-v")
    port_text = ide.received()
    with open(log) as f:
        log_text = f.read()
    check("msg port", rc == 0 and "Quenfield" in port_text and "Quenfield" in log_text
          and "Quenfield" not in err, (rc, port_text, log_text, err))
    rc, _, err = run("dbgtool", "--msg-port", "1", "-v")
    check("msg port refused", rc == 1 and
          err == "Ea: Cannot open GDB connection on localhost:1 - connect failed - rc 111\n", err)

    rc, _, err = run("dbgtool", "--log", "-", "-v")
    check("log -", err.count("Quenfield") == 2, err)
    rc, _, err = run("dbgtool", "--log", os.path.join(tmp, "no", "dir", "x"), "-v")
    check("log unopenable", rc == 1 and err.startswith("Ea: Unable to open log file: ")
          and "x - No such file or directory\n" in err and "Quenfield" not in err, err)

    errfile = os.path.join(tmp, "err.txt")
    rc, _, err = run("dbgtool", "--err", errfile, "-v")
    with open(errfile) as f:
        check("err file", rc == 0 and err == "" and "Quenfield" in f.read(), err)
    rc, _, err = run("dbgtool", "--err", os.path.join(tmp, "no", "dir", "e"), "-v")
    check("err file unopenable", rc == 0 and err.startswith("Wa: couldn't open '") and "Quenfield" in err, err)

    # A FIFO that nobody reads is refused at once (an open that waited for a reader would
    # hang the start); one with a reader takes the log as before.
    fifo = os.path.join(tmp, "fifo")
    os.mkfifo(fifo)
    for opt in ("--log", "--err"):
        try:
            rc, _, err = run("dbgtool", opt, fifo, "-v", timeout=60)
        except subprocess.TimeoutExpired:
            rc, err = None, "hung"
        if opt == "--log":
            check("log FIFO without reader", rc == 1 and
                  err == f"Ea: Unable to open log file: {fifo} - No such device or address\n", (rc, err))
        else:
            check("err FIFO without reader", rc == 0 and
                  err.startswith(f"Wa: couldn't open '{fifo}' to write output to - ingored - No such device or "
                                 "address\n") and "Quenfield" in err, (rc, err))
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        rc, _, err = run("dbgtool", "--log", fifo, "-v", timeout=60)
        got = os.read(reader, 65536).decode(errors="replace")
    finally:
        os.close(reader)
    check("log FIFO with reader", rc == 0 and "Quenfield" in got, (rc, err, got))

    # Directory lists.
    rc, _, err = run("dbgtool", "--info-paths", "-v")
    want = ["Ns: Flash driver directories:", f'Ns:   --flash-dir "{bindir}/Flash"',
            "Ns: Part information directories:", f'Ns:   -x "{bindir}"']
    check("info-paths", err.splitlines()[:4] == want, err)
    rc, _, err = run("dbgtool", "--info-paths", "-v", env={"DBGTOOL_FLASHDIR": "a:b"})
    check("flashdir variable", 'Ns:   --flash-dir "a:b"' in err.splitlines(), err)
    rc, _, err = run("dbgtool", "--info-paths", "--no-flash-dir-default", "--no-x-bin", "-v")
    check("none set", "Ns: Flash driver directories - none set" in err
          and "Ns: Part information directories - none set" in err, err)
    rc, _, err = run("dbgtool", "--info-paths", "--flash-dir", "", "--flash-dir", "", "-v")
    check("default twice", err.count(f'--flash-dir "{bindir}/Flash"') == 2, err)

    rc, _, err = run("qorstub", "--flash-dir", tmp, "--flash-driver", "nothere.bin", "-v")
    want = ["Ea: Can't find the default flash driver 'nothere.bin' in a flash directory",
            "Ea: Flash driver directories:", f'Ea: --flash-dir "{tmp}"',
            f'Ea: --flash-dir "{bindir}/Flash"']
    check("driver missing", rc == 1 and err.splitlines() == want, err)
    open(os.path.join(tmp, "drv.bin"), "w").close()
    rc, _, err = run("qorstub", "--flash-dir", tmp, "--flash-driver", "drv.bin", "-v",
                     env={"FMK_DEBUG_TRACE": "0x400000"})
    check("driver found", rc == 0 and f'Ns: flash dirs - "drv.bin" found in "{tmp}/"' in err, err)

    # GDB channel set-up from --server.
    rc, _, err = run("qorstub", "--server", "3333")
    check("server no colon", rc == 1 and re.search(
        r"^Ec: \(.*qorstub\) Unable to setup '3333': Missing hostname:port for socket connection$",
        err, re.M) is not None, err)
    for spec in (":0", ":33x"):
        rc, _, err = run("qorstub", "--server", spec)
        check("server " + spec, rc == 1 and "Invalid port number, must be non-0 valid value" in err, err)
    rc, _, err = run("qorstub", "--server", ":%d" % free_port(), "--flash-erase", timeout=60)
    check("flash op with server", rc == 1, err)

    # Nothing is connected before GDB's first byte: a connection that ends before it ends the
    # program (no part is named, so a connect would end in "Et:52" instead). Its own probe-server
    # port: a server the client library would start for it never meets another test's.
    e = dict(os.environ)
    e.pop("QORSTUB_OPTS", None)
    early_end = r"^Ec: \(.*qorstub\) exiting before 1st message: Pipe has been closed by GDB\.$"
    stub = [os.path.join(BIN, "qorstub"), "--pellow-port", str(free_port())]
    p = subprocess.run(stub, env=e, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    check("pipe ends before 1st message", p.returncode == 1 and re.search(early_end, p.stderr, re.M)
          and "Et:52" not in p.stderr, p.stderr)

    def await_server(proc, gdb_port, connect):
        """Waits until the server listens on gdb_port (and, with connect, connects to it);
        returns the connection or None."""
        for _ in range(1200):
            try:
                if connect:
                    return socket.create_connection(("127.0.0.1", gdb_port), timeout=60)
                if gdb_port in listening_ports():
                    return None
            except OSError:
                pass
            if proc.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def server_case(first_bytes):
        gdb_port = free_port()
        proc = subprocess.Popen(stub + ["--server", ":%d" % gdb_port], env=e, stderr=subprocess.PIPE, text=True)
        try:
            conn = await_server(proc, gdb_port, True)
            if conn is not None:
                conn.sendall(first_bytes)
                conn.close()
            _, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
        return proc.returncode, err

    rc, err = server_case(b"")
    check("server ends before 1st message", rc == 1 and re.search(early_end, err, re.M) and "Et:52" not in err,
          err)
    # After GDB's first byte the set-up runs, and a set-up that fails ends the server.
    rc, err = server_case(b"+")
    check("server set-up fails after 1st message", rc == 1 and "Et:52: " in err and
          "exiting before 1st message" not in err, err)

    # SIGTERM or SIGINT while the server waits for GDB: the interrupted wait is the failure
    # of that wait, with its line and exit status 1 (nothing is connected yet).
    def signalled_wait(sig, connect):
        gdb_port = free_port()
        proc = subprocess.Popen(stub + ["--server", ":%d" % gdb_port], env=e, stderr=subprocess.PIPE, text=True)
        conn = None
        try:
            conn = await_server(proc, gdb_port, connect)
            time.sleep(0.5)  # the server is in its wait
            proc.send_signal(sig)
            _, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
        if conn is not None:
            conn.close()
        return proc.returncode, err, gdb_port

    for sig in (signal.SIGTERM, signal.SIGINT):
        rc, err, gdb_port = signalled_wait(sig, False)
        check("%s while waiting for GDB" % sig.name, rc == 1 and re.search(
            r"^Ec: \(.*qorstub\) Unable to setup ':%d': Failed on accept of socket: 4$" % gdb_port, err, re.M),
            (rc, err))
    rc, err, _ = signalled_wait(signal.SIGTERM, True)
    check("SIGTERM while waiting for the 1st message", rc == 1 and re.search(early_end, err, re.M)
          and "Et:52" not in err, (rc, err))

    if FAILURES:
        print("\n".join(FAILURES))
        return 1
    print("all front-end start-up checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
