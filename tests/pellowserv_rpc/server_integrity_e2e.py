#!/usr/bin/env python3
# The real pellowserv on the bench: bounded waits under the server lock (op 18's cap, a
# console program and WAIT that leave RPC clients served, Ctrl-C and a leaving client stop the
# program; a script request's program that never ends leaves the other clients served and
# ends with its client; a long MEMDUMP or MEMSAVE lets clients in and stops on ^C; a client
# that sends on while its program runs is not read ahead without bound, one that reads
# nothing ends its program and session), buffered console lines, HTTP requests refused on a
# telnet port, the life cycle when ports are taken, and the idle lock holder, or one that
# stops reading, that loses the lock.
import json, os, socket, struct, subprocess, sys, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import free_port, recv_exact, rpc  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]


RPC, TEL, RPC2 = free_port(), free_port(), free_port()
fails = []


def check(ok, what):
    if not ok:
        fails.append(what)
        print("FAIL:", what, flush=True)


ENV = dict(os.environ)
if os.environ.get("PELLOW_SIM_PRELOAD"):
    ENV["LD_PRELOAD"] = os.environ["PELLOW_SIM_PRELOAD"]


def start(port, telnet, log):
    return subprocess.Popen([f"{BIN}/pellowserv", "--port", str(port), "--no-telnet-defaults",
                             "--telnetport", str(telnet)], stdout=log, stderr=subprocess.STDOUT, env=ENV)


def connect(port, guard=20):
    for _ in range(200):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=guard)
            return s
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def read_until(s, marker, after=b""):
    """Reads until marker appears (after the text `after`, when given)."""
    data = b""
    while marker not in data[data.find(after) + len(after):] if after in data else True:
        c = s.recv(4096)
        if not c:
            return data, False
        data += c
    return data, True


def first_client():
    """The RPC client the checks share: connected, its probe found."""
    a = connect(RPC)
    st = rpc(a, 26, 0, 0, 5)[0][0]
    check(st == 0, f"connect: status {st:#x}")
    return a, rpc(a, 33)[0][1]


