# A TCP port on 127.0.0.1 for a check that starts a server which takes its port by number
# (the probe server, the debug server, a fake of either).
#
# A port merely bound and closed is free again at once: the kernel may hand the same number
# to the next bind to port 0 of another check running beside this one, whose server then
# takes it first, and this check's client would talk to the other check's server. So the
# port is left with a connection in TIME_WAIT on its side: for a minute the kernel hands
# it out neither to a bind to port 0 nor as a connection's local port, while a server that
# sets SO_REUSEADDR (all of this project's servers do) can still listen on it.
import socket


def free_port():
    """A port that nobody listens on and that no other check is handed for a minute."""
    with socket.socket() as ls:
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", 0))
        ls.listen(1)
        port = ls.getsockname()[1]
        with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
            a, _ = ls.accept()
            a.close()  # the port's end closes first: it is the one left in TIME_WAIT
            c.recv(1)  # the close has arrived
    return port


if __name__ == "__main__":
    print(free_port())
