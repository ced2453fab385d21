#!/usr/bin/env python3
# Script requests (op 32) that find the command interpreter taken wait their turn on the real
# probe server: three clients whose programs loop and wait, and one that asks during a telnet
# WAIT, are each answered status 0 with their own output, while ordinary requests of other
# clients are served meanwhile; only a client that holds the server lock is refused. A client
# that leaves while it waits runs nothing, and a server that stops ends the waits. A program
# keeps the probe and core of the connection (op 26) across its pauses.
import os, socket, struct, subprocess, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import bench_env, connect, free_port, recv_exact, rpc  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]
SCRIPT_FAIL = 144
CPUID = 0x410FC241  # the bench core's CPUID
MARK = 0x5A5A5A5A

fails = []


def check(ok, what):
    if not ok:
        fails.append(what)
        print("FAIL:", what, flush=True)


def read_until(s, marker):
    got = b""
    while marker not in got:
        c = s.recv(4096)
        if not c:
            break
        got += c
    return got


def send_op32(s, script, a=0):
    payload = b"\0" + script.encode() + b"\0"
    s.sendall(struct.pack("<7I", 32, a, 0, 0, 0, 0, 28 + len(payload)) + payload)


def answer(s):
    head = struct.unpack("<7I", recv_exact(s, 28))
    return head, recv_exact(s, head[6] - 28).rstrip(b"\0").decode(errors="replace")


TMP = os.environ.get("TMPDIR", "/tmp")


def script(name, text):
    path = os.path.join(TMP, "script_turns.%d.%s.pel" % (os.getpid(), name))
    with open(path, "w") as f:
        f.write(text)
    return path


RPC, TEL = free_port(), free_port()
log_path = os.path.join(TMP, "script_turns.%d.log" % os.getpid())
log = open(log_path, "w+")
srv = subprocess.Popen([f"{BIN}/pellowserv", "--port", str(RPC), "--no-telnet-defaults", "--telnetport", str(TEL)],
                       stdout=log, stderr=subprocess.STDOUT, env=bench_env())
