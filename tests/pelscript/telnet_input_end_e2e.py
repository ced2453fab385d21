#!/usr/bin/env python3
# The end of a telnet client's input is "no more lines": a client that sends its lines and
# shuts its sending side (as `printf ... | nc -N` does) still gets every line run in order and
# every answer, and its session ends after the last line. A long MEMDUMP stopped by an
# interrupt says where it stopped.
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


tmp = tempfile.mkdtemp()
log = open(os.path.join(tmp, "server.log"), "w+")
srv = subprocess.Popen([f"{BIN}/pellowserv", "--port", str(RPC), "--no-telnet-defaults", "--telnetport", str(TEL)],
                       stdout=log, stderr=subprocess.STDOUT, env=ENV, cwd=tmp)
keeper = None
try:
    # An idle RPC client keeps the server up between the telnet sessions.
    keeper = connect(RPC)
    rpc(keeper, 33)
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
