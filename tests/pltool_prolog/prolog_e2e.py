#!/usr/bin/env python3
"""pltool's main prolog end to end: library functions, search paths, named streams, and
the server and probe functions against the probe server on the bench.
Usage: prolog_e2e.py BIN_DIR SOURCE_DIR"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(sys.argv[2], "tests", "pltool_rpc"))
import pl_e2e as base  # noqa: E402
from pl_e2e import check, free_port, show  # noqa: E402
sys.path.insert(0, os.path.join(sys.argv[2], "tests", "common"))
from pltool_bench import own_server  # noqa: E402
from fake_server import FakeServer  # noqa: E402


class TextServer(FakeServer):
    """Answers every server script with one fixed text."""

    def __init__(self, text):
        self.text = text
        super().__init__()

    def _script_text(self, payload):
        return self.text.encode()


def run(lines, env_extra=None, stdin=None, on_err_line=None):
    """Runs a script with the prologs on (the shared runner passes --np). on_err_line, when
    given, sees each line of standard error as pltool writes it."""
    path = os.path.join(base.WORK, "s.mx")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    env = dict(os.environ, HOME=base.WORK, LC_ALL="C.UTF-8")
    env.pop("LD_PRELOAD", None)
    env.update(env_extra or {})
    port = None
    for line in lines:
        m = re.match(r"^pl\.pellowport (\d+)!$", line)
        port = int(m.group(1)) if m else port
    if port is not None and env.get("LD_PRELOAD"):
        # The bench's probe server on the script's port, as the library would start it.
        with own_server(sys.argv[1], env, base.WORK, port) as server:
            p = subprocess.run([base.PLTOOL, "-q", "-f", path], env=env, capture_output=True, text=True,
                               timeout=600, cwd=base.WORK, input=stdin)
        stdout, stderr = p.stdout, p.stderr + server.err
    elif on_err_line is None:
        p = subprocess.run([base.PLTOOL, "-q", "-f", path], env=env, capture_output=True, text=True,
                           timeout=600, cwd=base.WORK, input=stdin)
        stdout, stderr = p.stdout, p.stderr
    else:
        p = subprocess.Popen([base.PLTOOL, "-q", "-f", path], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=base.WORK)
        err_lines = []

        def read_err():
            for line in p.stderr:
                err_lines.append(line)
                on_err_line(line, p)
        reader = threading.Thread(target=read_err)
        reader.start()
        killer = threading.Timer(600, p.kill)
        killer.start()
        stdout = p.stdout.read()
        p.wait()
        killer.cancel()
        reader.join()
        stderr = "".join(err_lines)
    values = {}
    for line in stdout.splitlines():
        if "=" in line and line.split("=", 1)[0].isidentifier():
            k, v = line.split("=", 1)
            values.setdefault(k, v)
    return stdout, stderr, values


def library():
    out, err, v = run([
        show("b7", 'strtobool "7"!'), show("byes", 'strtobool "yes"!'), show("b0", 'strtobool "0"!'),
        show("btrue", 'strtobool "true"!'),
        show("i16", 'strtoi "0x10"!'), show("ibad", 'strtoi "12a"!'),
        show("e300", 'errstr 300!'), show("e65", 'errstr 65!'),
        show("fm", 'fieldmask 4 3!'), show("rf", 'rdfield <4, 3> 0x5A!'),
        'showfields [ONE = <0, 1>] NULL!',
        show("argv", 'get_argv 2 2 "h" "a b c"!'),
        show("tpath", 'sys.env.PLTOOL_PATH'), show("spath", 'sys.env.PLSERV_PATH'),
        show("fval", 'fielddef_val [A = <0, 1>, B = <4, 3>] [B = 2, NOPE = 1]!'),
        show("bits", 'strbitset "," "b" <0, 8> 0x15!'),
        show("sub", 'substr 2 1 "abcd"!'),
        show("eq", 'eqtext_todir "a = 1\\nbroken\\n"!'),
        "set h [reg = 0x31]",
        "set fd make_field_dir (([h]:{h.reg}) h) (([h, v]:{h.reg = v; TRUE}) h) [A = <0, 1>, B = <4, 3>]!",
        show("fdread", "fd.B"), "set fd.B 5", show("fdreg", "h.reg"),
        show("fstr", 'fielddef_str "=" ", " [A = <0, 1, bitmsg>, B = <4, 3>] 0x31!'),
        "set cv convert.syn \"<int> <strne> - x\"!",
        show("cvt", '<cv.0 "12"!, cv.1 ""!, len cv!>'),
        "set ev event!", 'ev.causes "x" []:{printf "x ran\\n" <>!}!', 'ev.causes "y" []:{printf "y ran\\n" <>!}!',
        'ev.causes "z" []:{printf "z ran\\n" <>!}!', 'ev.forget "y"!', "ev.cause!", show("active", "ev.active!"),
    ])
    check((v.get("b7"), v.get("byes"), v.get("b0"), v.get("btrue")) == ("TRUE", "FALSE", "FALSE", "TRUE"),
          "strtobool")
    check((v.get("i16"), v.get("ibad")) == ("16", "NULL"), "strtoi")
    check(v.get("e300") == "<invalid error 0x12C>" and v.get("e65") == "Invlaid buffer size", "errstr")
    check(v.get("fm") == "112" and v.get("rf") == "5", "fieldmask and rdfield (%s %s)" % (v.get("fm"), v.get("rf")))
    check(any(line.endswith("<not available>") and "ONE" in line for line in out.splitlines()),
          "showfields with NULL")
    check(v.get("argv") == "NULL" and "pltool: Too many arguments (3), syntax - h" in err, "get_argv too many")
    tools = os.path.join(sys.argv[1], "ToolScripts")
    scripts = os.path.join(sys.argv[1], "Scripts")
    check((v.get("tpath") or "").startswith(".:%s:%s/.pltool" % (tools, base.WORK)),
          "PLTOOL_PATH order (%s)" % v.get("tpath"))
    check((v.get("spath") or "").startswith(".:%s:%s/.pltool/basic" % (scripts, base.WORK)),
          "PLSERV_PATH order (%s)" % v.get("spath"))
    check(v.get("fval") == "32" and v.get("bits") == "b0,b2,b4" and v.get("sub") == "bc",
          "field sums, set bits, substr")
    check((v.get("fdread"), v.get("fdreg"), v.get("fstr")) == ("3", "81", "A=set, B=3"),
          "a field directory reads and writes its register; fields as text")
    check(v.get("cvt") == "<12, NULL, 2>", "converters named by a syntax text (%s)" % v.get("cvt"))
    check("x ran\nz ran\n" in out and v.get("active") == '<x, z>',
          "an event runs its functions in order, skipping forgotten ones (%s)" % v.get("active"))
    check(v.get("eq") == "[a=1]" and "Bad '=' line to parse - broken from line 2" in err,
          "eqtext_todir keeps good lines and names the bad one")


def server_text():
    """Text from the server's "probenum" is counted, never evaluated."""
    pwned = os.path.join(base.WORK, "pwned")
    out, err, v = run([
        show("hostile", '_fns.countfromtext "sys.run \\"touch %s\\"!\\n"!' % pwned),
        show("two", '_fns.countfromtext "\\nError: x # y\\n2 # probes\\n"!'),
        show("invalid", '_fns.countfromtext "Invalid probe index\\n"!'),
    ])
    check(v.get("hostile") == "NULL" and not os.path.exists(pwned), "a command line gives NULL and never runs")
    check(v.get("two") == "2" and v.get("invalid") == "NULL", "banner and error lines skipped; invalid index NULL")


