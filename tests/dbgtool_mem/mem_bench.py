#!/usr/bin/env python3
# The target memory objects, `memap` and the ELF walks of dbgtool's scripts end to end on
# bench boards of their own (the simulated Cortex-M4 without flash areas): byte and word
# access through the memory objects, a probe failure in cm.lasterr, a hex dump, queued
# reads filled by one batch, the table's limit, a bus fault on the fault board, batches with
# a FAULT part-way on a v2 and a v1 probe, the walks
# over the two-segment fixture and bad arguments.
# Usage: mem_bench.py BIN_DIR BUILD_DIR SOURCE_DIR
import os
import re
import shutil
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from dbgtool_bench import Board, Checks  # noqa: E402

BIN, BUILD, SRC = sys.argv[1:4]
ELF = os.path.join(BUILD, "tests", "fixtures", "elf2seg", "elf2seg.elf")
c = Checks()


def lines(out):
    return out.splitlines()


def load_segments(path):
    """(vaddr, filesz, executable) of each PT_LOAD segment with file bytes, in file order."""
    data = open(path, "rb").read()
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    segs = []
    for i in range(phnum):
        p_type, _, vaddr, _, filesz, _, flags, _ = struct.unpack_from("<8I", data, phoff + i * phentsize)
        if p_type == 1 and filesz > 0:
            segs.append((vaddr, filesz, bool(flags & 1)))
    return segs


