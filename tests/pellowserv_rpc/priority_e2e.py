#!/usr/bin/env python3
# Priority 0 through the real probe server, seen from its clients and from its telnet
# console (PROBESTATUS): a claim on a core that another client holds at priority 0 is refused
# and counts nothing, also while the holder's is the probe's only connection; another
# client's connect and disconnect at priority 5 leave the claim standing; a holder that
# closes without op 27 leaves its connection but takes its claim along, so a new claim is
# granted while a third client keeps the server running; a client's op 27 takes along only the
# priority of the connection it ends.
import os, re, socket, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import free_port, rpc_head as rpc, bench_env  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]
TAKEN = 0xB0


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

    # One client connects the core at priority 5, then at priority 0, and ends the priority-0
    # connection with op 27: that claim goes with it, the priority-5 one stays.
    dual = client(RPC)
    check(rpc(dual, 26, probe, 0, 5)[0] == 0, "a connect at priority 5")
    check(rpc(dual, 26, probe, 0, 0)[0] == 0, "a claim of priority 0 by the same client")
    check(status() == (3, 3, 0), "console after the same client's claim: %s" % (status(),))
    check(rpc(dual, 27)[0] == 0, "the disconnect of the priority-0 connection")
    check(status() == (2, 2, 5), "console after the priority-0 connection ended: %s" % (status(),))
    check(rpc(second, 26, probe, 0, 0)[0] == 0, "another client's claim after the priority-0 connection ended")
    check(rpc(second, 27)[0] == 0, "the other client's disconnect")
    check(status() == (2, 2, 5), "console after the other client's disconnect: %s" % (status(),))
    dual.close()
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