def sim_env():
    sim = {"LD_PRELOAD": os.environ.get("PELLOW_SIM_PRELOAD", ""), "TMPDIR": os.path.join(base.WORK, "tmp")}
    os.makedirs(sim["TMPDIR"], exist_ok=True)
    return sim


def streams():
    """with_stream: standard input, a listening port, a connection, a file that will not open."""
    out, err, v = run([
        show("stdin", 'with_stream [s]:{io.read s 100!} "rb" "-"!'),
        show("nofile", 'with_stream [s]:{echo body ran} "rb" "%s/no/such/file"!' % base.WORK),
    ], stdin="from stdin\n")
    check(v.get("stdin") == "from stdin", "mode rb and name - read standard input (%s)" % v.get("stdin"))
    check(v.get("nofile") == "NULL" and "pltool: Failed to open " in err and "body ran" not in out,
          "a file that cannot be opened gives NULL without the body")

    port = free_port()
    got = {}

    def client(line, proc):
        """Connects once pltool says it listens: the line comes just before the port opens,
        so refused attempts are retried while pltool runs."""
        if "Listening for a connection on port" not in line:
            return
        while proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
                    c.sendall(b"hello over tcp")
                return
            except OSError:
                threading.Event().wait(0.05)
    out, err, v = run([show("heard", 'with_stream [s]:{io.read s 14!} "rb" "listen:%d"!' % port)],
                      on_err_line=client)
    check("Listening for a connection on port %d" % port in err and v.get("heard") == "hello over tcp",
          "listen: prints the port and the body reads what the client sent (%s)" % v.get("heard"))

    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)

    def server():
        conn, _ = lsock.accept()
        data = b""
        while True:
            chunk = conn.recv(100)
            if not chunk:
                break
            data += chunk
        got["data"] = data
        conn.close()
    t = threading.Thread(target=server)
    t.start()
    out, err, v = run(['with_stream [s]:{io.write s "sent by pltool"!} "wb" "connect:127.0.0.1:%d"!'
                       % lsock.getsockname()[1]])
    t.join(10)
    lsock.close()
    check(got.get("data") == b"sent by pltool", "connect: the body writes to the peer (%s)" % got.get("data"))


