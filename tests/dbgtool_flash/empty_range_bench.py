#!/usr/bin/env python3
# Requests with nothing in them touch no flash: with 8 KiB of random data programmed at 0,
# every path that reaches an erase, program, verify or blank check with an empty range (the
# cm commands of a dbgtool script, the in-process GDB client's vFlash packets, the --flash-*
# options of qorstub and dbgtool with an empty binary file or an ELF file holding an empty
# section, and gdb-multiarch's raw vFlash packets and load) answers as a request with
# nothing to do, and the data still verify afterwards. A failure names the sector lost.
# Usage: empty_range_bench.py BIN_DIR BUILD_DIR SOURCE_DIR
import os
import random
import re
import shlex
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from dbgtool_bench import Board, Checks  # noqa: E402

BIN, BUILD, SRC = sys.argv[1:4]
SECTOR = 0x1000
c = Checks()
board = Board(BIN, SRC)
# Every program run ends by this time (well inside the row's limit on a loaded machine); one
# that does not is a failure of its own case.
DEADLINE = time.monotonic() + 500


def run(label, args, **kw):
    """The finished process, or None after a failure line naming the case that hung."""
    try:
        return subprocess.run(args, env=board.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=max(10, DEADLINE - time.monotonic()), **kw)
    except subprocess.TimeoutExpired:
        c.check(False, "%s: did not end in time" % label)
        return None

# The data: a plausible vector table (stack in RAM, reset handler in the image) and random
# bytes after it, so a reset into it after a GDB download halts on a sane core.
rng = random.Random(148)
K = struct.pack("<II", 0x20001000, 0x101) + bytes(rng.randrange(256) for _ in range(0x2000 - 8))
k_bin = board.write("k.bin", K)
empty_bin = board.write("empty.bin", b"")


def elf_with_empty_section(path):
    # ELF32 ARM: .text holding the first sector as flash already has it, and an empty
    # .empty section (with its empty loadable segment) at 0x1000.
    text_addr, text = 0, K[:SECTOR]
    names = b"\0.text\0.empty\0.shstrtab\0"
    ehsize, phentsize, shentsize = 52, 32, 40
    phoff = ehsize
    text_off = phoff + 2 * phentsize
    names_off = text_off + len(text)
    shoff = (names_off + len(names) + 3) & ~3
    ident = b"\x7fELF\x01\x01\x01" + bytes(9)
    header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, 0x101, phoff, shoff, 0x05000000, ehsize,
                                 phentsize, 2, shentsize, 4, 3)
    phdrs = struct.pack("<IIIIIIII", 1, text_off, text_addr, text_addr, len(text), len(text), 5, 4)
    phdrs += struct.pack("<IIIIIIII", 1, names_off, 0x1000, 0x1000, 0, 0, 4, 4)
    shdrs = bytes(shentsize)
    shdrs += struct.pack("<IIIIIIIIII", 1, 1, 6, text_addr, text_off, len(text), 0, 0, 4, 0)
    shdrs += struct.pack("<IIIIIIIIII", 7, 1, 2, 0x1000, names_off, 0, 0, 0, 4, 0)
    shdrs += struct.pack("<IIIIIIIIII", 14, 3, 0, 0, names_off, len(names), 0, 0, 1, 0)
    body = header + phdrs + text + names
    with open(path, "wb") as f:
        f.write(body + bytes(shoff - len(body)) + shdrs)
    return path


empty_elf = elf_with_empty_section(board.path("empty-section.elf"))


def backing():
    with open(board.backing, "rb") as f:
        return f.read(len(K))


def lost_sectors(now):
    # The sectors whose bytes no longer hold the data, each with its first difference.
    lost = []
    for s in range(0, len(K), SECTOR):
        a, b = K[s:s + SECTOR], now[s:s + SECTOR]
        if a != b:
            at = next((i for i in range(len(b)) if i >= len(a) or a[i] != b[i]), len(b))
            lost.append("sector 0x%05X lost (first difference at 0x%05X)" % (s, s + at))
    return lost


def literal(data):
    return "".join("\\x%02x" % b for b in data)


# A source string holds at most 4095 characters: the data are joined from pieces.
PIECE = 512

