# Talks to services that answer one request and close: the simulated bench's control socket
# (an abstract Unix socket, named "@name" as SIMPROBE_CTL names it) and the counting relays
# of the benchmarks. Shared by the benchmarks and the end-to-end tests, also from inside
# gdb-multiarch's Python.
import json
import socket


def read_to_close(sock, size=65536):
    """Everything the peer sends until it closes the connection."""
    data = b""
    while True:
        chunk = sock.recv(size)
        if not chunk:
            return data
        data += chunk


def ctl(name, line):
    """Sends one control line to the bench called name ("@x" or "x"); its whole answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect("\0" + name.lstrip("@"))
        s.sendall(line.encode() + b"\n")
        return read_to_close(s).decode()


def usb_packets(name):
    """USB packets both ways since the last call (reading the counters resets them)."""
    c = json.loads(ctl(name, "counters --reset"))
    return sum(v.get("out_packets", 0) + v.get("in_packets", 0) for v in c.values())