log = open(os.path.join(os.environ.get("TMPDIR", "/tmp"), f"integrity_e2e.{os.getpid()}.log"), "w+")
srv = start(RPC, TEL, log)
try:
    a, probe = first_client()

    # Op 18: a pulse past the cap is refused untouched; a normal one works.
    check(rpc(a, 18, probe, 60000)[0][0] == 0x40, "op 18 of 60000 ms answers 0x40")
    check(rpc(a, 18, probe, 20)[0][0] == 0, "op 18 of 20 ms answers 0")
    rpc(a, 20, probe, 0, 0x20000000, 0x12345678)

    t = connect(TEL)
    read_until(t, b"pellow>")
    # Two lines in one segment both run; a line split over two segments runs once.
    t.sendall(b"PRINT 11\r\nPRINT 22\r\n")
    out, _ = read_until(t, b"pellow>", after=b"22")
    check(b"11" in out, "two lines in one segment: both run")
    t.sendall(b"PRI")
    time.sleep(0.2)
    t.sendall(b"NT 33\r\n")
    out, _ = read_until(t, b"pellow>")
    check(out.count(b"33") == 1, f"split line runs once: {out!r}")

    # A program that never ends leaves RPC clients served, and ^C stops it.
    t.sendall(b"10 GOTO 10\r\nRUN\r\n")
    time.sleep(0.3)
    for i in range(20):
        h = rpc(a, 23, probe, 0, 0x20000000)[0]
        check(h[0] == 0 and h[4] == 0x12345678, f"RPC read {i} while a program runs: {h}")
    t.sendall(b"\x03")
    out, ok = read_until(t, b"pellow>", after=b"Break")
    check(ok and b"Break" in out, f"^C stops the program: {out!r}")

    # WAIT runs without the server mutex: an RPC request is answered before it ends.
    t.sendall(b"WAIT 8000\r\n")
    time.sleep(0.3)
    check(rpc(a, 23, probe, 0, 0x20000000)[0][0] == 0, "RPC read during WAIT")
    t.setblocking(False)
    try:
        early = t.recv(100)
    except BlockingIOError:
        early = b""
    t.setblocking(True)
    check(b"pellow>" not in early, "the RPC reply came before the WAIT ended")
    t.sendall(b"\xff\xf4")  # telnet Interrupt Process
    out, ok = read_until(t, b"pellow>")
    check(ok, "IAC IP ends the WAIT")

    # A client that leaves while its program runs frees the console.
    t.sendall(b"RUN\r\n")
    time.sleep(0.3)
    t.close()
    t = connect(TEL)
    try:
        out, ok = read_until(t, b"pellow>")
    except OSError:  # no prompt within the connection's 20 s guard
        ok = False
    check(ok, "a client that left while its program ran frees the console: the next telnet client gets no "
              "prompt within 20 s")
    t.close()
    if ok:
        check(rpc(a, 23, probe, 0, 0x20000000)[0][0] == 0, "RPC read after the client left")
    else:
        # The program holds the console for good: the rows below get a server of their own.
        a.close()
        srv.kill()
        srv.wait()
        srv = start(RPC, TEL, log)
        a, probe = first_client()
        rpc(a, 20, probe, 0, 0x20000000, 0x12345678)

    # A client that sends line after line while its program runs for ever: the server reads
    # ahead only so far, so its memory stays bounded; the client's end still ends the program.
    def rss_kb(pid):
        with open(f"/proc/{pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

    t = connect(TEL)
    read_until(t, b"pellow>")
    t.sendall(b"RUN\r\n")
    time.sleep(0.3)
    before = rss_kb(srv.pid)
    t.settimeout(0.5)
    sent, t0 = 0, time.monotonic()
    while sent < 8 << 20 and time.monotonic() - t0 < 10:
        try:
            sent += t.send(b"\n" * (1 << 20))
        except socket.timeout:
            pass
    grown = rss_kb(srv.pid) - before
    check(grown < 48 << 10, f"lines sent during a program: the server grew {grown} kB after {sent} bytes")
    t.close()
    t = connect(TEL)
    out, ok = read_until(t, b"pellow>")
    check(ok, "the console serves a new client after the sending one left")
    t.close()

    # A telnet client whose program prints for ever while it reads nothing: RPC clients are
    # answered at once, and once the client has taken nothing for the send time-out its
    # program ends and its session closes, so the port serves the next client.
    t = socket.socket()
    t.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    t.settimeout(20)
    t.connect(("127.0.0.1", TEL))
    read_until(t, b"pellow>")
    t.sendall(b'NEW\r\n10 PRINT "' + b"p" * 200 + b'"\r\n20 GOTO 10\r\nRUN\r\n')
    fast, t0 = 0, time.monotonic()
    while fast < 2 and time.monotonic() - t0 < 120:
        time.sleep(1)
        t1 = time.monotonic()
        h = rpc(a, 23, probe, 0, 0x20000000)[0]
        fast = fast + 1 if h[0] == 0 and time.monotonic() - t1 < 2 else 0
    check(fast == 2, "RPC requests are answered at once while a telnet client reads nothing")
    n = connect(TEL, guard=60)
    try:
        _, closed = read_until(n, b"pellow>")
    except OSError:  # no prompt within the connection's 60 s guard
        closed = False
    check(closed, "the session of a telnet client that stopped reading is closed: the next telnet client gets "
                  "its prompt")
    n.close()
    t.close()

    # A script request (op 32) whose program never ends, or waits for ever: the other
    # clients and the console are served meanwhile, and the program ends with its client,
    # so the next script request runs.
    tmp = os.environ.get("TMPDIR", "/tmp")
    scripts = {}
    for name, text in (("loop", "10 GOTO 10\n"), ("wait", "WAIT 4294967295\n"), ("print", "PRINT 5\n")):
        scripts[name] = os.path.join(tmp, f"integrity_e2e.{os.getpid()}.{name}.pel")
        with open(scripts[name], "w") as f:
            f.write(text)

    def op32(sock, script):
        payload = b"\0" + script.encode() + b"\0"
        sock.sendall(struct.pack("<7I", 32, 0, 0, 0, 0, 0, 28 + len(payload)) + payload)

    for name in ("loop", "wait"):
        r32 = connect(RPC)
        op32(r32, scripts[name])
        time.sleep(0.5)
        b = connect(RPC, guard=10)
        try:
            h = rpc(b, 23, probe, 0, 0x20000000)[0]
            check(h[0] == 0 and h[4] == 0x12345678, f"op 32 {name}: another client's read is answered: {h}")
        except OSError as e:
            check(False, f"op 32 {name}: another client's read is not answered: {e}")
        r32.close()
        try:
            # The program notices its client's end at its next statement or within its wait.
            for _ in range(50):
                op32(b, scripts["print"])
                head = struct.unpack("<7I", recv_exact(b, 28))
                body = recv_exact(b, head[6] - 28)
                if b"busy" not in body:
                    break
                time.sleep(0.2)
            check(head[0] == 0 and body.startswith(b"5"), f"op 32 {name}: the next script runs: {head} {body!r}")
        except OSError as e:
            check(False, f"op 32 {name}: the program went on after its client left: {e}")
        b.close()
    for path in scripts.values():
        os.unlink(path)

    # What a browser sends to the port runs nothing and closes the connection.
    h = connect(TEL)
    h.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 9\r\n\r\nPROBELIST" % TEL)
    rest, _ = read_until(h, b"never")
    h.close()
    check(b"Probe" not in rest, f"HTTP request ran something: {rest!r}")
    check(rpc(a, 60)[0][0] == 0, "server serves after the HTTP request")

    # A taken RPC port ends a second server with status 1; another RPC port serves beside
    # the first server, without the telnet port the first one holds.
    r = subprocess.run([f"{BIN}/pellowserv", "--port", str(RPC), "--no-telnet-defaults"], capture_output=True,
                       text=True, timeout=30, env=ENV)
    check(r.returncode == 1 and "failed to bind" in r.stderr, f"taken RPC port: rc {r.returncode} {r.stderr!r}")
    log2 = open(log.name + ".2", "w+")
    srv2 = start(RPC2, TEL, log2)
    b = connect(RPC2)
    check(rpc(b, 60)[0][0] == 0, "second server on another RPC port serves")
    b.close()
    srv2.wait(timeout=30)
    log2.seek(0)
    text2 = log2.read()
    check("serving without telnet port" in text2, f"second server warns about the telnet port: {text2!r}")
    check(srv2.returncode == 0, f"second server ends with 0 after its client: {srv2.returncode}")

    # A lock holder that sends nothing for 30 s loses the lock and its session.
    c = connect(RPC, guard=60)
    check(rpc(c, 43)[0][0] == 0, "LOCKSERVER")
    a.settimeout(60)
    h = rpc(a, 23, probe, 0, 0x20000000)[0]  # waits until the holder is dropped
    check(h[0] == 0, "another client is served after the idle holder lost the lock")
    c.settimeout(5)
    try:
        gone = c.recv(1) == b""
    except OSError:
        gone = True
    check(gone, "the idle holder's session is closed")
    c.close()

    # A lock holder that sends requests but stops reading their replies: the server's send
    # waits at most the idle limit, then the holder loses the lock and its session.
    f = connect(RPC, guard=60)
    f.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    check(rpc(f, 43)[0][0] == 0, "LOCKSERVER of the holder that stops reading")
    f.setblocking(False)
    flood = struct.pack("<7I", 39, probe, 0, 0x20000000, 16384, 0, 28)
    stalled_since = None
    t0 = time.monotonic()
    while time.monotonic() - t0 < 20 and (stalled_since is None or time.monotonic() - stalled_since < 1):
        try:
            f.send(flood)
            stalled_since = None
        except BlockingIOError:
            stalled_since = stalled_since or time.monotonic()
            time.sleep(0.05)
    a.settimeout(150)
    try:
        h = rpc(a, 23, probe, 0, 0x20000000)[0]
        check(h[0] == 0, f"another client is served after the holder that stopped reading lost the lock: {h}")
    except OSError as e:
        check(False, f"the holder that stopped reading kept the server lock: {e}")
    f.close()
    a.close()
    srv.wait(timeout=30)
finally:
    if srv.poll() is None:
        srv.kill()

# A dump of 64 MiB (minutes of output) on a board with a large external RAM: RPC clients are
# answered between its chunks, and ^C ends it at once.
if os.environ.get("SIMPROBE_CONFIG"):
    with open(os.environ["SIMPROBE_CONFIG"]) as f:
        board = json.load(f)
    board["targets"][0]["memory"].append({"kind": "ram", "name": "ext", "base": "0x60000000", "size": "64M"})
    board_path = log.name + ".board.json"
    with open(board_path, "w") as f:
        json.dump(board, f)
    ENV["SIMPROBE_CONFIG"] = board_path
    RPC3, TEL3 = free_port(), free_port()
    log3 = open(log.name + ".3", "w+")
    srv3 = start(RPC3, TEL3, log3)
    try:
        t = connect(TEL3, guard=60)
        read_until(t, b"pellow>")
        for line in (b"PROBELIST", b"PROBEOPENBYINDEX 1", b"WIRESWDCONNECT 1", b"CORECONFIG 1"):
            t.sendall(line + b"\r\n")
            read_until(t, b"pellow>")
        dump = {"data": b"", "done": False}

        def drain():
            # The console reads the dump as it comes, so only the server mutex can hold it up.
            try:
                while not dump["data"].endswith(b"pellow>"):
                    c = t.recv(1 << 20)
                    if not c:
                        break
                    dump["data"] = dump["data"][-4096:] + c
            except OSError:
                pass
            dump["done"] = True

        reader = threading.Thread(target=drain, daemon=True)
        t.sendall(b"MEMDUMP 1 0 0x60000000 0x4000000\r\n")
        reader.start()
        time.sleep(1.0)
        b = connect(RPC3, guard=15)
        try:
            check(rpc(b, 33)[0][0] == 0, "an RPC request during a long MEMDUMP is answered")
        except OSError as e:
            check(False, f"an RPC request during a long MEMDUMP is not answered: {e}")
        b.close()
        t.sendall(b"\x03")
        reader.join(30)
        check(dump["done"] and dump["data"].endswith(b"pellow>") and b"63FFFFF0" not in dump["data"],
              f"^C ends a long MEMDUMP: {dump['data'][-120:]!r}")
        t.close()
    finally:
        srv3.kill()
        srv3.wait()
        os.unlink(board_path)

# A MEMSAVE of 32 KiB over a link with USB timing reads for seconds, one byte at a time: RPC
# clients are answered meanwhile, and ^C ends it with its failure before the file is written.
if os.environ.get("SIMPROBE_CONFIG"):
    with open(os.environ["SIMPROBE_CONFIG"]) as f:
        board = json.load(f)
    board["usb_timing"] = {"enabled": True}
    board_path = log.name + ".timed.json"
    with open(board_path, "w") as f:
        json.dump(board, f)
    ENV["SIMPROBE_CONFIG"] = board_path
    RPC4, TEL4 = free_port(), free_port()
    log4 = open(log.name + ".4", "w+")
    srv4 = start(RPC4, TEL4, log4)
    saved = log.name + ".memsave.bin"
    try:
        t = connect(TEL4, guard=60)
        read_until(t, b"pellow>")
        for line in (b"PROBELIST", b"PROBEOPENBYINDEX 1", b"WIRESWDCONNECT 1", b"CORECONFIG 1"):
            t.sendall(line + b"\r\n")
            read_until(t, b"pellow>")
        t.sendall(b'MEMSAVE 1 0 "' + saved.encode() + b'" 0x20000000 32768\r\n')
        time.sleep(1.0)
        b = connect(RPC4, guard=15)
        t1 = time.monotonic()
        try:
            h = rpc(b, 33)[0]
            check(h[0] == 0 and time.monotonic() - t1 < 10, "an RPC request during a long MEMSAVE is answered")
        except OSError as e:
            check(False, f"an RPC request during a long MEMSAVE is not answered: {e}")
        b.close()
        t.sendall(b"\x03")
        out, ok = read_until(t, b"pellow>", after=b"Filename")
        check(ok and b"Error: Could not write memory to file" in out, f"^C ends a MEMSAVE with its failure: {out!r}")
        check(not os.path.exists(saved), "a MEMSAVE ended by ^C writes no file")
        t.sendall(b"LASTERROR\r\n")
        out, _ = read_until(t, b"pellow>")
        check(b"0x204" in out, f"a MEMSAVE ended by ^C leaves its last error: {out!r}")
        t.close()
    finally:
        srv4.kill()
        srv4.wait()
        os.unlink(board_path)
        if os.path.exists(saved):
            os.unlink(saved)

log.seek(0)
text = log.read()
check("security: HTTP request on telnet port" in text, "the HTTP refusal is logged")
check("held the server lock 30 s" in text, "the idle holder is logged")
check("without reading its reply" in text, "the holder that stopped reading is logged")
if fails:
    print(text)
sys.exit(1 if fails else 0)