board = Board(BIN, SRC)
# The built-in prolog prints integers above 1023 in hex; these scripts compare decimal
# output, so each first puts the interpreter's own threshold back (same line: the line
# numbers in messages stay those of the script).
_dbgtool = board.dbgtool
board.dbgtool = lambda script, *a, **k: _dbgtool("int_fmt_hexbits old_hexbits!;" + script, *a, **k)
try:
    # 1. Memory objects; 7. bad input.
    rc, out, err = board.dbgtool(r'''
io.fprintf io.out "write %v\n" <(mem.write (cm.debugmem32!) 0x20000001 "ABCDEFG"!)>!
io.fprintf io.out "read %v\n" <(mem.read (cm.debugmem8!) 0x20000001 7!)>!
io.fprintf io.out "word 0x%X\n" <(memap.rw1 0x20000004!)>!
io.fprintf io.out "probe %v %s\n" <(mem.read (cm.debugmem!) 0x60000000 4!), (typename cm.lasterr!)>!
io.fprintf io.out "--- dump\n" <>!
mem.dump TRUE 2 (cm.debugmem32!) 0x20000000 32
io.fprintf io.out "--- end\n" <>!
io.fprintf io.out "top %v\n" <(mem.read (cm.debugmem32!) 0xFFFFFFFC 8!)>!
io.fprintf io.out "bad %v %v\n" <(memap.ww1 "a" 1!), (cm.forelfinfo 3 "x"!)>!
io.fprintf io.out "errors %d\n" <(parse.errors!)>!
''', flash=False)
    text = out + err[-2500:]
    for want in ('write TRUE', 'read ABCDEFG', "word 0x47464544", "probe NULL string", "top NULL",
                 "bad NULL NULL", "errors 2"):
        c.check(want in lines(out), "mem: line '%s'" % want, text)
    dump = out.split("--- dump\n")[-1].split("--- end\n")[0] if "--- dump\n" in out else ""
    c.check([l[:10] for l in lines(dump)] == ["20000000: ", "20000010: "], "mem: dump lines", text)
    for want in ("syntax - <addr> <val> - write 32-bit value to address immediately",
                 "syntax - <fn> <file> - <fn> <isdata> <ix> <base> <len>! for every chunk in <file> ordered"):
        c.check(want in err, "mem: '%s'" % want, err)

    # 3. Queued reads.
    rc, out, err = board.dbgtool(r'''
io.fprintf io.out "ww1 %v\n" <(memap.ww1 0x20000000 0x11223344!)>!
memap.rw1q 0x20000000
memap.rw1q 0x20000000
io.fprintf io.out "queued %d %v\n" <(memap.reads!), (memap.queue!)>!
io.fprintf io.out "odd %v [%s] %d\n" <(memap.rw1q 0x20000002!), cm.lasterr, (memap.reads!)>!
io.fprintf io.out "early %v\n" <(memap.rw1get 0x20000000!)>!
io.fprintf io.out "flush %v\n" <(memap.flush!)>!
io.fprintf io.out "filled %v\n" <(memap.queue!)>!
io.fprintf io.out "get 0x%X %v\n" <(memap.rw1get 0x20000000!), (memap.rw1get 0x20000040!)>!
memap.rw1q 0x20000000
io.fprintf io.out "batch %d\n" <(memap.reads!)>!
memap.rdforget
for <0 .. 499> [i]:{memap.rw1q (0x20000000 + 4 * i)!}
io.fprintf io.out "full %v [%s] %d\n" <(memap.rw1q 0x20000000!), cm.lasterr, (memap.reads!)>!
memap.flush
io.fprintf io.out "last 0x%X\n" <(memap.rw1get 0x20000000!)>!
''', flash=False)
    text = out + err[-2500:]
    rec = "[addr=536870912, filled=%s, data=%d, rc=NULL]"
    for want in ("ww1 TRUE",
                 "queued 2 <%s, %s>" % (rec % ("FALSE", 4294967295), rec % ("FALSE", 4294967295)),
                 "odd FALSE [Em(08). Invalidly aligned address or size for read/write.] 2",
                 "early NULL", "flush TRUE",
                 "filled <%s, %s>" % (rec % ("TRUE", 0x11223344), rec % ("TRUE", 0x11223344)),
                 "get 0x11223344 NULL", "batch 1",
                 "full FALSE [memap: queued read table full (500 reads) - flush or forget them first] 500",
                 "last 0x11223344"):
        c.check(want in lines(out), "memap: line '%s'" % want, text)
    for want in ("queued request for read at 0x20000000 not fulfilled yet",
                 "queued request for read at 0x20000040 not found"):
        c.check(want in err, "memap: '%s'" % want, err)
    c.check("AddressSanitizer" not in err, "memap: sanitizer report", err)

    # Rows keep the outcome of the batch that completed them: a later empty flush or an
    # immediate access neither clears a failed row nor fails a good one. Addresses and values
    # wider than 32 bits are refused before anything is queued.
    rc, out, err = board.dbgtool(r'''
memap.rw1q 0x20000000
memap.rw1q 0x60000000
io.fprintf io.out "bad flush %v\n" <(memap.flush!)>!
io.fprintf io.out "empty flush %v\n" <(memap.flush!)>!
io.fprintf io.out "after flush %v %v [%s]\n" <(memap.rw1get 0x20000000!), (memap.rw1get 0x60000000!), cm.lasterr>!
io.fprintf io.out "ww1 %v rw1 %v\n" <(memap.ww1 0x20000100 5!), (memap.rw1 0x20000100!)>!
io.fprintf io.out "after immediate %v %v [%s]\n" <(memap.rw1get 0x20000000!), (memap.rw1get 0x60000000!), cm.lasterr>!
memap.ww1 0x20000200 0x12345678
memap.rw1q 0x20000200
io.fprintf io.out "good flush %v\n" <(memap.flush!)>!
io.fprintf io.out "fault rw1 %v\n" <(memap.rw1 0x60000000!)>!
io.fprintf io.out "good get %v %s\n" <(memap.rw1get 0x20000200!), (typename cm.lasterr!)>!
io.fprintf io.out "good queue %v\n" <(memap.queue!)>!
memap.rdforget
memap.ww1 0x20000200 0x22222222
memap.ww1 0x20000204 0x11111111
io.fprintf io.out "wide ww1 %v %v %v %v\n" <(memap.ww1 0x120000204 0xCAFEF00D!), (memap.ww1 0x20000204 0x1FFFFFFFF!), (memap.ww1 (0 - 0xDFFFFE00) 1!), (memap.ww1 0x20000204 (0 - 0x80000001)!)>!
io.fprintf io.out "wide q %v %v %v\n" <(memap.ww1q 0x220000200 2!), (memap.rw1q 0x120000204!), (memap.reads!)>!
io.fprintf io.out "wide rw1 %v %v\n" <(memap.rw1 0x120000204!), (memap.rw1get 0x120000204!)>!
memap.flush
io.fprintf io.out "ram %v %v\n" <(memap.rw1 0x20000200!), (memap.rw1 0x20000204!)>!
io.fprintf io.out "signed %v %v %v\n" <(memap.ww1 0x20000208 (0 - 1)!), (memap.rw1 0x20000208!), (memap.ww1 0x2000020C 0xFFFFFFFF!)>!
io.fprintf io.out "errors %d\n" <(parse.errors!)>!
''', flash=False)
    text = out + err[-2500:]
    fault = r"\[Em\(12\)\. Target rejected debug access at location 0x6000"
    for want in ("bad flush FALSE", "empty flush TRUE", "after flush FALSE FALSE " + fault,
                 "ww1 TRUE rw1 5", "after immediate FALSE FALSE " + fault,
                 "good flush TRUE", r"fault rw1 \d+$", "good get 305419896 nul",
                 r"good queue <\[addr=536871424, filled=TRUE, data=305419896, rc=NULL\]>",
                 "wide ww1 NULL NULL NULL NULL", "wide q NULL NULL 0", "wide rw1 NULL NULL",
                 "ram 572662306 286331153", "signed TRUE 4294967295 TRUE", "errors 8"):
        c.check(re.search("^" + want, out, re.M) is not None, "memap rows: line '%s'" % want, text)
    c.check(err.count("syntax - <addr> <val> - write 32-bit value to address immediately") == 4,
            "memap wide: ww1's syntax report for each wide number", err)

    # 6. The ELF walks over the two-segment fixture.
    segs = load_segments(ELF)
    c.check(len(segs) == 2 and segs[0][2] and not segs[1][2] and segs[0][0] + segs[0][1] == segs[1][0],
            "elf: fixture has two touching segments, code first: %s" % segs)
    rc, out, err = board.dbgtool(r'''
set n 0
set seen <>
func show [d, i, b, l]:{n = n + 1; seen.(len seen!) = <d, i, b, l>; TRUE}
io.fprintf io.out "info %v %d %v\n" <(cm.forelfinfo show "{elf}"!), n, seen>!
set n 0
set seen <>
io.fprintf io.out "seginfo %v %d %v\n" <(cm.forelfseginfo show "{elf}"!), n, seen>!
set lens <>
io.fprintf io.out "segdata %v %v\n" <(cm.forelfsegdata [d, i, b, s]:{lens.(len lens!) = len s!; TRUE} "{elf}"!), lens>!
set lens <>
io.fprintf io.out "data %v %v\n" <(cm.forelfdata [d, i, b, s]:{lens.(len lens!) = len s!; TRUE} "{elf}"!), lens>!
set n 0
io.fprintf io.out "three %v %d\n" <(cm.forelfinfo [d, i, b]:{n = n + 1; TRUE} "{elf}"!), n>!
io.fprintf io.out "stop %v %d\n" <(cm.forelfseginfo [d, i, b, l]:{n = n + 1; FALSE} "{elf}"!), n>!
io.fprintf io.out "missing %v\n" <(cm.forelfinfo show "{tmp}/nosuch.elf"!)>!
'''.replace("{elf}", ELF).replace("{tmp}", board.tmp), flash=False)
    text = out + err[-2500:]
    if len(segs) == 2:
        (cb, cl, _), (db, dl, _) = segs
        for want in ("info TRUE 1 <<FALSE, 0, %d, %d>>" % (cb, cl + dl),
                     "seginfo TRUE 2 <<FALSE, 0, %d, %d>, <TRUE, 0, %d, %d>>" % (cb, cl, db, dl),
                     "segdata TRUE <%d, %d>" % (cl, dl), "data TRUE <%d>" % (cl + dl),
                     "three NULL 0", "stop FALSE 1", "missing FALSE"):
            c.check(want in lines(out), "elf: line '%s'" % want, text)
    c.check(re.search(r"it takes 3", err) is not None, "elf: three unbound values counted", err)
    c.check(re.search(r"^Et:5[56]: ", text, re.M) is not None, "elf: the reader's Et: line", text)
