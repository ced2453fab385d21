#!/usr/bin/env python3
# The end of a telnet client's input is "no more lines": a client that sends its lines and
# shuts its sending side (as `printf ... | nc -N` does) still gets every line run in order and
# every answer, and its session ends after the last line. A long MEMDUMP stopped by an
# interrupt says where it stopped. A client that closes its socket while the program of its
# last line runs silently is seen to have left (the port serves the next client and EXIT ends
# the server), while one that only shut its sending side and still reads finds nothing in its
# stream but the answers.
import os, shutil, socket, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import connect, free_port, rpc  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]
ENV = dict(os.environ)
if os.environ.get("PELLOW_SIM_PRELOAD"):
    ENV["LD_PRELOAD"] = os.environ["PELLOW_SIM_PRELOAD"]
else:
    print("no bench: skipped")
    sys.exit(77)

RPC, TEL = free_port(), free_port()
fails = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        fails.append(what)


def read_to_end(s, limit=120):
    """Everything the server sends until it closes the connection (None when it does not)."""
    data = b""
    deadline = time.monotonic() + limit
    s.settimeout(5)
    while time.monotonic() < deadline:
        try:
            c = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not c:
            return data.decode(errors="replace")
        data += c
    return None


def half_closed(lines, tail=b""):
    """Sends the lines (and `tail`), shuts the sending side and reads all answers."""
    s = connect(TEL)
    s.sendall(b"".join(l.encode() + b"\r\n" for l in lines) + tail)
    s.shutdown(socket.SHUT_WR)
    try:
        return read_to_end(s)
    finally:
        s.close()


# How long a client that closed may hold the port: its end is looked up within seconds.
LEFT_BOUND = 30


def prompted(s, limit, count=1):
    """Reads until the count-th prompt; the seconds it took, or None when it does not come."""
    t0 = time.monotonic()
    data = b""
    s.settimeout(1)
    while time.monotonic() - t0 < limit and data.count(b"pellow>") < count:
        try:
            c = s.recv(4096)
        except socket.timeout:
            continue
        if not c:
            return None
        data += c
    return time.monotonic() - t0 if data.count(b"pellow>") >= count else None


def next_client_served(what):
    """A new client gets its prompt within LEFT_BOUND s after `what` left, and quits; when it
    does not, the server (its port held for good) is started anew for the rows after."""
    global srv, keeper
    s = connect(TEL)
    took = prompted(s, LEFT_BOUND)
    check(took is not None, "%s: the next telnet client gets its prompt within %d s (%s)"
          % (what, LEFT_BOUND, "%.1f s" % took if took is not None else "none"))
    if took is not None:
        s.sendall(b"quit\r\n")
    s.close()
    if took is None:
        keeper.close()
        srv.kill()
        srv.wait()
        srv, keeper = serve()


def serve():
    srv = subprocess.Popen([f"{BIN}/pellowserv", "--port", str(RPC), "--no-telnet-defaults", "--telnetport", str(TEL)],
                           stdout=log, stderr=subprocess.STDOUT, env=ENV, cwd=tmp)
    # An idle RPC client keeps the server up between the telnet sessions.
    keeper = connect(RPC)
    rpc(keeper, 33)
    return srv, keeper


