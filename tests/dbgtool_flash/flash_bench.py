#!/usr/bin/env python3
# The flash commands of `cm` end to end on a bench board of their own (the simulated
# Cortex-M4 with its bench flash driver): erase, blank check, program and verify against
# what qorstub then dumps, the verify's mismatch reports, the padding of a length that is
# not whole words, the image-file commands with the flash program fixture, a session
# without flash areas and bad arguments that are reported while the script goes on, and a
# Ctrl-C on the console that stops a long load.
# Usage: flash_bench.py BIN_DIR BUILD_DIR SOURCE_DIR
import os
import pty
import random
import re
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from dbgtool_bench import Board, Checks  # noqa: E402
from pty_read import read_chunk  # noqa: E402

BIN, BUILD, SRC = sys.argv[1:4]
APP = os.path.join(BUILD, "tests", "fixtures", "flashapp", "app.elf")
c = Checks()
board = Board(BIN, SRC)


def lines(out):
    return out.splitlines()


def verify_lines(out):
    return [l for l in lines(out) if re.search(r" - verify (expected )?fail$", l)]


try:
    # 1-3. Erase, blank check, program, verify, the mismatch reports and padding.
    rc, out, err = board.dbgtool(r'''
io.fprintf io.out "erase %v\n" <(cm.erase NULL (-1)!)>!
io.fprintf io.out "blankall %v\n" <(cm.blankcheckall NULL!)>!
set data octetswd 4 0x1000 4 4096!
io.fprintf io.out "program %v %v\n" <(cm.program 0x1000 data!), cm.lasterr>!
io.fprintf io.out "verify %v %v\n" <(cm.verify 0x1000 data!), cm.lasterr>!
set b cm.blankcheck 0x1000 0x1000!
io.fprintf io.out "blank %v %v\n" <b, (typename cm.lasterr!)>!
io.fprintf io.out "--- one\n" <>!
set one join NULL <(octetswd 4 0x1000 4 28!), (octetswd 4 0xDEAD 0 4!), (octetswd 4 0x1020 4 4064!)>!
io.fprintf io.out "one %v %v\n" <(cm.verify 0x1000 one!), cm.lasterr>!
io.fprintf io.out "--- many\n" <>!
set many join NULL <(octetswd 4 0x1000 4 40!), (octetswd 4 0 1 160!), (octetswd 4 0x10C8 4 3896!)>!
io.fprintf io.out "many %v %v\n" <(cm.verify 0x1000 many!), cm.lasterr>!
io.fprintf io.out "--- pad\n" <>!
io.fprintf io.out "pad %v %v %v\n" <(cm.program 0x3000 "ABCDE"!), (cm.verify 0x3000 "ABCDE\xff\xff\xff"!), (cm.verify 0x3000 "ABCDE"!)>!
''')
    text = out + err[-2500:]
    for want in ("erase TRUE", "blankall TRUE", "program TRUE NULL", "verify TRUE NULL", "blank FALSE string",
                 "one TRUE NULL", "many FALSE NULL", "pad TRUE TRUE TRUE"):
        c.check(want in lines(out), "flash: line '%s'" % want, text)
    c.check("ERROR: AddressSanitizer" not in err, "flash: sanitizer report", err)
    sections = out.split("--- ")
    one = verify_lines(sections[1]) if len(sections) > 1 else []
    c.check(one == ["0000101C = 0000DEAD (data) 0000101C (memory) - verify expected fail"], "flash: one expected "
            "difference", text)
    many = verify_lines(sections[2]) if len(sections) > 2 else []
    c.check(len(many) == 32 and all(l.endswith(" - verify fail") for l in many), "flash: 32 reports", text)
    c.check(many[:1] == ["00001028 = 00000000 (data) 00001028 (memory) - verify fail"], "flash: first report", text)

    # What the script left in flash is what qorstub reads back.
    dump = board.path("dump.bin")
    rc, qout = board.qorstub("--flash-dump", dump, "--base", "0x1000", "--size", "0x1000")
    want = b"".join((0x1000 + 4 * i).to_bytes(4, "little") for i in range(1024))
    c.check(rc == 0 and os.path.exists(dump) and open(dump, "rb").read() == want, "flash: dump of 0x1000", qout)

    rc, out, err = board.dbgtool(r'''
io.fprintf io.out "chiperase %v blank %v\n" <(cm.chiperase NULL!), (cm.blankcheck 0x1000 0x1000!)>!
''')
    c.check("chiperase TRUE blank TRUE" in lines(out), "flash: chiperase then blank", out + err)

    # 4. The image-file commands.
    b = board.write("b.bin", bytes((i * 7 + 3) & 0xFF for i in range(1000)))
    rc, out, err = board.dbgtool(r'''
io.fprintf io.out "loadbin %v\n" <(cm.loadbin 0x8000 "{b}"!)>!
io.fprintf io.out "verifybin %v\n" <(cm.verifybin 0x8000 "{b}"!)>!
io.fprintf io.out "blankbin %v\n" <(cm.blankcheckbin 0x8000 "{b}"!)>!
io.fprintf io.out "loadelf %v\n" <(cm.loadelf "{app}"!)>!
io.fprintf io.out "verifyelf %v\n" <(cm.verifyelf "{app}"!)>!
io.fprintf io.out "nosuch %v\n" <(cm.loadbin 0x8000 "nosuch.bin"!)>!
io.fprintf io.out "notelf %v %v\n" <(cm.loadelf "{b}"!), cm.lasterr>!
'''.replace("{b}", b).replace("{app}", APP))
    text = out + err[-2500:]
    for want in ("loadbin 1000", "verifybin TRUE", "blankbin FALSE", "verifyelf TRUE", "nosuch NULL",
                 "notelf NULL NULL"):
        c.check(want in lines(out), "files: line '%s'" % want, text)
    m = re.search(r"^loadelf ([0-9]+)$", out, re.M)
    # Each loadable part of the ELF file is loaded on its own: the count is their sum.
    elf_loaded, in_elf = 0, False
    for l in lines(out + err):
        if l.startswith("Nt: Loading "):
            in_elf = "'app.elf' ELF" in l
        n = re.match(r"Nt: Loaded 0x([0-9A-F]+) bytes", l)
        if n and in_elf:
            elf_loaded += int(n.group(1), 16)
    c.check(m is not None and int(m.group(1)) > 0 and int(m.group(1)) == elf_loaded, "files: loadelf byte count "
            "(%d loaded)" % elf_loaded, text)
    c.check("Et:58: Cannot open binary file 'nosuch.bin'" in out + err, "files: load error line", text)
    c.check("Et:55: Invalid ELF file '%s'" % b in out + err, "files: Et:55 line", text)

    # 5 and 7. No flash area; bad arguments.
    rc, out, err = board.dbgtool(r'''
io.fprintf io.out "noarea %v %v\n" <(cm.program NULL "abcd"!), cm.lasterr>!
io.fprintf io.out "noarea %v %v\n" <(cm.erase NULL (-1)!), cm.lasterr>!
io.fprintf io.out "bad %v %v %v\n" <(cm.program 0 5!), (cm.blankcheck NULL 16!), (cm.loadelf 3!)>!
io.fprintf io.out "errors %d\n" <(parse.errors!)>!
''', flash=False)
    text = out + err[-2500:]
    c.check(lines(out).count("noarea FALSE Ec: no chip object opened") == 2, "no area: FALSE and lasterr", text)
    c.check("bad NULL NULL NULL" in lines(out) and "errors 3" in lines(out), "bad: NULL, counted, going on", text)
    for want in ("syntax - <addr> <data> - program data in the flash chip at address",
                 "syntax - <addr> <len> - check section of flash chip is blank",
                 "syntax - <filename> - load ELF/AXF file to flash"):
        c.check(want in err, "bad: '%s'" % want, err)

    # 8. Ctrl-C on the console during a long load: the load stops at its next driver step and
    # fails with its reason (no "loaded" result), the driver is ended, and the next line of
    # the same session programs and reads flash again.
    big = board.write("big.bin", bytes(random.Random(8).randrange(256) for _ in range(0x80000)))
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(board.tmp)
        os.execve(os.path.join(os.path.abspath(BIN), "dbgtool"), ["dbgtool"] + board.common(), board.env)
    seen = b""

    def until(want, seconds, start=0):
        # True once the terminal showed `want` after the offset `start` (the typed line's echo
        # is left behind by starting after it).
        global seen
        deadline = time.monotonic() + seconds
        while want not in seen[start:]:
            chunk = read_chunk(fd, deadline)
            if chunk is None:
                return False
            seen += chunk
        return True

    def unassigned(name):
        # The variable still holds what it held before the interrupted line.
        global seen
        mark = len(seen)
        os.write(fd, b'io.fprintf io.out "%s=%%v\\n" <%s>!\r' % (name, name))
        return until(b"\n" + name + b"=", 60, mark) and until(b"\n> ", 60, mark) and \
            b"\n" + name + b"=unset" in seen[mark:]

    try:
        until(b"> ", 120)
        mark = len(seen)
        os.write(fd, b'set v "unset"\r')
        until(b"\n> ", 60, mark)
        os.write(fd, b'set v (cm.loadbin 0 "' + big.encode() + b'"!)\r')
        c.check(until(b"Nt: Loading", 120), "Ctrl-C: the load starts", seen.decode(errors="replace"))
        mark = len(seen)
        os.write(fd, b"\x03")
        # The signal is handled inside the line: the console's exception message ends it and
        # nothing is assigned.
        stopped = until(b"dbgtool: exception - ", 120, mark) and until(b"\n> ", 60, mark)
        text = seen[mark:].decode(errors="replace")
        c.check(stopped and "Ef(61): Flash operation interrupted by the user." in text and
                "Nt: Loaded" not in text and "without an enclosing try block" not in text,
                "Ctrl-C: the load fails with its reason and ends the line", text)
        c.check(unassigned(b"v"), "Ctrl-C: the load's result is not assigned", seen[mark:].decode(errors="replace"))
        mark = len(seen)
        os.write(fd, b'io.fprintf io.out "after %v %v\\n" <(cm.program 0x7F000 "abcd"!), (cm.verify 0x7F000 "abcd"!)>!\r')
        c.check(until(b"\nafter ", 120, mark) and until(b"\n> ", 60, mark) and b"\nafter TRUE TRUE" in seen[mark:],
                "Ctrl-C: the session programs flash afterwards", seen[mark:].decode(errors="replace"))
        # The same for a verify, which reads flash in chunks without the driver.
        mark = len(seen)
        os.write(fd, b'set w "unset"\r')
        until(b"\n> ", 60, mark)
        mark = len(seen)
        os.write(fd, b'set w (cm.verifybin 0 "' + big.encode() + b'"!)\r')
        c.check(until(b"Nt: Verifying", 120, mark), "Ctrl-C: the verify starts", seen[mark:].decode(errors="replace"))
        mark = len(seen)
        os.write(fd, b"\x03")
        stopped = until(b"dbgtool: exception - ", 120, mark) and until(b"\n> ", 60, mark)
        text = seen[mark:].decode(errors="replace")
        c.check(stopped and "Ef(61): Flash operation interrupted by the user." in text and
                " - verify " not in text and "without an enclosing try block" not in text,
                "Ctrl-C: the verify fails with its reason and ends the line", text)
        c.check(unassigned(b"w"), "Ctrl-C: the verify's result is not assigned", seen[mark:].decode(errors="replace"))
        os.write(fd, b"exit\r")
        until(b"dbgtool: finished", 60)
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)
finally:
    board.close()
    shutil.rmtree(board.tmp, ignore_errors=True)
c.finish()
