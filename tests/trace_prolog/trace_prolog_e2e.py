#!/usr/bin/env python3
"""pltool's trace prolog end to end on the bench: the SWO baud search against a table of
probe types and CPU clocks, trace jobs programmed, read back and closed on the counting
board, managed captures through the probe server and through the bralthid trace probe
spooled to a file and decoded, and bad input.
Usage: trace_prolog_e2e.py BIN_DIR SOURCE_DIR [ROW...]"""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pltool_bench import FAILS, check, free_port, itm_counting_words, own_server  # noqa: E402

BIN, SRC = sys.argv[1], sys.argv[2]
PLTOOL = os.path.join(BIN, "pltool")
CONFIGS = os.path.join(os.path.dirname(BIN), "configs")
PROBEDEFS = os.path.join(SRC, "tests", "trace_prolog", "probedefs.mx")


def show(tag, expr):
    """A line printing `tag=<value>` with integers in decimal."""
    return 'printfd "%s=%%v\\n" <(%s)>!' % (tag, expr)


# the probe types of the command-line prolog, unless it is there to give them
PROBEDEF = ['if (not (ifdef "probedef"!)) {source "%s"} {NULL}!' % PROBEDEFS]
# a claimed core on the first probe, with its architecture's register blocks
CLAIM = ["ensure_server!", "set p (pl.probefindfirst!)", "ensure_probe p TRUE!", "pl.wireswdconnect p TRUE TRUE 0!",
         "pl.probecoreconnect 0 0x8000 p 0!", "set core (coreobj p 0!)", "core_claim p 0 core!"]
JOB = "[cyctap = 0, synctap = 0, localts = 0, globalts = 0, portmask = 1]"


def run(work, lines, config="cm4-itm.json", args=None, name="s.mx", verbose=False):
    path = os.path.join(work, name)
    port = free_port()
    with open(path, "w") as f:
        f.write("pl.pellowport %d!\n" % port)
        if verbose:
            f.write("set stream.verbose TRUE\n")
        f.write("\n".join(lines or []) + "\n")
    env = dict(os.environ, HOME=work, LC_ALL="C.UTF-8", TMPDIR=work)
    env.pop("FMK_DEBUG_SRV_TO_MS", None)
    env["LD_PRELOAD"] = os.path.join(BIN, "libsimprobe.so")
    env["SIMPROBE_CONFIG"] = config if os.path.isabs(config) else os.path.join(CONFIGS, config)
    cmd = [PLTOOL, "-q"] + (args if args is not None else ["-f", path])
    if args is not None or not any("ensure_server" in line for line in lines or []):
        p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600, cwd=work)
        err = p.stderr
    else:
        # The bench's probe server on the script's port, as the library would start it.
        with own_server(BIN, env, work, port) as server:
            p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600, cwd=work)
        err = p.stderr + server.err
    values = dict(re.findall(r"^(\w+)=(.*)$", p.stdout, re.M))
    return p.returncode, p.stdout, err, values


def clean(err):
    return "Sanitizer" not in err and "runtime error" not in err


def board_copy(work, base, name, edit):
    """A copy of a bench config in the work folder, changed by `edit`."""
    with open(os.path.join(CONFIGS if base.startswith("cm4-itm") else os.path.join(SRC, "simprobe", "configs"),
                           base)) as f:
        config = json.load(f)
    edit(config)
    path = os.path.join(work, name)
    with open(path, "w") as f:
        json.dump(config, f)
    return path


# --- baud search -------------------------------------------------------------------

CLOCKS = [0, 144000000, 156000000, 204000000]
MAXBAUDS = [9600000, 10000000, 50000000]
CPUS = [1000000, 8000000, 12000000, 16000000, 24000000, 48000000, 64000000, 72000000, 80000000, 96000000,
        100000000, 120000000, 144000000, 168000000, 180000000, 216000000, 240000000, 400000000, 480000000]
FREQS = ["NULL", 115200, 2000000, 6000000]


def within3(a, b):
    return abs(a - b) <= b * 3 // 100