# The script commands, one session: each case runs its request, prints its answer, then
# whether the data still verify (with the first mismatch cm.verify reports), and puts the
# data back for the next case (only changed sectors are programmed again).
SCRIPT_CASES = [
    ('cm.program 0 ""', '(cm.program 0 ""!), cm.lasterr', "TRUE NULL"),
    ('cm.program_verify 0 ""', '(cm.program_verify 0 ""!), cm.lasterr', "TRUE NULL"),
    ('cm.program_noerase 0 ""', '(cm.program_noerase 0 ""!), cm.lasterr', "TRUE NULL"),
    ('cm.program_raw 0 ""', '(cm.program_raw 0 ""!), cm.lasterr', "TRUE NULL"),
    ('cm.program 0x1800 "" (inside a sector)', '(cm.program 0x1800 ""!), cm.lasterr', "TRUE NULL"),
    ('cm.program NULL "" (the default area)', '(cm.program NULL ""!), cm.lasterr', "TRUE NULL"),
    ("cm.erase 0x1000 0", "(cm.erase 0x1000 0!), cm.lasterr", "TRUE NULL"),
    ("cm.erase NULL 0 (the default area)", "(cm.erase NULL 0!), cm.lasterr", "TRUE NULL"),
    ("cm.blankcheck 0x1000 0", "(cm.blankcheck 0x1000 0!), cm.lasterr", "TRUE NULL"),
    ('cm.verify 0x1000 ""', '(cm.verify 0x1000 ""!), cm.lasterr', "TRUE NULL"),
    ("cm.loadbin 0 of an empty file", '(cm.loadbin 0 "%s"!)' % empty_bin, "0"),
    ("cm.verifybin 0 of an empty file", '(cm.verifybin 0 "%s"!)' % empty_bin, "TRUE"),
    ("cm.blankcheckbin 0x1000 of an empty file", '(cm.blankcheckbin 0x1000 "%s"!)' % empty_bin, "TRUE"),
    ("cm.loadelf of an ELF file with an empty section", '(cm.loadelf "%s"!)' % empty_elf, "0x1000"),
    ('cm.gdb.vFlashWrite 0x1000 "" alone', '(cm.gdb.vFlashWrite 0x1000 ""!), (cm.gdb.vFlashDone!)', "TRUE TRUE"),
    ('cm.gdb.vFlashWrite 0x1000 "" after vFlashErase 0x2800 0',
     '(cm.gdb.vFlashErase 0x2800 0!), (cm.gdb.vFlashWrite 0x1000 ""!), (cm.gdb.vFlashDone!)', "TRUE TRUE TRUE"),
]

