#!/usr/bin/env python3
"""The trace and power probes end to end: pltool on the bench with the probes of
bralthid.json (KHID0001 timed and extended, KHID0002 neither) and copies of it.
Group "dirs": the `braltswo` and `analog` directories, with a probe clock about to wrap and
a wrong VOLTAGE CONFIG echo. Group "stream": the `bralthid` spooler backend through the
stream commands and taps, not quiet so that the taps' status lines show.
Usage: bralthid_e2e.py BIN_DIR SOURCE_DIR dirs|stream"""
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time

FAILS = []
OPEN1 = 'set h (hid.openspec 0xffeb "/0x1fc9:0x143/"!)'
OPEN2 = 'set h2 (hid.openspec 0xffeb "/0x1fc9:0x143/KHID0002:1"!)'


def check(cond, what, out=""):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILS.append(what)
        print(out)


def show(tag, expr):
    return 'io.fprintf io.out "%s=%%v\\n" <(%s)>!' % (tag, expr)


def config(change=None, serial="KHID0001"):
    with open(os.path.join(SRC, "simprobe", "configs", "bralthid.json")) as f:
        cfg = json.load(f)
    for p in cfg["probes"]:
        if "swo_file" in p:
            p["swo_file"] = SWO
    if change:
        change(next(p for p in cfg["probes"] if p.get("serial") == serial))
    path = os.path.join(WORK, "cfg%d.json" % len(os.listdir(WORK)))
    with open(path, "w") as f:
        json.dump(cfg, f)
    return path


