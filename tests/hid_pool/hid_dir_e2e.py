#!/usr/bin/env python3
"""The `hid` directory end to end: pltool on the bench with the trace and power probes of
bralthid.json and the malformed ones of bralthid-bad.json: enumeration, opening by
specification, path and ids, closing, the report size, strings, `rpc`, the request
time-out from the environment, descriptors pltool refuses and the full pool.
Usage: hid_dir_e2e.py BIN_DIR SOURCE_DIR"""
import os
import re
import subprocess
import sys
import tempfile
import time

FAILS = []


def check(cond, what, out=""):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILS.append(what)
        print(out)


def show(tag, expr):
    """A script line that prints `tag=<value of expr>` on its own line."""
    return 'io.fprintf io.out "%s=%%v\\n" <(%s)>!' % (tag, expr)


def run(lines, config="bralthid.json", env_extra=None):
    path = os.path.join(WORK, "s.mx")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    env = dict(os.environ, LD_PRELOAD=os.path.join(BIN, "libsimprobe.so"),
               SIMPROBE_CONFIG=os.path.join(SRC, "simprobe", "configs", config),
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    env.pop("FMK_DEBUG_HID_TO_MS", None)
    env.update(env_extra or {})
    # The directory alone, without the prologs (the main prolog prints large integers in hex).
    p = subprocess.run([os.path.join(BIN, "pltool"), "--np", "-q", "-f", path], env=env, capture_output=True,
                       text=True, errors="surrogateescape", timeout=60, cwd=WORK)
    check("Sanitizer" not in p.stderr and "runtime error" not in p.stderr, "no sanitizer report (%s)" % config,
          p.stderr)
    return p.stdout, p.stderr


def values(out):
    return dict(l.split("=", 1) for l in out.splitlines() if "=" in l and not l.startswith(("enum=", "k=")))


def enumeration():
    out, err = run([show("enum", "hid.enum 0x1fc9 0x143!")])
    line = next((l for l in out.splitlines() if l.startswith("enum=")), "")
    for serial in ("KHID0001", "KHID0002"):
        check(re.search(r"VID=8137, PID=323, [^\]]*SerialNumber=%s, Path=/dev/simprobe-hidraw-%s, "
                        r"usage_page=65515, usage=1\]" % (serial, serial), line) is not None,
              "enum lists %s with 0x1FC9:0x143, page 0xFFEB, usage 1 and its hidraw path" % serial, out + err)


def opening():
    out, err = run([
        show("a", 'hid.openspec 0xffeb "/0x1fc9:0x143/"!'),
        show("b", 'hid.openspec 0xffeb "/0x1fc9:0x143/"!'),
        show("c", "hid.close 1!"),
        show("d", 'hid.openspec 0xffeb "/0x1fc9:0x143/"!'),
        show("e", "hid.close 1!"),
        show("f", "hid.close NULL!"),
        'set big (hid.openspec 0xffeb "/0x1fc9:0x143/KHID0002:1"!)',
        show("g", "hid.sdusize big!"),
        show("h", 'hid.openspec 0xffeb "@/dev/simprobe-hidraw-KHID0001"!'),
        show("i", 'hid.openspec 0xffeb "/0x1fc9:0x143/:0"!'),
        show("j", 'hid.openspec 0xffeb "x"!'),
        show("v", "hid.open NULL 0x1fc9 0x143!"),
        "hid.lso!",
        'set r (hid.rpc 2 "\\x00\\x40"!)',
        show("k", "r"),
        show("l", 'hid.rpc 2 "%s"!' % ("\\x00" * 65)),
        show("m", "hid.serial big!"),
        show("n", "hid.product 2!"),
        show("o", "hid.maker 77!"),
        show("s0", "hid.sdusize 77!"),
        show("o2", "hid.maker 4294967298!"),
        show("o3", "analog.srcinfo 4294967298 0!"),
        show("x", "hid.indexstr 2 4294967297!"),
    ])
    v = values(out)
    want = {"a": "1", "b": "2", "c": "TRUE", "d": "3", "e": "FALSE", "f": "NULL", "g": "512", "h": "5",
            "i": "NULL", "j": "NULL", "v": "6", "l": "NULL", "m": "KHID0002",
            "n": "SimProbe Trace and Power", "o": "NULL", "s0": "0", "o2": "NULL", "o3": "NULL", "x": "NULL"}
    for k, w in want.items():
        check(v.get(k) == w, "%s is %s (got %r)" % (k, w, v.get(k)), out + err)
    # The reply is printed raw (the probe time's bytes may print as escapes): 0x40 first, then
    # at least the other 63 bytes of the report.
    reply = re.search(r"^k=@(.*?)\nl=NULL$", out, re.S | re.M)
    # Counted in bytes: some of the probe time's bytes may decode as one multi-byte character.
    raw = reply.group(1).encode("utf-8", "surrogateescape") if reply else b""
    check(len(raw) >= 63, "rpc gives a 64-byte reply starting with 0x40", out)
    check("HID handles open: 6 5 4 3 2\n" in out, "lso lists the open handles, most recent first", out)
    for text in ("couldn't open USB HID specification '/0x1fc9:0x143/:0' - incorrect HID spec - instance number "
                 "must be > 0",
                 "couldn't open USB HID specification 'x' - unknown Bralt USB HID trace port specification",
                 "failed to make USB HID transaction - HID transmission too large for USB connection",
                 "handle (77) does not identify an open USB HID connection"):
        check(text in err, "reports: " + text, err)
    # a handle or string index past 32 bits is named as given, not as its low bits (handle 2
    # is open, string 1 is another string)
    check(err.count("handle (4294967298) does not identify an open USB HID connection") == 2
          and "handle (2) does not" not in err, "a wide handle is reported as given", err)
    check("syntax - <handle> <n>" in err and "index 1 string" not in err, "a string index past an int is refused", err)


def timeouts():
    for env, want in (("250,5000", "250"), (",5000", "1000"), ("0x20", "32")):
        out, err = run([show("t", "hid.timeout 1000!"), show("t2", "hid.timeout 7!")],
                       env_extra={"FMK_DEBUG_HID_TO_MS": env})
        v = values(out)
        check(v.get("t") == want and v.get("t2") == "1000",
              "FMK_DEBUG_HID_TO_MS=%s gives %s ms" % (env, want), out + err)


def wide_settings():
    """A setting past an int keeps its sign's meaning, not its low bits' (4294967295 as -1, a
    wait without limit; 4294967296 as 0)."""
    out, err = run([show("t0", "hid.timeout 4294967295!"), show("t1", "hid.timeout 4294967296!"),
                    show("t2", "hid.timeout (0-4294967297)!"), show("t3", "hid.timeout 1000!"),
                    show("r0", "hid.repeat 4294967296!"), show("r1", "hid.repeat 0!")])
    v = values(out)
    check(v.get("t1") == "2147483647" and v.get("t2") == "2147483647" and v.get("t3") == "-2147483648"
          and v.get("r1") == "2147483647", "settings past an int are clamped, keeping their sign", out + err)


def interrupted_repeats():
    """Repetitions of `rpc` as many as an int holds: one Ctrl-C ends them, the line fails
    and the console goes on."""
    sys.path.insert(0, os.path.join(SRC, "tests", "stream"))
    from console_pty import Console
    env = dict(os.environ, LD_PRELOAD=os.path.join(BIN, "libsimprobe.so"),
               SIMPROBE_CONFIG=os.path.join(SRC, "simprobe", "configs", "bralthid.json"), HOME=WORK,
               LC_ALL="C.UTF-8", ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    env.pop("FMK_DEBUG_HID_TO_MS", None)
    con = Console(os.path.join(BIN, "pltool"), ["--np"], env, WORK)
    try:
        check(con.expect("> ") and con.line('set h (hid.openpath "/dev/simprobe-hidraw-KHID0001"!)') is not None
              and con.line("hid.repeat 0x7fffffff") is not None, "the console opens the probe",
              con.seen.decode(errors="replace"))
        con.type('hid.rpc h "\\x00\\x40"\r')
        time.sleep(2)
        mark = len(con.seen)
        start = time.monotonic()
        con.type("\x03")
        back = con.expect("\n> ", 20)
        text = con.seen[mark:].decode(errors="replace")
        check(back and time.monotonic() - start < 20 and 'exception - [signo=2, name="signal"]' in text,
              "one Ctrl-C ends the repetitions as an interrupted line", text)
        after = con.line("hid.repeat 0")
        check(after is not None and "2147483647" in after, "the console goes on", after)
    finally:
        con.close()
    seen = con.seen.decode(errors="replace")
    check("Sanitizer" not in seen and "runtime error" not in seen, "no sanitizer report", seen[-2000:])


def malformed():
    out, err = run([
        show("bad1", 'hid.openpath "/dev/simprobe-hidraw-BAD1"!'),
        show("bad3", 'hid.openpath "/dev/simprobe-hidraw-BAD3"!'),
        show("bad2", 'hid.openpath "/dev/simprobe-hidraw-BAD2"!'),
        show("enum", "hid.enum 0x1fc9 0x143!"),
    ], config="bralthid-bad.json")
    v = values(out)
    check(v.get("bad1") == "0", "a descriptor without a Report Count does not open", out + err)
    check(v.get("bad3") == "0", "2000-byte reports (beyond the 1024-byte buffers) do not open", out + err)
    check(v.get("bad2") not in (None, "0"), "a descriptor with a 4-byte item first opens", out + err)
    check(re.search(r"SerialNumber=BAD2, Path=/dev/simprobe-hidraw-BAD2, usage_page=65515, usage=1\]", out)
          is not None, "BAD2 enumerates with usage page 0xFFEB and usage 1", out)


def full_pool():
    lines = ['set h (hid.openpath "/dev/simprobe-hidraw-KHID0001"!)'] * 64
    lines += [show("last", "h"), show("extra", 'hid.openpath "/dev/simprobe-hidraw-KHID0001"!'),
              show("spec", 'hid.openspec 0xffeb "/0x1fc9:0x143/"!'), show("c", "hid.close 64!"),
              show("again", 'hid.openpath "/dev/simprobe-hidraw-KHID0001"!')]
    out, err = run(lines)
    v = values(out)
    check(v.get("last") == "64" and v.get("extra") == "0", "64 connections open, the 65th gives 0", out + err)
    check("no free HID connection (all 64 in use)" in err, "the 65th open reports the full pool", err)
    check(v.get("spec") == "NULL", "a specification finds the pool full too", out + err)
    check(v.get("c") == "TRUE" and v.get("again") == "65", "a closed record takes handle 65", out + err)


def main():
    global BIN, SRC, WORK
    BIN, SRC = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as WORK:
        enumeration()
        opening()
        timeouts()
        wide_settings()
        interrupted_repeats()
        malformed()
        full_pool()
    print("%d failure(s)" % len(FAILS))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
