#!/usr/bin/env python3
"""SWO trace through the probe server end to end on the bench: the counting program's
stimulus words spooled into a file without a gap, a flooded port ending in an overrun,
the command-control protocol driving a spool from a file, the backend's properties, and
bad input (a trace that never starts, a bad probe for the baud set).
Usage: swo_e2e.py BIN_DIR SOURCE_DIR"""
import os
import re
import subprocess
import sys
import tempfile

BIN, SRC = sys.argv[1], sys.argv[2]
PLTOOL = os.path.join(BIN, "pltool")
CONFIGS = os.path.join(os.path.dirname(BIN), "configs")
RUN_S = 240
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pltool_bench import FAILS, check, free_port, show, values  # noqa: E402

# The set-up, a step a line, each printing its result and the error text after it, so that a
# row whose set-up did not reach the server fails by the step's name, not by a later value.
# The core connect opens the probe and brings its wire up.
STAGES = [("pl.start", "pl.start!"), ("pl.connect", "pl.connect!"), ("pl.probefindfirst", "pl.probefindfirst!"),
          ("pl.probecoreconnect", "pl.probecoreconnect 0 0x8000 p 0!")]
# A step that failed ends the script there: what follows could only fail, or wait, without a
# server.
PRELUDE = []
for _n, (_name, _expr) in enumerate(STAGES):
    PRELUDE += ["set stage (%s)" % _expr, show("stage%d" % _n, "stage"), show("stage%d_err" % _n, "pl.lasterrstr"),
                "if ((equal stage NULL!) or (equal stage FALSE!)) {exit!} {NULL}!"]
    if _name == "pl.probefindfirst":
        PRELUDE.append("set p stage")
CAPTURE = ["pl.swv_mode p 1!", "pl.swv_transport p 1!", "pl.swv_baudrate p 2000000!", "pl.swv_control p 1!"]
ITM_ON = ["pl.cmmemwrite32 p 0 0xE000EDFC 0x01000000!", "pl.cmmemwrite32 p 0 0xE0000FB0 0xC5ACCE55!",
          "pl.cmmemwrite32 p 0 0xE0000E80 0x00010005!", "pl.cmmemwrite32 p 0 0xE0000E00 1!"]


def staged(row, v, err):
    """Whether every set-up step of the run succeeded; else one failed check naming the first
    step that did not, with its value, its error text and the end of pltool's standard error."""
    for n, (name, _) in enumerate(STAGES):
        got = v.get("stage%d" % n)
        if got in (None, "FALSE", "NULL"):
            check(False, "%s: staging: %s (%s: %s)" % (row, name, got, v.get("stage%d_err" % n)))
            print(err[-1500:])
            return False
    return True


def run(work, lines, config="cm4-itm.json", name="s.mx"):
    env = dict(os.environ, HOME=work, LC_ALL="C.UTF-8", TMPDIR=work)
    env.pop("FMK_DEBUG_SRV_TO_MS", None)
    env["LD_PRELOAD"] = os.path.join(BIN, "libsimprobe.so")
    env["SIMPROBE_CONFIG"] = os.path.join(CONFIGS, config)
    script = os.path.join(work, name)
    with open(script, "w") as f:
        f.write("\n".join(["pl.pellowport %d!" % free_port()] + lines) + "\n")
    # The output goes to files, not pipes: a probe server that pltool started shares its
    # standard error and may outlive it. A run takes seconds; a loaded machine's share of
    # processor time can make it minutes.
    with open(script + ".out", "w+", errors="replace") as out, open(script + ".err", "w+", errors="replace") as err:
        p = subprocess.Popen([PLTOOL, "-f", script], env=env, cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=err)
        try:
            rc = p.wait(RUN_S)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            rc = None
            check(False, "%s: pltool ends within %d s" % (name, RUN_S))
        out.seek(0)
        err.seek(0)
        text, errors = out.read(), err.read()
    return rc, text, errors, values(text)


def clean(err):
    return "Sanitizer" not in err and "runtime error" not in err


def packets(data):
    """The counts of whole `03 ii ii ii A5` packets, or None when the file is not made of them.
    The line stops when the spool does, so the last packet may be cut short."""
    data = data[:len(data) - len(data) % 5]
    out = []
    for k in range(0, len(data), 5):
        if data[k] != 0x03 or data[k + 4] != 0xA5:
            return None
        out.append(data[k + 1] | data[k + 2] << 8 | data[k + 3] << 16)
    return out