def whole_files():
    """savetext and savedata are TRUE only when every byte reached the file: a full disk, a
    folder that is not there, and good files read back."""
    good = os.path.join(base.WORK, "saved.bin")
    keep = os.path.join(base.WORK, "keep.bin")
    with open(keep, "wb") as f:
        f.write(b"fourteen bytes")
    out, err, v = run([
        # data that is not a string: FALSE, and the file it names keeps its bytes
        show("dnull", 'savedata "%s" NULL!' % keep), show("dint", 'savedata "%s" 12345!' % keep),
        show("tint", 'savetext "%s" 7!' % keep),
        show("tfull", 'savetext "/dev/full" "two lines\\nof text\\n"!'),
        show("dfull", 'savedata "/dev/full" "A\\x00B"!'),
        show("nodir", 'savetext "%s/no/such/dir/f.txt" "x"!' % base.WORK),
        show("good", 'savedata "%s" "A\\x00B"!' % good),
        show("back", '(loaddata "%s"!) == "A\\x00B"' % good),
        show("empty", 'savetext "%s/empty.txt" ""!' % base.WORK),
    ])
    check((v.get("tfull"), v.get("dfull"), v.get("nodir")) == ("FALSE", "FALSE", "FALSE"),
          "a save whose bytes do not all reach the file is FALSE (%s)" % v)
    check((v.get("good"), v.get("back"), v.get("empty")) == ("TRUE", "TRUE", "TRUE"),
          "a good save is TRUE and reads back (%s)" % v)
    with open(good, "rb") as f:
        check(f.read() == b"A\x00B", "savedata wrote the bytes")
    check((v.get("dnull"), v.get("dint"), v.get("tint")) == ("FALSE", "FALSE", "FALSE"),
          "a save of data that is not a string is FALSE (%s)" % v)
    with open(keep, "rb") as f:
        check(f.read() == b"fourteen bytes", "a save of data that is not a string leaves the file as it was")


