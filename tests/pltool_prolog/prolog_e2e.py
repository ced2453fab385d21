#!/usr/bin/env python3
"""pltool's main prolog end to end: library functions, search paths, named streams, and
the server and probe functions against the probe server on the bench.
Usage: prolog_e2e.py BIN_DIR SOURCE_DIR"""
import os
import sys

sys.path.insert(0, os.path.join(sys.argv[2], "tests", "pltool_rpc"))
import pl_e2e as base  # noqa: E402
from pl_e2e import check, free_port, show  # noqa: E402


def run(lines, env_extra=None):
    """Runs a script with the prologs on (the shared runner passes --np)."""
    import subprocess
    path = os.path.join(base.WORK, "s.mx")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    env = dict(os.environ, HOME=base.WORK, LC_ALL="C.UTF-8")
    env.pop("LD_PRELOAD", None)
    env.update(env_extra or {})
    p = subprocess.run([base.PLTOOL, "-q", "-f", path], env=env, capture_output=True, text=True,
                       timeout=90, cwd=base.WORK)
    values = {}
    for line in p.stdout.splitlines():
        if "=" in line and line.split("=", 1)[0].isidentifier():
            k, v = line.split("=", 1)
            values.setdefault(k, v)
    return p.stdout, p.stderr, values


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
    ])
    check((v.get("b7"), v.get("byes"), v.get("b0"), v.get("btrue")) == ("TRUE", "FALSE", "FALSE", "TRUE"),
          "strtobool")
    check((v.get("i16"), v.get("ibad")) == ("16", "NULL"), "strtoi")
    check(v.get("e300") == "<invalid error 0x12C>" and v.get("e65") == "Invlaid buffer size", "errstr")
    check(v.get("fm") == "0x70" and v.get("rf") == "5", "fieldmask and rdfield (%s %s)" % (v.get("fm"), v.get("rf")))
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
    check(v.get("eq") == "[a=1]" and "Bad '=' line to parse - broken from line 2" in err,
          "eqtext_todir keeps good lines and names the bad one")


def server_text():
    """Text from the server's "probenum" is counted, never evaluated."""
    pwned = os.path.join(base.WORK, "pwned")
    out, err, v = run([
        show("hostile", 'local.countfromtext "sys.run \\"touch %s\\"!\\n"!' % pwned),
        show("two", 'local.countfromtext "\\nError: x # y\\n2 # probes\\n"!'),
        show("invalid", 'local.countfromtext "Invalid probe index\\n"!'),
    ])
    check(v.get("hostile") == "NULL" and not os.path.exists(pwned), "a command line gives NULL and never runs")
    check(v.get("two") == "2" and v.get("invalid") == "NULL", "banner and error lines skipped; invalid index NULL")


def bench():
    port = free_port()
    sim = {"LD_PRELOAD": os.environ.get("PELLOW_SIM_PRELOAD", ""), "TMPDIR": os.path.join(base.WORK, "tmp")}
    os.makedirs(sim["TMPDIR"], exist_ok=True)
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


def main():
    base.PLTOOL = os.path.join(sys.argv[1], "pltool")
    base.WORK = os.path.realpath(os.environ.get("TMPDIR") or "/tmp")
    base.WORK = os.path.join(base.WORK, "prolog_e2e")
    os.makedirs(base.WORK, exist_ok=True)
    library()
    server_text()
    bench()
    if base.FAILS:
        print("%d check(s) failed" % len(base.FAILS))
        sys.exit(1)


if __name__ == "__main__":
    main()