tmp = tempfile.mkdtemp()
log = open(os.path.join(tmp, "server.log"), "w+")
srv, keeper = None, None
try:
    srv, keeper = serve()
    saved = os.path.join(tmp, "m.bin")
    out = half_closed(["PROBEOPENBYINDEX 1", "WIRESWDCONNECT 1", "CORECONFIG 1",
                       f'MEMSAVE 1 0 "{saved}" 0x20000000 1000',
                       "MEMDUMP 1 0 0x20000000 40000",
                       "PRINT 1", "WAIT 50", 'PRINT "end"'])
    check(out is not None, "half-closed client: the session ends after its last line")
    out = (out or "").replace("\r", "").replace("pellow>", "")
    check(os.path.exists(saved) and os.path.getsize(saved) == 1000,
          "half-closed client: MEMSAVE 1000 writes its file (%d bytes)"
          % (os.path.getsize(saved) if os.path.exists(saved) else -1))
    dumped = [l for l in out.split("\n") if l[8:11] == ":  " and l[:2] == "20"]
    check(len(dumped) == 2500 and dumped[-1].startswith("20009C30:"),
          "half-closed client: MEMDUMP of 40000 bytes gives every line (%d)" % len(dumped))
    check("Error" not in out, "half-closed client: no error (%r)" % [l for l in out.split("\n") if "Error" in l])
    tail = out[out.rfind("20009C30:"):]
    check("\n1\n" in tail and "\nend\n" in tail and tail.index("\n1\n") < tail.index("\nend\n"),
          "half-closed client: the lines after the dump run in order (%r)" % tail[-80:])

    # A whole flash dump (16 chunks) stopped by an interrupt sent right behind its line.
    s = connect(TEL)
    s.sendall(b"MEMDUMP 1 0 0 0x80000\r\n\xff\xf4")
    s.sendall(b'PRINT "after"\r\n')
    s.shutdown(socket.SHUT_WR)
    try:
        out = (read_to_end(s) or "").replace("\r", "").replace("pellow>", "")
    finally:
        s.close()
    check("Error: MEMDUMP interrupted at 00008000 - 491520 of 524288 bytes not dumped" in out,
          "interrupted MEMDUMP says so (%r)" % [l for l in out.split("\n") if "MEMDUMP" in l or "Error" in l])
    check("\nafter\n" in out, "interrupted MEMDUMP: the next line runs")
    check(srv.poll() is None, "the server runs on")

    # A client that closes while the program of its last line runs silently, in a wait or
    # from statement to statement: one that closes at once after a last line without a line
    # end (`printf 'WAIT 600000' | nc -q0 ...` once nc has read the prompt), and one that
    # shuts its sending side, reads all there is (urgent data inline) and only then closes.
    def started(setup):
        """A new client that has sent the setup lines and read their answers."""
        s = connect(TEL)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_OOBINLINE, 1)
        s.sendall(b"".join(l + b"\r\n" for l in setup))
        prompted(s, 30, 1 + len(setup))
        return s

    for setup, program, what in (([], b"WAIT 600000", "a wait"),
                                 ([b"NEW", b"10 GOTO 10"], b"RUN", "an endless loop")):
        s = started(setup)
        s.sendall(program)
        s.close()
        next_client_served("%s run by a last line without a line end, the client closed at once" % what)

        s = started(setup)
        s.sendall(program + b"\r\n")
        s.shutdown(socket.SHUT_WR)
        s.settimeout(3)
        try:
            while s.recv(100):
                pass
        except socket.timeout:
            pass
        s.close()
        next_client_served("%s, the client half-closed, read on for 3 s and closed" % what)

    # A half-closed client that still reads (urgent data inline, as a plain reader may) stays
    # served through its program's wait, and its stream holds the answers and nothing else.
    s = connect(TEL)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_OOBINLINE, 1)
    prompted(s, 30)
    s.sendall(b"WAIT 3000\r\nPRINT 7\r\n")
    s.shutdown(socket.SHUT_WR)
    try:
        raw = read_to_end(s, 60)
    finally:
        s.close()
    check((raw or "").replace("\r", "") == "pellow>7\npellow>", "a half-closed client reading inline gets the answers and no stray byte (%r)"
          % raw)

    # EXIT from the next client ends the server.
    s = connect(TEL)
    prompted(s, 30)
    s.sendall(b"exit\r\n")
    try:
        srv.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass
    s.close()
    check(srv.poll() is not None, "EXIT from a telnet client ends the server")
finally:
    if keeper:
        keeper.close()
    if srv.poll() is None:
        srv.kill()
    srv.wait()
if fails:
    log.seek(0)
    print(log.read()[-3000:])
shutil.rmtree(tmp, ignore_errors=True)
sys.exit(1 if fails else 0)
