#!/usr/bin/env python3
# The built-in prolog's flash functions on a bench board of their own (the simulated
# Cortex-M4 with its bench flash driver): the area, driver and sector listings, random
# programming and erase checks, sector blank checks that find a programmed sector, the
# area and driver walks, and the same listings in a session without flash areas.
# Usage: flash_bench.py BIN_DIR SOURCE_DIR
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from dbgtool_bench import Board, Checks  # noqa: E402

BIN, SRC = sys.argv[1:3]
c = Checks()
board = Board(BIN, SRC)


def section(out, name):
    # The lines printed between "--- name" and the next marker.
    text = out.split("--- " + name + "\n", 1)
    return text[1].split("--- ", 1)[0].splitlines() if len(text) > 1 else []


try:
    rc, out, err = board.dbgtool(r'''
printf "--- lsf\n" <>!
lsf
printf "--- pwf\n" <>!
pwf
printf "--- lsd\n" <>!
lsd
printf "--- segs\n" <>!
segs
printf "--- flash\n" <>!
printf "%v %v %v %v\n" <flash.segs, flash.len, flash.page, flash.empty_val>!
printf "--- prog\n" <>!
printf "progrnd %v\n" <progrnd 0x2000 256!>!
printf "--- found\n" <>!
printf "from %v\n" <segcheckblankfrom TRUE 0x1000!>!
printf "--- erase\n" <>!
printf "erasecheck %v\n" <erasecheck 0x2000 0x800!>!
printf "progrnd %v\n" <progrnd 0x3000 0x1000!>!
printf "chiperase %v\n" <cm.chiperase cwf!>!
printf "segcheckblank %v\n" <segcheckblank FALSE!>!
printf "--- walks\n" <>!
printf "areas %v\n" <with_each_progarea 5 [a, n]:{printf "area %s 0x%X\n" <n, a.base>!; 0}!>!
printf "drivers %v\n" <with_each_driver 5 [base, areas]:{printf "driver 0x%X %v\n" <base, len areas!>!; 4}!>!
printf "outside %v\n" <with_progarea 0x90000000 7 {1}!>!
printf "--- mem\n" <>!
lsm
chm MEM8
pwm
''')
    text = out + err[-2500:]
    lsf = section(out, "lsf")
    c.check(len(lsf) == 2 and re.match(r"^00000000: \S+ len 0x80000 driver \(default\):$", lsf[0])
            and re.match(r"^ {10}\S+\.elf$", lsf[1]), "lsf", text)
    c.check(section(out, "pwf") == ["Current programmable (flash) device covers 0x00000000 len 0x80000",
                                    "Current programmable memory area starts at 0x00000000 len 0x80000"], "pwf", text)
    lsd = section(out, "lsd")
    c.check(len(lsd) == 2 and re.match(r"^00000000: \S+\.elf$", lsd[0])
            and re.match(r"^00000000:    \S+ len 0x80000$", lsd[1]), "lsd", text)
    segs = section(out, "segs")
    c.check(len(segs) == 128 and segs[0] == "00000000: len 0x1000 id #0" and segs[127] == "0007F000: len 0x1000 id #127",
            "segs: one line per sector", text)
    c.check(section(out, "flash") == ["128 0x80000 256 255"], "flash record", text)
    c.check(section(out, "prog") == ["progrnd TRUE"], "progrnd", text)
    # The walk from 0x1000 stops at the first sector that is not blank.
    found = section(out, "found")
    c.check("00002000: #2 len 0x1000 - verify fails" in found and found[-1] == "from FALSE"
            and not any(l.startswith("00003000: #3") for l in found), "segcheckblankfrom stops at #2", text)
    c.check(section(out, "erase") == ["erasecheck TRUE", "progrnd TRUE", "chiperase TRUE", "segcheckblank TRUE"],
            "erase and blank checks", text)
    c.check(section(out, "walks") == ["area MFlash512 0x0", "areas 0", "driver 0x0 1", "drivers 4", "outside 7"],
            "area and driver walks", text)
    c.check("dbgtool: '0x90000000' is not the address of a programmable memory region" in err.splitlines(),
            "with_progarea outside the areas", err)
    mem = section(out, "mem")
    c.check([l.split(":")[0].strip() for l in mem[:5]] == ["MEMORY", "MEM8", "MEM16", "MEM32", "GDBMEM"]
            and mem[5].startswith("[MEM8]"), "lsm and pwm", text)
    c.check(rc == 0 and "ERROR: AddressSanitizer" not in err, "flash session: rc %d" % rc, text)

    # Without flash areas: nothing to list, no sectors, and the walks do nothing.
    rc, out, err = board.dbgtool(r'''
lsf
pwf
segs
printf "count %v len %v whileseg %v\n" <segcount!, flashlen!, whileseg [i, a, l, k]:{printf "seg\n" <>!; TRUE}!>!
printf "blank %v segcheckblank %v\n" <blankblock 16!, segcheckblank TRUE!>!
''', flash=False)
    c.check(out.splitlines()[:4] == ["Current programmable (flash) device not yet set",
                                     "Current programmable memory area not set",
                                     "count 0 len 0 whileseg TRUE", "blank NULL segcheckblank TRUE"],
            "no flash areas", out + err[-2000:])
    c.check(rc == 0 and "$prolog" not in err, "no flash areas: no errors", err[-2000:])
finally:
    board.close()
c.finish()