def no_home():
    """Without HOME the prologs skip the user's folder without a word."""
    env = dict(os.environ, LC_ALL="C.UTF-8")
    for name in ("HOME", "LD_PRELOAD", "PLTOOL_PATH", "PLSERV_PATH", "PLTOOL_RC"):
        env.pop(name, None)
    for args, stdin in ((["-q"], 'io.fprintf io.out "tpath=%s\n" <sys.env.PLTOOL_PATH>!\n'), ([], "")):
        p = subprocess.run([base.PLTOOL] + args, env=env, capture_output=True, text=True, timeout=600,
                           cwd=base.WORK, input=stdin)
        check(p.returncode == 0 and p.stderr == "", "no HOME, %s: no error output (rc %d, %r)" %
              (" ".join(args) or "console", p.returncode, p.stderr[:600]))
        if args:
            tpath = [l for l in p.stdout.splitlines() if l.startswith("tpath=")]
            check(tpath == ["tpath=.:%s" % os.path.join(sys.argv[1], "ToolScripts")],
                  "no HOME: PLTOOL_PATH without a user folder (%s)" % tpath)


def hostile_server():
    """A peer on the server port answers "probenum" with a command line: it is never run."""
    pwned = os.path.join(base.WORK, "pwned_server")
    fake = TextServer('sys.run "touch %s"!\n' % pwned)
    try:
        out, err, v = run(["pl.pellowport %d!" % fake.port, show("count", "probecount!")])
    finally:
        fake.close()
    check(v.get("count") == "NULL" and not os.path.exists(pwned), "probecount NULL, nothing run (%s)" % v.get("count"))
    fake = TextServer("2 # probes\n")
    try:
        out, err, v = run(["pl.pellowport %d!" % fake.port, show("count", "probecount!")])
    finally:
        fake.close()
    check(v.get("count") == "2", "a count with a comment gives 2 (%s)" % v.get("count"))


def console():
    env = dict(os.environ, HOME=base.WORK, LC_ALL="C.UTF-8")
    env.pop("LD_PRELOAD", None)
    p = subprocess.run([base.PLTOOL, "-q"], env=env, capture_output=True, text=True, timeout=600, cwd=base.WORK,
                       input="*echo hi\nfoo bar\nmoxhelp all\n")
    check("hi\n" in p.stdout, "a line starting with * runs a system command")
    check("pltool: unrecognized command line foo bar" in p.stderr, "an unknown line is named")
    check("help [all] [<cmd>] - prints information about commands" in p.stdout and
          "set <name> <expr> - set value in environment" in p.stdout, "moxhelp all lists the root")


def bench():
    port = free_port()
    sim = sim_env()
    out, err, v = run([
        "pl.pellowport %d!" % port,
        show("srv", "ensure_server!"), show("count", "probecount!"),
        show("open", "ensure_probe 1 TRUE!"), show("isopen", "probe_is_open 1!"),
        "set ps probestatus_fn!", show("index", "ps.0.ID.Index"), show("sopen", "ps.0.static.IsOpen"),
        "set plist probelist_fn!", show("serial", "plist.0.SerialNumber"),
        "probecaps!",
        'scriptfilefn "nosuch.bas"!', show("lerr", "pl.lasterrstr"),
    ], sim)
    check((v.get("srv"), v.get("count")) == ("TRUE", "1"), "ensure_server and probecount (%s %s)" %
          (v.get("srv"), v.get("count")))
    check((v.get("open"), v.get("isopen")) == ("TRUE", "TRUE"), "ensure_probe opens the probe")
    check((v.get("index"), v.get("sopen")) == ("1", "TRUE"), "probestatus_fn record")
    check(v.get("serial") == "SIM0001", "probelist_fn section")
    check("Probe 1 on VID:PID 1209:DA42 at " in out and "SWD_IMPLEMENTED: TRUE" in out, "probecaps listing")
    check(v.get("lerr") == "script file nosuch.bas not found on PLSERV_PATH", "missing server script file")

    # the console sends unknown lines to the server with -c
    env = dict(os.environ, HOME=base.WORK, LC_ALL="C.UTF-8", **sim)
    with own_server(sys.argv[1], env, base.WORK, port):
        p = subprocess.run([base.PLTOOL, "-q", "-c"], env=env, capture_output=True, text=True, timeout=90,
                           cwd=base.WORK, input="pl.pellowport %d!\nprobenum\n" % port)
    check("\n1\nTRUE\n" in p.stdout and "unrecognized" not in p.stderr, "with -c a console line runs on the server")