try:
    script = ['set k ""'] + ['set k join NULL <k, "%s">!' % literal(K[i:i + PIECE]) for i in range(0, len(K), PIECE)]
    script += ['io.fprintf io.out "start %v\\n" <(cm.program 0 k!)>!',
               'io.fprintf io.out "=== start\\n" <>!',
               'io.fprintf io.out "intact %v\\n" <(cm.verify 0 k!)>!']
    for i, (_, call, _) in enumerate(SCRIPT_CASES):
        script += ['io.fprintf io.out "=== %d\\n" <>!' % i,
                   'io.fprintf io.out "answer%s\\n" <%s>!' % (" %v" * (call.count("!)") + call.count("cm.lasterr")), call),
                   'io.fprintf io.out "intact %v\\n" <(cm.verify 0 k!)>!',
                   'set put_back cm.program 0 k!']
    try:
        rc, out, err = board.dbgtool("\n".join(script) + "\n")
    except subprocess.TimeoutExpired:
        rc, out, err = None, "", "the script session did not end in time"
    text = out[-2500:] + err[-2500:]
    c.check("start TRUE" in out.splitlines(), "script: the data are programmed at 0", text)
    c.check("runtime error" not in err and "ERROR: AddressSanitizer" not in err, "script: no sanitizer report",
            err[-3000:])
    sections = dict(re.findall(r"^=== (\S+)\n(.*?)(?=^=== |\Z)", out, re.M | re.S))
    c.check(re.search(r"^intact TRUE$", sections.get("start", ""), re.M) is not None,
            "script: the data verify before the cases", text)
    for i, (label, _, want) in enumerate(SCRIPT_CASES):
        body = sections.get(str(i), "")
        answer = re.search(r"^answer (.*)$", body, re.M)
        c.check(answer is not None and answer.group(1) == want, "%s: answers '%s', not '%s'" %
                (label, want, answer.group(1) if answer else "nothing"), text)
        first = re.search(r"^([0-9A-F]{8}) = [0-9A-F]{8} \(data\) [0-9A-F]{8} \(memory\) - verify fail$", body, re.M)
        where = " - sector 0x%05X lost (first difference at 0x%s)" % (int(first.group(1), 16) & ~(SECTOR - 1),
                                                                      first.group(1)) if first else ""
        c.check(re.search(r"^intact TRUE$", body, re.M) is not None, "%s: the data still verify%s" % (label, where),
                body[-1500:])
    c.check(not lost_sectors(backing()), "script: flash after the session: %s" % lost_sectors(backing()), text)

    # The command-line operations of qorstub and dbgtool with empty ranges.
    CMDLINE_CASES = [
        ("qorstub", ["--flash-load", empty_bin, "--base", "0x1000"]),
        ("qorstub", ["--flash-verify", empty_bin, "--base", "0x1000"]),
        ("qorstub", ["--flash-check-file", empty_bin, "--base", "0x1000"]),
        ("qorstub", ["--flash-check", "--base", "0x1000", "--size", "0"]),
        ("qorstub", ["--flash-load", empty_elf]),
        ("qorstub", ["--flash-verify", empty_elf]),
        ("dbgtool", ["--flash-load", empty_bin, "--base", "0x1000"]),
        ("dbgtool", ["--flash-check-file", empty_bin, "--base", "0x1000"]),
    ]
    for program, words in CMDLINE_CASES:
        label = "%s %s" % (program, " ".join(os.path.basename(w) for w in words))
        p = run(label, [os.path.join(BIN, program)] + board.common() + words)
        if p is None:
            continue
        log = p.stdout + p.stderr
        c.check(p.returncode == 0, "%s: exit status 0, not %d" % (label, p.returncode), log[-2500:])
        c.check("runtime error" not in log, "%s: no sanitizer report" % label, log[-2500:])
        lost = lost_sectors(backing())
        c.check(not lost, "%s: %s" % (label, "; ".join(lost)), log[-2500:])
        if lost:
            with open(board.backing, "r+b") as f:
                f.write(K)

    # gdb-multiarch over qorstub's pipe: empty vFlashWrite packets (alone and after an empty
    # vFlashErase) are answered and the session goes on; a load of the ELF file with the
    # empty section keeps the data.
    stub = " ".join(shlex.quote(a) for a in [os.path.join(BIN, "qorstub")] + board.common())
    gdb = ["gdb-multiarch", "-batch", "-nx", "-ex", "set remotetimeout 120", "-ex", "file " + empty_elf,
           "-ex", "target extended-remote | " + stub,
           "-ex", "maint packet vFlashWrite:1000:",
           "-ex", "maint packet vFlashErase:2800,0",
           "-ex", "maint packet vFlashWrite:1000:",
           "-ex", "maint packet vFlashDone",
           "-ex", "echo after-packets\\n",
           "-ex", "x/2xw 0x1000",
           "-ex", "load",
           "-ex", "echo after-load\\n",
           "-ex", "x/2xw 0x1000",
           "-ex", "kill"]
    p = run("gdb", gdb)
    log = p.stdout + p.stderr if p is not None else ""
    c.check("runtime error" not in log and "AddressSanitizer" not in log,
            "gdb: qorstub survives the empty vFlashWrite (no sanitizer report)", log[-3000:])
    answers = re.findall(r'^received: "(.*)"$', log, re.M)
    c.check(answers == ["OK"] * 4, "gdb: the four packets are answered OK, not %s" % answers, log[-3000:])
    want = "0x1000:\t0x%08x\t0x%08x" % struct.unpack_from("<II", K, 0x1000)
    c.check(re.search(r"after-packets\n%s" % re.escape(want), log) is not None,
            "gdb: the session goes on after the packets and reads the sector at 0x1000", log[-3000:])
    c.check(re.search(r"after-load\n%s" % re.escape(want), log) is not None,
            "gdb: the load of the ELF file with an empty section completes", log[-3000:])
    lost = lost_sectors(backing())
    c.check(not lost, "gdb: %s" % "; ".join(lost), log[-3000:])
finally:
    board.close()
    shutil.rmtree(board.tmp, ignore_errors=True)
c.finish()
