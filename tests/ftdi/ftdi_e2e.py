#!/usr/bin/env python3
# FTDI-based probes end to end: the real (sanitized) probe server, started from an empty
# directory on the bench whose D2XX device model holds a dual-channel MPSSE device and an
# unlisted quad one beside a CMSIS-DAP v2 probe, driven request by request with pelrpc.
# Checks the probe list, SWD and JTAG connects, block and repeated reads against each
# other, reads and (on a board with one TAP) a JTAG connect after a failed FT_Read, and a
# server copy that finds only the HID and USB driver libraries beside it.
# usage: ftdi_e2e.py BIN_DIR SOURCE_DIR [PORT]   (PORT to PORT+2; free ports when not given)
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

bin_dir, src_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from free_port import free_port  # noqa: E402 (a port no other check is handed meanwhile)


# A port given on the command line is used; otherwise each server takes a free one.
given_port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
preload = os.path.abspath(os.environ.get("PELLOW_SIM_PRELOAD", os.path.join(bin_dir, "libsimprobe.so")))
config = os.path.join(src_dir, "simprobe", "configs", "ftdi.json")
pelrpc = os.path.join(bin_dir, "pelrpc")
needed = [os.path.join(bin_dir, f) for f in ("pellowserv", "pelrpc", "libftd2xx.so", "libHidport.so",
                                              "libUsbport.so", "Scripts/probetable.csv")] + [preload, config]
for f in needed:
    if not os.path.exists(f):
        print("missing %s" % f)
        sys.exit(77)

failures = []
work = tempfile.mkdtemp(prefix="ftdi_e2e.")


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


class Server:
    """pellowserv run from `directory` with a keeper connection on its port."""

    def __init__(self, name, server_bin, port, bench_config=config):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = port
        self.name = name
        self.ctl = "@ftdi-e2e-%d-%s" % (os.getpid(), name)
        env = dict(os.environ, LD_PRELOAD=preload, SIMPROBE_CONFIG=bench_config, SIMPROBE_CTL=self.ctl)
        env.pop("SIMPROBE_LOG", None)
        self.out = open(os.path.join(self.dir, "out"), "wb")
        self.err = open(os.path.join(self.dir, "err"), "wb")
        self.proc = subprocess.Popen([server_bin, "--port", str(port), "--no-telnet-defaults"], cwd=self.dir,
                                     env=env, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)
        # The keeper is the first connection; a sanitized server on a busy machine is slow.
        self.keeper = None
        deadline = time.time() + 60
        while time.time() < deadline and self.proc.poll() is None:
            try:
                self.keeper = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        if self.keeper is None:
            fail("%s: server did not start on port %d: %s" % (name, port, self.stderr()))

    def stderr(self):
        self.err.flush()
        with open(os.path.join(self.dir, "err"), errors="replace") as f:
            return f.read()

    def rpc(self, *ops):
        """Runs pelrpc with the operations; one dict per reply line."""
        p = subprocess.run([pelrpc, "--port", str(self.port)] + list(ops), capture_output=True, text=True,
                           timeout=300)
        replies = []
        for line in p.stdout.splitlines():
            m = re.match(r"op=(\d+) status=0x([0-9a-f]+)((?: r\d=0x[0-9a-f]+)*) len=(\d+) payload=([0-9a-f]*)", line)
            if not m:
                continue
            r = {"op": int(m.group(1)), "status": int(m.group(2), 16), "payload": bytes.fromhex(m.group(5))}
            for k, v in re.findall(r"r(\d)=0x([0-9a-f]+)", m.group(3)):
                r["r" + k] = int(v, 16)
            replies.append(r)
        if len(replies) != len(ops):
            fail("%s: %d replies to %d requests %s: %s %s" % (self.name, len(replies), len(ops), ops, p.stdout[-2000:],
                                                              p.stderr[-2000:]))
        return replies

    def d2xx(self, text):
        """Arms a fault of the bench's D2XX device model."""
        p = subprocess.run([os.path.join(bin_dir, "simprobe-ctl"), "--socket", self.ctl, "d2xx", text],
                           capture_output=True, text=True, timeout=60)
        if p.returncode != 0:
            fail("%s: simprobe-ctl d2xx %s: %s %s" % (self.name, text, p.stdout, p.stderr))

    def stop(self):
        if self.keeper:
            self.keeper.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        err = self.stderr()
        if re.search(r"AddressSanitizer|LeakSanitizer|runtime error", err):
            fail("%s: sanitizer report:\n%s" % (self.name, err[-6000:]))


