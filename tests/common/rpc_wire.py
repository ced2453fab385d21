# The probe server's wire requests as the end-to-end checks send them: a free loopback port,
# exact reads, and one request with its answer (28-byte header of seven little-endian words,
# the last being the whole length, then the payload).
import os, socket, struct, time

from free_port import free_port  # noqa: F401 (the checks import it from here)


def connect(port, guard=30, tries=600):
    """A connection to a loopback server that may still be starting; `guard` is its time-out."""
    for _ in range(tries):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=guard)
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


def rpc(s, op, *params, payload=b""):
    """Sends one request; answers the reply's header words and its payload."""
    p = list(params) + [0] * (5 - len(params))
    s.sendall(struct.pack("<7I", op, *p, 28 + len(payload)) + payload)
    head = struct.unpack("<7I", recv_exact(s, 28))
    body = recv_exact(s, head[6] - 28)
    return head, body


def rpc_head(s, op, *params, payload=b""):
    return rpc(s, op, *params, payload=payload)[0]


def bench_env():
    """The environment for a server on the bench: the bench library preloaded when the suite names it."""
    env = dict(os.environ)
    if env.get("PELLOW_SIM_PRELOAD"):
        env["LD_PRELOAD"] = env["PELLOW_SIM_PRELOAD"]
    return env
