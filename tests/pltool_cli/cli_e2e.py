#!/usr/bin/env python3
"""pltool's command-line prolog end to end: the trace options and their parsers, the
argument checks of the operation groups and the exit code they leave, `main`, the line
editor and the console commands, on the bench where a probe server is needed.
Usage: cli_e2e.py BIN_DIR SOURCE_DIR"""
import os
import select
import subprocess
import time

import cli_common as c
from cli_common import check, in_order, pltool, values

CONSOLE_MARK = 'echo console-ran'
PROBE_KEYS = " marl2 marl2_hid marl2_nb marl2_144 tarnlinkplus kestrin kestrin_hid"


def refused_options():
    """A parser that refuses its value fails option parsing: no init file, no main, no
    console, exit code 1."""
    cases = [
        (["--probetype", "help"], "pltool: probetype - 'help' is not a probe type, try:" + PROBE_KEYS + "\n"),
        (["--probetype", "nosuch"], "pltool: probetype - 'nosuch' is not a probe type, try:" + PROBE_KEYS + "\n"),
        (["--format", "help"], "pltool: format - 'help' is not an output format name, try: null swobin text binprot\n"),
        (["--itmport", "40"], "pltool: itmport - '40' is not less than 32\n"),
        (["--itmport", "x"], "pltool: itmport - 'x' is not a number\n"),
        (["--wait", "5x"], "pltool: wait - '5x' is not a number\n"),
        (["--cpufreq", "12q"], "pltool: cpufreq - '12q' is not a number\n"),
        (["--probeindex", "two"], "pltool: probeindex - 'two' is not a number\n"),
        (["--wire", "usb"], None),
        (["--cmsisdap", "maybe"], None),
        (["--source", "x"], None),
        (["--probetype"], "insufficient arguments provided for 'probetype'"),
    ]
    for args, message in cases:
        rc, out, err = pltool(args, stdin=CONSOLE_MARK + "\n", rc_lines=['echo rc-ran'])
        what = " ".join(args)
        check(rc == 1 and "console-ran" not in out and "rc-ran" not in out,
              "%s: parsing fails, no init file, no console (rc %d)" % (what, rc))
        if message is None:
            check("pltool: " not in err.replace("pltool: v", ""), "%s: no message of its own (%r)" % (what, err))
        else:
            check(message in err, "%s: %r (%r)" % (what, message, err))


