"""A scripted stand-in for the probe server on a free port of 127.0.0.1, for pltool's
client checks. Each request is read whole and logged (op, five words, payload); the
answer is the next entry of the script, or the default when the script is used up:
  {"status": s, "results": [r1..r5], "payload": bytes, "length": word,
   "delay": seconds, "silent": True, "close": True, "late": seconds}
"silent" never answers that request; "late" answers it after that many seconds while
the next request waits; "close" ends the connection instead of answering. Requests of
op 32 with no script entry run the one-line server script they name ("REM" prints
nothing, "print <n>" prints n), so liveness and resync tests pass."""
import socket
import struct
import threading
import time


class FakeServer:
    def __init__(self, script=None, default=None, ping_ok=True):
        self.script = list(script or [])
        self.default = default or {}
        self.ping_ok = ping_ok
        self.log = []
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def close(self):
        self.stop = True
        try:
            self.sock.close()
        except OSError:
            pass

    def ops(self):
        with self.lock:
            return [e[0] for e in self.log]

    def _accept(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _script_text(self, payload):
        parts = payload.split(b"\0")
        path = parts[1].decode() if len(parts) > 1 else ""
        try:
            line = open(path).read().strip() if path else ""
        except OSError:
            line = ""
        return (line[6:].strip() + "\n").encode() if line.startswith("print ") else b""

    def _serve(self, conn):
        with conn:
            while True:
                head = self._read(conn, 28)
                if head is None:
                    return
                words = struct.unpack("<7I", head)
                payload = self._read(conn, max(0, words[6] - 28)) or b""
                with self.lock:
                    self.log.append((words[0], words[1:6], payload))
                    entry = self.script.pop(0) if self.script else None
                if entry is None:
                    if words[0] == 32 and self.ping_ok:
                        entry = {"payload": self._script_text(payload) + b"\0"}
                    else:
                        entry = dict(self.default)
                if entry.get("close"):
                    return
                if entry.get("silent"):
                    continue
                frame = self.frame(entry)
                if entry.get("late"):
                    threading.Timer(entry["late"], self._send_quietly, (conn, frame)).start()
                    continue
                if entry.get("delay"):
                    time.sleep(entry["delay"])
                self._send_quietly(conn, frame)

    @staticmethod
    def frame(entry):
        payload = entry.get("payload", b"")
        results = (list(entry.get("results", [])) + [0] * 5)[:5]
        length = entry.get("length", 28 + len(payload))
        return struct.pack("<7I", entry.get("status", 0), *results, length) + payload

    @staticmethod
    def _send_quietly(conn, frame):
        try:
            conn.sendall(frame)
        except OSError:
            pass
