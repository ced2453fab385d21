#!/usr/bin/env python3
# Driver ends whose Close or Terminate fails after a good start, through bin/flashprog and a
# probe server of this test's own. One garbled DAP_Transfer reply (the probe's command byte
# echoed wrong) is placed in an operation or in the end; the end must still halt the core,
# lift the BKPT a failed run left in RAM, write back the user's registers and report the
# Close's or Terminate's error, and the next start, operation and end in the same session
# must work and give the user's registers back again.
#   - call-style driver, the fault in an erase: the erase fails with a link error while its
#     BKPT is in RAM and the core is taken as halted, so every Close finds "Breakpoint
#     instruction already in memory";
#   - mailbox driver, the fault on the end's Terminate.
# Where in an operation the fault lands is counted in DAP_Transfer commands from its start;
# as a slower bench may take more polls, a few nearby positions are tried until one stages
# the failing end.
# Usage: flashprog_failed_end_test.py BIN_DIR SOURCE_DIR
import json
import os
import re
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flash_bench import BenchServer  # noqa: E402

bin_dir, source = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="flash-failed-end-")
failures = []
LINK_FAULTS = ("Ee(47)", "Ee(83)", "Ee(84)", "Ee(C0)", "Ee(FF)")
USER = ["setreg 4 0x11223344", "setreg 15 0x108"]


def check(ok, what, out=""):
    if not ok:
        failures.append(what)
        print("FAIL: %s\n%s" % (what, "\n".join("    " + l for l in out.splitlines()[-60:])))
    return ok


def elf_symbol(path, name):
    """The value of a symbol in a little-endian ELF32 file's symbol table (None when absent)."""
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    for sec in sections:
        if sec[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sec[6]]
        for at in range(sec[4], sec[4] + sec[5], 16):
            st_name, st_value = struct.unpack_from("<II", data, at)
            start = strtab[4] + st_name
            if data[start:data.index(b"\0", start)] == name.encode():
                return st_value
    return None


def results(out, op):
    return re.findall(r"^flashprog: %s - (.*?) \(\d+ ms\)$" % re.escape(op), out, re.M)


def regs_blocks(out):
    """Per 'regs' operation: its registers by number."""
    return [{int(n): int(v, 16) for n, v in re.findall(r"^flashprog: reg (\d+) 0x([0-9A-F]{8})$", block, re.M)}
            for block in out.split("flashprog: halted ")[1:]]


def one_fault(skip):
    """At the first pause one garbled DAP_Transfer reply after skip good ones; dropped at the next."""
    def at(n):
        plan = {"fault": "wrong_echo", "cmd": 5, "count": 1, "skip": skip} if n == 0 else {"clear": True}
        bench.simprobe_ctl("fault", json.dumps(plan))
    return at


def staged_run(name, driver, ops, skips, staged):
    for skip in skips:
        out = bench.flashprog(driver, ops, one_fault(skip))
        if staged(out):
            return out
    check(False, "%s: no fault position of %s staged a failing end" % (name, skips), out)
    return None


bench = BenchServer(bin_dir, source, work, "cm4", "cm4.json", "flash-failed-end")

# Call-style driver: a link fault in an erase, then an end, a second start, erase and end.
# The driver's return address, where the host keeps its BKPT (the halfword of the word read).
TRAP = elf_symbol(os.path.join(bin_dir, "..", "tests", "Flash", "simtest-call.elf"), "Call_Return")
if TRAP is None:
    sys.exit("FAIL: simtest-call.elf has no Call_Return symbol")
TRAP &= ~1
TRAP_WORD = TRAP & ~3
ops = USER + ["start", "pause", "erase 0 0x1000", "pause", "end", "peek 0x%X" % TRAP_WORD, "regs", "start",
              "erase 0 0x1000", "end", "regs"]


def call_staged(out):
    erase = results(out, "erase 0 0x1000")
    return (len(erase) == 2 and any(f in erase[0] for f in LINK_FAULTS) and results(out, "end")[:1] != ["OK"])


out = staged_run("call-style", "simtest-call.elf", ops, [3, 4, 2, 5], call_staged)
if out is not None:
    ends = results(out, "end")
    check(ends[0] == "Ep(24). Breakpoint instruction already in memory.",
          "call-style: the failed end's result is not its Close's error: %s" % ends[0], out)
    peek = re.search(r"^flashprog: peek 0x%08X 0x([0-9A-F]{8})$" % TRAP_WORD, out, re.M)
    half = (int(peek.group(1), 16) >> (16 if TRAP & 2 else 0)) & 0xFFFF if peek else None
    check(half is not None and half != 0xBE00,
          "call-style: the trap's BKPT at 0x%X stayed in RAM after the end (halfword %s)"
          % (TRAP, "unread" if half is None else "0x%04X" % half), out)
    check(results(out, "start") == ["OK", "OK"] and ends[1:] == ["OK"] and results(out, "erase 0 0x1000")[1] == "OK",
          "call-style: the session's second start, erase and end did not work", out)
    for i, regs in enumerate(regs_blocks(out)):
        check(regs.get(4) == 0x11223344 and regs.get(15) == 0x108,
              "call-style: after end %d the user's registers did not come back: r4 %s pc %s"
              % (i + 1, hex(regs.get(4, -1)), hex(regs.get(15, -1))), out)
    check(len(regs_blocks(out)) == 2, "call-style: a register read failed", out)

# Mailbox driver: a link fault on the end's Terminate, then a second start and end.
ops = USER + ["start", "pause", "end", "pause", "regs", "start", "end", "regs"]


def mailbox_staged(out):
    return re.search(r"op #0x100 Terminate\(.*\) Failed - rc ", out) is not None and results(out, "end")[:1] != ["OK"]


out = staged_run("mailbox", "simtest.elf", ops, [2, 1, 3, 0], mailbox_staged)
if out is not None:
    ends = results(out, "end")
    check(any(f in ends[0] for f in LINK_FAULTS), "mailbox: the failed end's result is not the link error: %s" % ends[0],
          out)
    first_end = out[out.find("Nc: FlashEnd"):out.find("flashprog: end - ")]
    check("Nc: Halted processor (rc OK)" in first_end, "mailbox: the failed end did not halt the core", out)
    check(results(out, "start") == ["OK", "OK"] and ends[1:] == ["OK"],
          "mailbox: the session's second start and end did not work", out)
    for i, regs in enumerate(regs_blocks(out)):
        check(regs.get(4) == 0x11223344 and regs.get(15) == 0x108,
              "mailbox: after end %d the driver's registers were left as the user's: r4 %s pc %s"
              % (i + 1, hex(regs.get(4, -1)), hex(regs.get(15, -1))), out)
    check(len(regs_blocks(out)) == 2, "mailbox: a register read failed", out)

bench.close()
if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("flashprog failed end: all checks passed")
