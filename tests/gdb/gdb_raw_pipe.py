#!/usr/bin/env python3
# Raw protocol bytes into qorstub's pipe on the bench: each case is a byte stream and the
# exact standard output it must produce (protocol bytes only), with the stderr line it
# must log where one matters. Covers framing, oversize packets, the stop status after k,
# register sizes, the mended register and download faults, a core that ignores halts, reads
# of the pseudo-addresses, range steps over a loop in RAM, and the start-up answers given
# while the target connects.
import atexit
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench_env import (SOURCE, bench_env, free_port, packet, qorstub_args, scratch_dir, start_server,  # noqa: E402
                       stop_server)

bin_dir = sys.argv[1]
failures = []


def ack(*payloads):
    return b"".join(b"+" + packet(p) for p in payloads)


# One probe server per bench config serves every case on it, one qorstub session after
# another; an idle connection of the script's own keeps it up between them (the server ends
# with its last client).
servers = {}


def server_port(config):
    if config not in servers:
        port = free_port()
        server = start_server(bin_dir, port, config)
        servers[config] = (port, server, socket.create_connection(("127.0.0.1", port), timeout=60))
    return servers[config][0]


@atexit.register
def stop_servers():
    for _, server, keeper in servers.values():
        keeper.close()
        stop_server(server)