def probe_records(reply):
    """The op-60 records: (VID, PID, serial, ProbeType)."""
    out = []
    data = reply["payload"]
    for i in range(reply.get("r1", 0)):
        rec = data[i * 1820:(i + 1) * 1820]
        if len(rec) < 1820:
            fail("op 60: record %d cut short" % i)
            break
        vid, pid = struct.unpack_from("<HH", rec, 0)
        chars = struct.unpack_from("<128I", rec, 1036)
        serial = "".join(chr(c) for c in chars[:chars.index(0)] if c) if 0 in chars else ""
        ptype = struct.unpack_from("<I", rec, 1816)[0]
        out.append((vid, pid, serial, ptype))
    return out


def session(name, *ops):
    """One client session: the operations, then the disconnect that closes the probe again
    (a client that leaves without it keeps its connection, and the next session would find
    the wire as this one left it). Every reply but the disconnect's must be status 0."""
    r = server.rpc(*(ops + ("27 %d" % n,)))
    for reply in r[:-1]:
        if reply["status"] != 0:
            fail("%s: op %d status 0x%02x" % (name, reply["op"], reply["status"]))
    if r and r[-1]["status"] != 0xA2:
        fail("%s: closing disconnect gave 0x%02x" % (name, r[-1]["status"]))
    return r[:-1]


