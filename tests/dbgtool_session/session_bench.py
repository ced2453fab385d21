#!/usr/bin/env python3
# dbgtool's script session end to end on the bench (the simulated Cortex-M4): which prolog
# runs, the banner and "finished" lines, the exit code from cm.atend, the cm records of the
# connected part and its flash area, the root built-ins, and bad arguments (addresses past
# 32 bits among them) that are reported while the script goes on. Scripts are written into
# a temporary folder and named by absolute path.
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1]
SRC = os.environ.get("PELLOW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PARTS = os.path.join(SRC, "tests", "fixtures", "parts")
DBGTOOL = os.path.join(BIN, "dbgtool")
FLASH_DIR = os.path.join(os.environ.get("PELLOW_BUILD_DIR", os.path.join(BIN, "..")), "tests", "Flash")


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from free_port import free_port  # noqa: E402 (a port no other check is handed meanwhile)


PORT = free_port()
failures = []
TMP = tempfile.mkdtemp()


def write(name, text):
    path = os.path.join(TMP, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def run(words, env_extra=None, region_clear=True):
    args = [DBGTOOL, "-x", PARTS, "-p", "SIMCM4", "--no-info-romdevs", "--pellow-port", str(PORT)]
    if region_clear:
        args.append("--region-clear")
    else:
        # The part's bench flash driver is built beside the tests.
        args += ["--flash-dir", FLASH_DIR]
    args += words
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    # A loaded machine answers slowly: the client library waits up to 20 s for a reply.
    env.setdefault("FMK_DEBUG_SRV_TO_MS", "20000")
    if env.get("PELLOW_SIM_PRELOAD"):
        env["LD_PRELOAD"] = env["PELLOW_SIM_PRELOAD"]
    env["HOME"] = TMP
    for k in ("DBGTOOL_PROLOG", "DBGTOOL_PATH", "DBGTOOL_RC", "DBGTOOL_OPTS"):
        env.pop(k, None)
    env.update(env_extra or {})
    # The client library gives a probe server it starts a few seconds to answer; on a
    # loaded machine a sanitized server may need longer, or miss the connect, which is no
    # fault of the session: such a run is tried again.
    for _ in range(3):
        with open(os.devnull) as devnull:
            p = subprocess.run(args, env=env, stdin=devnull, capture_output=True, text=True, timeout=120)
        text = p.stdout + p.stderr
        if "failed to connect to new server" not in text and "Ed:02: Failed on connect" not in text:
            break
        time.sleep(1)
    return p.returncode, p.stdout, p.stderr


def check(cond, what, out=""):
    if not cond:
        failures.append(what + ("\n" + out if out else ""))


def lines_of(out):
    return out.splitlines()


# 1. Prolog choice, banner and finished line; no "--" starts the console like "--" alone.
for words in (["--"], []):
    rc, out, err = run(words, {"DBGTOOL_PROLOG": "nosuch"})
    ls = lines_of(out)
    check(rc == 0, f"nosuch prolog {words}: rc {rc}", out + err)
    missing = "dbgtool: can't find prolog 'nosuch' on path"
    banner = "dbgtool: v1.1:1.27 (debug)"
    check(missing in ls and banner in ls and ls.index(missing) < ls.index(banner),
          f"nosuch prolog {words}: message then banner", out)
    check(ls and ls[-1] == "dbgtool: finished", f"nosuch prolog {words}: last line", out)

rc, out, err = run(["--"], {"DBGTOOL_PROLOG": ""})
check(rc == 0 and "can't find prolog" not in out and "dbgtool: v1.1:1.27 (debug)" in lines_of(out),
      f"empty DBGTOOL_PROLOG: built-in prolog and console, rc {rc}", out + err)

# 2. The exit code is cm.atend's. The prolog also shows buildtime, the same in every run.
buildtimes = []
for atend, want_rc, want_line in (("{3}", 3, None),
                                  ('{"x"}', 0, 'atend - expected integer return not "x"'),
                                  ("{NULL}", 0, None)):
    p = write("p.mx", f'set cm.atend {atend}\nio.fprintf io.out "buildtime %d\\n" <buildtime>!\n')
    rc, out, err = run(["--"], {"DBGTOOL_PROLOG": p})
    check(rc == want_rc, f"atend {atend}: rc {rc}", out + err)
    if want_line:
        check(want_line in lines_of(out), f"atend {atend}: message", out)
    m = re.search(r"^buildtime (-?[0-9]+)$", out, re.M)
    check(m is not None and int(m.group(1)) > 0, f"atend {atend}: buildtime", out)
    if m:
        buildtimes.append(m.group(1))
check(len(set(buildtimes)) == 1, f"buildtime differs between runs: {buildtimes}")
# The session keeps its own cm: a script that rebinds the name leaves cm.atend in force.
p = write("p.mx", "set cm.atend {3}\nset cm 0\n")
rc, out, err = run(["--"], {"DBGTOOL_PROLOG": p})
check(rc == 3 and "Sanitizer" not in err, f"cm rebound: rc {rc} from the session's own cm.atend", out + err)

# 3, 4 and 7. The records of the connected part, the root built-ins and bad arguments.
script = write("s.mx", """\
set c cm.chip!
io.fprintf io.out "cpuid 0x%X cpufamily %s name %s has_fp %v is_le %v\\n" <c.cpuid, c.cpufamily, c.name, c.has_fp, c.is_le>!
set k cm.connect!
io.fprintf io.out "reset_hold %d reset_delay %d connect_reset %v emu_match %v\\n" <k.reset_hold, k.reset_delay, k.connect_reset, k.emu_match>!
set a cm.progareas!
io.fprintf io.out "attach_only %v progareas %s %d\\n" <(cm.attach_only!), (typename a!), (len a!)>!
io.fprintf io.out "driver %v progarea %v seginfo %v\\n" <(cm.driver!), (cm.progarea NULL!), (cm.seginfo 0!)>!
set o cm.open NULL!
io.fprintf io.out "open %v lasterr %s\\n" <o, cm.lasterr>!
cm.emu
io.fprintf io.out "words %v len %d\\n" <(binsplit TRUE FALSE 4 (octetswd 4 258 1 12!)!), (len (octetswd 4 258 1 10!)!)>!
io.fprintf io.out "inc2 %v neg %v\\n" <(binsplit TRUE FALSE 1 (octetswd NULL 0 2 6!)!), (octetswd 4 0 1 (-1)!)>!
io.fprintf io.out "stride12 %v\\n" <(binsplit TRUE FALSE 1 (octetswd 12 1 1 24!)!)>!
io.fprintf io.out "rnd %d\\n" <(len (octetsrnd 16!)!)>!
io.fprintf io.out "huge %v %v\\n" <(octetswd 1 0 0 0x4000000000000000!), (octetsrnd 0x4000000000000000!)>!
io.fprintf io.out "exe %s\\n" <(executable!)>!
time 1+1 x
io.fprintf io.out "bad1 %v\\n" <(cm.progarea "x"!)>!
io.fprintf io.out "bad2 %v\\n" <(cm.driverat NULL 0!)>!
io.fprintf io.out "bad3 %v\\n" <(octetswd 4 0 1 "x"!)>!
io.fprintf io.out "errors %d\\n" <(parse.errors!)>!
set cm.atend {7}
""")
rc, out, err = run(["--", script])
check(rc == 7, f"script: rc {rc}", out + err)
for want in ("cpuid 0xC24 cpufamily Cortex-M name SIMCM4 has_fp TRUE is_le TRUE",
             "reset_hold 50 reset_delay 0 connect_reset FALSE emu_match NULL",
             "attach_only FALSE progareas dir 0",
             "driver NULL progarea NULL seginfo NULL",
             "open FALSE lasterr Ef(11). No flash configured at the specified address.",
             "1 Emulators available:",
             "words <258, 259, 260> len 10",
             "inc2 <0, 0, 2, 0, 4, 0> neg NULL",
             "stride12 <1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0>",
             "rnd 16", "huge NULL NULL",
             "bad1 NULL", "bad2 NULL", "bad3 NULL",
             # time's trailing text, the three syntax reports and the two lengths refused are
             # counted; the script went on
             "errors 6",
             "dbgtool: finished"):
    check(want in lines_of(out), f"script: line '{want}'", out + err)
ls = lines_of(out)
if "1 Emulators available:" in ls:
    i = ls.index("1 Emulators available:")
    check(i + 1 < len(ls) and re.match(r"^!?0\. ", ls[i + 1]) is not None, "script: probe list line", out)
m = re.search(r"^exe (.*)$", out, re.M)
check(m is not None and (m.group(1).endswith("/build/bin/dbgtool") or
                         os.path.realpath(m.group(1)) == os.path.realpath(DBGTOOL)), "script: executable", out)
check(re.search(r"^dbgtool \S*s\.mx:17: trailing text in expression - x$", err, re.M) is not None,
      "script: time's trailing text, counted with its position", err)
for want in ("syntax - <addr> - information about the programmable memory area serving <addr>",
             "syntax - <len> <addr> - info about driver for programmable memory region",
             "syntax - <stride> <first> <inc> <len> - string of <len> made of <stride> octets from integer sequence"):
    check(want in err, f"script: '{want}'", err)

# 5. The part's flash area with its driver.
flash = write("f.mx", """\
set a cm.progarea NULL!
io.fprintf io.out "area 0x%X 0x%X %v %v\\n" <a.base, a.len, a.driver, a.is_default>!
set d cm.driver!
io.fprintf io.out "driver 0x%X 0x%X %d %d\\n" <d.flash_addr, d.flash_len, d.empty_val, d.page_size>!
set o1 cm.open NULL!
set o2 cm.is_open NULL!
set c1 cm.close!
set o3 cm.is_open NULL!
io.fprintf io.out "open %v %v close %v %v\\n" <o1, o2, c1, o3>!
set s cm.seginfo 0!
io.fprintf io.out "seg %d %d %d %v %v\\n" <s.0, s.1, s.2, s.3, (cm.seginfo 0x90000!)>!
set w1 <(cm.progarea 0x100000000!), (cm.seginfo 0x100000000!), (cm.open 0x100000000!)>
set w2 <(cm.is_open 0x100000000!), (cm.driverat 4 0x100000000!), (cm.driverat 0x100000000 0!)>
io.fprintf io.out "wide %v %v\\n" <w1, w2>!
set t cm.stop!
io.fprintf io.out "stop %v %v\\n" <t, (cm.is_stopped!)>!
""")
rc, out, err = run(["--", flash], region_clear=False)
check(rc == 0, f"flash: rc {rc}", out + err)
m = re.search(r"^area 0x0 0x80000 (\S+) TRUE$", out, re.M)
check(m is not None and m.group(1) == "simtest-multi.elf", "flash: area record", out + err)
check(re.search(r"^driver 0x0 0x80000 255 [0-9]+$", out, re.M) is not None, "flash: driver record", out + err)
check("open TRUE TRUE close TRUE FALSE" in lines_of(out), "flash: open and close", out + err)
m = re.search(r"^seg 0 0 ([0-9]+) FALSE NULL$", out, re.M)
check(m is not None and int(m.group(1)) > 0, "flash: seginfo", out + err)
# An address or length past 32 bits is refused, not taken as its low bits (0x100000000 as 0).
check("wide <NULL, NULL, NULL> <NULL, NULL, NULL>" in lines_of(out), "flash: addresses past 32 bits", out + err)
check(err.count("value invalid for a flash address - 4294967296 (too big)") == 5 and
      "value invalid for a flash length - 4294967296 (too big)" in err, "flash: reports of wide values", err)
check("stop TRUE TRUE" in lines_of(out), "flash: stop", out + err)
check(re.search(r"^Nt: Reset target \(", out + err, re.M) is not None, "flash: reset note", out + err)

shutil.rmtree(TMP, ignore_errors=True)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