finally:
    board.close()
    shutil.rmtree(board.tmp, ignore_errors=True)

# 5. A bus fault: rw1 still gives a value.
board = Board(BIN, SRC, config="memap-fault.json")
try:
    rc, out, err = board.dbgtool(r'''
io.fprintf io.out "fault %s\n" <(typename (memap.rw1 0x20010000!)!)>!
''', flash=False)
    c.check("fault int" in lines(out), "fault: rw1 gives an int", out + err)
    c.check("bus error signalled" in err, "fault: message on stderr", err)
finally:
    board.close()
    shutil.rmtree(board.tmp, ignore_errors=True)

# 4. A batch of 120 queued writes or reads with a FAULT at one of its transfers ends with a
# failure: flush FALSE, the error in cm.lasterr, and no value for a read of that batch, also
# when rw1 ran the batch; a clean batch still answers TRUE. On a v2 (bulk) and a v1 (HID) probe.
BATCH = r'''
set base 0x20001000
for <0 .. 119> [i]:{memap.ww1q (base + 4 * i) (0x5A000000 + i)!}
io.fprintf io.out "clean write %v %s\n" <(memap.flush!), (typename cm.lasterr!)>!
memap.rdforget
for <0 .. 119> [i]:{memap.rw1q (base + 4 * i)!}
io.fprintf io.out "clean read %v %s 0x%X\n" <(memap.flush!), (typename cm.lasterr!), (memap.rw1get (base + 4 * 119)!)>!
for <0 .. 119> [i]:{memap.ww1q (base + 4 * i) (0xA5000000 + i)!}
sys.runrc "sh {arm}"
io.fprintf io.out "fault write %v [%s]\n" <(memap.flush!), cm.lasterr>!
sys.runrc "sh {disarm}"
memap.rdforget
for <0 .. 119> [i]:{memap.rw1q (base + 4 * i)!}
sys.runrc "sh {arm}"
io.fprintf io.out "fault read %v [%s]\n" <(memap.flush!), cm.lasterr>!
sys.runrc "sh {disarm}"
io.fprintf io.out "fault get %v %s\n" <(memap.rw1get (base + 4 * 119)!), (typename cm.lasterr!)>!
set q (memap.queue!)
io.fprintf io.out "fault rows %v %v\n" <q.0.filled, (typename q.0.rc!)>!
io.fprintf io.out "after %v\n" <(memap.ww1 base 7!)>!
for <0 .. 119> [i]:{memap.rw1q (base + 4 * i)!}
sys.runrc "sh {arm}"
memap.rw1 (base + 4 * 120)
sys.runrc "sh {disarm}"
io.fprintf io.out "fault rw1 get %v %v [%s]\n" <(memap.rw1get base!), (memap.rw1get (base + 4 * 119)!), cm.lasterr>!
'''
for config in ("cm4.json", "cm4-v1.json"):
    for at in (5, 61, 121):
        board = Board(BIN, SRC, config=config)
        try:
            ctl = "%s --socket %s fault " % (os.path.join(BIN, "simprobe-ctl"), board.ctl)
            arm = board.write("arm.sh", ctl + "'{\"target\":{\"fault_on_transfer\":%d}}'\n" % at)
            disarm = board.write("disarm.sh", ctl + "'{\"target\":{}}'\n")
            rc, out, err = board.dbgtool(BATCH.replace("{arm}", arm).replace("{disarm}", disarm), flash=False)
            what = "batch %s, FAULT at transfer %d" % (config, at)
            text = out + err[-2500:]
            for want in ("clean write TRUE nul", "clean read TRUE nul 0x5A000077", "fault get FALSE string",
                         "fault rows TRUE string", "after TRUE"):
                c.check(want in lines(out), "%s: line '%s'" % (what, want), text)
            c.check(re.search(r"^fault rw1 get FALSE FALSE \[Em\(12\)\. Target rejected debug access at location 0x2000",
                              out, re.M) is not None, "%s: rows of a batch run by rw1 answer FALSE" % what, text)
            for kind in ("write", "read"):
                c.check(re.search(r"^fault %s FALSE \[Em\(12\)\. Target rejected debug access at location 0x2000" % kind,
                                  out, re.M) is not None, "%s: %s batch fails with the fault text" % (what, kind), text)
        finally:
            board.close()
            shutil.rmtree(board.tmp, ignore_errors=True)
c.finish()