server = Server("d", os.path.join(bin_dir, "pellowserv"), given_port or free_port())
try:
    # 1. The list: the CMSIS-DAP probe and channel A of the dual device only.
    [listing] = server.rpc("60") or [{"r1": 0, "payload": b"", "status": 0xFF}]
    recs = probe_records(listing)
    if not any(t == 4 for _, _, _, t in recs):
        fail("check 1: no CMSIS-DAP record in %s" % recs)
    ftdi = [r for r in recs if r[3] in (1, 2, 3)]
    if ftdi != [(0x0403, 0x6010, "FT01A", 1)]:
        fail("check 1: driver-library records %s" % ftdi)
    [found] = server.rpc("61 wide:FT01A") or [{"r1": 0, "status": 0xFF}]
    n = found.get("r1", 0)
    if found["status"] != 0 or n == 0:
        fail("check 1: FT01A not found by serial (status 0x%02x)" % found["status"])

    # 2. SWD: connect, a word written, the SWD connect again gives the DP IDCODE and the
    # word reads back; then JTAG on a probe-only connection finds the two TAPs.
    r = session("check 2 SWD", "26 %d 0 5" % n, "10 %d 0 3" % n, "20 %d 0 0x20000000 0x5eed1234" % n,
                "47 %d 0 0 0" % n, "23 %d 0 0x20000000" % n)
    if len(r) == 5 and (r[3].get("r1"), r[4].get("r4")) != (0x2BA01477, 0x5EED1234):
        fail("check 2: IDCODE 0x%08x, RAM word 0x%08x" % (r[3].get("r1", 0), r[4].get("r4", 0)))
    # The connect settles CSW on the protection bits the AP takes (the part's template here).
    if len(r) == 5 and r[1].get("r4", 0) & 0x7F000000 != 0x23000000:
        fail("check 2: CSW 0x%08x after the connect" % r[1].get("r4", 0))
    r = session("check 2 JTAG", "26 %d 0xffffffff 5" % n, "46 %d 0" % n, "67 %d" % n)
    if len(r) == 3 and r[2].get("r2") != 2:
        fail("check 2: %s TAPs on the JTAG chain" % r[2].get("r2"))

    # 3. A repeated read of 1024 words through a CSW and TAR set by hand, and a block read
    # of the same 4096 bytes, see what was written; 4096 words in one repeated read.
    pattern = bytes((i * 7 + 3) & 0xFF for i in range(4096))
    pat_file = os.path.join(work, "pattern.bin")
    with open(pat_file, "wb") as f:
        f.write(pattern)
    r = session("check 3", "26 %d 0 5" % n, "40 %d 0 0x20000000 4096 file:%s" % (n, pat_file),
                "11 %d 0 0x01 0x23000012" % n, "11 %d 0 0x05 0x20000000" % n, "2 %d 0 1024 0x0f" % n,
                "39 %d 0 0x20000000 4096" % n, "2 %d 0 4096 0x0f" % n)
    if len(r) == 7:
        if r[4]["payload"] != pattern:
            fail("check 3: repeated read differs from what was written")
        if r[5]["payload"] != r[4]["payload"]:
            fail("check 3: block read and repeated read differ")
        if len(r[6]["payload"]) != 16384:
            fail("check 3: 4096-word read gave %d bytes" % len(r[6]["payload"]))
        elif r[6]["payload"][:4096] != pattern:
            fail("check 3: 4096-word read does not start with what was written")

    # 4. A register byte that goes the other way (a read naming the CTRL/STAT write byte, a
    # write naming a read byte), single, repeated or queued: refused with 0x40 before the
    # probe, and the word in RAM still reads back.
    bad = ("10 %d 0 0x04" % n, "2 %d 0 2 0x04" % n, "4 %d 0 0x04" % n, "11 %d 0 0x06 0" % n, "5 %d 0 0x06 0" % n)
    r = server.rpc("26 %d 0 5" % n, "20 %d 0 0x20000000 0x0dd0beef" % n, *(bad + ("23 %d 0 0x20000000" % n,
                                                                              "27 %d" % n)))
    if len(r) == len(bad) + 4:
        if [x["status"] for x in r[:2]] != [0, 0]:
            fail("check 4: connect and write gave 0x%02x 0x%02x" % (r[0]["status"], r[1]["status"]))
        for op, x in zip(bad, r[2:2 + len(bad)]):
            if x["status"] != 0x40:
                fail("check 4: '%s' gave 0x%02x" % (op, x["status"]))
        if (r[-2]["status"], r[-2].get("r4")) != (0, 0x0DD0BEEF):
            fail("check 4: read after the refusals gave 0x%02x, 0x%08x" % (r[-2]["status"], r[-2].get("r4", 0)))

    # 6. One failed FT_Read in a single read leaves that read's reply in the device: no later
    # read may answer with it. That read and the 16 single reads after it, a block read and
    # a wire reconnect each give their own data or fail, and the probe is back in step by
    # the end.
    words = [0xC0DE0000 + 0x1111 * i for i in range(17)]
    base = 0x20000400
    r = server.rpc("26 %d 0 5" % n, *["20 %d 0 0x%x 0x%x" % (n, base + 4 * i, w) for i, w in enumerate(words)])
    if [x["status"] for x in r] != [0] * 18:
        fail("check 6: connect and writes gave %s" % [x["status"] for x in r])
    server.d2xx('{"entry": "Read", "status": 4, "serial": "FT01A", "count": 1}')
    r = server.rpc(*(["23 %d 0 0x%x" % (n, base + 4 * i) for i in range(17)] +
                     ["39 %d 0 0x%x %d" % (n, base, 4 * len(words)), "47 %d 0 0 0" % n, "27 %d" % n]))
    if len(r) == 20:
        for i, x in enumerate(r[:17]):
            if x["status"] == 0 and x.get("r4") != words[i]:
                fail("check 6: read %d gave 0x%08x with status 0 (its word: 0x%08x)" % (i, x.get("r4", 0), words[i]))
        if r[16]["status"] != 0:
            fail("check 6: the last single read still fails (0x%02x)" % r[16]["status"])
        block = b"".join(struct.pack("<I", w) for w in words)
        if (r[17]["status"], r[17]["payload"]) != (0, block):
            fail("check 6: block read gave 0x%02x %s" % (r[17]["status"], r[17]["payload"].hex()))
        if (r[18]["status"], r[18].get("r1")) != (0, 0x2BA01477):
            fail("check 6: reconnect gave 0x%02x IDCODE 0x%08x" % (r[18]["status"], r[18].get("r1", 0)))
