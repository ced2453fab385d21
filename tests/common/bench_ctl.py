# Talks to services that answer one request and close: the simulated bench's control socket
# (an abstract Unix socket, named "@name" as SIMPROBE_CTL names it) and the counting relays
# of the benchmarks. Shared by the benchmarks and the end-to-end tests, also from inside
# gdb-multiarch's Python.
import json
import socket
import time


def read_to_close(sock, size=65536):
    """Everything the peer sends until it closes the connection."""
    data = b""
    while True:
        chunk = sock.recv(size)
        if not chunk:
            return data
        data += chunk


def ctl(name, line, wait=60):
    """Sends one control line to the bench called name ("@x" or "x"); its whole answer.
    The bench opens its socket when the process first touches USB, which a loaded host may
    delay past the moment the process listens on its own port: a socket not there yet is
    asked again for up to wait seconds."""
    deadline = time.monotonic() + wait
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect("\0" + name.lstrip("@"))
            break
        except (ConnectionRefusedError, FileNotFoundError):
            s.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)
    with s:
        s.sendall(line.encode() + b"\n")
        return read_to_close(s).decode()


def usb_packets(name):
    """USB packets both ways since the last call (reading the counters resets them)."""
    c = json.loads(ctl(name, "counters --reset"))
    return sum(v.get("out_packets", 0) + v.get("in_packets", 0) for v in c.values())
