#!/usr/bin/env python3
# Flash programming rates on the bench boards: 4, 64 and 256 KB of fresh random data
# through qorstub --flash-load, GDB's load (gdb-multiarch through qorstub's pipe) and
# flashprog, each board with its flash's busy times modelled and USB timing on. Per row:
# bytes per second, the time against the flash's modelled busy time for the same work
# (erase and program, read from the bench), the goal and whether it is met. Then the cost
# of an unchanged image (the same 64 KB again: hashing only) against its first load.
# Usage: board_rates.py BIN_DIR WORK_DIR [BOARD...]
import json
import os
import random
import re
import shlex
import shutil
import socket
import subprocess
import sys
import time

bin_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
only = set(sys.argv[3:])
source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
flash_dirs = [os.path.join(bin_dir, "Flash"), os.path.join(bin_dir, "..", "tests", "Flash")]
SIZES = (4, 64, 256)
GOAL = {"qorstub --flash-load": 1.25, "gdb load": 1.25, "flashprog": 1.10}
GOAL_FROM_KB = {"qorstub --flash-load": 64, "gdb load": 64, "flashprog": 4}


def timed_cm4(c):
    for d in c["targets"][0]["devices"]:
        if d["kind"] == "flashctl":
            d.update(page_program_us=2000, sector_erase_ms=20, chip_erase_ms=400)


def timed_chip(path, **times):
    def patch(c):
        d = c["targets"][0]["devices"][0]
        for key in path:
            d = d[key]
        d.update(times)
    return patch


def timed_cmdreg(c):
    for d in c["targets"][0]["devices"]:
        if d["kind"] == "cmdreg":
            d.update(command_us=60, sector_erase_ms=20, erase_all_ms=400)


def timed_rom(c):
    # The boot ROM's routines: per page (the ROM's program unit, or 256 bytes of an IAP
    # write) and per erased sector.
    for d in c["targets"][0]["devices"]:
        if d["kind"] in ("flash-api", "iap"):
            d.update(page_program_us=1000, sector_erase_ms=4)


