#!/usr/bin/env python3
"""pltool's `bus` and `rom` directories end to end on the bench: protection bits, block
writes and reads in 1 KiB runs, queued reads completed by `flush` or dropped by `cancel`,
ROM walks of the default table and of a table with a TPIU-Lite, an invalid component and
an AP whose BASE reads 0, a walk after one that met an unreadable entry, and the argument
checks.
Usage: dap_e2e.py BIN_DIR SOURCE_DIR"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pltool_bench import check, finish, free_port, probe_prelude, run_script, show, values  # noqa: E402


def run(lines, config="cm4.json", bench=True):
    body = (probe_prelude(free_port()) if bench else []) + lines
    env = dict(os.environ, HOME=WORK, LC_ALL="C.UTF-8", TMPDIR=WORK)
    env.pop("FMK_DEBUG_SRV_TO_MS", None)
    env["LD_PRELOAD"] = os.path.join(BIN, "libsimprobe.so") if bench else ""
    env["SIMPROBE_CONFIG"] = os.path.join(SRC, "simprobe", "configs", config)
    p = run_script(PLTOOL, os.path.join(WORK, "s.mx"), body, env, 120, cwd=WORK)
    return p.stdout, p.stderr, values(p.stdout)


def clean(err):
    return "Sanitizer" not in err and "runtime error" not in err and "LeakSanitizer" not in err


def prot_and_blocks():
    data = bytes((i * 7 + 3) & 0xFF for i in range(1200))
    blob = "".join("\\x%02x" % b for b in data)
    out, err, v = run([
        show("p0", "bus.prot 1 0!"),
        show("ps", "bus.protset 1 0 0x23000000!"),
        show("p1", "bus.prot 1 0!"),
        show("q0", "bus.queue 1 0 NULL!"),
        show("w", 'bus.wrm32 1 0 0x20000300 "%s"!' % blob),
        "set back (bus.rmw 1 0 0x20000300 300!)",
        show("same", 'back == "%s"' % blob),
        "bus.trace TRUE!",
        "set again (bus.rmw 1 0 0x20000300 300!)",
        "bus.trace FALSE!",
        show("rmb", "len (bus.rmb 1 0 0x20000300 10!)!"),
        show("dump", "bus.dump 1 0 0x20000300 4!"),
        'bus.wrm32 1 0 0x20000500 "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"!',
        "bus.qwr8 1 0 0x20000501 0x1AB!",
        "bus.qwr16 1 0 0x20000506 0xBEEF!",
        show("lanes", '(bus.rmw 1 0 0x20000500 2!) == "\\x00\\xab\\x00\\x00\\x00\\x00\\xef\\xbe"'),
        show("err", "pl.lasterr"),
    ])
    check((v.get("p0"), v.get("ps"), v.get("p1")) == ("0x6F000000", "TRUE", "0x23000000")
          or (v.get("p0"), v.get("ps"), v.get("p1")) == (str(0x6F000000), "TRUE", str(0x23000000)),
          "prot 0x6F000000, protset TRUE, then 0x23000000 (%s %s %s)" % (v.get("p0"), v.get("ps"), v.get("p1")))
    check(v.get("q0") == "FALSE", "queue NULL on a fresh state gives FALSE")
    check(v.get("w") == "TRUE" and v.get("same") == "TRUE", "1200 bytes written and read back the same")
    first = out.find("pltool: repeat rd 1 0 64 0xF - (rc 0)\n")
    second = out.find("pltool: repeat rd 1 0 236 0xF - (rc 0)\n")
    check(0 <= first < second, "300 words from 256 bytes below a 1 KiB boundary: runs of 64 and 236 words")
    check(v.get("rmb") == "8", "rmb of 10 bytes gives 8 bytes")
    check(re.search(r"^20000300: ", out, re.M) is not None and v.get("dump") == "TRUE", "dump prints 20000300: ")
    check(v.get("lanes") == "TRUE", "8- and 16-bit writes land on the byte lanes of their address")
    check(v.get("err") == "0" and clean(err), "no failure recorded, no sanitizer report (%s)" % err[-300:])


def queued_reads():
    out, err, v = run([
        'bus.wrm32 1 0 0x20000404 "\\x11\\x22\\x33\\x44\\x55\\x66\\x77\\x88"!',
        "set r0 0", "set r1 0", "set r2 0", "set r3 0", "set r4 0",
        show("qon", "bus.queue 1 0 TRUE!"),
        show("qw", "bus.qwr32 1 0 0x20000400 7!"),
        "bus.qrd32 1 0 0x20000400 [v]:{r0 = v}!",
        "bus.qrd32 1 0 0x20000404 [v]:{r1 = v}!",
        "bus.qrd32 1 0 0x20000408 [v]:{r2 = v}!",
        'io.fprintf io.out "before=%d %d %d\\n" <r0, r1, r2>!',
        show("held", "len bus._dapstate.0!"),
        "bus.trace TRUE!",
        show("fl", "bus.flush 1 0!"),
        "bus.trace FALSE!",
        'io.fprintf io.out "after=%d %d %d\\n" <r0, r1, r2>!',
        show("entry", "len bus._dapstate.0!"),
        show("nul", "bus.qrd32 1 0 0x20000400 NULL!"),
        "bus.qrd32 1 0 0x20000400 [v]:{r3 = 1}!",
        "bus.qrd32 1 0 0x20000404 [v]:{r4 = 1}!",
        show("cn", "bus.cancel 1 0 5!"),
        'io.fprintf io.out "cancelled=%d %d\\n" <r3, r4>!',
        show("err", "pl.lasterr"),
    ])
    check(v.get("qon") == "FALSE" and v.get("qw") == "TRUE", "queue TRUE gives the previous FALSE; qwr32 TRUE")
    check(v.get("before") == "0 0 0" and v.get("held") == "3", "nothing runs before flush; 3 closures held")
    check(v.get("fl") == "TRUE" and v.get("after") == "%d %d %d" % (7, 0x44332211, 0x88776655),
          "flush delivers the words in queue order (%s)" % v.get("after"))
    check(out.count("pltool: start 1 0 3 - 3 (rc 0)\n") == 1, "one start line for the three reads")
    check(v.get("entry") == "0", "_dapstate.0 is an empty vector after flush")
    check(v.get("nul") == "TRUE", "qrd32 with NULL reads and discards")
    check(v.get("cn") == "TRUE" and v.get("cancelled") == "0 0", "cancel 5: TRUE, no closure runs")
    check(v.get("err") == "0" and clean(err), "no failure recorded, no sanitizer report (%s)" % err[-300:])


def held_closures():
    # The module keeps its own `_dapstate`: rebinding the name changes what it shows only.
    out, err, v = run([
        'bus.wrm32 1 0 0x20000404 "\\x11\\x22\\x33\\x44"!',
        "set r1 0",
        "bus.queue 1 0 TRUE!",
        "set bus._dapstate 0",
        show("q", "bus.qrd32 1 0 0x20000404 [v]:{r1 = v}!"),
        show("fl", "bus.flush 1 0!"),
        show("r1", "r1"),
        show("ds", "bus._dapstate"),
    ])
    check((v.get("q"), v.get("fl"), v.get("r1"), v.get("ds")) == ("TRUE", "TRUE", str(0x44332211), "0")
          and clean(err), "_dapstate rebound, then a queued read: delivered, no sanitizer report (%s %s)"
          % (v, err[-400:]))
    # A flush or cancel inside a completion closure empties the entry while the outer flush
    # still delivers: the closures still to come run all the same, though the next one
    # collects inside the line (the outer flush runs 60 calls deep, clear of what earlier
    # lines left on the stack).
    for inner in ("bus.flush 1 0!", "bus.cancel 1 0 5!"):
        out, err, v = run([
            'bus.wrm32 1 0 0x20000400 "\\x01\\x00\\x00\\x00\\x02\\x00\\x00\\x00\\x03\\x00\\x00\\x00"!',
            "set r0 0", "set r1 0", "set r2 0", "set s 0",
            "bus.queue 1 0 TRUE!",
            "bus.qrd32 1 0 0x20000400 [v]:{r0 = v; %s}!" % inner,
            'bus.qrd32 1 0 0x20000404 [v]:{r1 = v + 10; for (intseq 0 1 99999!) [i]:{s = "g" + (str i!)}!}!',
            "bus.qrd32 1 0 0x20000408 [v]:{r2 = v + 20}!",
            "func deep [k]:{if (k lt 1) {bus.flush 1 0!} {deep (k - 1)}!}",
            "deep 60",
            'io.fprintf io.out "got=%d %d %d\\n" <r0, r1, r2>!',
            show("entry", "len bus._dapstate.0!"),
        ])
        check(v.get("got") == "1 12 23" and v.get("entry") == "0" and clean(err),
              "%s inside a completion: the later closures run, no sanitizer report (%s %s)"
              % (inner, v, err[-600:]))


def rom_default():
    out, err, v = run([
        show("base", "rom.base 1 0!"),
        show("show", "rom.show 1 0!"),
        'io.fprintf io.out "---\\n" <>!',
        show("info", "rom.info TRUE TRUE 1 0 0xE00FF000!"),
        "set d (rom.devs 1 0!)",
        'io.fprintf io.out "names=%s %s %s %s %s\\n" <d.1.pidname, d.2.pidname, d.3.pidname, d.4.pidname, d.5.pidname>!',
        show("bad", "rom.info TRUE FALSE 1 0 0xE00FF004!"),
    ])
    shown, _, rest = out.partition("---\n")
    check(v.get("base") in (str(0xE00FF000), "0xE00FF000"), "rom.base 1 0 gives 0xE00FF000 (%s)" % v.get("base"))
    check(re.search(r"^BASE  0xE00FF000: CID B105100D PID 04000BB4C4 ", shown, re.M) is not None
          and v.get("show") == "TRUE", "show: the BASE line and TRUE")
    for name, addr, pid in (("SCS", "E000E000", "04000BB00C"), ("DWT", "E0001000", None), ("FPB", "E0002000", None),
                            ("ITM", "E0000000", None), ("TPIU", "E0040000", None)):
        m = re.search(r"^ROM \d+ 0x%s: CID \w+ PID (\w+) .* %s " % (addr, name), shown, re.M)
        check(m is not None and (pid is None or m.group(1) == pid), "show names %s at 0x%s" % (name, addr))
    check("ROM end" not in shown, "show prints no ROM end line")
    check(re.search(r"ROM end \(class 1, ", rest) is not None and v.get("info") == "TRUE", "info with detail ends the table")
    check(v.get("names") == "SCS DWT FPB ITM TPIU", "devs names the five components (%s)" % v.get("names"))
    check("ROM device address is invalid 0xE00FF004" in out + err and v.get("bad") == "NULL",
          "info at an address with bits 11:0 set: reported, NULL")
    check(clean(err), "no sanitizer report")


def rom_odd():
    out, err, v = run([
        show("s1", "rom.show 1 1!"),
        'io.fprintf io.out "---\\n" <>!',
        show("s0", "rom.show 1 0!"),
        "set d (rom.devs 1 0!)",
        'io.fprintf io.out "devs=%v\\n" <d>!',
        show("lite", "d.6.pidname"),
    ], config="cm4-rom.json")
    first, _, second = out.partition("---\n")
    check("pltool: probe 1 apbus 1 base ROM address uknown\n" in first and v.get("s1") == "FALSE",
          "BASE 0: the uknown line and FALSE")
    check(re.search(r"^ROM \d+ 0xE00FE000: .* TPIU-Lite ", second, re.M) is not None, "TPIU-Lite is named")
    check(len(re.findall(r"^ROM \d+ 0xE00FD000: \(dev #\d+\) no valid device here - powered down\?$", second, re.M)) == 1
          and v.get("s0") == "FALSE", "one powered-down line and FALSE")
    check(re.search(r"^devs=.*\[addr=%d, devno=\d+, in_devno=\d+\]" % 0xE00FD000, out, re.M) is not None,
          "devs holds a failure record with addr, devno and in_devno")
    check(v.get("lite") == "TPIU-Lite", "devs names the TPIU-Lite (%s)" % v.get("lite"))
    check(clean(err), "no sanitizer report")


def rom_after_unreadable():
    # The first walk meets an entry whose memory does not answer: the walk after it (and the
    # device list) still read the whole table, as the first did.
    out, err, v = run([
        show("s1", "rom.show 1 0!"),
        'io.fprintf io.out "---\\n" <>!',
        show("s2", "rom.show 1 0!"),
        "set d (rom.devs 1 0!)",
        show("n", "len d!"),
    ], config="romwalk.json")
    first, _, second = out.partition("---\n")

    def walk(text):
        return [line for line in text.splitlines() if line.startswith(("BASE ", "ROM "))]
    check("couldn't read device/ROM content - powered down?" in first, "the first walk meets an unreadable entry")
    check(walk(second) and walk(second) == walk(first) and walk(second)[0].startswith("BASE  0xE00FF000: "),
          "the second walk shows the same table from its BASE line (%d and %d lines)"
          % (len(walk(first)), len(walk(second))))
    check(v.get("n", "NULL").isdigit() and int(v["n"]) > 60, "devs after the walks lists the components (%s)" % v.get("n"))
    check(clean(err), "no sanitizer report")


def bad_input():
    out, err, v = run([
        show("rmw", 'bus.rmw 1 0 "x" 4!'),
        show("info", "rom.info 1 FALSE 1 0 0!"),
    ])
    check("syntax - <probe> <apbus> <addr> <words> - memory string on bus in words" in err
          and v.get("rmw") == "NULL", "rmw with a string address: the syntax report and NULL")
    check("syntax - <recurse?> <detail?> <probe> <apbus> <romaddr> - show ROM device info" in err
          and v.get("info") == "NULL", "info with recurse? 1: the syntax report")
    port = free_port()
    out, err, v = run(["pl.pellowport %d!" % port, show("show", "rom.show 1 0!"), show("err", "pl.lasterr")],
                      bench=False)
    check("no server connection yet" in err and v.get("err") == "256" and v.get("show") == "FALSE",
          "without a server: no server connection yet, lasterr 256")


def main():
    global BIN, SRC, PLTOOL, WORK
    BIN, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    PLTOOL = os.path.join(BIN, "pltool")
    with tempfile.TemporaryDirectory() as work:
        WORK = work
        bad_input()
        prot_and_blocks()
        queued_reads()
        held_closures()
        rom_default()
        rom_odd()
        rom_after_unreadable()
    finish()


if __name__ == "__main__":
    main()