def core():
    port = free_port()
    out, err, v = run([
        "pl.pellowport %d!" % port, "ensure_server!", "ensure_probe 1 TRUE!",
        "pl.wireswdconnect 1 TRUE FALSE 0!", "pl.probecoreconnect 0 0x8000 1 0!",
        "set c coreobj 1 0!",
        show("cpuid", "c.rw 0xE000ED00!"), show("arch", "c.arch!"), show("cm", "c.cm!"),
        show("dap", "c.dapopen!"), "c.dob.dp.status!", "c.dob.status 0!",
        show("rom", "c.readrom!"),
        "set names <>", "for c.romdevs [d]:{ if (inenv d \"pidname\"!) {names.(len names!) = d.pidname} {NULL}! }!",
        show("names", 'join "," names!'),
        show("arch_ok", "read_arch c!"), show("scs", "c.reg.SCS.CPUID"), "printregs c.reg.DWT!",
        show("trace", "core_trace c TRUE!"), show("demcr", "(c.reg.SCS.DEMCR shr 24) _bitand_ 1"),
        show("noarch", "read_arch NULL!"),
        "core_claim 1 0 c!", show("claimed", "(core_claimed 1 0!) == c"), "core_unclaim 1 0!",
        show("unclaimed", "core_claimed 1 0!"),
    ], sim_env())
    check(v.get("cpuid") == "0x410fc241" and v.get("arch") == "0xc24" and v.get("cm") == "m4",
          "core object: CPUID, part number, Cortex name (%s %s %s)" % (v.get("cpuid"), v.get("arch"), v.get("cm")))
    check("DP CTRLSTAT 0x" in out and "CSYSPWRUPACK: [31,1]  1     system power provided" in out,
          "DP CTRLSTAT with its fields")
    check("AP 0 CSW 0x" in out, "AP CSW")
    check(all(n in (v.get("names") or "").split(",") for n in ("SCS", "DWT", "FPB", "ITM", "TPIU")),
          "ROM components (%s)" % v.get("names"))
    check(v.get("arch_ok") == "TRUE" and v.get("scs") == "0x410fc241", "architecture module read and SCS named")
    check("                  CTRL: 0x" in out and "                CYCCNT: 0x" in out, "printregs of the DWT")
    check(v.get("trace") == "TRUE" and v.get("demcr") == "1", "core_trace sets TRCENA")
    check(v.get("noarch") == "FALSE" and "pltool: Bus object unset - core not claimed yet?" in err,
          "read_arch without a core")
    check((v.get("claimed"), v.get("unclaimed")) == ("TRUE", "NULL"), "the claimed-core cache")


def main():
    base.PLTOOL = os.path.join(sys.argv[1], "pltool")
    # A folder of this run's own: two runs of the suite from one build tree share TMPDIR.
    base.WORK = tempfile.mkdtemp(prefix="prolog_e2e.", dir=os.path.realpath(os.environ.get("TMPDIR") or "/tmp"))
    library()
    server_text()
    whole_files()
    streams()
    hostile_server()
    console()
    no_home()
    bench()
    core()
    base.finish()
    shutil.rmtree(base.WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
