#!/usr/bin/env python3
"""pltool's `pl` directory end to end: with no server, against the real probe server on
the bench, and against the scripted fake server (hung and silent servers, corrupt and
oversized replies, late replies, request words and payload limits), and the `pl` help
listing against the documented command table.
Usage: pl_e2e.py BIN_DIR SOURCE_DIR"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from fake_server import FakeServer  # noqa: E402
from pltool_bench import (check, finish, free_port, listening, run_script, show, start_server,  # noqa: E402
                          stop_server, values, wait_closed)


def run(lines, env_extra=None, timeout=60, program=None):
    env = dict(os.environ, HOME=WORK, LC_ALL="C.UTF-8")
    env.pop("FMK_DEBUG_SRV_TO_MS", None)
    env.pop("LD_PRELOAD", None)
    env.update(env_extra or {})
    start = time.monotonic()
    p = run_script(program or PLTOOL, os.path.join(WORK, "s.mx"), lines, env, timeout, cwd=WORK)
    return p.returncode, p.stdout, p.stderr, values(p.stdout), time.monotonic() - start


def no_server():
    port = free_port()
    rc, out, err, v, _ = run([
        show("old", "pl.pellowport %d!" % port),
        show("again", "pl.pellowport NULL!"),
        show("conn", "pl.connect!"),
        show("err", "pl.lasterr"),
        'io.fprintf io.out "str=[%v]\\n" <pl.lasterrstr>!',
        show("dn", "pl.donothing!"),
        show("err2", "pl.lasterr"),
        show("e65", "pl.err.65"), show("e224", "pl.err.224"), show("e100", "pl.err.100"),
        show("e268", "pl.err.268"),
        show("to", "pl.timeout NULL!"),
        show("ping0", "pl.pingtest 0!"),
        show("ping1", "pl.pingtest 1!"),
        show("err3", "pl.lasterr"),
        show("clr", "pl.lasterrclr!"),
        show("err4", "pl.lasterr"), show("str4", "pl.lasterrstr"),
        show("cli", "pl.cliarg.commandline"),
    ])
    check(v.get("old") == "-1" and v.get("again") == str(port), "pellowport gives -1 the first time, then the port")
    check(v.get("conn") == "FALSE" and v.get("err") == "-1", "connect without a server: FALSE, lasterr -1")
    want = "pltool: connection to 127.0.0.1:%d (giving 127.0.0.1:%d) refused - pellowserv needs starting? (rc 111)" % (port, port)
    check(("str=[%s\n]" % want) in out, "the refusal text names pellowserv")
    check(re.search(r"s\.mx:6: no server connection yet", err) is not None and v.get("err2") == "256",
          "donothing without a server: the report with its position, lasterr 256")
    check(v.get("dn") == "NULL", "donothing without a server gives NULL")
    check((v.get("e65"), v.get("e224"), v.get("e100"), v.get("e268")) ==
          ("Invlaid buffer size", "client read is queued", "<undefined error>",
           "server responses out of sync with requests"), "the err table")
    check(v.get("to") == "10000", "the default time-out is 10000 ms")
    check(re.match(r"^\d+$", v.get("ping0", "")) is not None, "pingtest 0 sends nothing and gives the time")
    check(v.get("ping1") == "NULL" and v.get("err3") == "256", "pingtest 1 without a server: NULL, 256")
    check(v.get("clr") == "NULL" and v.get("err4") == "0" and v.get("str4") == "NULL", "lasterrclr clears both")
    check(v.get("cli") == "0", "cliarg.commandline reads the command-line flag")
    # A time-out past the int range is reported and held at the longest one; it never wraps
    # round to 0 (every request timed out at once) or to a negative one (no limit).
    rc, out, err, v, _ = run(["pl.timeout 0x100000005!", show("wide", "pl.timeout NULL!"),
                              "pl.timeout 0x80000000!", show("wide2", "pl.timeout NULL!"),
                              "pl.timeout (0-1)!", show("none", "pl.timeout NULL!")])
    check(v.get("wide") == "2147483647" and v.get("wide2") == "2147483647" and v.get("none") == "-1" and
          "number for argument 1 (4294967301) is too large (>2147483647)" in err,
          "pl.timeout past the int range: reported, the longest time-out (%r %r)" % (v, err[-200:]))
    for value, want in (("0x3e8", "1000"), (",5", "10000"), ("2500,7", "2500")):
        _, _, _, v, _ = run([show("to", "pl.timeout NULL!")], {"FMK_DEBUG_SRV_TO_MS": value})
        check(v.get("to") == want, "FMK_DEBUG_SRV_TO_MS=%s gives %s" % (value, want))


def real_server():
    port = free_port()
    env = dict(os.environ, LD_PRELOAD=os.environ.get("PELLOW_SIM_PRELOAD", ""))
    server = start_server(BIN, port, env, cwd=WORK)
    try:
        check(listening(port), "the probe server listens")
        tmp = os.path.join(WORK, "tmp")
        os.makedirs(tmp, exist_ok=True)
        rc, out, err, v, _ = run([
            "pl.pellowport %d!" % port,
            show("conn", "pl.connect!"),
            show("sync", "pl.sync!"),
            show("ping", "pl.pingtest 10!"),
            "set r (pl.rpc NULL 0 0 0 0 1 14!)",
            show("rlen", "len r!"), 'io.fprintf io.out "rlast=[%v]\\n" <r.5>!',
            show("dn", "pl.donothing!"),
            show("err", "pl.lasterr"),
            "pl.calls TRUE!",
            "pl.donothing!",
            "pl.calls FALSE!",
            "pl.packets TRUE!",
            "pl.donothing!",
            "pl.packets FALSE!",
            show("exit", "pl.exit!"),
        ], {"TMPDIR": tmp})
        check(v.get("conn") == "TRUE" and v.get("sync") == "TRUE", "connect and sync against the probe server")
        check(re.match(r"^\d+$", v.get("ping", "")) is not None, "pingtest 10 gives an int")
        check(v.get("rlen") == "6" and v.get("rlast") == "[]", "rpc SETPROBEINDEX gives 6 entries, the last \"\" (%s %s)" % (v.get("rlen"), v.get("rlast")))
        check(v.get("dn") == "FALSE" and v.get("err") == "240", "donothing is answered UNSUPPORTED (240)")
        check("pl DONOTHING 0x0 0x0 0x0 0x0 0x0\n" in out, "the call trace")
        check("To server:\n" in out and "From server (28 bytes):\n" in out
              and "\tRPC reply status: 000000F0 (UNSUPPORTED)\n" in out, "the packet trace")
        check(os.listdir(tmp) == [], "no temporary script file is left behind (%s)" % os.listdir(tmp))
        check(v.get("exit") == "TRUE", "exit is accepted")
        wait_closed(port, 100)
        check(not listening(port), "the probe server's port closes once pltool has ended")
        check(err == "" or "sanitizer" not in err.lower(), "no sanitizer report")
    finally:
        stop_server(server)


def full_tmp():
    """A script text whose temporary file cannot take it all (files of pltool limited to 8
    bytes) is not sent cut: the server is given no script file and refuses the request;
    a text that fits still runs."""
    port = free_port()
    server = start_server(BIN, port, dict(os.environ, LD_PRELOAD=os.environ.get("PELLOW_SIM_PRELOAD", "")), cwd=WORK)
    tmp = os.path.join(WORK, "fulltmp")
    os.makedirs(tmp, exist_ok=True)
    script = os.path.join(WORK, "full.mx")
    with open(script, "w") as f:
        f.write("\n".join([
            "pl.pellowport %d!" % port,
            show("conn", "pl.connect!"),
            show("long", 'pl.scriptrunwithvarstostring NULL NULL NULL "print 1234567890"!'),
            show("err", "pl.lasterr"),
            show("short", 'pl.scriptrunwithvarstostring NULL NULL NULL "print 7"!'),
        ]) + "\n")

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8, 8))
    env = dict(os.environ, HOME=WORK, LC_ALL="C.UTF-8", TMPDIR=tmp)
    env.pop("LD_PRELOAD", None)
    try:
        p = subprocess.run([PLTOOL, "--np", "-q", "-f", script], env=env, capture_output=True, text=True, timeout=60,
                           cwd=WORK, preexec_fn=limit)
    finally:
        stop_server(server)
    v = values(p.stdout)
    check(v.get("conn") == "TRUE", "a ping script that fits connects (%s)" % p.stderr[-300:])
    check(v.get("long") == "NULL" and v.get("err") == "144" and
          re.search(r"pltool: can't write temporary file '%s/pltool\w+' - File too large \(rc 27\)" % tmp, p.stderr)
          is not None, "a cut script file is reported and not run: NULL, 144 (%s %s %r)" %
          (v.get("long"), v.get("err"), p.stderr[-300:]))
    check(v.get("short", "").strip() == "7", "a script that fits runs (%s)" % v.get("short"))
    check(os.listdir(tmp) == [], "no temporary script file is left behind (%s)" % os.listdir(tmp))


def fake_servers():
    # Accepts and never answers: the liveness test times out on a new connection.
    hung = FakeServer(default={"silent": True}, ping_ok=False)
    rc, out, err, v, secs = run(["pl.pellowport %d!" % hung.port, show("conn", "pl.connect!"),
                                 show("err", "pl.lasterr"), show("str", "pl.lasterrstr")])
    hung.close()
    check(v.get("conn") == "FALSE" and v.get("err") == "267"
          and v.get("str") == "server present but not responding (SERVER_HUNG)", "a hung server gives 267")
    check(4.5 < secs < 20, "after about 5 s (%.1f)" % secs)

    # Pings answered, then silence: a time-out with the resync report.
    silent = FakeServer(script=[{"payload": b"\0"}, {"payload": b"\0"}], default={"silent": True}, ping_ok=False)
    rc, out, err, v, secs = run(["pl.pellowport %d!" % silent.port, show("conn", "pl.connect!"),
                                 "pl.timeout 2500!", show("dn", "pl.donothing!"), show("err", "pl.lasterr")])
    silent.close()
    check(v.get("conn") == "TRUE" and v.get("dn") == "FALSE" and v.get("err") == "266",
          "a silent server: donothing FALSE, lasterr 266")
    check(re.search(r"\(op 0\) - .* \(rc 110\) after 2\.500 sec", err) is not None, "the time-out text with 2.500 sec")
    check(err.count("pltool: server sync request timed out too\n") == 1, "one resync report line (%r)" % err)

    # Odd replies.
    odd = FakeServer(script=[None, None,
                             {"length": 100000},
                             None, None,
                             {"payload": b"12345678"},
                             {},
                             {"late": 1.5},
                             None,
                             {},
                             {}, {"status": 5}, {},
                             {"results": [1, 2, 3, 4, 5]}])
    rc, out, err, v, _ = run([
        "pl.pellowport %d!" % odd.port,
        show("c1", "pl.connect!"),
        show("big", "pl.donothing!"), show("bigerr", "pl.lasterr"),
        show("c2", "pl.connect!"),
        show("eight", "pl.donothing!"), show("eighterr", "pl.lasterr"),
        show("after", "pl.donothing!"),
        "pl.timeout 1000!",
        show("late", "pl.donothing!"),
        "pl.timeout NULL!",
        "sleep 1000!",
        show("next", "pl.donothing!"),
        "pl.lasterrclr!",
        show("ok1", "pl.donothing!"), show("fail", "pl.donothing!"), show("ok2", "pl.donothing!"),
        show("sticky", "pl.lasterr"),
        "set r (pl.rpc NULL 0 0 0 0 0 0!)",
        show("rlen", "len r!"), show("r1", "r.0"), show("r5", "r.4"),
    ])
    check(v.get("c1") == "TRUE" and v.get("big") == "FALSE" and v.get("bigerr") == "255"
          and "corrupt reply from the server (op 0) - length 100000" in err, "a 100000-byte length word: clear failure")
    check(v.get("c2") == "TRUE", "a new connect works after the corrupt reply")
    check(v.get("eight") == "FALSE" and v.get("eighterr") == "81", "8 payload bytes to donothing give 81")
    check(v.get("after") == "TRUE", "the next request meets no stale bytes")
    check(v.get("late") == "FALSE" and "pltool: server test OK - previous response lost\n" in err,
          "a late reply: time-out and resync report")
    check("pltool: warning - 28 bytes of unexpected data from the server\n" in err and v.get("next") == "TRUE",
          "the late reply is dropped by the next request with a warning")
    check(err.count("unexpected data") == 1, "only the late reply gives the warning")
    check(v.get("ok1") == "TRUE" and v.get("fail") == "FALSE" and v.get("ok2") == "TRUE"
          and v.get("sticky") == "5", "lasterr is sticky across a later success")
    check(v.get("rlen") == "6" and v.get("r1") == "1" and v.get("r5") == "5", "rpc to a status-0 answer: the 6-entry vector")
    check("Sanitizer" not in err and "runtime error" not in err, "no sanitizer report")
    odd.close()

    # Request words and the payload limit.
    words = FakeServer()
    rc, out, err, v, _ = run([
        "pl.pellowport %d!" % words.port,
        show("c", "pl.connect!"),
        show("p0", "pl.pingtest 0!"),
        show("neg", "pl.rpc NULL (-1) 0 0 0 0 0!"),
        show("large", "pl.rpc NULL 0x100000000 0 0 0 0 0!"),
    ])
    ops = words.ops()
    words.close()
    check(ops.count(32) == 2 and len(ops) == 4, "pingtest 0 sends nothing (%s)" % ops)
    check("number for argument 2 (-1) is too small (<0)" in err, "-1 is reported as too small")
    check("number for argument 2 (4294967296) is too large (>4294967295)" in err, "2^32 is reported as too large")
    log = [e for e in words.log if e[0] == 0]
    check(len(log) == 2 and log[0][1][4] == 0xFFFFFFFF and log[1][1][4] == 0,
          "the words are sent as their low 32 bits (w5 0xFFFFFFFF)")


def interrupted_wait():
    """Ctrl-C typed while a request waits for a server that does not answer ends the wait
    at once (the request fails), not after the reply time-out; the console reads on."""
    sys.path.insert(0, os.path.join(SRC, "tests", "stream"))
    from console_pty import Console
    silent = FakeServer(script=[{"payload": b"\0"}, {"payload": b"\0"}], default={"silent": True}, ping_ok=False)
    env = dict(os.environ, HOME=WORK, LC_ALL="C.UTF-8")
    env.pop("FMK_DEBUG_SRV_TO_MS", None)
    env.pop("LD_PRELOAD", None)
    con = Console(PLTOOL, ["--np"], env, WORK)
    try:
        con.expect("> ")
        con.line("pl.pellowport %d!" % silent.port)
        connected = con.line("pl.connect!")
        con.line("pl.timeout 600000!")
        con.type('io.fprintf io.out "dn=%v\\n" <(pl.donothing!)>!\r')
        time.sleep(1.5)
        start = time.monotonic()
        con.type("\x03")
        back = con.expect("\n> ", 30)
        took = time.monotonic() - start
        text = con.seen.decode(errors="replace")
        check(connected is not None and "TRUE" in connected, "connected to the silent server")
        check(back and took < 10, "Ctrl-C ends the wait for the reply within seconds (%s)" % (took if back else None))
        # The signal is handled inside the line, as a pause's: the line ends with the
        # console's exception message and prints nothing of its own.
        check("dn=" not in text.split("<(pl.donothing!)>!", 1)[-1] and "Interrupted system call" in text
              and "request interrupted - connection to the server closed" in text
              and "pltool: exception - " in text and "without an enclosing try block" not in text,
              "the request fails, the wait's end and the closed connection are reported, the line ends (%r)"
              % text[-300:])
        # The reply still owed must not be taken as a later request's: the connection went,
        # and a new one answers in step.
        after = con.line('io.fprintf io.out "dn2=%v err=%v\\n" <(pl.donothing!), pl.lasterr>!', 30)
        check(after is not None and "no server connection yet" in after and "dn2=NULL err=256" in after,
              "the next request finds no connection (%r)" % after)
        check(len(silent.ops()) == 3, "nothing more reached the old connection (%s)" % silent.ops())
        alive = con.line("echo alive", 30)
        check(alive is not None and "alive" in alive, "the console reads on")
    finally:
        con.close()
        silent.close()


def library():
    # A copy of pltool in a folder without the client library.
    lonely = os.path.join(WORK, "lonely")
    os.makedirs(lonely, exist_ok=True)
    shutil.copy2(PLTOOL, os.path.join(lonely, "pltool"))
    rc, out, err, v, _ = run([show("b0", "pl.isbound!"), show("stop", "pl.stop!"), show("bind", "pl.bind!"),
                              show("err", "pl.lasterr"), show("str", "pl.lasterrstr"), show("b1", "pl.isbound!"),
                              show("start", "pl.start!")], program=os.path.join(lonely, "pltool"))
    check(v.get("b0") == "FALSE" and v.get("stop") == "TRUE", "isbound FALSE and stop TRUE before any binding")
    check(v.get("bind") == "FALSE" and v.get("err") == "-1" and v.get("b1") == "FALSE"
          and v.get("str", "").startswith("failed to bind to libpellowclient.so - (libpellowclient.so) Debug adaptor "
                                          "driver load/install libpellowclient.so error."),
          "without the library: bind FALSE with the combined text (%r)" % v.get("str"))
    check(v.get("start") == "FALSE", "start without the library is FALSE")

    # Through the library: the server is started once and released at the end.
    port = free_port()
    sim = {"LD_PRELOAD": os.environ.get("PELLOW_SIM_PRELOAD", "")}
    rc, out, err, v, _ = run(["pl.pellowport %d!" % port,
                              show("b0", "pl.isbound!"), show("s1", "pl.start!"), show("b1", "pl.isbound!"),
                              show("s2", "pl.start!"), show("conn", "pl.connect!"),
                              "set r (pl.rpc NULL 0 0 0 0 0 60!)", show("count", "r.0")], sim)
    check((v.get("b0"), v.get("s1"), v.get("b1"), v.get("s2"), v.get("conn")) == ("FALSE", "TRUE", "TRUE", "TRUE", "TRUE"),
          "start binds, starts the server once and pltool connects (%s)" % v)
    check(v.get("count") == "1", "the started server enumerates the bench probe")
    wait_closed(port, 50)
    check(not listening(port), "the started server's port closes once pltool has ended")


HELP = [
    ("lasterrclr", "- clear lasterr error variables"),
    ("pellowport", "<n> - set a pellow server port to use (returning old)"),
    ("connect", "- connect to a running pellow server"),
    ("disconnect", "- disconnect from the pellow server"),
    ("bind", "- bind to a server API library"),
    ("isbound", "- determine whether API library is bound"),
    ("aplimit", "<n> - set new maximum AP no to scan (returning old)"),
    ("start", "- ensure a pellow server is running"),
    ("stop", "- release pellow server"),
    ("sync", "- check client requests and server responses in sync"),
    ("timeout", "<ms> - set RPC timeout in milliseconds, return last"),
    ("rpc", "<data> <a4> <a3> <a2> <a1> <a0> <op> - return result of RPC"),
    ("packets", "<bool> - enable or disable packet display"),
    ("calls", "<bool> - enable or disable API invocation trace"),
    ("donothing", "- send empty request and expect a reply"),
    ("pingtest", "<n> - time <n> server empty command executions"),
    ("exit", "- request that server terminates"),
]


def help_listing():
    rc, out, err, _, _ = run(["pl help"])
    # The request commands sit between `calls` and `donothing`; their own suite lists them.
    names = set(row[0] for row in HELP)
    listed = [line for line in out.splitlines() if line.split(" ")[0] in names]
    want = ["%s %s" % row for row in HELP]
    check(listed == want, "pl help lists every control command in registration order with its help text")


def main():
    global BIN, PLTOOL, WORK, SRC
    BIN, SRC = sys.argv[1], sys.argv[2]
    PLTOOL = os.path.join(BIN, "pltool")
    with tempfile.TemporaryDirectory() as work:
        WORK = work
        no_server()
        help_listing()
        fake_servers()
        interrupted_wait()
        real_server()
        full_tmp()
        library()
    finish()


if __name__ == "__main__":
    main()