def start(lines, cfg, quiet=True):
    path = os.path.join(WORK, "s%d.mx" % len(os.listdir(WORK)))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    env = dict(os.environ, LD_PRELOAD=os.path.join(BIN, "libsimprobe.so"), SIMPROBE_CONFIG=cfg,
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    return subprocess.Popen([os.path.join(BIN, "pltool"), "--np"] + (["-q"] if quiet else []) + ["-f", path], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="surrogateescape",
                            cwd=WORK)


def finish(p):
    out, err = p.communicate(timeout=60)
    check("Sanitizer" not in err and "runtime error" not in err, "no sanitizer report", err)
    return out, err


def run(lines, cfg, quiet=True):
    return finish(start(lines, cfg, quiet))


def values(out):
    return dict(l.split("=", 1) for l in out.splitlines() if re.match(r"^\w+=", l))


def baud():
    out, err = run([OPEN1, OPEN2, show("base", "braltswo.basebaud h!"), show("cfg", "braltswo.swobaudcfg h 1000000!"),
                    show("cfg2", "braltswo.swobaudcfg h2 1000000!"), show("baud2", "braltswo.swobaud h2 115200!"),
                    show("buf2", "braltswo.getswobuf h2!"),
                    show("wide", "braltswo.swobaud h2 4295082496!"), show("cfgwide", "braltswo.swobaudcfg h 4296967296!"),
                    show("neg", "braltswo.swobaud h2 (-1)!"), show("after", "braltswo.swobaud h2 115200!")], config())
    v = values(out)
    check(v.get("base") == "<96000000, 12000000>", "basebaud gives the stand-in's base and maximum", out + err)
    check(re.match(r"<1000000, \d+>$", v.get("cfg", "")) is not None and int(v["cfg"][9:-1]) & 2,
          "swobaudcfg gives the baud and a configuration with the timed bit", out + err)
    check(v.get("cfg2") == "<NULL, 0>", "swobaudcfg without the timed protocol gives [NULL, 0]", out + err)
    check("failed to set" not in err, "... and reports nothing", err)
    check(v.get("baud2") == "115200", "swobaud gives the baud set", out + err)
    check(re.match(r"<\d+, (-1|\d+), ", v.get("buf2", "") + " ") is not None, "getswobuf gives [seq, offset, data]",
          out + err)
    # a baud past 32 bits or negative is refused, not taken as its low bits (115200, 1000000)
    check(v.get("wide") == "NULL" and v.get("cfgwide") == "NULL" and v.get("neg") == "NULL"
          and err.count("syntax - <handle> <baud>") == 3, "a baud past its field is refused", out + err)
    check(v.get("after") == "115200", "... and the next swobaud works", out + err)


def clock():
    cfg = config(lambda p: p.update(clock_start="0xFFFFFF00"))
    # The VOLTAGE CONFIG query loads the connection's clock from the probe's 64-bit time.
    lines = [OPEN1, "braltswo.swobaudcfg h 1000000!", "analog.config h 255 0!"]
    for i in range(6):
        lines += [show("t%d" % i, "braltswo.getswobufs h!"), "sys.sleep 60!"]
    lines.append(show("pt", "analog.probetime h!"))
    out, err = run(lines, cfg)
    v = values(out)
    times = [int(m) for i in range(6) for m in re.findall(r"<<(\d+), ", v.get("t%d" % i, ""))]
    check(len(times) >= 4 and all(a < b for a, b in zip(times, times[1:])) and times[-1] > 2 ** 32,
          "timed SWO stamps increase across the wrap and pass 2^32 (%s)" % times, out + err)
    check(int(v.get("pt", "0")) > 2 ** 32, "probetime reads above 2^32", out + err)


def analog():
    out, err = run([OPEN1, OPEN2, show("unc", "analog.get h!"), show("cfg", "analog.config h 0 1000!"), "sys.sleep 100!",
                    show("get", "analog.get h!"), show("raw", "analog.getraw h!"),
                    show("si", "analog.srcinfo h 0!"), show("bad", "analog.srcinfo h 9!"),
                    show("hdr", "analog.hdr"), show("bufunc", "analog.getbuf h2!"),
                    show("cfgwide", "analog.config h 0 4294968296!"), show("siwide", "analog.srcinfo h 256!"),
                    show("bwide", "stream.baudset spooler.bralthid h 4295967296!")], config())
    v = values(out)
    # numbers past their field are refused, not taken as their low bits (1000 Hz, source 0,
    # 1000000 baud)
    check(v.get("cfgwide") == "NULL" and v.get("siwide") == "NULL" and v.get("bwide") == "NULL",
          "a rate, source or baud past its field is refused", out + err)
    check(v.get("cfg") == "1", "config of source 0 at 1000 Hz gives 1", out + err)
    m = re.match(r"<\[XDATA16=<0, <(\d+), (\d+)>, <(\d+), (\d+)>", v.get("get", ""))
    check(m is not None and int(m.group(3)) - int(m.group(1)) == 1000 and int(m.group(4)) == int(m.group(2)) + 1,
          "get gives XDATA16 blocks of source 0, 1000 us apart, counting up", out[:600] + err)
    check(v.get("raw", "").startswith("<[XDATA16="), "getraw gives named raw blocks", out[:300])
    check("handle 1 has not been configured for a sample source" in err, "get before config is refused", err)
    check("handle 2 has not been configured for an analog source" in err, "getbuf before config is refused", err)
    check(v.get("si", "").startswith("<1=A,") and v["si"].endswith("target current>"),
          "srcinfo gives the value bytes by key", out + err)
    check("XTRIGGEREV" not in v.get("hdr", "") and '"(BAD)"=NULL' in v.get("hdr", ""),
          "hdr has no XTRIGGEREV and maps (BAD) to NULL", v.get("hdr", ""))


def wrong_echo():
    cfg = config(lambda p: p.update(faults=[{"fault": "wrong_echo", "cmd": 31}]))
    out, err = run([OPEN1, show("cfg", "analog.config h 0 1000!")], cfg)
    check("failed to request USB HID analog sample configuration - Response to VOLTAGE CONFIG did not echo report "
          "number" in err, "a wrong VOLTAGE CONFIG echo is reported", out + err)
    check(values(out).get("cfg") == "NULL", "... and gives NULL", out)


# ---- the stream commands on the bralthid backend ----------------------------------------

TSPOOL = 'stream.tspool spooler.bralthid (stream.tap.wait_ms 1500!) protocol.swobin %s (io.binfile "%s" "w"!)!'


def read(name):
    with open(os.path.join(WORK, name), "rb") as f:
        return f.read()


def swo_spools():
    """SWO bytes whole in both modes through the baud set-up of the backend, buffers the
    probe lost, and a request right after each spool answered by its own reply."""
    with open(SWO, "rb") as f:
        source = f.read()
    timed_buffer = 64 - 10  # KHID0001: report size less the timed header
    cases = [
        # (what, serial, probe change, bytes the output must equal, status line wanted)
        ("untimed KHID0002", "KHID0002", None, source, None),
        ("timed KHID0001", "KHID0001", None, source, None),
        ("timed KHID0001 losing buffers 6 and 7", "KHID0001", lambda p: p.update(skip_seq=[6, 7]),
         source[:6 * timed_buffer] + source[8 * timed_buffer:],
         r"^pltool: after \d+ bytes written, lost 2 SWO buffers - last seq was 5, now 8$"),
    ]
    for what, serial, change, want, line in cases:
        cfg = config(change, serial)
        out, err = run(['set h (hid.openspec 0xffeb "/0x1fc9:0x143/%s:1"!)' % serial,
                        show("baud", "stream.baudset spooler.bralthid h 1000000!"),
                        show("ok", TSPOOL % ("h", "out.bin")),
                        show("pt", "analog.probetime h!")], cfg, quiet=False)
        v = values(out)
        got = read("out.bin")
        check(v.get("baud") == "1000000", "%s: baudset gives the baud set" % what, out + err)
        check(v.get("ok") == "TRUE", "%s: tspool is TRUE" % what, out + err)
        # The source file arrives in well under the spool's time.
        check(got == want, "%s: out.bin holds the SWO bytes, none lost or doubled (%d of %d)" %
              (what, len(got), len(want)), err[-2000:])
        check(re.search(r"^pltool: +\d+\.\d{3}s \(read #\d+ rx'd %d bytes\) trace complete$" % len(want), err,
                        re.M) is not None, "%s: the trace complete line" % what, err[-2000:])
        if line:
            check(re.search(line, err, re.M) is not None, "%s: the lost-buffer line" % what, err[-2000:])
        check(re.match(r"\d+$", v.get("pt", "")) is not None and "failed to request" not in err,
              "%s: a request after the spool gets its own reply" % what, out + err[-2000:])


def malformed_spools():
    """A probe that answers every SWO request with a reply no decoder takes: the spool ends
    FALSE naming how many it refused. A board with no trace (valid empty replies) stays TRUE."""
    cases = [
        # (what, serial, probe change, spool result, status line wanted)
        ("untimed KHID0002 answering malformed", "KHID0002", lambda p: p.update(swo_malformed=True), "FALSE",
         r"^pltool: no valid SWO reply from the probe - [1-9]\d* malformed replies$"),
        ("timed KHID0001 answering malformed", "KHID0001", lambda p: p.update(swo_malformed=True), "FALSE",
         r"^pltool: no valid SWO reply from the probe - [1-9]\d* malformed replies$"),
        ("idle KHID0001", "KHID0001", lambda p: p.pop("swo_file", None), "TRUE",
         r"^pltool: +\d+\.\d{3}s \(read #\d+ rx'd 0 bytes\) trace complete$"),
    ]
    for what, serial, change, result, line in cases:
        out, err = run(['set h (hid.openspec 0xffeb "/0x1fc9:0x143/%s:1"!)' % serial,
                        show("ok", TSPOOL % ("h", "out.bin")), show("pt", "analog.probetime h!")],
                       config(change, serial), quiet=False)
        v = values(out)
        check(v.get("ok") == result, "%s: tspool is %s" % (what, result), out + err[-2000:])
        check(re.search(line, err, re.M) is not None, "%s: its status line" % what, err[-2000:])
        check(read("out.bin") == b"", "%s: nothing written" % what)
        check(re.match(r"\d+$", v.get("pt", "")) is not None, "%s: a request after the spool gets its own reply" % what,
              out + err[-2000:])


def aspool():
    """A power spool of the ramp source into the text protocol, and a request after it."""
    out, err = run([OPEN1, show("cfg", "analog.config h 0 1000!"),
                    show("ok", 'stream.aspool spooler.bralthid (stream.tap.wait_ms 500!) protocol.text h '
                               '(io.file "a.txt" "w"!)!'),
                    show("pt", "analog.probetime h!")], config(), quiet=False)
    v = values(out)
    check(v.get("cfg") == "1" and v.get("ok") == "TRUE", "aspool of source 0 is TRUE", out + err)
    lines = read("a.txt").decode().splitlines()
    samples = [(int(m.group(1)) * 1000000 + int(m.group(2)), int(m.group(3)))
               for m in (re.match(r"^ *(\d+)\.(\d{6}): (-?\d+)$", l) for l in lines) if m]
    check("source 0" in lines and "flush 0" in lines, "a.txt names source 0 and flushes it", "\n".join(lines[:20]))
    check(len(samples) >= 400 and all(b[0] - a[0] == 1000 and b[1] == a[1] + 1 for a, b in zip(samples, samples[1:])),
          "at least 400 samples 1000 us apart counting up (%d)" % len(samples), "\n".join(lines[:20]))
    check(lines and lines[-1].startswith("summary - "), "the last line is the summary", "\n".join(lines[-3:]))
    check(re.search(r"\) analog data complete$", err, re.M) is not None, "the analog data complete line", err[-2000:])
    check(re.match(r"\d+$", v.get("pt", "")) is not None and "failed to request" not in err,
          "a request after the power spool gets its own reply", out + err[-2000:])


def lost_output():
    """Spools that cannot deliver: a trace spool (untimed and timed) and a power spool into the
    text protocol, both into a full disk, spools on a handle that was closed and power spools
    on a handle with no analog sources. Each is FALSE with its error in pl.lasterrstr and
    says so at most once."""
    cases = [
        # (what, script lines, error text wanted)
        ("untimed trace spool into /dev/full",
         [OPEN2, "stream.baudset spooler.bralthid h2 1000000", show("ok", TSPOOL % ("h2", "/dev/full"))],
         "failed to write all SWO data bytes to output"),
        ("timed trace spool into /dev/full",
         [OPEN1, "stream.baudset spooler.bralthid h 1000000", show("ok", TSPOOL % ("h", "/dev/full"))],
         "failed to write all SWO data bytes to output"),
        ("text power spool into /dev/full",
         [OPEN1, "analog.config h 0 1000",
          show("ok", 'stream.aspool spooler.bralthid (stream.tap.wait_ms 500!) protocol.text h (io.file "/dev/full" "w"!)!')],
         "failed to write all SWO data bytes to output"),
        ("trace spool on a closed handle", [OPEN1, "hid.close h", show("ok", TSPOOL % ("h", "out.bin"))],
         "handle does not identify an open USB HID connection"),
        ("power spool on a closed handle",
         [OPEN1, "analog.config h 0 1000", "hid.close h",
          show("ok", 'stream.aspool spooler.bralthid (stream.tap.wait_ms 500!) protocol.text h (io.file "a.txt" "w"!)!')],
         "handle does not identify an open USB HID connection"),
        ("power spool on an open handle with no analog configuration",
         [OPEN1, show("ok", 'stream.aspool spooler.bralthid (stream.tap.wait_ms 500!) protocol.text h (io.file "a.txt" "w"!)!')],
         "handle does not identify a HID connection with analog sources"),
        ("power and trace spool on an open handle with no analog configuration",
         [OPEN1, show("ok", 'stream.atspool spooler.bralthid (stream.tap.wait_ms 500!) protocol.text h (io.file "a.txt" "w"!)!')],
         "handle does not identify a HID connection with analog sources"),
    ]
    for what, lines, text in cases:
        out, err = run(lines + [show("err", "pl.lasterrstr")], config(), quiet=False)
        v = values(out)
        check(v.get("ok") == "FALSE" and v.get("err") == text, "%s: FALSE with '%s'" % (what, text),
              out + err[-2000:])
        check(len(re.findall(r"failed to flush|does not identify", err)) <= 1, "%s: at most one failure line" % what,
              err[-2000:])


def properties():
    out, err = run([OPEN1, "set pr (stream.properties spooler.bralthid!)",
                    show("props", "<pr.name, pr.open, pr.trace, pr.analog, pr.analog_trace, pr.analog_multisrc>"),
                    show("add", "stream.asrcadd spooler.bralthid h 0 1000!"), show("adderr", "pl.lasterrstr"),
                    show("set", "stream.asrcset spooler.bralthid h 0 1000!"),
                    show("stop", "stream.asrcstop spooler.bralthid h!")], config(), quiet=False)
    v = values(out)
    check(v.get("props") == "<bralthid, TRUE, TRUE, TRUE, TRUE, FALSE>", "bralthid's properties", out + err)
    check(v.get("add") == "FALSE" and
          v.get("adderr") == "the current backend does not support the addition of analog sources",
          "asrcadd is refused with its text", out + err)
    check(v.get("set") == "TRUE" and v.get("stop") == "TRUE", "asrcset and asrcstop", out + err)


def power_pair():
    """The command-control tap on an analog+trace spool, fed line by line through a FIFO:
    the source list with the derived power source, the SWO link speed from the probe's
    base baud, and samples of the power source, the product of two ramps."""
    fifo = os.path.join(WORK, "ctl")
    os.mkfifo(fifo)
    cfg = config(lambda p: p["sources"][1].update(wave="ramp"))
    # The spool needs the connection's analog state: stopping all sources makes it.
    p = start([OPEN1, "stream.asrcstop spooler.bralthid h!", 'set ctl (io.file "ctl" "r"!)',
               show("ok", 'stream.atspool spooler.bralthid (stream.tap.cmdctrl ctl!) protocol.text h '
                          '(io.file "p.txt" "w"!)!'),
               show("pt", "analog.probetime h!")], cfg, quiet=False)
    with open(fifo, "w") as ctl:
        for line, pause in (("analog list", 0.3), ("trace connect 72000000 9000000", 0.3),
                            ("analog add 2 1000", 0.3), ("analog start", 0.8), ("exit", 0)):
            ctl.write(line + "\n")
            ctl.flush()
            time.sleep(pause)
    out, err = finish(p)
    v = values(out)
    check(v.get("ok") == "TRUE", "the command-controlled atspool is TRUE", out + err[-2000:])
    check(re.search(r"^id=0,unit=A,", err, re.M) is not None and re.search(r"^id=1,unit=V,", err, re.M) is not None,
          "analog list shows the current and the voltage source", err[-3000:])
    check(re.search(r"^id=2,unit=W,unitmul=\d+,unitdiv=\d+,trans=combined,rangeset=-?\d+,exclusionset=-?\d+,"
                    r"pointset=\d+,desc=Target power$", err, re.M) is not None,
          "analog list shows the combined power source", err[-3000:])
    check("\n6000000\n6000000\nOK\n" in err, "trace connect answers the two bauds from the base baud",
          err[-3000:])
    check(re.search(r"lost \d+ SWO buffers", err) is None, "the combined spool loses no SWO buffer", err[-3000:])
    lines = read("p.txt").decode(errors="replace").splitlines()
    at = lines.index("source 2") if "source 2" in lines else len(lines)
    samples = []
    for l in lines[at + 1:]:
        m = re.match(r"^ *\d+\.\d{6}: (\d+)$", l)
        if m:
            samples.append(int(m.group(1)))
        elif l != "flush 2":
            break
    roots = [math.isqrt(s) for s in samples]
    check(len(samples) >= 100 and all(r * r == s for r, s in zip(roots, samples)) and
          all(b == a + 1 for a, b in zip(roots, roots[1:])),
          "source 2 gives the product of the two ramps (%d samples: %s)" % (len(samples), samples[:4]),
          "\n".join(lines[:20]))
    check(re.match(r"\d+$", v.get("pt", "")) is not None, "a request after the atspool gets its own reply",
          out + err[-2000:])


def interrupted():
    """Ctrl-C in the console ends a running spool at once, as it ends any line: a power spool
    that would run for ever (its file stops growing and holds what came before) and a 20 s
    trace spool. Neither answers TRUE; the console goes on."""
    sys.path.insert(0, os.path.join(SRC, "tests", "stream"))
    from console_pty import Console, interrupt
    env = dict(os.environ, LD_PRELOAD=os.path.join(BIN, "libsimprobe.so"), SIMPROBE_CONFIG=config(), HOME=WORK,
               LC_ALL="C.UTF-8", ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    con = Console(os.path.join(BIN, "pltool"), ["--np"], env, WORK)
    try:
        check(con.expect("> ") and con.line(OPEN1) is not None and con.line("analog.config h 0 1000") is not None,
              "the console opens the probe", con.seen.decode(errors="replace"))
        spools = [
            ("a power spool with no end", 'stream.aspool spooler.bralthid (stream.tap.on!) protocol.text h '
                                          '(io.file "a.txt" "w"!)', "a.txt"),
            ("a 20 s trace spool", 'stream.tspool spooler.bralthid (stream.tap.wait_ms 20000!) protocol.swobin h '
                                   '(io.binfile "t.bin" "w"!)', "t.bin"),
        ]
        sizes = {}
        for what, line, name in spools:
            took, text, size, later = interrupt(con, line, os.path.join(WORK, name))
            sizes[name] = size
            check(took is not None and took < 5, "%s: one Ctrl-C brings the prompt back (%s s)" % (what, took), text)
            check('exception - [signo=2, name="signal"]' in text and "TRUE" not in text and "spool interrupted" in text,
                  "%s: ended as an interrupted line, not TRUE" % what, text)
            check(size == later, "%s: the output stops growing (%d, then %d)" % (what, size, later))
            after = con.line("pl.lasterrstr")
            check(after is not None and '"spool interrupted"' in after, "%s: the console goes on" % what, after)
        check(sizes["a.txt"] > 0, "the power spool wrote samples before the Ctrl-C")
    finally:
        con.close()
    check(os.path.getsize(os.path.join(WORK, "a.txt")) == sizes.get("a.txt"),
          "what the power spool read was all in its file at the Ctrl-C")
    check("Sanitizer" not in con.seen.decode(errors="replace"), "no sanitizer report")


GROUPS = {"dirs": (baud, clock, analog, wrong_echo), "stream": (swo_spools, malformed_spools, aspool, lost_output, properties,
                                                        power_pair, interrupted)}


def main():
    global BIN, SRC, WORK, SWO
    BIN, SRC, group = sys.argv[1], sys.argv[2], sys.argv[3]
    SWO = os.path.join(SRC, "tests", "bralthid", "swo.bin")
    # A group, or one of its checks by name.
    fns = GROUPS.get(group) or [fn for fns in GROUPS.values() for fn in fns if fn.__name__ == group]
    for fn in fns:
        with tempfile.TemporaryDirectory() as WORK:
            fn()
    print("%d failures" % len(FAILS))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