finally:
    server.stop()

# 7. The same device wired to a board with one TAP. One failed FT_Read during a JTAG connect
# (the chain scan's first, second, ... read) leaves that exchange's reply in the device:
# the IDCODE read after it is the true one or fails, never another exchange's bytes with
# status 0, and a JTAG reconnect finds the TAP and its IDCODE again.
with open(config) as f:
    one_tap = json.load(f)
for t in one_tap["targets"]:
    if t["name"] == "cm4":
        t["jtag"] = t["jtag"][:1]
one_tap_config = os.path.join(work, "ftdi-one-tap.json")
with open(one_tap_config, "w") as f:
    json.dump(one_tap, f)
server = Server("one-tap", os.path.join(bin_dir, "pellowserv"), given_port + 2 if given_port else free_port(),
                one_tap_config)
try:
    [found] = server.rpc("61 wide:FT01A") or [{"r1": 0, "status": 0xFF}]
    n = found.get("r1", 0)
    for skip in range(4):
        what = "check 7 (read %d fails)" % (skip + 1)
        server.d2xx('{"entry": "Read", "status": 4, "serial": "FT01A", "count": 1, "skip": %d}' % skip)
        r = server.rpc("26 %d 0xffffffff 5" % n, "46 %d 0" % n, "12 %d 0" % n, "46 %d 0" % n, "67 %d" % n,
                       "12 %d 0" % n, "27 %d" % n)
        server.d2xx('{"clear": true, "serial": "FT01A"}')
        if len(r) != 7:
            continue
        for x in (r[2], r[5]):
            if x["status"] == 0 and x.get("r3") != 0x4BA00477:
                fail("%s: IDCODE 0x%08x with status 0" % (what, x.get("r3", 0)))
        if [x["status"] for x in r[3:6]] != [0, 0, 0] or r[4].get("r2") != 1:
            fail("%s: reconnect gave %s, %s TAPs" % (what, [x["status"] for x in r[3:6]], r[4].get("r2")))
finally:
    server.stop()

# 5. A server copy with only the HID and USB driver libraries beside it: the FTDI library
# is missing, the CMSIS-DAP probe is unaffected and no driver-library probe appears.
lone = os.path.join(work, "lone")
os.makedirs(lone)
shutil.copy2(os.path.join(bin_dir, "pellowserv"), lone)
for lib in ("libHidport.so", "libUsbport.so"):
    shutil.copy2(os.path.join(bin_dir, lib), lone)
shutil.copytree(os.path.join(bin_dir, "Scripts"), os.path.join(lone, "Scripts"))
server = Server("lone-run", os.path.join(lone, "pellowserv"), given_port + 1 if given_port else free_port())
try:
    [listing] = server.rpc("60") or [{"r1": 0, "payload": b"", "status": 0xFF}]
    recs = probe_records(listing)
    if [t for _, _, _, t in recs] != [4]:
        fail("check 5: records %s" % recs)
finally:
    server.stop()

if failures:
    print("work files kept in %s" % work)
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
print("all FTDI end-to-end checks passed")