def capture(work):
    with open(os.path.join(SRC, "tests", "stream", "swo_spool.mx")) as f:
        script = f.read().splitlines()
    # Its set-up lines (up to the core connect) become the staged ones.
    at, end = script.index("pl.start!"), next(k for k, l in enumerate(script) if l.startswith("pl.probecoreconnect"))
    rc, out, err, v = run(work, script[:at] + PRELUDE + script[end + 1:], name="capture.mx")
    if not staged("capture", v, err):
        return
    check(rc == 0, "swo_spool.mx exits 0 (rc %d)" % rc)
    with open(os.path.join(work, "out.bin"), "rb") as f:
        counts = packets(f.read())
    check(counts is not None and len(counts) >= 200 and counts == list(range(len(counts))),
          "out.bin holds %s counting packets without a gap" % (len(counts) if counts else counts))
    check(re.search(r"^pltool: +[0-9]+\.[0-9]{3}s \(read #[0-9]+ rx'd [0-9]+ bytes\) trace complete$", err, re.M),
          "the trace complete line")
    rc, out, err, _ = run(work, ['stream.swvparse FALSE (io.file "out.bin" "r"!)!'], name="parse.mx")
    check(out.startswith("SOFTSRC 0 0xA5000000 ("), "swvparse of out.bin starts with the first word")
    check(clean(err), "capture: sanitizers quiet")


def overrun(work):
    rc, out, err, v = run(work, PRELUDE + CAPTURE + ITM_ON + ["sleep 2000!",
        show("ok", 'stream.tspool spooler.hollinserv (stream.tap.wait_ms 1500!) protocol.swobin p '
                   '(io.binfile "flood.bin" "w"!)!'),
        show("err", "pl.lasterrstr")], config="cm4-itm-flood.json", name="overrun.mx")
    if not staged("overrun", v, err):
        return
    check(v.get("ok") == "FALSE", "a flooded port: the spool is FALSE")
    check(v.get("err") == "trace buffer overrun (TRACE_BUFFER_OVERRUN)", "the overrun text (%s)" % v.get("err"))
    check(re.search(r"\) trace buffer overrun$", err, re.M), "the overrun line")
    check(os.path.getsize(os.path.join(work, "flood.bin")) > 0, "bytes read before the overrun are kept")


def full_disk(work):
    # A spool short enough that its bytes still sit in the output's buffer when it ends: the
    # last flush fails on a full disk, and the spool with it.
    rc, out, err, v = run(work, PRELUDE + CAPTURE + ITM_ON + [
        show("ok", 'stream.tspool spooler.hollinserv (stream.tap.wait_ms 30!) protocol.swobin p '
                   '(io.binfile "/dev/full" "w"!)!'),
        show("err", "pl.lasterrstr")], name="full_disk.mx")
    if not staged("full_disk", v, err):
        return
    check(v.get("ok") == "FALSE", "a spool into a full disk is FALSE (%s)" % v.get("ok"))
    check(v.get("err") in ("failed to write all SWO data bytes to output",
                           "writing trace data to stream failed (TRACE_WRITE_FAIL)"),
          "a full disk: the write failure in pl.lasterrstr (%s)" % v.get("err"))
    check(clean(err), "full disk: sanitizers quiet")


def cmdctrl(work):
    with open(os.path.join(work, "ctl.txt"), "w") as f:
        f.write("version\nhelp\ntrace start\ntrace connect 72000000 9000000\nstatus\nexit\n")
    rc, out, err, v = run(work, PRELUDE + ITM_ON + ["pl.swv_control p 1!", 'set ctl (io.file "ctl.txt" "r"!)',
        show("ok", 'stream.tspool spooler.hollinserv (stream.tap.cmdctrl ctl!) protocol.swobin p '
                   '(io.binfile "o.bin" "w"!)!')], name="cmdctrl.mx")
    if not staged("cmdctrl", v, err):
        return
    want = ["1.0", "OK",
            "Commands: help, version, sync <n>, pdusize <n>, status, exit",
            "trace start, trace stop, trace onpause <n>, trace connect <targetclock> <maxbaud>", "OK",
            "ERROR: Not connected",
            # 72 MHz / 35: the first target-side rate within 3 % of the 2 MHz the probe sets
            "2057142", "2000000", "OK",
            "Trace: Connection established"]
    lines = err.splitlines()
    pos, found = 0, True
    for w in want:
        while pos < len(lines) and lines[pos] != w:
            pos += 1
        if pos == len(lines):
            found = False
            print("  missing %r" % w)
            break
        pos += 1  # each expected reply takes a line of its own
    check(found and "analog start" not in err, "command-control replies in order")
    # Standard error holds the replies alone: status's ends with its flowing line and OK, and
    # exit's OK, the last reply, is the last line.
    check(len(lines) >= 3 and re.match(r"^Flowing (yes|no)$", lines[-3]) and lines[-2:] == ["OK", "OK"],
          "the last replies are status's and exit's OK (%r)" % lines[-3:])
    check(v.get("ok") == "TRUE", "the command-controlled spool ends TRUE")
    check(clean(err), "cmdctrl: sanitizers quiet")


