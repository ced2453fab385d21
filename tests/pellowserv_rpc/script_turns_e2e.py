#!/usr/bin/env python3
# Script requests (op 32) that find the command interpreter taken wait their turn on the real
# probe server: three clients whose programs loop and wait, and one that asks during a telnet
# WAIT, are each answered status 0 with their own output, while ordinary requests of other
# clients are served meanwhile; only a client that holds the server lock is refused. A client
# that leaves while it waits runs nothing; once the exit has been asked for (op 255) a waiting
# request runs nothing and is answered at once, and a server that stops ends the program that
# held the interpreter. A program keeps the probe and core of the connection (op 26) across
# its pauses.
import os, socket, struct, subprocess, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import bench_env, connect, free_port, recv_exact, rpc  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]
SCRIPT_FAIL = 144
CPUID = 0x410FC241  # the bench core's CPUID
MARK = 0x5A5A5A5A
FLAG, LATE = 0x20000104, 0x20000108  # words the programs of the exit check write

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


def telnet_wait(tel, ms):
    """Starts a telnet program that waits `ms`; returns once it holds the interpreter."""
    tel.sendall(b'NEW\r\n10 PRINT "waiting"\r\n20 WAIT %d\r\nRUN\r\n' % ms)
    read_until(tel, b"waiting\n")


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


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
    holds = script("holds", "10 POKE32 %d 0 0x%X 0x%X\n20 WAIT 4294967295\n" % (probe, FLAG, MARK))
    late = script("late", "POKE32 %d 0 0x%X 0x%X\n" % (probe, LATE, MARK))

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
    telnet_wait(tel, 1500)
    r = connect(RPC, guard=60)
    t0 = time.monotonic()
    send_op32(r, five)
    head, text = answer(r)
    check(head[0] == 0 and text == "5\n", "op 32 during a telnet WAIT: %s %r" % (head[:1], text))
    check(time.monotonic() - t0 > 0.5, "op 32 during a telnet WAIT ran before the WAIT ended")
    check(b"pellow>" in read_until(tel, b"pellow>"), "the telnet WAIT ends")

    telnet_wait(tel, 2000)
    check(rpc(r, 43)[0][0] == 0, "LOCKSERVER")
    t0 = time.monotonic()
    send_op32(r, five)
    head, text = answer(r)
    check(head[0] == SCRIPT_FAIL and "busy" in text and time.monotonic() - t0 < 10,
          "op 32 of the lock holder during a telnet WAIT: %s %r" % (head[:1], text))
    check(rpc(r, 44)[0][0] == 0, "UNLOCKSERVER")
    check(b"pellow>" in read_until(tel, b"pellow>"), "the telnet WAIT ends after the lock holder's refusal")

    # A client that leaves while its request waits: its program never runs.
    telnet_wait(tel, 4000)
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

    # EXIT while one program waits for ever and another request waits for it: the waiting
    # request runs nothing and is answered at once, while the server still runs; the last
    # disconnect then stops the server, which ends the program.
    tel.close()
    w1, w2 = connect(RPC, guard=30), connect(RPC, guard=30)
    for word in (FLAG, LATE):
        rpc(keeper, 20, probe, 0, word, 0)
    send_op32(w1, holds)
    check(wait_for(lambda: rpc(keeper, 23, probe, 0, FLAG)[0][4] == MARK, 60),
          "the program that holds the interpreter runs")
    send_op32(w2, late)
    time.sleep(0.5)
    w2.setblocking(False)
    try:
        early = w2.recv(28)
    except BlockingIOError:
        early = b""
    w2.setblocking(True)
    check(early == b"", "a request waits while a program holds the interpreter: %r" % early)
    check(rpc(keeper, 255)[0][0] == 0, "EXIT")
    w2.settimeout(20)
    try:
        head, text = answer(w2)
        check(head[0] == SCRIPT_FAIL and "stopping" in text,
              "the waiting request after EXIT: %s %r" % (head[:1], text))
    except socket.timeout:
        check(False, "the waiting request is not answered within 20 s of EXIT")
    check(rpc(keeper, 23, probe, 0, LATE)[0][4] != MARK, "the waiting request ran its program after EXIT")
    check(rpc(keeper, 27)[0][0] == 0xA2, "the last disconnect closes the probe")
    try:
        head, text = answer(w1)
        check(head[0] == SCRIPT_FAIL, "the waiting program when the server stops: %s %r" % (head[:1], text))
    except (OSError, EOFError):
        pass  # the server went before it answered
    try:
        srv.wait(timeout=30)
    except subprocess.TimeoutExpired:
        check(False, "the server does not stop while script requests wait")
    for path in (loop, five, peek, poke, holds, late):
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