def option_typo():
    """A word after an option that takes none (`--swo x`) is one argument too many: the
    report shows the option's environment cut short, and pltool ends instead of printing
    shared parts of the root over and over. Output is read up to 64 KB, then pltool is
    stopped."""
    env = dict(os.environ, HOME=c.WORK, LC_ALL="C.UTF-8")
    for name in ("LD_PRELOAD", "PLTOOL_RC", "PLTOOL_PATH", "PLSERV_PATH"):
        env.pop(name, None)
    p = subprocess.Popen([c.PLTOOL, "-q", "--swo", "x"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=c.WORK)
    got = b""
    deadline = time.monotonic() + 300
    while len(got) < 65536 and time.monotonic() < deadline:
        r, _, _ = select.select([p.stdout], [], [], 1)
        if r:
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                break
            got += chunk
    if p.poll() is None and len(got) >= 65536:
        p.kill()
    try:
        rc = p.wait(timeout=300)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = p.wait()
    p.stdout.close()
    text = got.decode(errors="replace")
    check(len(got) < 65536 and rc == 1 and "too many arguments (no unbound symbols in closure)" in text
          and "..." in text, "--swo x: the report ends, under 64 KB (%d bytes, rc %d)" % (len(got), rc))


def group_checks():
    """Options that ask for an operation but do not fit it: each failed check, then the
    group's message; nothing runs and the exit code says the run failed."""
    out_file = os.path.join(c.WORK, "o.bin")
    cases = [
        (["--cmsisdap", "on", "--claim"],
         ["Must specify --swofreq with --cmsisdap on", "CMSIS-DAP SWO data collection argument error"]),
        (["--cmsisdap", "off", "-o", out_file, "--wait", "1s"],
         ["Output stream unused when --cmsisdap given",
          "Trace control given by --wait, --control, --next, --nextrun are not used when --cmsisdap given",
          "Must specify --claim or --attach with --cmsisdap", "CMSIS-DAP SWO data collection argument error"]),
        (["--swo", "-o", out_file, "--wait", "5s", "--nextrun"],
         ["Can't specify more than one of --wait, --nextrun and --control, sorry",
          "Unmanaged streaming (trace or analog data) argument error"]),
        (["--swo", "--itmmask", "1"],
         ["Output stream must be specified when --swo given",
          "Trace type specification given by --globalts, --localts, --cyctap, --synctap, --pcrate, --cntrate, "
          "--itmmask are not used when --swo or --check given",
          "Unmanaged streaming (trace or analog data) argument error"]),
        (["--source", "3", "--source", "4", "--freq", "100"],
         ["Multiple analog sources are not currently supported",
          "Frequency not provided for analog spec 0 (use --freq)",
          "Output stream must be specified when --source given",
          "Unmanaged streaming (trace or analog data) argument error"]),
        (["--setjob", "--claim"],
         ["Trace job specification must be given by at least one of --globalts, --localts, --cyctap, --synctap, "
          "--pcrate, --cntrate, --itmmask  when --setjob given",
          "CPU frequency of target not given (--cpufreq)", "Managed trace job creation argument error"]),
        (["-o", out_file, "--itmport", "0", "--wait", "1s", "--control", "-"],
         ["CPU frequency of target not given (--cpufreq)",
          "Can't specify more than one of --wait, --nextrun and --control, sorry",
          "Must give --probe or --probeindex in a managed trace", "Managed SWO trace argument error"]),
        (["-o", out_file, "--cpufreq", "1M", "--probe", ":1", "--settingsfile", os.path.join(c.WORK, "none.pl")],
         ["Settings file (%s) can't be read" % os.path.join(c.WORK, "none.pl"), "Managed SWO trace argument error"]),
        # a folder opens for reading, but is no settings file
        (["-o", out_file, "--cpufreq", "1M", "--probe", ":1", "--settingsfile", c.WORK],
         ["Settings file (%s) can't be read" % c.WORK, "Managed SWO trace argument error"]),
    ]
    for args, messages in cases:
        rc, out, err = pltool(args, stdin=CONSOLE_MARK + "\n")
        what = " ".join(args).replace(c.WORK, "$T")
        check(in_order(err, ["pltool: " + m + "\n" for m in messages]), "%s: messages in order (%r)" % (what, err))
        check(rc == 255 and "console-ran" not in out, "%s: exit code 255, no console (rc %d)" % (what, rc))
        check(not os.path.exists(out_file), "%s: nothing written" % what)


def option_values():
    """Values the parsers store, read by the RC file; the trace options' help listing."""
    rc_lines = [
        'printf "itmmask=%d\\ncpufreq=%d\\nwait=%d\\n" <opt.itmmask, opt.cpufreq, opt.wait>!',
        'printf "outputfile=%s\\nname=%s\\n" <opt.outputfile, opt.probetype.name>!',
    ]
    rc, out, err = pltool(["--strmhelp", "--itmport", "3", "--itmport", "5", "--cpufreq", "auto", "--wait", "2s",
                           "--server", ":4000", "--probetype", "kestrin"], rc_lines=rc_lines)
    v = values(out)
    check((v.get("itmmask"), v.get("cpufreq"), v.get("wait"), v.get("outputfile"), v.get("name")) ==
          (str(0x28), "-1", "2000", "connect::4000", "Kestrin"), "option values (%s)" % v)
    check(rc == 0 and "SWO Trace command line options:\n" in out, "--strmhelp prints the options' help (rc %d)" % rc)
    listing = out.split("SWO Trace command line options:\n", 1)[-1].splitlines()
    names = ["attach", "claim", "probetype", "probeindex", "probe", "traceport", "analogport", "coreindex", "apbus",
             "device", "p", "wire", "cpufreq", "swofreq", "cmsisdap", "settingsfile", "globalts", "localts", "cyctap",
             "synctap", "pcrate", "cntrate", "itmmask", "itmport", "setjob", "swo", "check", "source", "freq",
             "format", "outputfile", "o", "server", "client", "control", "wait", "nextrun", "strmhelp", "swohelp"]
    users = [("-" if len(n) == 1 else "--") + n for n in names]
    check([ln.split()[0] for ln in listing[:len(users)]] == users, "one help line per option, in definition order")
    check("     --itmport <n> - ITM port number to trace" in listing, "--itmport's help line")
    check("            -o <file> - file to write raw trace data to" in listing, "an alias shares its option's help")

    # the other parsers, read back as printed values
    rc_lines = ['printf "%s=%%v\\n" <(%s)>!' % (k, e) for k, e in (
        ("wire", "opt.wire"), ("cmsisdap", "opt.cmsisdap"), ("client", "opt.outputfile"),
        ("swofreq", 'strf "%d" <opt.swofreq>!'), ("device", "opt.device"), ("apbus", "opt.coreindex"),
        ("source", "opt.source"), ("trace", "opt.traceport"), ("fmt", "opt.format"), ("transport", "opt.transport"),
        ("automs", "opt.auto_ms"), ("hidport", "opt.probetype.streamport opt.probetype NULL!"),
        ("srvport", "probedef.marl2.streamport probedef.marl2 \":2\"!"))]
    rc, out, err = pltool(["--wire", "JTAG", "--cmsisdap", "OFF", "--client", "5000", "--swofreq", "12M", "-p", "dev1",
                           "--apbus", "2", "--source", "1", "--freq", "2ms", "--source", "7", "--analogport", "SER",
                           "--format", "text", "--probetype", "kestrin_hid", "--strmhelp"], rc_lines=rc_lines)
    v = values(out)
    check((v.get("wire"), v.get("cmsisdap"), v.get("client"), v.get("swofreq"), v.get("device"), v.get("apbus")) ==
          ("jtag", "FALSE", "listen:5000", "12000000", "dev1", "2"), "wire, on/off, listen, scaled, alias (%s)" % v)
    check(v.get("source") == "<<1, 0x7d0>, <7, NULL>>" and v.get("trace") == "SER",
          "analog pairs and a value set by another option (%s %s)" % (v.get("source"), v.get("trace")))
    check(v.get("fmt") == "$protocol.text" and (v.get("transport"), v.get("automs")) == ("1", "1000"),
          "the protocol value; settings no option sets (%s %s %s)" % (v.get("fmt"), v.get("transport"),
                                                                     v.get("automs")))
    check(v.get("hidport") == "/0x1FC9:0x143:0xFFEB/:1" and v.get("srvport") == "/:2",
          "trace port names of the two backends (%s %s)" % (v.get("hidport"), v.get("srvport")))


def site_definitions():
    """probedefs.pl on the path adds a probe type; the parsers refuse what the command line
    cannot give them."""
    site = os.path.join(c.WORK, "site")
    os.makedirs(site, exist_ok=True)
    c.write("site/probedefs.pl", 'set probedef.mine [name = "Mine", backend = "hollinserv", clock = 0]\n')
    rc, out, err = pltool(["--probetype", "help"], env_extra={"PLTOOL_PATH": site})
    check(rc == 1 and (PROBE_KEYS + " mine\n") in err, "a probe type from probedefs.pl is offered (%r)" % err)
    rc, out, err = pltool(["--probetype", "mine", "--strmhelp"], env_extra={"PLTOOL_PATH": site},
                          rc_lines=['printf "pt=%s\\n" <opt.probetype.name>!'])
    check(values(out).get("pt") == "Mine", "and can be chosen")
    # a folder whose name would do something as command text: the file runs, the name does not
    odd = os.path.join(c.WORK, 'odd d$x"${echo EXPANDED!}')
    os.makedirs(odd, exist_ok=True)
    c.write(os.path.join(odd, "probedefs.pl"), 'set probedef.odd [name = "Odd", backend = "hollinserv", clock = 0]\n')
    rc, out, err = pltool(["--probetype", "help"], env_extra={"PLTOOL_PATH": odd})
    check(rc == 1 and (PROBE_KEYS + " odd\n") in err and "EXPANDED" not in (out + err).splitlines() and "undefined symbol" not in err,
          "probedefs.pl in a folder with an odd name runs, the name does not (%r)" % err)
    # a probedefs.pl that cannot be run (a folder of that name) fails the run
    os.makedirs(os.path.join(odd, "more", "probedefs.pl"), exist_ok=True)
    rc, out, err = pltool(["--strmhelp"], env_extra={"PLTOOL_PATH": os.path.join(odd, "more")})
    check(rc != 0 and ('pltool: attempted execution of file "%s/more/probedefs.pl" failed' % odd) in err,
          "a probedefs.pl that cannot be run fails the run (rc %d, %r)" % (rc, err))
    script = c.write("parsers.mx", "\n".join([
        'printf "neg=%v\\n" <optbitmask "itmport" "itmmask" "-1"!>!',
        'printf "us=%v\\n" <optus "t" "t" "3ms"!>!', 'printf "t=%d\\n" <opt.t>!',
        'printf "bad=%v\\n" <strtoms "5 weeks"!>!']) + "\n")
    rc, out, err = pltool(["-q", "-f", script])
    v = values(out)
    check(v.get("neg") == "FALSE" and "pltool: itmport - '-1' is not positive\n" in err, "a negative port")
    check((v.get("us"), v.get("t"), v.get("bad")) == ("TRUE", "3000", "NULL"), "microseconds; an unknown unit (%s)" % v)


def main_fn():
    """No options: the banner, then the console. `main`'s first step as a table."""
    rc, out, err = pltool([], stdin=CONSOLE_MARK + "\n")
    check(rc == 0 and in_order(out, ["pltool: v", "console-ran\n", "pltool: finished"]),
          "no options: banner, console, finished (rc %d)" % rc)
    script = c.write("probeopts.mx", 'main_probeopts opt!\n'
                     'printf "pi=%v\\nprobe=%v\\ntp=%v\\n" <opt.probeindex, opt.probe, opt.traceport>!\n')
    cases = [
        (["--probe", ":2"], ("2", ":2", ":2")),
        (["--probe", "SER"], ("NULL", "SER", "SER")),
        (["--probeindex", "3"], ("3", ":3", ":3")),
        (["--probe", ":2", "--traceport", ":5"], ("2", ":2", ":5")),
        (["--probe", ":x"], ("NULL", ":x", ":x")),
    ]
    for args, want in cases:
        rc, out, err = pltool(["-q", "-f", script] + args)
        v = values(out)
        check((v.get("pi"), v.get("probe"), v.get("tp")) == want, "%s: %s (%s)" % (" ".join(args), want, v))


def editor():
    """The numbered-line editor through the console: lines, renumbering with jump targets,
    save and load, files with bad lines."""
    bas = os.path.join(c.WORK, "p.bas")
    if os.path.exists(bas):
        os.remove(bas)
    lines = ["10 GOTO 20", "20 PRINT 1", "ren 100,10", "list", 'editor.add "PRINT 2"', "echo ---",
             "30 GOSUB 99", "  40   GOTO 100 : GOSUB 110", "60 BREAKREPEATTO 200", "50GOTO 1", "ren", "list",
             "echo ---", "save %s" % bas, "new", "list", "echo empty", "load %s" % bas, "list", "file",
             "20", "list 20,40", "echo ---", "ren ,5", "list", "ren x", "save", "new", "save", "load",
             "load %s/nosuch.bas" % c.WORK]
    rc, out, err = pltool(["-q"], stdin="\n".join(lines) + "\n")
    parts = out.split("---\n")
    check(len(parts) == 4 and " 100 GOTO 110\n 110 PRINT 1\n" in parts[0], "ren 100,10 retargets GOTO (%r)" % parts[0])
    check("Line must begin with an integer - 'PRINT 2'\n" in err and
          "Line must begin with an integer - '50GOTO 1'\n" in err, "lines without a number are refused")
    want = ("  10 GOSUB ????\n  20 GOTO 40 : GOSUB 50\n  30 BREAKREPEATTO ????\n  40 GOTO 50\n  50 PRINT 1\n")
    check(want in parts[1], "ren: every jump keyword, missing targets become ???? (%r)" % parts[1])
    check(in_order(parts[2], ["TRUE\n", "empty\n", "TRUE\n", want, '"%s"\n' % bas]),
          "new empties, load reads back what save wrote, file names it")
    check("  30 BREAKREPEATTO ????\n  40 GOTO 50\n" in parts[2].split(want)[-1] and
          "  20 GOTO" not in parts[2].split(want)[-1], "a number alone deletes its line; list with a range")
    check("  10 GOSUB ????\n  15 BREAKREPEATTO ????\n  20 GOTO 25\n  25 PRINT 1\n" in parts[3],
          "ren with a default start and a step (%r)" % parts[3])
    check("pltool: Unknown text on line - 'x'" in err, "ren with text it cannot read")
    with open(bas) as f:
        saved = f.read()
    check(saved == "  10 GOSUB ????\n  15 BREAKREPEATTO ????\n  20 GOTO 25\n  25 PRINT 1\n",
          "save writes right-aligned numbers to the file loaded (%r)" % saved)
    check("No filename set to save to\n" in err and "pltool: syntax - <filename> - load file into the editor\n" in err
          and "Can't read file %s/nosuch.bas\n" % c.WORK in err, "save without a name, load without one, missing file")

    # renumberings that would merge numbers, go below 0 or past 65535 are refused and change
    # nothing; one that ends at 65535 is done
    refused = [("ren 10,0", "Renumber increment 0 is below 1"), ("ren -5", "Renumber start -5 is below 0"),
               ("ren 65530,10", "Renumbering 2 lines from 65530 by 10 passes line number 65535"),
               ("ren 65526,10", "Renumbering 2 lines from 65526 by 10 passes line number 65535"),
               ("ren 0,65536", "Renumbering 2 lines from 0 by 65536 passes line number 65535"),
               ("ren 10,9223372036854775807",
                "Renumbering 2 lines from 10 by 9223372036854775807 passes line number 65535")]
    rc, out, err = pltool(["-q"], stdin="\n".join(["10 GOTO 20", "20 PRINT 1"] + [r for r, _ in refused] +
                                                  ["list", "ren 65525,10", "list"]) + "\n")
    check(out == "FALSE\n" * len(refused) + "  10 GOTO 20\n  20 PRINT 1\n65525 GOTO 65535\n65535 PRINT 1\n" and
          all("%s - lines not renumbered\n" % m in err for _, m in refused),
          "ren: a refused renumbering says why and leaves the lines (%r %r)" % (out, err))

    # a save into a full disk fails and remembers no name (`file` prints nothing for
    # NULL); the lines are still there to save
    kept = os.path.join(c.WORK, "kept.bas")
    rc, out, err = pltool(["-q"], stdin="10 PRINT 1\n20 PRINT 2\nsave /dev/full\nfile\nsave %s\nfile\n" % kept)
    check(out.splitlines() == ["FALSE", "TRUE", '"%s"' % kept] and "Can't write file /dev/full\n" in err,
          "save into a full disk: FALSE, the failure text, no name kept (%r %r)" % (out, err))
    with open(kept) as f:
        check(f.read() == "  10 PRINT 1\n  20 PRINT 2\n", "the lines saved after the failed save")

    # a file of lines whose numbers came from elsewhere: bad lines are reported and skipped
    c.write("mixed.bas", "  5 PRINT 5\r\nno number here\n\n 7 PRINT 7\n")
    rc, out, err = pltool(["-q"], stdin="include mixed.bas\nlist\nprintf \"%s\" <editor.text!>!\n",
                          env_extra={"PLSERV_PATH": c.WORK})
    check("   5 PRINT 5\n   7 PRINT 7\n" in out and "PRINT 5\nPRINT 7\n" in out and
          "Line must begin with an integer - 'no number here'" in err, "include on PLSERV_PATH, bad line skipped")


def help_listing():
    """`help` lists the console commands, each with its help text."""
    rc, out, err = pltool(["-q"], stdin="help\n")
    wants = ["help [all] [<cmd>] - prints information about commands", "set <name> <expr> - set value in environment",
             "claimcore <probe> <APbus> - claim use of a core for debug (enables 'core' commands)",
             "attachcore <probe> <APbus> - work with core (on given probe)", "new - clear lines in the editor",
             "ren - [<start>],[<inc>] - renumber lines", "load <filename> - load file into the editor",
             "include <filename> - append file into the editor",
             "save [<file>] - save lines to <file> if given, or original file",
             "list - [<minln>],[<maxln>] - list lines from those edited", "run - run editor lines on the server",
             "runv <varenv> - run editor lines updating variables", "rhelp - prints help from remote server",
             "rload - loads basic from remote server", "tracejob - show the trace job set on the target",
             "dapopen - connect to the current core's DAP (enables 'dap' commands)",
             "showroms - display content of ROM tree for debug bus",
             "showromtree <addr> - display content of ROM tree at addr",
             "showrom <addr> - display content of ROM at addr",
             "stubconnect - emulate hollin use used when stub connects"]
    check(in_order(out, [w + "\n" for w in wants]), "help lists the commands in table order with their help")
    names = ["help", "set", "echo", "printf", "source", "eval", "claimcore", "attachcore", "new", "ren", "scripts",
             "load", "include", "save", "list", "run", "runv", "file", "sh", "rhelp", "rload", "server", "remote",
             "probe", "pl", "why", "srvdo", "srvrun", "srv", "tracejob", "dapopen", "showroms", "showromtree",
             "showrom", "stubconnect"]
    listed = [ln.split()[0] for ln in out.splitlines() if ln and not ln.startswith(" ")]
    check([n for n in listed if n in names] == names, "every entered command has a help line (%s)" % listed)


def bench():
    """Console commands against the probe server on the bench."""
    lines = ["10 PRINT 1", "run", "rhelp", "dapopen", "claimcore 1 0", 'io.fprintf io.out "cpuid=%v\\n" <core.rw 0xE000ED00!>!',
             "dapopen", "claimcore 1 0", "showroms", "showrom 0xE00FF000", "save rl.bas", "rload",
             "help core.rw", "help core.ww", "core.rw 0xE000ED00"]
    rc, out, err = pltool(["-q"], stdin="\n".join(lines) + "\n", rc_lines=c.bench_rc(), sim=True)
    check(out.startswith("1\nTRUE\n"), "run sends the editor lines to the server (%r)" % out[:40])
    check("PROBELIST: Lists the probes found on the host" in out, "rhelp shows the server's help")
    check("pltool: no core claimed yet\n" in err, "dapopen before a claim")
    check(in_order(out, ["'core' commands available - see 'core help'\n", "cpuid=0x410fc241\n",
                         "'dap' commands available - see 'dap help'\n",
                         "Using previously established claim to core 0 using probe 1\n"]),
          "claimcore, core.rw, dapopen, a second claim")
    check(in_order(out, ["On probe SimProbe CMSIS-DAP at 0001:0002:00 AP bus 0x0:\n", " SCS ", " DWT "]),
          "showroms names the probe and the ROM's components")
    check('Loading "rl.bas"' in out, "rload has the server load the editor's file")
    # A member with the probe and AP bound names only the arguments left, and works as named.
    check("core.rw <addr> - return 32-bit value read\n" in out and "core.ww <addr> <val> - " in out and
          out.endswith("0x410fc241\n") and "too many arguments" not in err, "help of a bound member (%r)" % out[-200:])
    check(rc == 0, "a session without failures exits 0 (rc %d)" % rc)

    rc, out, err = pltool(["--claim", "--probeindex", "1", "--coreindex", "0"], stdin=CONSOLE_MARK + "\n",
                          rc_lines=c.bench_rc(), sim=True)
    check(in_order(out, ["Claiming probe 1 AP bus 0\n", "'core' commands available", "console-ran\n"]) and rc == 0,
          "--claim: the core is claimed, then the console (rc %d)" % rc)
    rc, out, err = pltool(["--attach", "--probeindex", "1"], stdin=CONSOLE_MARK + "\n", rc_lines=c.bench_rc(),
                          sim=True)
    check(in_order(out, ["Attaching to probe 1 AP bus 0\n", "console-ran\n"]) and
          "Probe 1 to attach to is not already open" in err, "--attach to a probe nobody opened (%r)" % err)


def exit_code():
    """The last status a `pl` request left is the exit code; clearing it gives 0."""
    failing = ["pl.start!", "pl.connect!", "pl.readdpap 9 0 0x0F!", 'io.fprintf io.out "err=%d\\n" <pl.lasterr>!']
    rc, out, err = pltool(["-q"], stdin="\n".join(failing) + "\n", rc_lines=c.bench_rc(), sim=True)
    status = values(out).get("err")
    check(status not in (None, "0") and rc == int(status), "exit code is the status left (%s, rc %d)" % (status, rc))
    rc, out, err = pltool(["-q"], stdin="\n".join(failing + ["pl.lasterrclr!"]) + "\n", rc_lines=c.bench_rc(),
                          sim=True)
    check(rc == 0, "after pl.lasterrclr the exit code is 0 (rc %d)" % rc)


def main():
    c.setup("pltool_cli")
    refused_options()
    option_typo()
    group_checks()
    option_values()
    site_definitions()
    main_fn()
    editor()
    help_listing()
    bench()
    exit_code()
    c.finish()


if __name__ == "__main__":
    main()