# name, configuration, timing patch, driver image, flash base, largest size in KB (what the
# driver announces: romapi-3 keeps the top 10 KB of its array), the file
# that backs the flash from that base
BOARDS = [
    ("cm4", "cm4.json", timed_cm4, "simtest-multi.elf", 0x0, 256, "flash"),
    ("sfdp-1", "sfdp1.json", timed_chip(("ports", "A1"), page_program_us=300, erase_us=3000), "flashdrv-sfdp-1.elf",
     0x60000000, 256, "A1"),
    ("romapi-3", "romapi3.json", timed_rom, "flashdrv-romapi-3.elf", 0x10000000, 246, "flash"),
    ("cmdreg-3", "cmdreg-m4.json", timed_cmdreg, "flashdrv-cmdreg-3.elf", 0x0, 256, "pflash"),
    ("ctl-1", "ctl1.json", timed_chip(("chip",), page_program_us=700, erase_us=150000, status_write_us=15),
     "flashdrv-ctl-1.elf", 0x1F000000, 256, "chip"),
    ("iap-1", "iap1.json", timed_rom, "flashdrv-iap-1.elf", 0x0, 64, "flash"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Board:
    def __init__(self, name, config_name, patch, driver, base):
        self.name, self.driver, self.base = name, driver, base
        with open(os.path.join(source, "simprobe", "configs", config_name)) as f:
            c = json.load(f)
        patch(c)
        t = c["targets"][0]
        # Every flash of the board is backed by a file of this run.
        for m in t.get("memory", []):
            if m["kind"] == "flash":
                m["backing_file"] = os.path.join(work, "%s.%s" % (name, m["name"]))
        for d in t.get("devices", []):
            if "chip" in d:
                d["chip"]["backing_file"] = os.path.join(work, name + ".chip")
            for port, chip in d.get("ports", {}).items():
                chip["backing_file"] = os.path.join(work, "%s.%s" % (name, port))
        c["usb_timing"] = {"enabled": True}
        for f in os.listdir(work):
            if f.startswith(name + ".") and not f.endswith(".json"):
                os.remove(os.path.join(work, f))
        self.config = os.path.join(work, name + ".json")
        with open(self.config, "w") as f:
            json.dump(c, f)
        self.port = free_port()
        self.ctl = "@board-rates-%s-%d" % (name, os.getpid())
        env = dict(os.environ, LD_PRELOAD=os.path.join(bin_dir, "libsimprobe.so"), SIMPROBE_CONFIG=self.config,
                   SIMPROBE_CTL=self.ctl)
        env.pop("SIMPROBE_LOG", None)
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0")
        self.server = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--port", str(self.port),
                                        "--no-telnet-defaults"], cwd=work, env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.keeper = None
        for _ in range(200):
            try:
                self.keeper = socket.create_connection(("127.0.0.1", self.port))
                break
            except OSError:
                time.sleep(0.05)
        if self.keeper is None:
            self.close()
            raise RuntimeError("pellowserv did not start")
        self.env = dict(os.environ, FMK_DEBUG_PROGRAM_MS="20000", FMK_DEBUG_SRV_TO_MS="20000")
        for k in ("LD_PRELOAD", "SIMPROBE_CONFIG", "SIMPROBE_LOG", "FMK_DEBUG_FLASHPOLL_MS"):
            self.env.pop(k, None)
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")

    def ctl_json(self, *args):
        run = subprocess.run([os.path.join(bin_dir, "simprobe-ctl")] + list(args),
                             env=dict(os.environ, SIMPROBE_CTL=self.ctl), capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError("simprobe-ctl %s: %s" % (" ".join(args), run.stderr.strip()))
        return json.loads(run.stdout)

    def busy_ms(self):
        ms = 0.0

        def walk(v):
            nonlocal ms
            if isinstance(v, dict):
                if "busy_ms" in v and not isinstance(v["busy_ms"], dict):
                    ms += float(v["busy_ms"])
                else:
                    for w in v.values():
                        walk(w)
        walk(self.ctl_json("flash", "--reset"))
        return ms

    def reset_busy(self):
        # The bench answers its control socket once a client has opened a probe.
        try:
            self.busy_ms()
            self.ctl_json("counters", "--reset")
        except RuntimeError:
            pass

    def usb_packets(self):
        # USB packets both ways since the last reset: a count the host's load does not move.
        return sum(v["out_packets"] + v["in_packets"] for v in self.ctl_json("counters", "--reset").values())

    def close(self):
        if self.keeper is not None:
            self.keeper.close()
        self.server.terminate()
        self.server.wait()

    def stub_args(self, size):
        # The area is the image's range of the board's flash, named with the board's driver.
        args = [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(source, "tests", "fixtures", "parts"), "-p",
                "SIMCM4", "--no-info-romdevs", "--pellow-port", str(self.port)]
        for d in flash_dirs:
            args += ["--flash-dir", d]
        if self.name != "cm4":
            # Whole sectors of every board (GDB's memory map gives the area's blocks).
            args += ["--region-clear", "--region", "F,0x%X,0x%X,%s" % (self.base, max(size, 0x10000), self.driver)]
        return args


def image(path, size, seed):
    data = random.Random(seed).randbytes(size)
    with open(path, "wb") as f:
        f.write(data)
    return path


def elf_of(raw, base):
    elf = raw + ".elf"
    subprocess.run(["arm-none-eabi-objcopy", "-I", "binary", "-O", "elf32-littlearm", "-B", "arm",
                    "--change-section-address", ".data=0x%X" % base, "--rename-section",
                    ".data=.text,alloc,load,contents,code", raw, elf], check=True)
    return elf


def qorstub_load(b, raw, size):
    run = subprocess.run(b.stub_args(size) + ["--flash-load", raw, "--base", "0x%X" % b.base], env=b.env,
                         capture_output=True, text=True, timeout=900)
    m = re.search(r"^Nt: Loaded 0x[0-9A-F]+ bytes in (\d+)ms", run.stderr + run.stdout, re.M)
    if run.returncode != 0 or m is None:
        raise RuntimeError(last_error(run.stderr + run.stdout))
    return int(m.group(1)) / 1000.0


def gdb_load(b, raw, size):
    stub = " ".join(shlex.quote(a) for a in b.stub_args(size))
    run = subprocess.run(["gdb-multiarch", "-batch", "-nx", "-ex", "set osabi none", "-ex", "set remotetimeout 120",
                          "-ex", "file " + elf_of(raw, b.base), "-ex", "target extended-remote | %s 2>/dev/null" % stub,
                          "-ex", "python import time; t = time.time()", "-ex", "load",
                          "-ex", "python print('LOADTIME %f' % (time.time() - t))", "-ex", "detach"],
                         env=b.env, capture_output=True, text=True, timeout=900)
    m = re.search(r"^LOADTIME ([0-9.]+)$", run.stdout, re.M)
    if run.returncode != 0 or m is None:
        raise RuntimeError(last_error(run.stdout + run.stderr))
    return float(m.group(1))


def flashprog(b, raw, size):
    op = "program 0x%X %s" % (b.base, raw)
    args = [os.path.join(bin_dir, "flashprog"), "--pellow-port", str(b.port), "-x",
            os.path.join(source, "tests", "fixtures", "parts"), "-p", "SIMCM4"]
    for d in flash_dirs:
        args += ["--flash-dir", d]
    run = subprocess.run(args + [b.driver, "start", op, "end"], env=b.env, capture_output=True, text=True, timeout=900)
    m = re.search(r"^flashprog: %s - OK \((\d+) ms\)$" % re.escape(op), run.stdout, re.M)
    if run.returncode != 0 or m is None:
        raise RuntimeError(last_error(run.stdout + run.stderr))
    return int(m.group(1)) / 1000.0


def last_error(text):
    lines = [l for l in text.splitlines() if re.match(r"^(E|flashprog: .* - E)", l)]
    return (lines or text.strip().splitlines() or ["no output"])[-1][:100]


TOOLS = (("qorstub --flash-load", qorstub_load), ("gdb load", gdb_load), ("flashprog", flashprog))
have_gdb = shutil.which("gdb-multiarch") is not None and shutil.which("arm-none-eabi-objcopy") is not None

os.makedirs(work, exist_ok=True)
rows = []
seed = 1
def in_flash(b, backing, raw):
    # The image must be in flash afterwards: a load that reached no flash gives no figure.
    with open(raw, "rb") as f:
        want = f.read()
    try:
        with open(os.path.join(work, "%s.%s" % (b.name, backing)), "rb") as f:
            got = f.read(len(want))
    except OSError:
        return False
    # Word 7 of a boot sector may hold the vector-table checksum the part's boot rule asks for.
    return len(got) == len(want) and got[:28] + got[32:] == want[:28] + want[32:]


for name, config, patch, driver, base, largest, backing in BOARDS:
    if only and name not in only:
        continue
    try:
        b = Board(name, config, patch, driver, base)
    except RuntimeError as e:
        rows.append((name, "-", 0, None, None, str(e)))
        continue
    try:
        for tool, fn in TOOLS:
            for kb in SIZES:
                if tool == "gdb load" and not have_gdb:
                    rows.append((name, tool, kb, None, None, "gdb-multiarch or objcopy missing"))
                    continue
                if kb > largest:
                    rows.append((name, tool, kb, None, None, "flash smaller than %d KB" % kb))
                    continue
                seed += 1
                raw = image(os.path.join(work, "%s-%d.bin" % (name, kb)), kb * 1024, seed)
                try:
                    b.reset_busy()
                    s = fn(b, raw, kb * 1024)
                    busy = b.busy_ms() / 1000.0
                    pkts = b.usb_packets()
                    if not in_flash(b, backing, raw):
                        raise RuntimeError("the image is not in flash afterwards")
                    rows.append((name, tool, kb, s, busy, "%d USB packets" % pkts))
                except (RuntimeError, subprocess.TimeoutExpired) as e:
                    rows.append((name, tool, kb, None, None, str(e)))
                if tool == "qorstub --flash-load" and kb == 64:
                    # The same image again: every sector matches its hash.
                    try:
                        again = qorstub_load(b, raw, kb * 1024)
                        first = rows[-1][3]
                        rows.append((name, "unchanged 64 KB", kb, again, None,
                                     "%.3f x the first load" % (again / first) if first else ""))
                    except RuntimeError as e:
                        rows.append((name, "unchanged 64 KB", kb, None, None, str(e)))
    finally:
        b.close()

print("%-9s %-21s %6s %10s %10s %8s %6s  %s" % ("board", "tool", "KB", "bytes/s", "busy s", "x busy", "goal",
                                                "verdict"))
for name, tool, kb, s, busy, note in rows:
    goal = GOAL.get(tool)
    graded = goal is not None and kb >= GOAL_FROM_KB.get(tool, 0)
    if s is None:
        print("%-9s %-21s %6s %10s %10s %8s %6s  %s" % (name, tool, kb, "-", "-", "-",
                                                        "%.2f" % goal if graded else "", "no figure: " + note))
        continue
    rate = kb * 1024 / s if s > 0 else 0
    if busy:
        ratio = s / busy
        verdict = ("met" if ratio <= goal else "missed") if graded else ""
        print("%-9s %-21s %6d %10.0f %10.3f %8.2f %6s  %s %s" % (name, tool, kb, rate, busy, ratio,
                                                                 "%.2f" % goal if graded else "", verdict, note))
    else:
        why = note or "no busy time modelled on this board"
        print("%-9s %-21s %6d %10.0f %10s %8s %6s  %s" % (name, tool, kb, rate, "-", "-",
                                                         "%.2f" % goal if graded else "", why))
