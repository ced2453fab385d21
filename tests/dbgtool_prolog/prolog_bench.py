#!/usr/bin/env python3
# dbgtool's built-in prolog on the bench (the simulated Cortex-M4): the test summary that
# ends every session and sets the exit code, the console command set fed on stdin, library
# functions checked by a script of their own, a bus fault seen through the memory devices,
# the monitor-listing parsers over fixed lines and the server's own listings, and bad
# console input, fills of memory. No DBGTOOL_PROLOG: the text built into the program runs, and it must equal
# the source file.
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1]
SRC = os.environ.get("PELLOW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PARTS = os.path.join(SRC, "tests", "fixtures", "parts")
CONFIGS = os.path.join(SRC, "simprobe", "configs")
PROLOG = os.path.join(SRC, "dbgtool_script", "prolog", "dbgtool_prolog.pl")
DBGTOOL = os.path.join(BIN, "dbgtool")

failures = []
TMP = tempfile.mkdtemp()


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from free_port import free_port  # noqa: E402 (a port no other check is handed meanwhile)


PORT = free_port()


def write(name, text):
    path = os.path.join(TMP, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def run(words, stdin_text=None, config="cm4.json", sim=True, port=PORT):
    args = [DBGTOOL, "-x", PARTS, "-p", "SIMCM4", "--no-info-romdevs", "--region-clear",
            "--pellow-port", str(port)] + words
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    # A loaded machine answers slowly: the client library waits up to 20 s for a reply.
    env.setdefault("FMK_DEBUG_SRV_TO_MS", "20000")
    env.pop("LD_PRELOAD", None)
    if sim and env.get("PELLOW_SIM_PRELOAD"):
        env["LD_PRELOAD"] = env["PELLOW_SIM_PRELOAD"]
    env["SIMPROBE_CONFIG"] = os.path.join(CONFIGS, config)
    home = tempfile.mkdtemp(dir=TMP)
    env["HOME"] = home
    for k in ("DBGTOOL_PROLOG", "DBGTOOL_PATH", "DBGTOOL_RC", "DBGTOOL_OPTS"):
        env.pop(k, None)
    for _ in range(3):
        p = subprocess.run(args, env=env, input=stdin_text or "", capture_output=True, text=True,
                           timeout=120)
        text = p.stdout + p.stderr
        if "failed to connect to new server" not in text and "Ed:02: Failed on connect" not in text:
            break
        time.sleep(1)
    return p.returncode, p.stdout, p.stderr


def check(cond, what, out=""):
    if not cond:
        failures.append(what + ("\n" + out[-3000:] if out else ""))


def lines_of(out):
    return out.splitlines()


# The text built into the program is the source file.
with open(PROLOG, "rb") as f:
    source = f.read()
with open(DBGTOOL, "rb") as f:
    check(source in f.read(), "the embedded prolog differs from " + PROLOG)

# 1. No tests defined: the banner lines, RC 0, "finished" last.
rc, out, err = run(["--"])
ls = lines_of(out)
check(rc == 0, f"empty session: rc {rc}", out + err)
check("dbgtool: v1.1:1.27 (debug)" in ls, "empty session: banner", out)
starts = [i for i, l in enumerate(ls)
          if re.match(r"^\*\*\* Tests starting on [0-9]{4}-[0-9]{2}-[0-9]{2} at [0-9]{2}:[0-9]{2}:[0-9]{2}$", l)]
check(len(starts) == 1, "empty session: start line", out)
check("*** Overall test result (0 tests) - RC 0" in ls, "empty session: overall line", out)
check(ls and ls[-1] == "dbgtool: finished", "empty session: last line", out)
check("$prolog" not in err and "dbgtool: " not in err.replace("dbgtool: finished", ""),
      "empty session: the prolog reports nothing", err[-3000:])

# 2. Console lines: memory commands, a test whose result is the exit code.
console = ("ww 0x20000000 0x12345678\nrw 0x20000000\nrb 0x20000001\n"
           "wfw 0x20000100 16 0xA5A5A5A5\nrmw 0x20000100 4\ntest def t1 eval 3\n")
rc, out, err = run([], console)
ls = lines_of(out)
check(rc == 3, f"console: rc {rc}", out + err)
check("0x12345678" in ls and ("86" in ls or "0x56" in ls), "console: read values", out)
check(any(l.startswith("20000100: a5a5a5a5 a5a5a5a5 a5a5a5a5 a5a5a5a5") for l in ls), "console: dump", out)
check("*** Run test t1:" in ls, "console: test run line", out)
check(any(re.match(r"^\*\*\* Result: \(.+\) FAIL \(3\)$", l) for l in ls), "console: result line", out)
check("*** Overall test result (1 tests) - RC 3" in ls, "console: overall line", out)
rc, out, err = run([], console + "set tests_enabled FALSE\n")
check(rc == 0 and "***" not in out, f"tests switched off: rc {rc}", out + err)

# 2b. Fills: one of more than 64 KiB keeps its pattern across its pieces and ends where it
# should; one past the top of the 32-bit address space, a wrapping one and a negative one
# fail at once without building the range in memory (4 GiB of it would be built before).
fills = write("fills.mx", r'''
io.fprintf io.out "fill %v\n" <(wfw 0x20000000 0x10006 0x11223344!)>!
io.fprintf io.out "words 0x%X 0x%X 0x%X\n" <(rw 0x2000FFFC!), (rw 0x20010000!), (rw 0x20010004!)>!
io.fprintf io.out "bytes %v 0x%X\n" <(wfb 0x20000101 3 0xAB!), (rw 0x20000100!)>!
io.fprintf io.out "whole %v\n" <(wfw 0x20000000 0x100000000 0!)>!
io.fprintf io.out "wrap %v neg %v negbytes %v\n" <(wfw 0xFFFFFFFC 8 0!), (wfw (0 - 4) 8 0!), (wfb 0x20000000 (0 - 1) 0!)>!
io.fprintf io.out "kept 0x%X\n" <(rw 0x20000000!)>!
''')
rc, out, err = run(["--", fills])
ls = lines_of(out)
for want in ("fill NULL", "words 0x11223344 0x11223344 0x3344", "bytes NULL 0xABABAB44", "whole FALSE",
             "wrap FALSE neg FALSE negbytes FALSE", "kept 0x11223344"):
    check(want in ls, "fills: line '%s'" % want, out + err[-2000:])
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
check(peak < 1024 * 1024, "fills: a process grew to %d kB" % peak)

# 3. Library functions, each checked by the script itself; a failed check prints FAIL.
lib = write("lib.mx", r'''
set expect [what, got, want]:{
    .g = str got!;
    if (g == want) {printf "ok %s\n" <what>!} {printf "FAIL %s: got %s want %s\n" <what, g, want>!}!
}
expect "substr" (substr 3 1 "abcdef"!) "\"bcd\""
expect "substr0" (substr 0 1 "abc"!) "\"\""
expect "strton" (strton "0x10"!) "16"
expect "strton_bad" (strton "12a"!) "NULL"
expect "fieldmask" (fieldmask 4 3!) "112"
expect "rdfield" (rdfield <4, 3> 0x5A!) "5"
expect "basename" (basename "a/b/c"!) "\"c\""
expect "intbytes32" (intbytes32 0x11223344!) "<68, 51, 34, 17>"
expect "binto32vec" (binto32vec "\x01\0\0\0\x02\0\0\0"!) "<1, 2>"
expect "get_argv" (get_argv 2 2 "h" "a b c"!) "NULL"
expect "split_args" (split_args "a {b c} 'd e'"!) "<\"a\", {b c}, \"d e\">"
set count [n = 0]
set ev event!
ev.causes "one" []:{count.n = count.n + 1}
ev.causes "two" []:{count.n = count.n + 10}
ev.cause
expect "event" count.n "11"
ev.forget "two"
ev.cause
expect "forget" count.n "12"
expect "active" (ev.active!) "<\"one\">"
showfields [low = <0, 4, "low bits">, high = <4, 4>] 0x5A
test_define "t7" {7}
''')
rc, out, err = run(["--", lib])
ls = lines_of(out)
check(rc == 7, f"lib script: rc {rc}", out + err)
check(not any(l.startswith("FAIL") for l in ls) and sum(l.startswith("ok ") for l in ls) == 14,
      "lib script: checks", out + err)
check("dbgtool: too many arguments (3), syntax - h" in lines_of(err), "get_argv: message", err)
check(sum(bool(re.match(r"^ {12,13}(low|high): \[\d,\d\] +\d+ +", l)) for l in ls) == 2, "showfields", out)

# 4. A word that cannot be read: nil with the probe's text, FALSE from trw.
fault = write("fault.mx", r'''
set v rdmem32 "MEM32" 0x20010000!
printf "fault %v %s\n" <v, typename cm.lasterr!>!
printf "trw %v %v\n" <fn_trw 0x20010000!, fn_trw 0x20000000!>!
''')
rc, out, err = run(["--", fault], config="memap-fault.json")
check("fault NULL string" in lines_of(out), "bus fault: rdmem32", out + err)
check("trw FALSE TRUE" in lines_of(out), "bus fault: trw", out + err)

# 5. Whole-file saves: TRUE only when every byte reached the file; a full disk is a failure
# with "can't write file", and nothing is reported as saved.
saves = write("save.mx", r'''
memap.ww1 0x20000000 0x64636261
memap.ww1 0x20000004 0x68676665
printf "savedata full %v\n" <savedata "/dev/full" "abcd"!>!
printf "savedata file %v\n" <savedata "{tmp}/data.bin" "abcd"!>!
printf "savedata empty %v\n" <savedata "{tmp}/empty.bin" ""!>!
printf "fsw full %v\n" <fn_fsw "/dev/full" 2 0x20000000!>!
printf "fsb full %v\n" <fn_fsb "/dev/full" 3 0x20000000!>!
printf "fsw file %v\n" <fn_fsw "{tmp}/words.bin" 2 0x20000000!>!
set d rdmem cwm 0x60000000 16!
printf "savedata nil %v %v\n" <(d == NULL), savedata "{tmp}/keep.bin" d!>!
printf "savedata int %v\n" <savedata "{tmp}/keep.bin" 12345!>!
'''.replace("{tmp}", TMP))
with open(os.path.join(TMP, "keep.bin"), "wb") as f:
    f.write(b"fourteen bytes")
rc, out, err = run(["--", saves])
ls = lines_of(out)
for want in ("savedata full FALSE", "savedata file TRUE", "savedata empty TRUE", "fsw full FALSE", "fsb full FALSE",
             "saved 8 bytes to '%s/words.bin'" % TMP, "fsw file TRUE",
             # data that is not a string is not written, and the file it names keeps its bytes
             "savedata nil TRUE FALSE", "savedata int FALSE"):
    check(want in ls, "saves: line '%s'" % want, out + err)
check("/dev/full'" not in out, "saves: nothing reported saved to /dev/full", out)
check(lines_of(err).count("dbgtool: can't write file '/dev/full'") == 2, "saves: the failure text per fs command", err)
for name, data in (("data.bin", b"abcd"), ("empty.bin", b""), ("words.bin", b"abcdefgh"),
                   ("keep.bin", b"fourteen bytes")):
    try:
        with open(os.path.join(TMP, name), "rb") as f:
            got = f.read()
    except OSError:
        got = None
    check(got == data, "saves: %s holds %r (%r)" % (name, data, got))

# 6. Monitor-listing parsers over fixed lines, the odd ones included, and over the listings
# that cm.gdb.qRcmd brings back from the GDB server's monitor.
mon = write("mon.mx", r'''
set show [what, d]:{printf "%s %v\n" <what, d>!}
set g [n, cur]:{show "group" <n, cur>!}
set e [t]:{show "error" t!}
set r [d]:{show "reg" <d.name, d.gdbname, d.volatile, d.write, d.read, d.val, d.repr>!}
parse_mon_rawreg g e r "[Core]*"
parse_mon_rawreg g e r "[]"
parse_mon_rawreg g e r "#no such group"
parse_mon_rawreg g e r "?+{pc}PC[2]=0x20000200:hex"
parse_mon_rawreg g e r "[unterminated"
parse_mon_rawreg g e r "R0=5"
parse_mon_groups [n, p]:{show "periph" <n, p>!} "-GPIO"
parse_mon_rawreg g e r "Et:37: Unknown peripheral name: 'LOW'"
set cnt [g = 0, e = 0, r = 0, ro = NULL]
set count_reg [d]:{cnt.r = cnt.r + 1; if (d.name == "IN") {cnt.ro = <d.val, d.write, d.read>} {}!}
set listing [text]:{
    parse_nonblank_lines [line]:{
        parse_mon_rawreg [n, cur]:{cnt.g = cnt.g + 1} [t]:{cnt.e = cnt.e + 1; show "listing error" t!} count_reg line!;
        TRUE
    } text!
}
listing (cm.gdb.qRcmd "register_display core-all"!)
listing (cm.gdb.qRcmd "register_display GPIO"!)
show "listing" <cnt.g, cnt.e, cnt.r gt 50, cnt.ro>
parse_nonblank_lines [line]:{parse_mon_groups [n, p]:{show "listed" <n, p>!} line!} (cm.gdb.qRcmd "register_display *"!)
''')
rc, out, err = run(["--", mon])
ls = lines_of(out)
for want in ('group <Core, TRUE>', 'group <, FALSE>', 'error no such group',
             'reg <PC[2], pc, TRUE, TRUE, FALSE, 0x20000200, hex>',
             'group <unterminated, FALSE>', 'reg <R0, NULL, FALSE, TRUE, TRUE, 5, NULL>',
             'periph <GPIO, FALSE>', "error Et:37: Unknown peripheral name: 'LOW'",
             # The server's own listings: the core's groups and registers and the peripheral's,
             # whose read-only register comes as "IN:<value>".
             'listing <4, 0, TRUE, <0x000000A5, FALSE, TRUE>>', 'listed <GPIO, TRUE>'):
    check(want in ls, "monitor parser: " + want, out + err)

# 7 and 8. Help and bad console input; the console goes on after each.
rc, out, err = run([], "chm NOSUCH\npwm\ntest run nosuch\nfl x\necho --- help\nhelp\necho --- help test\n"
                       "help test\necho --- moxhelp\nmoxhelp all\necho --- end\nchm MEM8\npwm\n"
                       "test defwhen {FALSE} t2 eval 4\ntest defwhen {TRUE} t3 eval 0\ntest list\n"
                       "test show t3\nset n 2\nIF {n == 2} {echo if-yes} {echo if-no}\n"
                       "FOR \"k\" <7, 8> {echo for-${k}}\nDO {echo do-once} {FALSE}\n"
                       "echo --- help sys\nhelp sys\n")
ls = lines_of(out)
check("dbgtool: 'NOSUCH' is not the name of a memory device" in lines_of(err), "chm NOSUCH", err)
check(any(l.startswith("[MEMORY]") for l in ls), "pwm after a bad chm", out)
check("Sorry, there is no test named nosuch" in ls and "-1" in ls, "test run nosuch", out)
check(any("syntax <file> <addr>" in l for l in lines_of(err)), "fl with one item", err)
check(any(l.startswith("[MEM8]") for l in ls), "chm MEM8", out)


def between(start, end):
    return ls[ls.index(start) + 1:ls.index(end)] if start in ls and end in ls else []


helps = [l.split()[0] for l in between("--- help", "--- help test") if " - " in l]
order = ["echo", "help", "set", "chip", "cpu", "con", "driver", "gdb", "mon", "lsm", "chm", "pwm",
         "wfw", "rw", "fl", "lsf", "chf", "segs", "program", "chiperase", "blankcheckall", "loadbin",
         "blankcheckelf", "with_mem", "test"]
pos = [helps.index(n) if n in helps else -1 for n in order]
check(-1 not in pos and pos == sorted(pos), f"help order {pos}", out)
check([l.split()[0] for l in between("--- help test", "--- moxhelp")] ==
      ["def", "defwhen", "enable", "disable", "none", "show", "run", "runrest", "runall", "runs", "list", "result"]
      and "def <name> <testcode> - define a new test" in ls, "help test", out)
check(len(between("--- moxhelp", "--- end")) > 100, "moxhelp all", out)
check("Test t3         " in ls and not any(l.startswith("Test t2") for l in ls), "test defwhen", out)
check("test def t3 eval 0" in ls, "test show gives the text of the test", out)
# Text held in code blocks runs as commands; the condition sees what the console set.
check("if-yes" in ls and "if-no" not in ls and ["for-7", "for-8"] == [l for l in ls if l.startswith("for-")]
      and ls.count("do-once") == 1, "IF, FOR and DO", out)
check("fs help - show subcommands" in ls[ls.index("--- help sys"):] if "--- help sys" in ls else False,
      "help of a root directory", out)

# 9. Console names in the text that prog, IF, WHILE and DO run, and what those lines set;
# a condition that is not a code block or closure; console commands that print and give no
# value; a read of unmapped memory.
rc, out, err = run([], "set t 4\nprog \"eval t\"\nset i 0\nWHILE {i lt 2} \"set i (i + 1)\"\necho while-${i}\n"
                       "IF {i == 2} \"set j (i * 10)\" \"\"\necho if-${j}\nset n 3\nDO \"set n (n - 1)\" {n gt 0}\n"
                       "echo do-${n}\nset k 1\nFOR \"k\" <3, 4> {echo for-${k}}\nWHILE 5 \"echo never\"\necho --- printers\npwf\npwm\ntest def t3 eval 0\n"
                       "test show t3\nmon help\necho --- reads\nrw 0x30000000\nrw 0x20000000\necho errors-${parse.errors!}\n"
                       "eval cm.reset!\necho reset-stopped-${cm.is_stopped!}\necho regs-${cm.gdb.g!}\n"
                       "echo lasterr-${cm.lasterr}\neval cm.stop!\necho stop-stopped-${cm.is_stopped!}\n")
ls = lines_of(out)
check("4" in ls and "while-2" in ls and "if-20" in ls and "do-0" in ls and "undefined symbol" not in err and
      [l for l in ls if l.startswith("for-")] == ["for-3", "for-4"],
      "prog, WHILE, IF, DO and FOR see and set the console's names", out + err)
check("dbgtool: condition must be a code block or closure, not 5" in lines_of(err) and "never" not in ls,
      "a condition that is no closure is refused", err)
printed = between("--- printers", "--- reads")
check(printed and not any(re.fullmatch(r"-?\d+|0x[0-9a-f]+", l) for l in printed), "pwf, pwm, test show and mon print no count",
      out)
check(any(l.startswith("dbgtool: read of memory at 0x30000000 failed - ") for l in lines_of(err)),
      "a faulting read names the fault", err)
check("errors-2" in ls and len([l for l in between("--- reads", "errors-2") if re.fullmatch(r"\d+|0x[0-9a-f]+", l)]) == 1,
      "the faulting read counts one error and gives no value; the good one a value", out)

# A reset that lets the core run leaves it known as running: register reads are refused
# until a reset that halts it.
check("reset-stopped-FALSE" in ls and "regs-NULL" in ls and "stop-stopped-TRUE" in ls and
      any(l.startswith("lasterr-") and "executing" in l for l in ls), "the halted flag follows cm.reset and cm.stop",
      out)
check("not connected to server" not in err, "nothing is asked of the probe server before connecting", err)

# No probe at all (no bench, a server of its own): the connect makes its attempts and fails.
rc, out, err = run([], "", sim=False, port=free_port())
check("Nc: Server OK but no connection to probe 0 core" in err and "(after 3 attempts)" in err and rc != 0,
      "no probe attached", err)

# A WHILE whose condition never turns false stops on Ctrl-C, and the console reads on. The
# interrupt goes to the whole process group, as a terminal sends it; on a port of its own
# the probe server is the one this dbgtool started, and the core is still read afterwards.
args = [DBGTOOL, "-x", PARTS, "-p", "SIMCM4", "--no-info-romdevs", "--region-clear", "--pellow-port",
        str(free_port())]
env = dict(os.environ, HOME=tempfile.mkdtemp(dir=TMP), SIMPROBE_CONFIG=os.path.join(CONFIGS, "cm4.json"))
env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
if env.get("PELLOW_SIM_PRELOAD"):
    env["LD_PRELOAD"] = env["PELLOW_SIM_PRELOAD"]
for k in ("DBGTOOL_PROLOG", "DBGTOOL_PATH", "DBGTOOL_RC", "DBGTOOL_OPTS"):
    env.pop(k, None)
p = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                     start_new_session=True)
p.stdin.write(b'WHILE {TRUE} "echo spin"\n')
p.stdin.flush()
seen = b""
deadline = time.monotonic() + 120
while b"spin\n" not in seen and time.monotonic() < deadline:
    chunk = os.read(p.stdout.fileno(), 65536)
    if not chunk:
        break
    seen += chunk
os.killpg(p.pid, signal.SIGINT)
p.stdin.write(b"echo after-interrupt\nrw 0xE000ED00\n")
p.stdin.close()
rest = p.stdout.read()
p.wait(timeout=120)
check(b"spin\n" in seen and b"signo=2" in rest and b"after-interrupt\n" in rest and p.returncode == 0,
      "Ctrl-C ends an endless WHILE", rest[-2000:].decode(errors="replace"))
check(b"0x410fc241\n" in rest and b"Broken pipe" not in rest, "the core is read after Ctrl-C",
      rest[-2000:].decode(errors="replace"))

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("all prolog checks passed")
