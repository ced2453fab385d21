#!/usr/bin/env python3
# The `cm.gdb` commands of dbgtool's scripts end to end on a bench board of their own (the
# simulated Cortex-M4F): memory through the packet handlers (escaped bytes, the server's
# length limit, a bus fault, the paged memory object), the register tables and block,
# run control with the running-target refusal, the logging switches, bad arguments, the
# documents and monitor replies, and a flash download through vFlash.
# Usage: gdb_bench.py BIN_DIR SOURCE_DIR
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from dbgtool_bench import Board, Checks  # noqa: E402

BIN, SRC = sys.argv[1:3]
c = Checks()


def has_line(out, want):
    return want in out.splitlines()


board = Board(BIN, SRC)
try:
    # Memory, registers, logging, bad input, documents and monitor.
    rc, out, err = board.dbgtool(r"""
io.fprintf io.out "ww %v\n" <(cm.gdb.ww 0x20000100 0x12345678!)>!
io.fprintf io.out "rw 0x%X\n" <(cm.gdb.rw 0x20000100!)>!
io.fprintf io.out "m %v\n" <((cm.gdb.m 0x20000100 4!) == "\x78\x56\x34\x12")>!
io.fprintf io.out "M %v\n" <(cm.gdb.M 0x20000104 "abcd"!)>!
io.fprintf io.out "X %v\n" <(cm.gdb.X 0x20000108 "}#*!"!)>!
io.fprintf io.out "Xm %v\n" <((cm.gdb.m 0x20000108 4!) == "}#*!")>!
io.fprintf io.out "big %v [%s]\n" <(cm.gdb.m 0x20000000 20000!), cm.lasterr>!
io.fprintf io.out "abort %v [%s]\n" <(cm.gdb.rw 0x60000000!), cm.lasterr>!
cm.gdb.ww 0x20000FF8 0x11223344
cm.gdb.ww 0x20001004 0x55667788
io.fprintf io.out "mem %v\n" <((mem.read (cm.gdb.mem!) 0x20000FF0 32!) == (mem.read (cm.debugmem8!) 0x20000FF0 32!))>!
io.fprintf io.out "memw %v %v\n" <(mem.write (cm.gdb.mem!) 0x20000FFE "wxyz"!), ((cm.gdb.m 0x20000FFE 4!) == "wxyz")>!
set ids cm.gdb.regid!
set sizes cm.gdb.regsize!
io.fprintf io.out "regid %d D0 %d size %d\n" <(len ids!), ids.D0, sizes.D0>!
set g cm.gdb.g!
io.fprintf io.out "g %d\n" <(len g!)>!
io.fprintf io.out "P %v p 0x%X\n" <(cm.gdb.P 0 0x1234!), (cm.gdb.p 0!)>!
io.fprintf io.out "G %v\n" <(cm.gdb.G <0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0>!)>!
set cm.gdb.ctrl.log_issue 1
io.fprintf io.out "log %v\n" <cm.gdb.ctrl.log_issue>!
cm.gdb.rw 0x20000100
set cm.gdb.ctrl.log_issue 0
cm.gdb.rw 0x60000000
io.fprintf io.out "Z3 %v\n" <(cm.gdb.Z 0 3 0x100!)>!
io.fprintf io.out "Z22 %v\n" <(cm.gdb.Z 22 4 0x100!)>!
io.fprintf io.out "M5 %v\n" <(cm.gdb.M 0 5!)>!
io.fprintf io.out "NS %v\n" <(cm.gdb.QNonStop 1!)>!
io.fprintf io.out "sup [%s]\n" <(cm.gdb.qSupported!)>!
io.fprintf io.out "mmap [%s]\n" <(cm.gdb.qXferMr!)>!
io.fprintf io.out "tdesc [%s]\n" <(cm.gdb.qXferFr!)>!
io.fprintf io.out "mon [%s]\n" <(cm.gdb.qRcmd "quiet"!)>!
io.fprintf io.out "Z1 %v z1 %v\n" <(cm.gdb.Z 1 2 0x20000202!), (cm.gdb.z 1 2 0x20000202!)>!
io.fprintf io.out "range z %v c %v s %v\n" <(cm.gdb.z 0 4 (0 - 1)!), (cm.gdb.c (0 - 1)!), (cm.gdb.s 0x100000000!)>!
cm.gdb.target
io.fprintf io.out "errors %d\n" <(parse.errors!)>!
""", flash=False)
    text = out + err[-4000:]
    for want in ("ww TRUE", "rw 0x12345678", "m TRUE", "M TRUE", "X TRUE", "Xm TRUE", "mem TRUE", "memw TRUE TRUE",
                 "regid 42 D0 50 size 8", "g 17", "P TRUE p 0x1234", "G TRUE", "log 1", "Z3 NULL", "Z22 NULL",
                 "M5 FALSE", "NS NULL", "mon []", "Z1 TRUE z1 TRUE", "range z NULL c NULL s NULL", "errors 8"):
        c.check(has_line(out, want), "bench: line '%s'" % want, text)
    c.check(re.search(r"^big NULL \[Et:97: Length exceeds maximum", out, re.M) is not None, "bench: m 20000", text)
    abort = re.search(r"^abort NULL \[(.*)\]", out, re.M)
    c.check(abort is not None and abort.group(1).startswith("E") and "!!" not in abort.group(1),
            "bench: data abort text", text)
    c.check(re.search(r"^sup \[PacketSize=", out, re.M) is not None, "bench: qSupported", text)
    c.check("<memory-map" in out.split("mmap [", 1)[-1], "bench: memory map", text)
    c.check("<target" in out.split("tdesc [", 1)[-1], "bench: target description", text)
    c.check("Board/Chip/Proc/Emu and Periph information:" in out, "bench: target information", text)
    # One issue line, with the source position; the failing read with all switches off
    # printed nothing.
    issue = [l for l in err.splitlines() if "command 'm'" in l]
    c.check(len(issue) == 1 and re.search(r"s\.mx:\d+: command 'm' \(read 4 bytes at 0x20000100\)$", issue[0]),
            "bench: issue line", err)
    for want in ("value invalid for a byte length - 3 (not a power of two)",
                 "value invalid for a break/watch-point type - 22 (too big)",
                 "syntax - <addr> <binary> - write block of <len> bytes as string",
                 "syntax - <enabled> - enter non-stop/all-stop mode",
                 "need 17 register values to write (only 16 obtained)"):
        c.check(want in err, "bench: message '%s'" % want, err)
    c.check("!!" not in out + err, "bench: no bare data-abort text", text)

    # Run control: a NOP and a branch to itself; a step, then a continue that never stops.
    rc, out, err = board.dbgtool(r"""
cm.gdb.ww 0x20000200 0xE7FEBF00
cm.gdb.P 25 0x01000000
cm.gdb.P 15 0x20000200
io.fprintf io.out "s %v\n" <(cm.gdb.s NULL!)>!
io.fprintf io.out "pc 0x%X\n" <(cm.gdb.p 15!)>!
io.fprintf io.out "why %s\n" <(cm.gdb.why!)>!
io.fprintf io.out "c %v\n" <(cm.gdb.c NULL!)>!
io.fprintf io.out "running g %v [%s]\n" <(cm.gdb.g!), cm.lasterr>!
set st cm.gdb.state!
io.fprintf io.out "state %v\n" <st.gdb_thinks_run>!
""", flash=False)
    text = out + err[-3000:]
    for want in ("s TRUE", "pc 0x20000202", "c TRUE",
                 "running g NULL [Eg(02). Illegal GDB remote command when target is executing.]", "state TRUE"):
        c.check(has_line(out, want), "run: line '%s'" % want, text)
    c.check(re.search(r"^why [ST][0-9A-Fa-f]{2}", out, re.M) is not None, "run: stop reply", text)

    # A flash download through vFlash on a board with the flash driver.
    data = bytes((i * 7 + 3) & 0xFF for i in range(256))
    literal = "".join("\\x%02x" % b for b in data)
    rc, out, err = board.dbgtool(r'''
set d "%s"
io.fprintf io.out "erase %%v\n" <(cm.gdb.vFlashErase 0 0x1000!)>!
io.fprintf io.out "write %%v\n" <(cm.gdb.vFlashWrite 0 d!)>!
io.fprintf io.out "done %%v [%%v]\n" <(cm.gdb.vFlashDone!), cm.lasterr>!
io.fprintf io.out "holds %%v\n" <((mem.read (cm.debugmem8!) 0 256!) == d)>!
''' % literal)
    text = out + err[-3000:]
    for want in ("erase TRUE", "write TRUE", "done TRUE [NULL]", "holds TRUE"):
        c.check(has_line(out, want), "flash: line '%s'" % want, text)
    with open(board.backing, "rb") as f:
        c.check(f.read(256) == data, "flash: backing file holds the bytes", text)
finally:
    board.close()
c.finish()
