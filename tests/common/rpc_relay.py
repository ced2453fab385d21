# A relay between a client of the probe server and the server: it reads whole request
# frames (a 28-byte header whose last word is the frame length), hands each header to the
# caller's hook, and forwards the frame, or closes the connection when the hook refuses it;
# replies pass back unchanged. Used to count a session's requests and to hold them to the
# wire protocol's frame table.
import socket
import struct
import threading


def exact(s, n):
    """n bytes from the socket, or None when it closes first."""
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class RpcRelay:
    """Listens on a port of its own (`port`) and relays each connection to `target`.
    `on_request(op, params, length)` sees every request header (params: param1..param5)
    and returns True to forward the frame, False to close the connection instead."""

    def __init__(self, target, on_request=None):
        self.target = target
        self.on_request = on_request or (lambda op, params, length: True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.target))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.requests, args=(client, server), daemon=True).start()
            threading.Thread(target=self.replies, args=(server, client), daemon=True).start()

    def requests(self, src, dst):
        try:
            while True:
                head = exact(src, 28)
                if head is None:
                    break
                op, *params, length = struct.unpack("<7I", head)
                if not self.on_request(op, params, length):
                    break
                body = exact(src, length - 28) if length > 28 else b""
                if body is None:
                    break
                dst.sendall(head + body)
        except OSError:
            pass
        self.close(src, dst)

    def replies(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        self.close(dst)

    @staticmethod
    def close(*sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
