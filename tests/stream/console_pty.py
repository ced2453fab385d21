"""pltool's console in a pseudo-terminal, for the checks that need one: typed lines, the
prompt, and Ctrl-C through the terminal (the interpreter records the signal)."""
import fcntl
import os
import pty
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pty_read import read_chunk  # noqa: E402


def _own_terminal():
    """In the child: a session of its own whose controlling terminal is the pseudo-terminal,
    so that Ctrl-C typed there is a SIGINT to it."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Console:
    def __init__(self, pltool, args, env, cwd):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen([pltool] + args, stdin=slave, stdout=slave, stderr=slave,
                                     env=dict(env, TERM="dumb"), preexec_fn=_own_terminal, cwd=cwd)
        os.close(slave)
        self.seen = b""   # everything the console wrote
        self.left = b""   # what expect has not consumed yet

    def expect(self, text, timeout=60):
        """Waits for the text; True when it came. The output up to it is consumed."""
        want = text.encode()
        deadline = time.monotonic() + timeout
        while want not in self.left:
            chunk = read_chunk(self.master, deadline)
            if chunk is None:
                return False
            self.seen += chunk
            self.left += chunk
        self.left = self.left[self.left.index(want) + len(want):]
        return True

    def line(self, text, timeout=60):
        """Types a line and waits for the next prompt; the output before it, or None."""
        self.left = b""
        os.write(self.master, text.encode() + b"\r")
        mark = len(self.seen)
        if not self.expect("\n> ", timeout):
            return None
        return self.seen[mark:].decode(errors="replace")

    def type(self, text):
        self.left = b""
        os.write(self.master, text.encode())

    def close(self):
        try:
            self.proc.terminate()
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


def interrupt(con, spool_line, output, settle=2.0, within=5.0, quiet=1.5):
    """Starts a spool line, lets it run `settle` seconds, presses Ctrl-C once. Returns
    (seconds until the prompt came back or None, the text the console wrote meanwhile,
    output size at the prompt, output size `quiet` seconds later)."""
    con.type(spool_line + "\r")
    time.sleep(settle)
    mark = len(con.seen)
    start = time.monotonic()
    con.type("\x03")
    back = con.expect("\n> ", within)
    took = time.monotonic() - start if back else None
    text = con.seen[mark:].decode(errors="replace")
    size = os.path.getsize(output) if os.path.exists(output) else -1
    time.sleep(quiet)
    later = os.path.getsize(output) if os.path.exists(output) else -1
    return took, text, size, later
