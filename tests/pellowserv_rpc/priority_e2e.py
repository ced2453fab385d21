#!/usr/bin/env python3
# Priority 0 through the real probe server, seen from its clients and from its telnet
# console (PROBESTATUS): a claim on a core that another client holds at priority 0 is refused
# and counts nothing, also while the holder's is the probe's only connection; another
# client's connect and disconnect at priority 5 leave the claim standing; a holder that
# closes without op 27 leaves its connection but takes its claim along, so a new claim is
# granted while a third client keeps the server running; a client's op 27 takes along only the
# priority of the connection it ends (whichever order it connected in), and a core keeps the
# strongest priority a client holds there; a probe unplugged and plugged back takes its
# clients' connections along, so an op 27 of one of them afterwards lowers nobody's count.
# A probe closed by a lost link keeps its counts for the reconnect, and with them the claims
# of the clients that are left: an op 27 or a client's end meanwhile takes along only its
# own claim, and a comparator its client held is disarmed at the reconnect and granted again.
import os, re, socket, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import free_port, rpc_head as rpc, bench_env  # noqa: E402
from bench_ctl import ctl  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]
TAKEN = 0xB0
IN_USE = 0xAF  # the end of a connection the session does not hold


def client(port):
    for _ in range(600):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=60)
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def read_until(s, marker, timeout=60):
    s.settimeout(timeout)
    got = b""
    while not got.endswith(marker):
        c = s.recv(4096)
        if not c:
            break
        got += c
    return got.decode(errors="replace")


RPC, TEL = free_port(), free_port()
ENV = bench_env()
ENV["SIMPROBE_CTL"] = "@priority-e2e-%d" % os.getpid()
log_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "priority_e2e.%d.log" % os.getpid())
log = open(log_path, "w+")
srv = subprocess.Popen([f"{BIN}/pellowserv", "--port", str(RPC), "--no-telnet-defaults", "--telnetport", str(TEL)],
                       stdout=log, stderr=subprocess.STDOUT, env=ENV)
fails = []


def check(ok, what):
    if not ok:
        fails.append(what)


