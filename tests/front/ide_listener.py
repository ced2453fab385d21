#!/usr/bin/env python3
"""Plays the IDE's end of the debug server's message port: listens on 127.0.0.1, accepts
one connection and records every byte it receives (it never sends anything).

Standalone: ide_listener.py <port or 0> <output file>; prints the port it listens on,
then records until the peer closes. Also importable (IdeListener) by the other scripts.
"""
import socket
import sys
import threading


class IdeListener:
    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.data = bytearray()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.sock.settimeout(60)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                self.data += chunk

    def received(self, timeout=10):
        self.thread.join(timeout)
        self.sock.close()
        return self.data.decode(errors="replace")


def main():
    if len(sys.argv) != 3:
        print("usage: ide_listener.py <port or 0> <output file>", file=sys.stderr)
        return 2
    listener = IdeListener(int(sys.argv[1]))
    print(listener.port, flush=True)
    text = listener.received(timeout=None)
    with open(sys.argv[2], "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
