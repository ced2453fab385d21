#!/usr/bin/env python3
"""The `braltswo` and `analog` directories end to end: pltool on the bench with the trace
and power probes of bralthid.json (KHID0001 timed and extended, KHID0002 neither), and
copies of it with a probe clock about to wrap and with a wrong VOLTAGE CONFIG echo.
Usage: bralthid_dirs_e2e.py BIN_DIR SOURCE_DIR"""
import json
import os
import re
import subprocess
import sys
import tempfile

FAILS = []
OPEN1 = 'set h (hid.openspec 0xffeb "/0x1fc9:0x143/"!)'
OPEN2 = 'set h2 (hid.openspec 0xffeb "/0x1fc9:0x143/KHID0002:1"!)'


def check(cond, what, out=""):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILS.append(what)
        print(out)


def show(tag, expr):
    return 'io.fprintf io.out "%s=%%v\\n" <(%s)>!' % (tag, expr)


def config(change=None):
    with open(os.path.join(SRC, "simprobe", "configs", "bralthid.json")) as f:
        cfg = json.load(f)
    for p in cfg["probes"]:
        if "swo_file" in p:
            p["swo_file"] = os.path.join(SRC, "tests", "bralthid", "swo.bin")
    if change:
        change(cfg["probes"][1])
    path = os.path.join(WORK, "cfg%d.json" % len(os.listdir(WORK)))
    with open(path, "w") as f:
        json.dump(cfg, f)
    return path


def run(lines, cfg):
    path = os.path.join(WORK, "s.mx")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    env = dict(os.environ, LD_PRELOAD=os.path.join(BIN, "libsimprobe.so"), SIMPROBE_CONFIG=cfg,
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    p = subprocess.run([os.path.join(BIN, "pltool"), "-q", "-f", path], env=env, capture_output=True, text=True,
                       errors="surrogateescape", timeout=60, cwd=WORK)
    check("Sanitizer" not in p.stderr and "runtime error" not in p.stderr, "no sanitizer report", p.stderr)
    return p.stdout, p.stderr


# The main prolog prints large integers in hex: numbers here may come either way.
N = r"(?:0x[0-9a-fA-F]+|\d+)"


def num(text):
    return int(text, 0)


def nums(text):
    return [num(x) for x in re.findall(N, text)]


def values(out):
    return dict(l.split("=", 1) for l in out.splitlines() if re.match(r"^\w+=", l))


def baud():
    out, err = run([OPEN1, OPEN2, show("base", "braltswo.basebaud h!"), show("cfg", "braltswo.swobaudcfg h 1000000!"),
                    show("cfg2", "braltswo.swobaudcfg h2 1000000!"), show("baud2", "braltswo.swobaud h2 115200!"),
                    show("buf2", "braltswo.getswobuf h2!")], config())
    v = values(out)
    check(nums(v.get("base", "")) == [96000000, 12000000], "basebaud gives the stand-in's base and maximum", out + err)
    m = re.match(r"<({0}), ({0})>$".format(N), v.get("cfg", ""))
    check(m is not None and num(m.group(1)) == 1000000 and num(m.group(2)) & 2,
          "swobaudcfg gives the baud and a configuration with the timed bit", out + err)
    check(v.get("cfg2") == "<NULL, 0>", "swobaudcfg without the timed protocol gives [NULL, 0]", out + err)
    check("failed to set" not in err, "... and reports nothing", err)
    check(nums(v.get("baud2", "")) == [115200], "swobaud gives the baud set", out + err)
    check(re.match(r"<\d+, (-1|\d+), ", v.get("buf2", "") + " ") is not None, "getswobuf gives [seq, offset, data]",
          out + err)


def clock():
    cfg = config(lambda p: p.update(clock_start="0xFFFFFF00"))
    # The VOLTAGE CONFIG query loads the connection's clock from the probe's 64-bit time.
    lines = [OPEN1, "braltswo.swobaudcfg h 1000000!", "analog.config h 255 0!"]
    for i in range(6):
        lines += [show("t%d" % i, "braltswo.getswobufs h!"), "sys.sleep 60!"]
    lines.append(show("pt", "analog.probetime h!"))
    out, err = run(lines, cfg)
    v = values(out)
    times = [num(m) for i in range(6) for m in re.findall(r"<<(" + N + r"), ", v.get("t%d" % i, ""))]
    check(len(times) >= 4 and all(a < b for a, b in zip(times, times[1:])) and times[-1] > 2 ** 32,
          "timed SWO stamps increase across the wrap and pass 2^32 (%s)" % times, out + err)
    check(num(v.get("pt", "0")) > 2 ** 32, "probetime reads above 2^32", out + err)


def analog():
    out, err = run([OPEN1, OPEN2, show("unc", "analog.get h!"), show("cfg", "analog.config h 0 1000!"), "sys.sleep 100!",
                    show("get", "analog.get h!"), show("raw", "analog.getraw h!"),
                    show("si", "analog.srcinfo h 0!"), show("bad", "analog.srcinfo h 9!"),
                    show("hdr", "analog.hdr"), show("bufunc", "analog.getbuf h2!")], config())
    v = values(out)
    check(v.get("cfg") == "1", "config of source 0 at 1000 Hz gives 1", out + err)
    m = re.match(r"<\[XDATA16=<0, <({0}), ({0})>, <({0}), ({0})>".format(N), v.get("get", ""))
    check(m is not None and num(m.group(3)) - num(m.group(1)) == 1000 and num(m.group(4)) == num(m.group(2)) + 1,
          "get gives XDATA16 blocks of source 0, 1000 us apart, counting up", out[:600] + err)
    check(v.get("raw", "").startswith("<[XDATA16="), "getraw gives named raw blocks", out[:300])
    check("handle 1 has not been configured for a sample source" in err, "get before config is refused", err)
    check("handle 2 has not been configured for an analog source" in err, "getbuf before config is refused", err)
    check(v.get("si", "").startswith("<1=A,") and v["si"].endswith("target current>"),
          "srcinfo gives the value bytes by key", out + err)
    check("XTRIGGEREV" not in v.get("hdr", "") and '"(BAD)"=NULL' in v.get("hdr", ""),
          "hdr has no XTRIGGEREV and maps (BAD) to NULL", v.get("hdr", ""))


def wrong_echo():
    cfg = config(lambda p: p.update(faults=[{"fault": "wrong_echo", "cmd": 31}]))
    out, err = run([OPEN1, show("cfg", "analog.config h 0 1000!")], cfg)
    check("failed to request USB HID analog sample configuration - Response to VOLTAGE CONFIG did not echo report "
          "number" in err, "a wrong VOLTAGE CONFIG echo is reported", out + err)
    check(values(out).get("cfg") == "NULL", "... and gives NULL", out)


def main():
    global BIN, SRC, WORK
    BIN, SRC = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as WORK:
        baud()
        clock()
        analog()
        wrong_echo()
    print("%d failures" % len(FAILS))
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