def run(data, config="cm4.json", hold=0.0, extra=(), trace=None, until=None):
    # until: keep the pipe open until stderr shows this text or qorstub has ended (polled,
    # bounded generously for a loaded machine) rather than for a fixed time.
    port = server_port(config)
    env = bench_env(bin_dir, config)
    env.pop("LD_PRELOAD")  # qorstub uses the server's bench
    if trace is not None:
        env["FMK_DEBUG_TRACE"] = trace
    proc = subprocess.Popen(qorstub_args(bin_dir, port) + list(extra), env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        streams = {}

        def collect(name, f):
            chunks = []
            streams[name] = chunks
            for chunk in iter(lambda: f.read1(65536), b""):
                chunks.append(chunk)

        readers = [threading.Thread(target=collect, args=(n, f), daemon=True)
                   for n, f in (("out", proc.stdout), ("err", proc.stderr))]
        for r in readers:
            r.start()
        # A list is written piece by piece, hold seconds apart (or, for a pattern, once the
        # standard output so far has a match of it).
        for i, piece in enumerate(data if isinstance(data, list) else [data]):
            if i and isinstance(hold, re.Pattern):
                for _ in range(1800):
                    if hold.search(b"".join(streams.get("out", []))) or proc.poll() is not None:
                        break
                    time.sleep(0.05)
            elif i:
                time.sleep(hold)
            proc.stdin.write(piece)
            proc.stdin.flush()
        if until is not None:
            # A text awaited on stderr, or a pattern that stdout must match.
            def seen():
                if isinstance(until, re.Pattern):
                    return until.fullmatch(b"".join(streams.get("out", []))) is not None
                return until.encode() in b"".join(streams.get("err", []))
            for _ in range(1800):
                if seen() or proc.poll() is not None:
                    break
                time.sleep(0.05)
        elif hold and not isinstance(hold, re.Pattern):
            time.sleep(hold)
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        proc.wait(timeout=60)
        for r in readers:
            r.join(timeout=60)
        return b"".join(streams.get("out", [])), b"".join(streams.get("err", [])).decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def expect(name, data, want, config="cm4.json", hold=0.0, log=None, extra=(), until=None):
    out, err = run(data, config, hold, extra, until=until)
    ok = want.fullmatch(out) is not None if isinstance(want, re.Pattern) else out == want
    if not ok:
        failures.append(name)
        print("FAIL %s: stdout %r, wanted %r\n%s" % (name, out[:400], want, err[-2000:]))
    if log is not None and log not in err:
        failures.append(name + " (log)")
        print("FAIL %s: stderr lacks %r\n%s" % (name, log, err[-2000:]))
    return out


expect("unknown packet", b"+" + packet("qAttached"), b"+$#00",
       log="terminating - GDB protocol problem: Pipe has been closed by GDB.")
expect("bad checksum", b"$m0,4#00", b"-")
expect("vCont?", b"+" + packet("vCont?"), b"+$vCont;c;C;S;s;r#0F")
expect("k then ?", b"+" + packet("k") + b"+" + packet("?"), b"++$X09#C1")
expect("FPSCR is 4 bytes", b"+" + packet("p52"), re.compile(rb"\+\$[0-9a-f]{8}#[0-9A-F]{2}"))
expect("oversize packet", b"$" + b"a" * 140000 + b"#00" + b"+" + packet("qAttached"), b"-+$#00")
expect("short P", b"+" + packet("P19=00"), b"+$E22#A9")
expect("short G", b"+" + packet("G00"), b"+$E22#A9")
out = expect("zero-length X keeps SP",
             b"+" + packet("pd") + b"+" + packet("M20000000,4:78563412") + b"+" + packet("X20000000,0:") +
             b"+" + packet("Pf=01010020") + b"+" + packet("pd"),
             re.compile(rb"(\+\$[0-9a-f]{8}#..)\+\$OK#9A\+\$OK#9A\+\$OK#9A(\+\$[0-9a-f]{8}#..)"))
m = re.fullmatch(rb"(\+\$[0-9a-f]{8}#..)\+\$OK#9A\+\$OK#9A\+\$OK#9A(\+\$[0-9a-f]{8}#..)", out)
if m and m.group(1) != m.group(2):
    failures.append("SP changed")
expect("memory reads", ack("m20000000,4", "m20000001,3", "mfffffff0,4", "m60000000,4"),
       re.compile(rb"\+\$[0-9a-f]{8}#..\+\$[0-9a-f]{6}#..\+\$00000000#80\+\$E22#A9"))
# GDB's start-up packets are answered while the target connects (the pipe): each early
# answer must be the one the session gives once the core is known, as GDB asks only once.
# A core whose part the stub does not know describes fewer features than a known one.
unknown_core = os.path.join(scratch_dir("raw-pipe"), "cm4-unknown-part.json")
with open(os.path.join(SOURCE, "simprobe", "configs", "cm4.json")) as f:
    cfg = json.load(f)
cfg["targets"][0]["core"]["cpuid"] = "0x410FD220"
with open(unknown_core, "w") as f:
    json.dump(cfg, f)
start_up = ["vMustReplyEmpty", "QStartNoAckMode", "!", "qSupported:multiprocess+;swbreak+"]
for config, features in (("cm4.json", b";qXfer:features:read+;QNonStop+"), (unknown_core, b"")):
    out, err = run(ack(*start_up) + ack("?") + ack(*start_up), config)
    replies = re.findall(rb"\+\$([^#]*)#..", out)
    want = [b"", b"", b"OK", b"PacketSize=4000;qXfer:memory-map:read+" + features]
    if replies != want + [b"S05"] + want:
        failures.append("early answers on %s" % os.path.basename(config))
        print("FAIL early answers on %s: %r\n%s" % (config, out, err[-2000:]))
# A core that ignores halt requests once the debugger has resumed it after the set-up:
# ^C is given up on after 50 polls and the stub ends the session.
halt_given_up = "Wi: GDB stub (%s) terminating - suicide requested by GDB" % os.path.join(bin_dir, "qorstub")
expect("halt given up", b"+" + packet("c") + b"\x03", b"+", config="cmrun-nohalt.json", log=halt_given_up,
       until=halt_given_up)

# Bad input: a vCont for a thread that does not exist acts on the one core (the thread id
# is not used) and is answered with the stop; GDB leaving while the target runs ends the
# session (with the stop reply of the halt it makes) rather than leaving the stub waiting.
step_stop = re.compile(rb"\+\$S05#B8")
expect("vCont step for a missing thread", b"+" + packet("vCont;s:63"), step_stop, until=step_stop)
expect("disconnect mid-continue", b"+" + packet("c"), re.compile(rb"\+(\$S02#B5)?"),
       log="terminating - GDB protocol problem: Pipe has been closed by GDB.")

# Range steps over a loop in RAM: a nop, then adds r0,#1 / cmp r0,#3 / bne back to the adds,
# then b . (at 0x200000fe). The steps go on while the PC stays inside the range and is not
# back at its start, 20 at most; the stop is a step.
LOOP = "M200000fe,a:00bf01300328fcd1fee7"
RANGE_STOP = re.compile(rb"(\+\$OK#9A){4}\+\$S05#B8\+\$([0-9a-f]{8})#..\+\$([0-9a-f]{8})#..")
for name, r0, pc, start, end, want_r0, want_pc in (
        ("leaves the loop", 0, 0x200000fe, 0x200000fe, 0x20000106, 3, 0x20000106),  # 10 steps
        ("20 steps at most", 4, 0x200000fe, 0x200000fe, 0x20000106, 11, 0x20000102),  # never leaves
        ("back at the start", 0, 0x20000100, 0x20000100, 0x20000106, 1, 0x20000100)):
    le = lambda v: v.to_bytes(4, "little").hex()  # noqa: E731
    set_up = ack(LOOP, "P0=" + le(r0), "P19=" + le(0x01000000), "Pf=" + le(pc), "vCont;r%x,%x" % (start, end))
    out, err = run([set_up, ack("p0", "pf")], hold=re.compile(rb"\$S05#B8"), until=RANGE_STOP)
    m = RANGE_STOP.fullmatch(out)
    got = (int.from_bytes(bytes.fromhex(m.group(2).decode()), "little"),
           int.from_bytes(bytes.fromhex(m.group(3).decode()), "little")) if m else None
    if got != (want_r0, want_pc):
        failures.append("range step: " + name)
        print("FAIL range step %s: r0, pc %s, wanted %s; %r\n%s" % (name, got, (want_r0, want_pc), out[:400],
                                                                   err[-2000:]))

expect("break/watch packets", b"+$Z0,ffffffe0,2#0d+$Z5,0,0#47+$Z3,20000000,4#9b+$z2,20000000,4#ba",
       b"+$E22#A9+$E22#A9+$OK#9A+$OK#9A", extra=["--debug", "2"],
       log="Et:96: Pseudo-address (0xFFFFFFxx) for EXC_RETURN is invalid (GDB error?)")


def target_reads_in_last(data, packet_text, extra, hold=0.0):
    # The probe calls logged between the last arrival of packet_text and its reply (None
    # without a reply), the log and the standard output.
    out, err = run(data, hold=hold, extra=["--debug", "4"] + extra, trace="0x80000")
    lines = err.splitlines()
    start = max((i for i, l in enumerate(lines) if "Lg: Command In: " + packet_text in l), default=None)
    end = next((i for i in range(start, len(lines)) if "Lg: Reply:" in lines[i]), None) if start is not None else None
    if end is None:
        return None, err, out
    return sum("Nc: emu " in l for l in lines[start:end]), err, out


# A range that reaches the pseudo-addresses, also one that would wrap past 4 GB: zeros,
# and not one probe call for it.
for pseudo in ("mfffffff0,20", "mffffffff,10"):
    n, err, out = target_reads_in_last(ack(pseudo), pseudo, [])
    if n != 0 or out != b"+" + packet("0" * 2 * int(pseudo.split(",")[1], 16)):
        failures.append(pseudo)
        print("FAIL %s: %r, %s probe calls\n%s" % (pseudo, out, n, err[-3000:]))

two_reads = ack("m20000000,4", "m20000010,4")
for extra, want in (([], True), (["--cache", "ena"], False)):
    n, err, _ = target_reads_in_last(two_reads, "m20000010,4", extra)
    if n is None or (n > 0) != want:
        failures.append("read cache %s" % extra)
        print("FAIL read cache %s: %s probe calls for the second read\n%s" % (extra, n, err[-3000:]))
# A stop between two reads of RAM: the second goes to the target again.
n, err, _ = target_reads_in_last([ack("m20000000,4", "c"), b"\x03", ack("m20000010,4")], "m20000010,4",
                              ["--cache", "ena"], hold=1.0)
if not n:
    failures.append("read cache after a stop")
    print("FAIL read cache after a stop: %s probe calls\n%s" % (n, err[-3000:]))

if failures:
    sys.exit("%d case(s) failed: %s" % (len(failures), ", ".join(failures)))
print("ok")