def check_row(clock, maxbaud, cpu, freq, pair):
    """The independent rules a baud pair must keep; a text naming the broken one, or None."""
    probemax = clock // 16
    if pair is None:
        if clock == 0:
            return "no pair"
        if freq is None:
            return "no pair without a frequency"
        # NULL only when no TPIU divisor lands within 3 % of the frequency under maxbaud
        for d in range(max(1, cpu // freq), -(-cpu // freq) + 1):
            if within3(cpu // d, freq) and cpu // d <= maxbaud:
                return "NULL though TPIU divisor %d matches" % d
        return None
    link, pre = pair
    if not 0 <= pre <= 0x1FFF:
        return "prescaler %d outside the TPIU's range" % pre
    if cpu // (pre + 1) != link:
        return "TPIU makes %d, not the link %d" % (cpu // (pre + 1), link)
    if link > maxbaud:
        return "link above maxbaud"
    if clock == 0:
        want = (-(-cpu // maxbaud) if cpu > maxbaud else 1) if freq is None else \
            (cpu // min(freq, maxbaud) if min(freq, maxbaud) <= cpu else 1)
        if pre + 1 != want:
            return "TPIU divisor %d, want %d" % (pre + 1, want)
    elif freq is not None:
        if not within3(link, freq):
            return "link %d not within 3 %% of %d" % (link, freq)
    else:
        rates = [probemax // n for n in range(1, 0xFFFF) if probemax // n <= cpu or n == 1]
        if not any(within3(link, r) for r in rates[:64] + [r for r in rates if abs(r - link) < r // 10]):
            return "link %d within 3 %% of no probe rate" % link
    return None


def baud(work):
    lines = PROBEDEF + [
        show("k96", "mcu_swo_getbaud probedef.kestrin NULL 96000000!"),
        show("m72", "mcu_swo_getbaud probedef.marl2 NULL 72000000!"),
        show("k2m", "mcu_swo_getbaud probedef.kestrin 2000000 72000000!"),
        show("nocpu", "mcu_swo_getbaud probedef.kestrin 2000000 NULL!"),
        show("badtype", "mcu_swo_getbaud [name = \"x\", clock = 0, maxdiv = 1, maxbaud = 0] NULL 72000000!"),
        show("slow", "mcu_swo_getbaud probedef.kestrin 1000 480000000!"),
        "set trace_calc TRUE",
        show("calc", "calculateBaudToUse probedef.marl2 72000000!"),
        "set trace_calc FALSE",
        "set pt [name = \"t\", maxdiv = 0xFFFF]",
    ]
    for clock in CLOCKS:
        for maxbaud in MAXBAUDS:
            lines += ["set pt.clock %d" % clock, "set pt.maxbaud %d" % maxbaud]
            lines.append("for <%s> [cpu]:{ for <%s> [f]:{ printfd \"row %d %d %%d %%v %%v\\n\" "
                         "<cpu, f, mcu_swo_getbaud pt f cpu!>! }! }!"
                         % (", ".join(map(str, CPUS)), ", ".join(map(str, FREQS)), clock, maxbaud))
    rc, out, err, v = run(work, lines)
    check(v.get("k96") == "<9600000, 9>", "kestrin at 96 MHz (%s)" % v.get("k96"))
    check(v.get("m72") == "<4800000, 14>", "marl2 at 72 MHz moves to probe divisor 2 (%s)" % v.get("m72"))
    check(v.get("k2m") == "<2000000, 35>", "kestrin 2 MHz of 72 MHz (%s)" % v.get("k2m"))
    check(v.get("nocpu") == "NULL" and "pltool: Target clock speed (--cpufreq) not provided" in err,
          "no CPU frequency")
    check(v.get("badtype") == "NULL", "a probe type without a maximum baud")
    check(v.get("slow") == "NULL" and "above its limit" in err, "a prescaler beyond the TPIU's 13 bits")
    steps = re.findall(r"^calc: TPIU 72000000/(\d+) = (\d+) against probe (\d+)", out, re.M)
    check([s[0] for s in steps] == ["7", "8", "14", "15"] and v.get("calc") == "<4800000, 14, 4875000, 2>",
          "calc lines of the marl2 search (%s, %s)" % (steps, v.get("calc")))
    rows = re.findall(r"^row (\d+) (\d+) (\d+) (\S+) (NULL|<(\d+), (\d+)>)$", out, re.M)
    check(len(rows) == len(CLOCKS) * len(MAXBAUDS) * len(CPUS) * len(FREQS), "every row answered (%d)" % len(rows))
    bad = []
    for clock, maxbaud, cpu, freq, res, link, pre in rows:
        pair = None if res == "NULL" else (int(link), int(pre))
        why = check_row(int(clock), int(maxbaud), int(cpu), None if freq == "NULL" else int(freq), pair)
        if why:
            bad.append("%s %s %s %s: %s" % (clock, maxbaud, cpu, freq, why))
    check(not bad, "3 %% rule and prescaler limits on every row%s" % ("" if not bad else ": " + "; ".join(bad[:5])))
    check(clean(err), "baud: sanitizers quiet")


# --- trace jobs ----------------------------------------------------------------------

def words_of(work, file):
    """The stimulus words of a trace file as `tracefileq_fn` lists them (None when anything
    else is in it), and the listing."""
    rc, listing, err, _ = run(work, None, args=["--", "tracefileq_fn", '"%s"' % file])
    return itm_counting_words(listing), listing


def decoded(work, file="out.bin"):
    """Whether the file decodes into a counting run of at least 200 words, what to show
    when it does not (else the run's length), and the words."""
    words, listing = words_of(work, file)
    rc, out, err, _ = run(work, None, args=["--", "tracefile_after", "FALSE", "5", '"%s"' % file])
    skipped = itm_counting_words(out)
    if words and skipped != words[1:]:
        return False, "skipping the first packet gave %s" % (skipped[:3] if skipped else out[:100]), words
    rc, out, err, _ = run(work, None, args=["--", "tracefile_fn", '"%s"' % file])
    if words and not re.match(r"^       0: 03 .. .. .. A5     SOFTSRC 0 0xA5", out):
        return False, "tracefile_fn shows no bytes: %s" % out[:100], words
    return words is not None and len(words) >= 200 and words == list(range(words[0], words[0] + len(words))), \
        (len(words) if words else listing[:200]), words or []


def jobs(work):
    rc, out, err, v = run(work, PROBEDEF + CLAIM + [
        show("arch", "givearch core!"),
        show("fresh", "core.tracejob.portmask"),
        show("open", "core_trace_open core %s NULL!" % JOB),
        show("tcr", "core.reg.ITM.TCR"), show("ter", "core.reg.ITM.TER0"), show("lsr", "core.reg.ITM.LSR"),
        show("ctrl", "core.reg.DWT.CTRL"), show("sppr", "core.reg.TPIU.SPPR"),
        show("job", "core_trace_getjob core!"),
        "pl.cmmemwrite32 p 0 0xE0040010 35!",
        "set opt [cpufreq = 72000000]",
        "traceregs!",
        "swo_trace_regs core!",
        "core.dwt.fns!",
        "core.etm.programming TRUE!",
        show("close", "core_trace_close NULL core!"),
        show("ctcr", "core.reg.ITM.TCR"), show("cctrl", "core.reg.DWT.CTRL"),
        show("demcr", "core.reg.SCS.DEMCR"),
        show("addr", "archcorereg_addr core \"TPIU\" \"ACPR\"!"),
        "set got 0",
        show("cfg", "swo_cmsis_configure p 2000000 @got 1!"), show("got", "got"),
        show("dis", "swo_cmsis_disable p!"),
        "archcorereg core \"ITM\" \"NOPE\"!",
    ], verbose=True)
    check(v.get("arch") == "TRUE" and "ITM not enabled (ITM.TCR.ITMENA is 0)" in out and v.get("fresh") == "0",
          "getjob on a fresh board: ITM not enabled, portmask 0")
    check(v.get("open") == "TRUE" and "Setting ITM_TCR to 0x00010019" in out and "Setting DWT_CTRL to 0x40000001" in out,
          "core_trace_open programs ITM_TCR and DWT_CTRL")
    check((v.get("tcr"), v.get("ter"), v.get("lsr"), v.get("ctrl"), v.get("sppr")) ==
          (str(0x10019), "1", "1", str(0x40000001), "2"), "the registers read back, ITM_LSR unlocked")
    job = v.get("job", "")
    check(job.replace(" ", "") == "[synctap=0,cyctap=0,localts=0,globalts=0,portmask=1,pcrate=0,cntrate=0]",
          "the job read back (%s)" % job)
    for want in ("E000EDFC SCS.DEMCR: 0x", "E0001000 DWT.CTRL: 0x", "E0000E80 ITM.TCR: 0x", "E0000E00 ITM.TER0: 0x",
                 "E0001004 DWT.CYCCNT: 0x", "E0040FC8 TPIU.DEVID: 0x", "E0040010 TPIU.ACPR: 0x23",
                 "TRACECLK = 72000000/36 = 2000000 bps", "E00400F0 TPIU.SPPR: 0x2"):
        check(want in out, "traceregs prints %s" % want)
    check(re.search(r"^ +ITM_LSR 0x1$", out, re.M) and re.search(r"^ +TPIU_ACPR 0x23$", out, re.M),
          "swo_trace_regs lines")
    check("DWT_FUNCTION3 0x" in out, "comparator functions shown")
    check(v.get("close") == "TRUE" and v.get("ctcr") == "0" and v.get("cctrl") == str(0x40000000),
          "core_trace_close: ITM_TCR 0, no CYCCNTENA (%s %s)" % (v.get("ctcr"), v.get("cctrl")))
    check(v.get("demcr") is not None and (int(v.get("demcr")) & (1 << 24)) == 0, "trace power off after closing")
    check(v.get("addr") == str(0xE0040010), "archcorereg_addr")
    check((v.get("cfg"), v.get("got"), v.get("dis")) == ("TRUE", "2000000", "TRUE"),
          "swo_cmsis_configure hands the baud set to its setter")
    check(re.search(r"^ *NOPE Register unknown$", out, re.M), "an unknown register")
    check(clean(err), "jobs: sanitizers quiet")

    # a DWT without cycle counter: nothing is programmed
    cfg = board_copy(work, "cm4-itm.json", "nocyc.json",
                     lambda c: c["targets"][0]["core"]["dwt"].update(no_cycle_counter=True))
    rc, out, err, v = run(work, PROBEDEF + CLAIM + [
        show("arch", "read_arch core!"),
        show("open", "core_trace_open core %s NULL!" % JOB),
        show("tcr", "core.reg.ITM.TCR"),
        show("job", "core_trace_getjob core!"),
    ], config=cfg)
    check(v.get("open") == "FALSE" and "pltool: Cycle counter not supported" in err and v.get("tcr") == "0",
          "no cycle counter: set-up refused, ITM_TCR untouched")
    check(v.get("job") == "NULL", "no cycle counter: no job read back")
    cfg = board_copy(work, "cm4-itm.json", "notrc.json",
                     lambda c: c["targets"][0]["core"]["dwt"].update(no_trace_packets=True))
    rc, out, err, v = run(work, PROBEDEF + CLAIM + [
        show("arch", "read_arch core!"), show("open", "core_trace_open core %s NULL!" % JOB)], config=cfg)
    check(v.get("open") == "FALSE" and "Trace sampling and exception trace not supported" in err,
          "no trace packets: set-up refused")


# --- managed captures ----------------------------------------------------------------

def check_spool_time(v, ms, backend):
    """The spool ran for the time it was given: its clock starts with the first byte, so the
    command (timed by the script around it, `spool_us`) lasts at least that long, and not
    much longer on a trace that flows."""
    took = int(v["spool_us"]) // 1000 if re.match(r"^\d+$", v.get("spool_us", "")) else None
    check(took is not None and ms <= took < ms + 10000, "%s: swo.spoolwait %d ran for %s ms" % (backend, ms, took))


def capture_serv(work):
    with open(os.path.join(work, "ctl.txt"), "w") as f:
        f.write("version\nexit\n")
    # The spool lasts a fixed time; an overloaded machine may emulate too few of the counting
    # program's words in it, so a run that is short but unbroken is spooled again for longer.
    # A broken run fails at once: a spool that failed, wrote nothing, or wrote what does not
    # decode into one counting run.
    for ms in (1500, 6000, 20000):
        rc, out, err, v = run(work, PROBEDEF + CLAIM + [
            show("arch", "givearch core!"),
            "set port (stream_be_open probedef.kestrin \":1\"!)",
            show("start", "swo_capture_start core \":1\" port %s NULL probedef.kestrin 2000000 72000000 1!" % JOB),
            "set t0 (sys.ticks!)",
            show("spool", "swo.spoolwait %d \"out.bin\"!" % ms),
            show("spool_us", "(sys.ticks!) - t0"),
            "swo.state!",
            show("srv", "swo.spoolsrv \"ctl.txt\" \"o2.bin\"!"),
            show("stop", "swo_capture_stop NULL!"),
            show("tcr", "core.reg.ITM.TCR"), show("ctrl", "core.reg.DWT.CTRL"),
            "stream.close spooler.hollinserv port!",
        ], verbose=True)
        ok, what, words = decoded(work)
        # decoded() gives the run's length as `what` only when every decoding of it agreed.
        short = not ok and v.get("spool") == "TRUE" and bool(words) and what == len(words) and \
            words == list(range(words[0], words[0] + len(words)))
        if not short:
            break
        print("capture_serv: %s words in %d ms, spooling again for longer" % (len(words), ms))
    for want in ("Setting ITM_TCR to 0x00010019", "Setting DWT_CTRL to 0x40000001",
                 "Using 2000000 baud SWO link to 72000000Hz target over Kestrin probe hollinserv",
                 "SWO clocked at 2000000 with TPIU prescaler 35", "Cortex trace enabled - starting trace",
                 "Writing trace data to out.bin", "Cortex trace complete - disabled"):
        check(want in out, "hollinserv capture prints %s" % want)
    check(re.search(r"^SWO swo status 0x1 \(CAPTURE=active, ERROR=unset, OVERRUN=unset\) bytes \d+$", out, re.M),
          "swo.state line")
    if v.get("spool") != "TRUE":
        print(err[-600:])
    check((v.get("start"), v.get("spool"), v.get("stop"), v.get("tcr")) == ("TRUE", "TRUE", "TRUE", "0"),
          "capture started, spooled and stopped (%s)" % [v.get("start"), v.get("spool"), v.get("stop")])
    check(ok, "out.bin decodes into a counting run (%s)" % what)
    check_spool_time(v, ms, "hollinserv")
    # The counting program keeps the SWO line busy without a pause: `swo.period` (bursts)
    # and `swo.spoolrun` (until the trace pauses) run on the bursty board, capture_bursts.
    check(v.get("srv") == "TRUE" and "Reading control data from ctl.txt" in out,
          "swo.spoolsrv ends on the control stream's exit")
    check(clean(err), "hollinserv capture: sanitizers quiet")


# The bursty board (cm4-itm-burst.json): the counting program writes BURSTS bursts of
# BURST_TURNS words, each followed by a sector erase of the board's flash controller (the
# program's idle gap), then stops. The probe keeps nothing from before its capture starts,
# which comes after the trace job has turned the ITM on, so the first burst or two are lost.
BURSTS, BURST_TURNS = 16, 64
BURST_ELF = os.path.join(os.path.dirname(BIN), "tests", "fixtures", "itm", "itm-burst.elf")


def burst_gap_ms():
    with open(os.path.join(CONFIGS, "cm4-itm-burst.json")) as f:
        config = json.load(f)
    return next(d["sector_erase_ms"] for d in config["targets"][0]["devices"] if d["kind"] == "flashctl")


def turns_address():
    out = subprocess.run(["arm-none-eabi-nm", BURST_ELF], capture_output=True, text=True).stdout
    return next(int(f[0], 16) for f in (l.split() for l in out.splitlines()) if f[-1:] == ["turns"])


def counts_on(words, first=None, last=None):
    """Whether the words count up by one from a burst's start, from `first` or to `last`."""
    return bool(words) and words == list(range(words[0], words[0] + len(words))) and \
        words[0] % BURST_TURNS == 0 and (first is None or words[0] == first) and (last is None or words[-1] == last)


def capture_bursts(work):
    gap, last, turns = burst_gap_ms(), BURSTS * BURST_TURNS, turns_address()
    # While the bursts run: a spool that ends at the first pause, then the average interval
    # between bursts over 6 intervals. Then, once the program has written its last burst, a
    # spool of everything the probe holds, which ends on the silence after it.
    rc, out, err, v = run(work, PROBEDEF + CLAIM + [
        show("arch", "givearch core!"),
        "set port (stream_be_open probedef.kestrin \":1\"!)",
        show("start", "swo_capture_start core \":1\" port %s NULL probedef.kestrin 2000000 72000000 1!" % JOB),
        show("live", "swo.spoolrun \"burst.bin\"!"),
        show("live2", "swo.spoolrun \"burst2.bin\"!"),
        show("live3", "swo.spoolrun \"burst3.bin\"!"),
        show("period", "swo.period %d!" % (6 * gap)),
        "set tries 0",
        "while {tries lt 400 and (pl.cmmemread32 p 0 %d!) lt %d} {sleep 25!; tries = tries + 1}!" % (turns, last),
        show("turns", "pl.cmmemread32 p 0 %d!" % turns),
        show("queued", "(swo.status!).1"),
        show("spool", "swo.spoolrun \"rest.bin\"!"),
        show("stop", "swo_capture_stop NULL!"),
        "stream.close spooler.hollinserv port!",
    ], config="cm4-itm-burst.json", verbose=True)
    check(v.get("start") == "TRUE" and v.get("stop") == "TRUE" and clean(err),
          "bursts: capture started and stopped, sanitizers quiet")

    # The capture may start inside a burst (a loaded host runs the program's bursts slowly):
    # what matters is that the spool ran to the end of a burst and stopped in its pause. A
    # loaded host may also stall the emulated program inside a burst, which is a pause too, so
    # three spools run one after another and one of them must end at a burst's end; every one
    # holds consecutive words and ends before the program does.
    ends = []
    for key, name in (("live", "burst.bin"), ("live2", "burst2.bin"), ("live3", "burst3.bin")):
        live, listing = words_of(work, name)
        check(v.get(key) == "TRUE" and bool(live) and live == list(range(live[0], live[0] + len(live))) and
              live[-1] < last - 1, "swo.spoolrun into %s stops in a pause (%s)" %
              (name, live[:1] + live[-1:] if live else listing[:100]))
        ends.append(live[-1] if live else None)
    check(any(e is not None and e % BURST_TURNS == BURST_TURNS - 1 for e in ends),
          "swo.spoolrun ends at the pause after a burst (last words %s)" % ends)

    period = int(v["period"]) if re.match(r"^\d+$", v.get("period", "")) else None
    readings = re.findall(r"^pltool: +\d+\.\d{3}s reading (\d+) \(#\d+\)$", err, re.M)
    check("Measuring ave period of trace bursts on probe 1 over %dms" % (6 * gap) in out and
          period is not None and gap // 2 <= period <= 2 * gap,
          "swo.period gives the burst period, about %d ms (%s)" % (gap, v.get("period")))
    check(len(readings) >= 3 and readings == [str(n) for n in range(1, len(readings) + 1)],
          "one reading line per burst after the first (%s)" % readings)

    rest, listing = words_of(work, "rest.bin")
    path = os.path.join(work, "rest.bin")
    size = os.path.getsize(path) if os.path.exists(path) else 0
    check(v.get("turns") == str(last), "the program wrote all its bursts (%s turns)" % v.get("turns"))
    check(v.get("spool") == "TRUE" and "Spooling trace data from probe 1 until trace pauses" in out and
          # The probe keeps the newest data when its buffer fills (a loaded host starts the
          # spool late), so what it holds may begin inside a burst; it must run on to the end.
          # On a loaded host the live spools before it may have taken all but the last burst.
          bool(rest) and rest == list(range(rest[0], last)) and len(rest) >= BURST_TURNS and
          str(size) == v.get("queued"),
          "swo.spoolrun writes every burst the probe holds and ends after the last (%s, %d of %s bytes)"
          % (rest[:1] + rest[-1:] if rest else listing[:100], size, v.get("queued")))


def capture_hid(work):
    rc, out, err, v = run(work, PROBEDEF + CLAIM + [
        show("arch", "givearch core!"),
        "set port (stream_be_open probedef.kestrin_hid NULL!)",
        show("start", "swo_capture_start core NULL port %s NULL probedef.kestrin_hid 2000000 72000000 1!" % JOB),
        "set t0 (sys.ticks!)",
        show("spool", "swo.spoolwait 1500 \"out.bin\"!"),
        show("spool_us", "(sys.ticks!) - t0"),
        show("stop", "swo_capture_stop NULL!"),
        "stream.close spooler.bralthid port!",
    ], config="cm4-itm-bralthid.json", verbose=True)
    check("Bralt HID probe SWO clock set at 2000000 (requested 2000000) to match TPIU prescaler 35 (div-1)" in out,
          "bralthid clock line")
    check(re.search(r"^Trace start - unimplemented on trace port ", out, re.M), "bralthid start is a no-op")
    check((v.get("start"), v.get("spool"), v.get("stop")) == ("TRUE", "TRUE", "TRUE"),
          "bralthid capture started, spooled and stopped (%s)" % [v.get("start"), v.get("spool"), v.get("stop")])
    ok, what, _ = decoded(work)
    check(ok, "bralthid out.bin decodes into a counting run (%s)" % what)
    check_spool_time(v, 1500, "bralthid")
    check(clean(err), "bralthid capture: sanitizers quiet")


# --- bad input -----------------------------------------------------------------------

def bad_input(work):
    rc, out, err, v = run(work, PROBEDEF + [
        show("tf", 'tracefileq_fn "nosuch"!'),
        show("tfdir", 'tracefileq_fn "%s"!' % work), show("tffdir", 'tracefile_fn "%s"!' % work),
        show("mso", "mcu_swo_open NULL probedef.kestrin NULL NULL NULL 72000000 1!"),
        show("cap", "swo_capture_start NULL NULL NULL NULL NULL probedef.kestrin NULL 72000000 1!"),
        show("be", 'stream_be_open [name = "x", backend = "nosuch", streamport = [d, s]:{s}] ":1"!'),
        show("sp", 'spool_swo.go spooler.hollinserv protocol.swobin 1 "/nonexistent/dir/x.bin"!'),
        show("cfg", "swo_cmsis_configure 7 2000000 NULL 1!"),
        show("noitm", "itm_obj [reg = [], regdef = [], fields = []]!"),
        "set etm [ETMCR = 0x1, ETMPDCR = 0]",
        show("pwr", "etm_power etm TRUE!"), show("pdcr", "etm.ETMPDCR"), show("cr1", "etm.ETMCR"),
        show("prg", "etm_programming etm TRUE!"), show("cr2", "etm.ETMCR"),
        show("unprg", "etm_programming etm FALSE!"), show("off", "etm_power etm FALSE!"), show("cr3", "etm.ETMCR"),
    ])
    check(v.get("tf") == "FALSE" and re.search(r"^pltool: Can't open stream of trace data", err, re.M),
          "a missing trace file")
    check(v.get("tfdir") == "FALSE" and v.get("tffdir") == "FALSE" and
          len(re.findall(r"^pltool: Can't open stream of trace data", err, re.M)) == 3, "a folder as the trace file")
    check(v.get("mso") == "NULL" and "pltool: bus object unset - core not claimed yet?" in err, "no core for SWO")
    check(v.get("cap") == "FALSE" and "pltool: bus object unset - apbus not claimed yet?" in err, "no core to capture")
    check(v.get("be") == "NULL" and "pltool: streaming backend nosuch is unknown" in err, "an unknown backend")
    check(v.get("sp") == "FALSE" and "pltool: can't open stream '/nonexistent/dir/x.bin' for writing" in err,
          "an output file that can't be opened")
    check(v.get("cfg") == "FALSE" and "pltool: Failed to set SWO baudrate 1:" in err, "SWO set-up without a server")
    check(v.get("noitm") == "[no_itm=TRUE]" and "pltool: ITM not yet defined in core: only <>" in err,
          "a core without ITM")
    check((v.get("pwr"), v.get("pdcr"), v.get("cr1"), v.get("prg"), v.get("cr2"), v.get("unprg"), v.get("off"),
           v.get("cr3")) == ("TRUE", "8", "0", "TRUE", "1024", "TRUE", "TRUE", "1"), "ETM power and programming bits")
    cfg = board_copy(work, "cm4.json", "noswo.json", lambda c: c["probes"][0].update(swo=False))
    rc, out, err, v = run(work, PROBEDEF + CLAIM + [show("has", "probe_has_swo_serv p!"),
                                                   show("hasfn", "probe_has_swo.hollinserv p!")], config=cfg)
    check(v.get("has") == "FALSE" and re.search(r"pltool: Hollin probe \d+ does not support SWO trace generation", err),
          "a probe without SWO")
    check(clean(err), "bad input: sanitizers quiet")


ROWS = (baud, jobs, capture_serv, capture_bursts, capture_hid, bad_input)
# The rows named on the command line (each CTest entry runs a few), or all of them.
unknown = set(sys.argv[3:]) - {fn.__name__ for fn in ROWS}
if unknown:
    raise SystemExit("no such row: %s" % " ".join(sorted(unknown)))
for fn in [fn for fn in ROWS if fn.__name__ in sys.argv[3:]] if sys.argv[3:] else ROWS:
    with tempfile.TemporaryDirectory() as work:
        fn(work)
print("%d failure(s)" % len(FAILS))
sys.exit(1 if FAILS else 0)