def properties_and_bad_input(work):
    rc, out, err, v = run(work, PRELUDE + CAPTURE + [
        "set pr (stream.properties spooler.hollinserv!)",
        show("name", "pr.name"), show("open", "pr.open"), show("trace", "pr.trace"), show("an", "pr.analog"),
        show("at", "pr.analog_trace"), show("ms", "pr.analog_multisrc"),
        show("as", 'stream.aspool spooler.hollinserv (stream.tap.on!) protocol.null p (io.binfile "/dev/null" "w"!)!'),
        show("aserr", "pl.lasterrstr"),
        show("per", "stream.period spooler.hollinserv p 300!"),
        show("bs", "stream.baudset spooler.hollinserv (0 - 1) 9600!"),
        show("bserr", "pl.lasterrstr")], name="properties.mx")
    if not staged("properties_and_bad_input", v, err):
        return
    check((v.get("name"), v.get("open"), v.get("trace"), v.get("an"), v.get("at"), v.get("ms")) ==
          ('hollinserv', "TRUE", "TRUE", "FALSE", "FALSE", "FALSE"), "hollinserv's properties")
    check(v.get("as") == "FALSE" and v.get("aserr") == "the current backend does not support analog spooling",
          "no analog spooling")
    check(v.get("per") == "NULL" and "pltool: no SWV data samples collected" in err,
          "period of a trace that never starts")
    check(v.get("bs") == "NULL" and v.get("bserr") == "invalid probe identification", "baud set on probe -1")
    check(clean(err), "bad input: sanitizers quiet")


def interrupted(work):
    """Ctrl-C in the console ends a spool that would run for ever at once: the prompt comes
    back, the line ends as an interrupted line, the file stops growing."""
    from console_pty import Console, interrupt
    env = dict(os.environ, HOME=work, LC_ALL="C.UTF-8", TMPDIR=work, LD_PRELOAD=os.path.join(BIN, "libsimprobe.so"),
               SIMPROBE_CONFIG=os.path.join(CONFIGS, "cm4-itm.json"))
    env.pop("FMK_DEBUG_SRV_TO_MS", None)
    con = Console(PLTOOL, ["--np", "-q"], env, work)
    try:
        ready, said = con.expect("> ", 120), ""
        for line in ["pl.pellowport %d!" % free_port()] + PRELUDE + CAPTURE + ITM_ON:
            got = con.line(line, 120) if ready else None
            ready, said = got is not None, said + (got or "")
        check(ready, "the console starts the capture")
        if not staged("interrupted", values(said.replace("\r", "")), said):
            return
        took, text, size, later = interrupt(
            con, 'stream.tspool spooler.hollinserv (stream.tap.on!) protocol.swobin p (io.binfile "out.bin" "w"!)',
            os.path.join(work, "out.bin"))
        check(took is not None and took < 5, "one Ctrl-C brings the prompt back (%s s)" % took)
        check('exception - [signo=2, name="signal"]' in text and "TRUE" not in text,
              "the spool ends as an interrupted line (%r)" % text)
        check(size > 0 and size == later, "the trace file has data and stops growing (%d, then %d)" % (size, later))
        after = con.line("pl.lasterrstr")
        check(after is not None and '"spool interrupted"' in after, "the console goes on (%r)" % after)
        con.line("pl.exit!")
    finally:
        con.close()
    check(os.path.getsize(os.path.join(work, "out.bin")) == size, "what was read was all in the file at the Ctrl-C")
    check(clean(con.seen.decode(errors="replace")), "interrupted: sanitizers quiet")


for fn in (capture, overrun, full_disk, cmdctrl, properties_and_bad_input, interrupted):
    with tempfile.TemporaryDirectory() as work:
        fn(work)
print("%d failure(s)" % len(FAILS))
sys.exit(1 if FAILS else 0)