try:
    keeper = connect(RPC, guard=60)
    check(rpc(keeper, 26, 0, 0, 5)[0][0] == 0, "the keeper's connect")
    probe = rpc(keeper, 33)[0][1]
    rpc(keeper, 20, probe, 0, 0x20000100, 0)

    loop = script("loop", "10 FOR i% = 1 TO 4\n20 FOR j% = 1 TO 300\n30 NEXT j%\n40 WAIT 100\n50 NEXT i%\n"
                          "60 PRINT \"done \" a%\n")
    five = script("five", "PRINT 5\n")
    peek = script("peek", "10 a% = PEEK32 THIS 0xE000ED00\n20 b% = PEEK32 THIS 0xE000ED00\n")
    poke = script("poke", "POKE32 %d 0 0x20000100 0x%X\n" % (probe, MARK))
    forever = script("forever", "WAIT 4294967295\n")

    # Three programs at once: each waits for the one before it, then runs.
    runners = [connect(RPC, guard=120) for _ in range(3)]
    for i, r in enumerate(runners):
        send_op32(r, loop, 11 * (i + 1))
        time.sleep(0.05)
    time.sleep(0.2)
    t0 = time.monotonic()
    h = rpc(keeper, 23, probe, 0, 0xE000ED00)[0]
    check(h[0] == 0 and h[4] == CPUID and time.monotonic() - t0 < 10,
          "a read while three programs queue is answered: %s" % (h,))
    for i, r in enumerate(runners):
        a = 11 * (i + 1)
        try:
            head, text = answer(r)
            check(head[0] == 0 and head[1] == a and text == "done %d\n" % a,
                  "program %d of three: %s %r" % (i + 1, head[:2], text))
        except OSError as e:
            check(False, "program %d of three is not answered: %s" % (i + 1, e))
        r.close()

    # During a telnet WAIT: a script request waits for it and runs; a client that holds the
    # server lock is refused at once instead.
    tel = connect(TEL, guard=60)
    read_until(tel, b"pellow>")
    tel.sendall(b"WAIT 1500\r\n")
    time.sleep(0.3)
    r = connect(RPC, guard=60)
    t0 = time.monotonic()
    send_op32(r, five)
    head, text = answer(r)
    check(head[0] == 0 and text == "5\n", "op 32 during a telnet WAIT: %s %r" % (head[:1], text))
    check(time.monotonic() - t0 > 0.5, "op 32 during a telnet WAIT ran before the WAIT ended")
    check(b"pellow>" in read_until(tel, b"pellow>"), "the telnet WAIT ends")

    tel.sendall(b"WAIT 2000\r\n")
    time.sleep(0.3)
    check(rpc(r, 43)[0][0] == 0, "LOCKSERVER")
    t0 = time.monotonic()
    send_op32(r, five)
    head, text = answer(r)
    check(head[0] == SCRIPT_FAIL and "busy" in text and time.monotonic() - t0 < 10,
          "op 32 of the lock holder during a telnet WAIT: %s %r" % (head[:1], text))
    check(rpc(r, 44)[0][0] == 0, "UNLOCKSERVER")
    check(b"pellow>" in read_until(tel, b"pellow>"), "the telnet WAIT ends after the lock holder's refusal")

    # A client that leaves while its request waits: its program never runs.
    tel.sendall(b"WAIT 2500\r\n")
    time.sleep(0.3)
    x = connect(RPC, guard=60)
    send_op32(x, poke)
    time.sleep(0.3)
    x.close()
    read_until(tel, b"pellow>")
    time.sleep(0.5)
    h = rpc(keeper, 23, probe, 0, 0x20000100)[0]
    check(h[0] == 0 and h[4] != MARK, "the program of a client that left while it waited ran: %s" % (h,))
    send_op32(keeper, five)
    head, text = answer(keeper)
    check(head[0] == 0 and text == "5\n", "op 32 after a waiting client left: %s %r" % (head[:1], text))

    # Op 26 alone: the program keeps the connection's probe and core after its first pause.
    c = connect(RPC, guard=60)
    check(rpc(c, 26, probe, 0, 5)[0][0] == 0, "the connect of the reading client")
    send_op32(c, peek)
    head, text = answer(c)
    check(head[0] == 0 and head[1] == CPUID and head[2] == CPUID and "Error" not in text,
          "PEEK32 THIS twice after op 26: a%%=%#x b%%=%#x %r" % (head[1], head[2], text))
    check(rpc(c, 27)[0][0] == 0, "the reading client's disconnect")
    c.close()

    # The server stops while one program waits for ever and another request waits for it:
    # both end, and the server with them.
    tel.close()
    w1, w2 = connect(RPC, guard=30), connect(RPC, guard=30)
    send_op32(w1, forever)
    time.sleep(0.3)
    send_op32(w2, five)
    time.sleep(0.3)
    check(rpc(keeper, 255)[0][0] == 0, "EXIT")
    check(rpc(keeper, 27)[0][0] == 0xA2, "the last disconnect closes the probe")
    for name, w in (("the waiting program", w1), ("the waiting request", w2)):
        try:
            head, text = answer(w)
            check(head[0] == SCRIPT_FAIL, "%s when the server stops: %s %r" % (name, head[:1], text))
        except (OSError, EOFError):
            pass  # the server went before it answered
    try:
        srv.wait(timeout=30)
    except subprocess.TimeoutExpired:
        check(False, "the server does not stop while script requests wait")
    for path in (loop, five, peek, poke, forever):
        os.unlink(path)
finally:
    if srv.poll() is None:
        srv.kill()
    srv.wait()

if fails:
    log.seek(0)
    print(log.read()[-3000:])
    sys.exit(1)
print("all script-request checks passed")