try:
    keeper = client(RPC)  # keeps the server running; connects nothing
    holder = client(RPC)
    check(rpc(holder, 26, 0, 0, 0)[0] == 0, "the first claim of priority 0")
    probe = rpc(holder, 33)[1]
    console = client(TEL)
    read_until(console, b"pellow>")

    def status():
        console.sendall(b"PROBESTATUS %d\r\n" % probe)
        text = read_until(console, b"pellow>")
        core = re.search(r"CoreReferenceCount = (\d+)\s+HighestPriority = (\d+)", text)
        total = re.search(r"\nReference Count = (\d+)", text)
        return (int(total.group(1)) if total else None, int(core.group(1)) if core else None,
                int(core.group(2)) if core else None)

    check(status() == (1, 1, 0), "console after the claim: %s" % (status(),))
    second = client(RPC)
    check(rpc(second, 26, probe, 0, 0)[0] == TAKEN, "a second claim while the holder's is the only connection")
    check(status() == (1, 1, 0), "console after the refused claim: %s" % (status(),))

    sharer = client(RPC)
    check(rpc(sharer, 26, probe, 0, 5)[0] == 0, "a connect at priority 5 next to the holder")
    check(status() == (2, 2, 0), "console with the sharer: %s" % (status(),))
    check(rpc(sharer, 27)[0] == 0, "the sharer's disconnect")
    check(status() == (1, 1, 0), "console after the sharer's disconnect: %s" % (status(),))
    check(rpc(second, 26, probe, 0, 0)[0] == TAKEN, "a claim after the sharer left")

    holder.close()  # ends without op 27
    deadline = time.monotonic() + 20
    while status() != (1, 1, 255) and time.monotonic() < deadline:
        time.sleep(0.1)
    check(status() == (1, 1, 255), "console after the holder ended without op 27: %s" % (status(),))
    check(rpc(second, 26, probe, 0, 0)[0] == 0, "a claim after the holder ended without op 27")
    check(status() == (2, 2, 0), "console after the new claim: %s" % (status(),))
    check(rpc(second, 27)[0] == 0, "the new holder's disconnect")

    def settles(want, what, seconds=20):
        """Waits (bounded) for the console's counts and priority to read `want`."""
        deadline = time.monotonic() + seconds
        while status() != want and time.monotonic() < deadline:
            time.sleep(0.1)
        check(status() == want, "%s: %s, want %s" % (what, status(), want))

    # One client connects the core twice at two priorities and ends the newer connection with
    # op 27: only that connection's priority goes; the other client's claim of priority 0 is
    # refused while the client still holds priority 0.
    for first, newer, left, claim in ((5, 0, 5, 0), (0, 5, 0, TAKEN)):
        row = "connected at %d then %d" % (first, newer)
        total, cores, _ = status()
        dual = client(RPC)
        check(rpc(dual, 26, probe, 0, first)[0] == 0 and rpc(dual, 26, probe, 0, newer)[0] == 0, row + ": both connect")
        check(status() == (total + 2, cores + 2, 0), "%s: console %s" % (row, status(),))
        check(rpc(dual, 27)[0] == 0, row + ": op 27 of the newer connection")
        check(status() == (total + 1, cores + 1, left), "%s, op 27: the core keeps priority %d: %s" % (row, left, status()))
        got = rpc(second, 26, probe, 0, 0)[0]
        check(got == claim, "%s, op 27: another client's claim answers 0x%X (0x%X)" % (row, claim, got))
        if got == 0:
            check(rpc(second, 27)[0] == 0, row + ": the other client's disconnect")
        dual.close()  # its connection stays counted, its claim goes
        settles((total + 1, cores + 1, 255), row + ": after the client closed")

    # A holds the core at priority 0 and 5; B connects at 5 and ends that with op 27: the core
    # stays at A's strongest priority and C's claim of priority 0 is refused.
    total, cores, _ = status()
    a, b, c = client(RPC), client(RPC), client(RPC)
    check(rpc(a, 26, probe, 0, 0)[0] == 0 and rpc(a, 26, probe, 0, 5)[0] == 0, "A connects at 0 and 5")
    check(rpc(b, 26, probe, 0, 5)[0] == 0 and rpc(b, 27)[0] == 0, "B connects at 5 and ends it with op 27")
    check(status() == (total + 2, cores + 2, 0), "after B's op 27 the core stays at A's priority 0: %s" % (status(),))
    check(rpc(c, 26, probe, 0, 0)[0] == TAKEN, "C's claim of priority 0 while A holds it is refused")
    for x in (a, b, c):
        x.close()
    settles((total + 2, cores + 2, 255), "after A, B and C closed")

    # The probe is unplugged and plugged back while A and B hold it: their connections went
    # with it. A connects again at priority 0; B's op 27 of its old connection lowers nothing
    # and answers as for a connection it does not hold; C's claim of priority 0 is refused.
    def log_count(text):
        with open(log_path, errors="replace") as f:
            return f.read().count(text)

    def logged_again(what, before, seconds=60):
        deadline = time.monotonic() + seconds
        while log_count(what) <= before and time.monotonic() < deadline:
            time.sleep(0.1)
        return log_count(what) > before

    a, b, c = client(RPC), client(RPC), client(RPC)
    check(rpc(a, 26, probe, 0, 5)[0] == 0 and rpc(b, 26, probe, 0, 5)[0] == 0, "A and B connect before the unplug")
    detached, attached = log_count("DEVICE DETACH"), log_count("DEVICE ATTACH")
    ctl(ENV["SIMPROBE_CTL"], "detach SIM0001")
    check(logged_again("DEVICE DETACH", detached), "the server reports the unplug")
    ctl(ENV["SIMPROBE_CTL"], "attach SIM0001")
    check(logged_again("DEVICE ATTACH", attached), "the server reports the probe plugged back")
    check(rpc(a, 26, probe, 0, 0)[0] == 0, "A's claim of priority 0 on the probe plugged back")
    check(status() == (1, 1, 0), "console after A's claim on the probe plugged back: %s" % (status(),))
    got = rpc(b, 27)[0]
    check(got == IN_USE, "B's op 27 of its connection from before the unplug answers 0x%X (0x%X)" % (IN_USE, got))
    check(status() == (1, 1, 0), "console after B's op 27 of its old connection: %s" % (status(),))
    got = rpc(c, 26, probe, 0, 0)[0]
    check(got == TAKEN, "C's claim of priority 0 while A holds it after the replug (0x%X)" % got)
    for x in (a, b, c):
        x.close()

    # The probe stops answering: the reader's next read closes it ("does not answer in step"),
    # its counts and core table kept; the fault is then cleared, and the next op 26 reopens it.
    def lose_link(reader):
        lost = log_count("does not answer in step")
        ctl(ENV["SIMPROBE_CTL"], 'fault {"fault":"no_reply","count":0}')
        rpc(reader, 23, probe, 0, 0xE000ED00)
        closed = logged_again("does not answer in step", lost)
        ctl(ENV["SIMPROBE_CTL"], 'fault {"clear":true}')
        return closed

    def rpc_active():
        console.sendall(b"CONNECTIONS\r\n")
        m = re.search(r"(\d+) RPC connections active", read_until(console, b"pellow>"))
        return int(m.group(1)) if m else -1

    def active_settles(want, what, seconds=30):
        deadline = time.monotonic() + seconds
        while rpc_active() != want and time.monotonic() < deadline:
            time.sleep(0.05)
        check(rpc_active() == want, "%s: %d RPC sessions (%d)" % (what, want, rpc_active()))

    def ends(sock, what):
        """Closes a client and waits (bounded) until the server has ended its session; every
        other client has had a request answered, so its session is counted already."""
        before = rpc_active()
        sock.close()
        active_settles(before - 1, what + ": the server ends the session")

    # The clients closed above have gone; keeper, second and sharer stay.
    active_settles(3, "before the link cases")

    # A holds the core at priority 0, B at 5; the link is lost; B's op 27 takes only B's claim:
    # C's claim of priority 0 is refused while A holds it.
    a, b, c = client(RPC), client(RPC), client(RPC)
    check(rpc(a, 26, probe, 0, 0)[0] == 0 and rpc(b, 26, probe, 0, 5)[0] == 0, "link: A connects at 0, B at 5")
    check(lose_link(a), "link: the probe that stops answering is closed")
    check(rpc(b, 27)[0] == 0, "link lost: B's op 27")
    got = rpc(c, 26, probe, 0, 0)[0]
    check(got == TAKEN, "link lost, B's op 27: C's claim of priority 0 while A holds it is refused (0x%X)" % got)
    check(status()[2] == 0, "link lost, B's op 27: the reopened core keeps A's priority 0: %s" % (status(),))
    for x in (a, b, c):
        ends(x, "link: a client closes")

    # The same, but A, the only holder of priority 0, ends during the loss: the core keeps B's
    # priority 5 and C's claim of priority 0 is granted at the reopen.
    a, b, c = client(RPC), client(RPC), client(RPC)
    check(rpc(a, 26, probe, 0, 0)[0] == 0 and rpc(b, 26, probe, 0, 5)[0] == 0, "link again: A at 0, B at 5")
    rpc(c, 33)
    check(lose_link(a), "link again: the probe that stops answering is closed")
    ends(a, "link lost, A closes")
    check(status()[2] == 5, "link lost, A ended: the closed probe's core keeps B's priority 5: %s" % (status(),))
    got = rpc(c, 26, probe, 0, 0)[0]
    check(got == 0, "link lost, A ended: C's claim of priority 0 is granted at the reopen (0x%X)" % got)
    for x in (b, c):
        ends(x, "link again: a client closes")

    # B reserves comparator 3 and arms it; the link is lost; B's client closes. At the reopen
    # the comparator is disarmed and another client is granted it.
    COMP3, FUNCTION3 = 0xE0001050, 0xE0001058
    b, d = client(RPC), client(RPC)
    check(rpc(b, 26, probe, 0, 5)[0] == 0 and rpc(b, 28, probe, 0, 3)[0] == 0, "B connects and reserves comparator 3")
    rpc(d, 33)
    rpc(b, 20, probe, 0, COMP3, 0x20000000)
    rpc(b, 20, probe, 0, FUNCTION3, 6)  # a write watch
    h = rpc(b, 23, probe, 0, FUNCTION3)
    check(h[0] == 0 and h[4] & 0xF == 6, "B arms comparator 3: FUNCTION3 reads %s" % (h,))
    check(lose_link(b), "link with a comparator: the probe that stops answering is closed")
    ends(b, "link lost, B with comparator 3 closes")
    check(rpc(d, 26, probe, 0, 5)[0] == 0, "after B ended, another client reopens the probe")
    got = rpc(d, 28, probe, 0, 3)[0]
    check(got == 0, "after the reopen, another client's op 28 is granted comparator 3 (0x%X)" % got)
    h = rpc(d, 23, probe, 0, FUNCTION3)
    check(h[0] == 0 and h[4] == 0, "after the reopen, B's watch is disarmed: FUNCTION3 reads %s" % (h,))
    rpc(d, 29, probe, 0, 3)
    d.close()

    console.close()
    sharer.close()
    second.close()
    keeper.close()
finally:
    srv.kill()
    srv.wait()

if fails:
    with open(log_path) as f:
        print(f.read()[-3000:])
    print("\n".join(fails))
    sys.exit(1)
print("all priority checks passed")
