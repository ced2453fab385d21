#!/usr/bin/env python3
"""The Mox console of the `mox` host: piped input with the history files under a private
HOME (a standard input that is a folder or non-blocking, a line holding a NUL byte, Ctrl-C
in a line longer than a command may be, a history file of millions of lines, a line past the
entry bound), then a session in a pseudo-terminal (values, Ctrl-C at
the prompt and during a command, long and control-byte lines, Ctrl-D), hostile history
files, and SIGTERM or SIGHUP at the prompt putting back the terminal's modes.
Usage: console_test.py MOX_BINARY"""
import os
import pty
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pty_read import read_chunk  # noqa: E402

FAILS = []
# What a step that ends by itself in a second or so is given before it counts as hung: a loaded
# machine's share of processor time stretches it many times.
LIMIT_S = 240


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILS.append(what)


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the program name (from the state on), or []."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return []


def cpu_seconds(pid):
    """User and system time a running process has taken so far."""
    fields = stat_fields(pid)
    try:
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (IndexError, ValueError):
        return 0.0


def process_state(pid):
    """The state letter of a process (R running, S sleeping ...), or "" when it is gone."""
    fields = stat_fields(pid)
    return fields[0] if fields else ""


def piped(mox, home, text):
    env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8")
    return subprocess.run([mox], input=text, env=env, capture_output=True, timeout=LIMIT_S)


class Pty:
    def __init__(self, mox, home):
        self.master, slave = pty.openpty()
        env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8", TERM="dumb")
        self.proc = subprocess.Popen([mox], stdin=slave, stdout=slave, stderr=slave, env=env,
                                     start_new_session=True)
        os.close(slave)
        self.seen = b""

    def expect(self, text, timeout=LIMIT_S):
        """Reads until `text` appears after what earlier expectations consumed."""
        want = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while want not in self.seen:
            chunk = read_chunk(self.master, deadline)
            if chunk is None:
                return False
            self.seen += chunk
        self.seen = self.seen[self.seen.index(want) + len(want):]
        return True

    def ran(self, out):
        """A line's output and the prompt after it. The output follows the newline that ends
        the echoed line, so neither the echo (`echo x`) nor a redraw of the prompt while the
        editor still reads the line can stand in for it."""
        return self.expect("\n" + out + "\r\n> ")

    def drain(self):
        while True:
            r, _, _ = select.select([self.master], [], [], 0)
            if not r:
                return
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.seen += chunk
            if len(self.seen) > (1 << 20):  # echoes of long lines: keep the tail
                self.seen = self.seen[-(1 << 19):]

    def send(self, data):
        """Writes in pieces, taking the echo as it comes so neither side blocks."""
        data = data.encode() if isinstance(data, str) else data
        while data:
            _, w, _ = select.select([], [self.master], [], 1)
            if w:
                n = os.write(self.master, data[:512])
                data = data[n:]
            self.drain()

    def send_eof(self):
        """Ctrl-D once the line editor has the terminal: typed while the terminal is still
        in line mode it would end a read nobody makes and reach the editor as a NUL byte."""
        deadline = time.monotonic() + 60
        while termios.tcgetattr(self.master)[3] & termios.ICANON and time.monotonic() < deadline:
            time.sleep(0.01)
        self.send(b"\x04")

    def interrupt(self):
        os.killpg(self.proc.pid, 2)


def main():
    mox = sys.argv[1]
    with tempfile.TemporaryDirectory() as home:
        r = piped(mox, home, b"add 2 3\necho piped\n")
        check(r.stdout == b"5\npiped\n" and r.returncode == 0, f"piped lines run, values printed ({r.stdout!r})")
        check(os.listdir(home) == [], "no history folder: nothing is created under HOME")
        # Console input that ends inside a bracket: the command does not run, the report
        # names the line where the bracket opened, and the exit status says so.
        r = piped(mox, home, b"echo first\nset v <1,\n 2, (3\necho never\n")
        check(r.stdout == b"first\n" and r.returncode == 1
              and b"*console*:3: end of input inside '(' opened here - command not run" in r.stderr,
              f"input ending inside a bracket is reported where it opened ({r.stdout!r}, {r.stderr!r})")
        # A standard input that cannot be read (a folder) ends the console with the reason.
        folder = os.open("/", os.O_RDONLY)
        try:
            r = subprocess.run([mox], stdin=folder, env=dict(os.environ, HOME=home, LC_ALL="C.UTF-8"),
                               capture_output=True, timeout=LIMIT_S)
        finally:
            os.close(folder)
        check(r.returncode == 1 and b"couldn't read standard input - Is a directory" in r.stderr,
              f"a folder as standard input is a reported failure (status {r.returncode}, {r.stderr!r})")

    # A piped line holding a NUL byte reaches the reader whole and is refused whole: the
    # shell command it would be cut to does not run, and the line is not kept in the history.
    with tempfile.TemporaryDirectory() as home:
        os.mkdir(os.path.join(home, ".mox"))
        made = os.path.join(home, "made")
        r = piped(mox, home, b"sys.run touch " + made.encode() + b"\0x\necho fine\n")
        per_host = os.path.join(home, ".mox", f"history-{socket.gethostname()}.txt")
        saved = open(per_host, "rb").read() if os.path.exists(per_host) else b""
        check(r.returncode == 1 and r.stdout == b"fine\n" and not os.path.exists(made)
              and b"*console*:1: command line holds a NUL byte - command not run" in r.stderr
              and saved == b"echo fine\n",
              f"a piped line with a NUL byte is refused whole ({r.stdout!r}, {r.stderr[-200:]!r}, saved {saved!r})")

    # Ctrl-C while the console waits for the rest of a piped line longer than a command may
    # be: the command it was reading does not run, nor does the rest of that line when it
    # comes; the first command of the line, complete before, has run, and so does the next
    # line. The run counts the cut command.
    with tempfile.TemporaryDirectory() as home:
        made = os.path.join(home, "made")
        p = subprocess.Popen([mox], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(os.environ, HOME=home, LC_ALL="C.UTF-8"))
        got = {}
        readers = [threading.Thread(target=lambda k=k, f=f: got.__setitem__(k, f.read()))
                   for k, f in (("out", p.stdout), ("err", p.stderr))]
        for t in readers:
            t.start()
        p.stdin.write(b"echo " + b"a" * (10 << 20) + b"; echo " + b"b" * (7 << 20))
        p.stdin.flush()
        # The line so far is in the pipe or read: the console now waits in its read.
        deadline, asleep = time.monotonic() + 120, 0
        while asleep < 5 and time.monotonic() < deadline and p.poll() is None:
            asleep = asleep + 1 if process_state(p.pid) == "S" else 0
            time.sleep(0.1)
        p.send_signal(signal.SIGINT)
        time.sleep(0.5)
        try:
            p.stdin.write(b"bbb; sys.run touch " + made.encode() + b"\necho after\n")
            p.stdin.close()
        except BrokenPipeError:
            pass
        try:
            p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        for t in readers:
            t.join()
        out, err = got.get("out", b""), got.get("err", b"")
        check(out == b"a" * (10 << 20) + b"\nafter\n" and not os.path.exists(made) and p.returncode == 1
              and b"*console*:1: input line cut short - command not run" in err,
              f"Ctrl-C in a long piped line: the cut command and the rest of its line do not run "
              f"(status {p.returncode}, {len(out)} bytes out, ends {out[-20:]!r}, made: {os.path.exists(made)}, "
              f"{err[-300:]!r})")

    # A non-blocking standard input (a pipe whose file description another process made
    # non-blocking): a line that arrives in two pieces runs whole, and the wait for the rest
    # takes (nearly) no processor time.
    with tempfile.TemporaryDirectory() as home:
        rd, wr = os.pipe()
        os.set_blocking(rd, False)
        env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8")
        p = subprocess.Popen([mox], stdin=rd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        os.close(rd)
        os.write(wr, b"echo ready\n")
        seen, deadline = b"", time.monotonic() + 60
        while b"ready\n" not in seen and time.monotonic() < deadline and p.poll() is None:
            if select.select([p.stdout], [], [], 0.5)[0]:
                seen += os.read(p.stdout.fileno(), 4096)
        os.write(wr, b"echo spl")
        time.sleep(0.3)
        cpu_before = cpu_seconds(p.pid)
        time.sleep(1.5)
        cpu_waiting = cpu_seconds(p.pid) - cpu_before
        os.write(wr, b"it\necho done\n")
        os.close(wr)
        try:
            out, err = p.communicate(timeout=LIMIT_S)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            err += b" [killed after %d s]" % LIMIT_S
        out = seen + out
        check(out == b"ready\nsplit\ndone\n" and p.returncode == 0,
              f"a line in two pieces on a non-blocking input runs whole ({out!r}, {err[-300:]!r})")
        check(cpu_waiting < 0.5, f"the wait for the rest of the line does not spin ({cpu_waiting:.2f} s of CPU in 1.5 s)")

    with tempfile.TemporaryDirectory() as home:
        os.mkdir(os.path.join(home, ".mox"))
        with open(os.path.join(home, ".mox", "history.txt"), "w") as f:
            f.write("old line\n")
        piped(mox, home, b"echo hi\n\n")
        with open(os.path.join(home, ".mox", "history.txt")) as f:
            check(f.read() == "old line\necho hi\n", "the fallback file loaded is saved back, empty line left out")
        check(os.listdir(os.path.join(home, ".mox")) == ["history.txt"], "no per-host file beside the fallback")

    with tempfile.TemporaryDirectory() as home:
        os.mkdir(os.path.join(home, ".mox"))
        piped(mox, home, b"echo one\necho two\n")
        per_host = os.path.join(home, ".mox", f"history-{socket.gethostname()}.txt")
        ok = os.path.exists(per_host) and open(per_host).read() == "echo one\necho two\n"
        check(ok, "a first session saves its lines to the per-host file")

    # Hostile history files: over-long lines, NUL bytes, no final newline, a folder (which
    # can be neither read nor written, and is passed over without a message).
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, ".mox")
        os.mkdir(folder)
        os.mkdir(os.path.join(folder, f"history-{socket.gethostname()}.txt"))
        with open(os.path.join(folder, "history.txt"), "wb") as f:
            f.write(b"x" * 200000 + b"\nwith\x00nul\nno newline")
        r = piped(mox, home, b"echo fine\n")
        check(r.stdout == b"fine\n" and r.stderr == b"", f"hostile history files are read safely ({r.stderr!r})")
        with open(os.path.join(folder, "history.txt"), "rb") as f:
            lines = f.read().split(b"\n")
        check(lines[1:] == [b"with", b"no newline", b"echo fine", b""] and len(lines[0]) == 200000,
              "entries are kept up to a NUL byte, the last without its newline")

    # History files past the bounds: a sparse per-host file of gigabytes without a line end
    # (on a terminal: the prompt comes at once, and the session's lines replace it), a FIFO
    # that no one writes as the per-host file, and an entry past the line bound in the
    # fallback file: each is passed over and the console runs.
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, ".mox")
        os.mkdir(folder)
        per_host = os.path.join(folder, f"history-{socket.gethostname()}.txt")
        with open(per_host, "wb") as f:
            f.truncate(3 << 30)
        t = Pty(mox, home)
        prompt = t.expect("> ", timeout=60)
        check(prompt, "a history file of gigabytes: the prompt comes")
        if prompt:
            t.send("echo big\r")
            check(t.ran("big"), "a history file of gigabytes: a line runs")
            t.send_eof()
        try:
            t.proc.wait(timeout=LIMIT_S if prompt else 0.1)
        except subprocess.TimeoutExpired:
            t.proc.kill()
            t.proc.wait()
        os.close(t.master)
        check(os.path.getsize(per_host) == len("echo big\n"), "the session's history replaces the oversized file")
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, ".mox")
        os.mkdir(folder)
        per_host = os.path.join(folder, f"history-{socket.gethostname()}.txt")
        os.mkfifo(per_host)
        fallback = os.path.join(folder, "history.txt")
        with open(fallback, "wb") as f:
            f.write(b"echo kept\n" + b"z" * (300 << 10) + b"\necho last")
        env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8")
        try:
            r = subprocess.run([mox], input=b"echo fine\n", env=env, capture_output=True, timeout=LIMIT_S)
            ran = r.stdout == b"fine\n" and r.stderr == b"" and r.returncode == 0
        except subprocess.TimeoutExpired:
            ran = False
        check(ran, "a FIFO as the history file is not waited for")
        with open(fallback, "rb") as f:
            saved = f.read()
        check(saved == b"echo kept\necho last\necho fine\n", f"an entry past the line bound is left out ({saved[:60]!r})")

    # A history file inside the size bound made of millions of short lines: the console
    # starts within seconds (not one pass over the kept entries per line read), and the
    # file saved holds the newest entries with the session's lines last.
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, ".mox")
        os.mkdir(folder)
        per_host = os.path.join(folder, f"history-{socket.gethostname()}.txt")
        count = 7_600_000
        with open(per_host, "wb") as f:
            # A million lines per format: one C loop each, not a Python step per line.
            for first in range(0, count, 1 << 20):
                n = min(1 << 20, count - first)
                f.write((("%x\n" * n) % tuple(range(first, first + n))).encode())
        env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8")
        # Counted in processor time, which a loaded machine does not stretch as it does the
        # clock's: a pass over the kept entries per line read takes minutes of either.
        before, start = resource.getrusage(resource.RUSAGE_CHILDREN), time.monotonic()
        try:
            r = subprocess.run([mox], input=b"echo fine\n", env=env, capture_output=True, timeout=300)
            ran = r.stdout == b"fine\n" and r.returncode == 0
        except subprocess.TimeoutExpired:
            ran = False
        after, took = resource.getrusage(resource.RUSAGE_CHILDREN), time.monotonic() - start
        cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        check(ran and cpu < 20, f"a history file of {count} lines is loaded in seconds "
                                f"({cpu:.1f} s of processor time, {took:.1f} s on the clock)")
        with open(per_host, "rb") as f:
            saved = f.read().split(b"\n")
        want = [b"%x" % i for i in range(count - 999, count)] + [b"echo fine", b""]
        check(saved == want, f"the newest 1000 entries are kept ({len(saved) - 1} saved, last {saved[-3:]!r})")

    # A console line past the 256 KiB entry bound runs but is neither kept nor saved.
    with tempfile.TemporaryDirectory() as home:
        os.mkdir(os.path.join(home, ".mox"))
        long_echo = b"echo " + b"q" * (300 << 10)
        r = piped(mox, home, b"echo before\n" + long_echo + b"\necho after\n")
        per_host = os.path.join(home, ".mox", f"history-{socket.gethostname()}.txt")
        saved = open(per_host, "rb").read() if os.path.exists(per_host) else b""
        check(r.stdout.endswith(b"q\nafter\n") and saved == b"echo before\necho after\n",
              f"a console line past the entry bound is not saved ({len(saved)} bytes saved)")

    # History across sessions in a terminal: the second session recalls the first one's
    # lines with Up; Up and Down past the ends of the history, or with none, leave the
    # line as it is; a history file that is a folder is passed over without a message.
    with tempfile.TemporaryDirectory() as home:
        os.mkdir(os.path.join(home, ".mox"))
        t = Pty(mox, home)
        t.expect("> ")
        t.send("\x1b[A\x1b[B\x1b[Becho first\r")
        check(t.ran("first"), "Up and Down on an empty history, then a line runs")
        t.send("echo second\r")
        check(t.ran("second"), "a second line runs")
        t.send_eof()
        t.proc.wait(timeout=LIMIT_S)
        t = Pty(mox, home)
        t.expect("> ")
        t.send("\x1b[A\r")
        check(t.ran("second"), f"Up recalls the previous session's last line ({t.seen!r})")
        t.send("\x1b[A\x1b[A\x1b[A\x1b[A\r")
        check(t.ran("first"), "Up past the oldest line stays on it")
        t.send("\x1b[A\x1b[B\x1b[B\x1b[Becho fresh\r")
        check(t.ran("fresh"), "Down past the newest line gives back an empty line")
        t.send_eof()
        t.proc.wait(timeout=LIMIT_S)
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, ".mox")
        os.mkdir(folder)
        os.mkdir(os.path.join(folder, f"history-{socket.gethostname()}.txt"))
        t = Pty(mox, home)
        check(t.expect("> "), "the prompt")
        t.send("\x1b[Aecho on\r")
        check(t.ran("on"), "the console runs on")
        t.send_eof()
        t.proc.wait(timeout=LIMIT_S)
        t.drain()
        check(b"history" not in t.seen, f"the history folder is passed over without a message ({t.seen!r})")
        check(b"Sanitizer" not in t.seen, "no sanitizer report")

    with tempfile.TemporaryDirectory() as home:
        t = Pty(mox, home)
        check(t.expect("> "), "the prompt")
        t.send("set a 5\r")
        t.expect("> ")
        t.send("a\r")
        check(t.expect("5\r\n"), "a value typed at the prompt is printed")
        t.expect("> ")
        t.interrupt()
        check(t.expect("> "), "Ctrl-C at the prompt gives a new prompt")
        t.send("echo after\r")
        check(t.expect("after\r\n"), "the next line runs")
        check(b"exception" not in t.seen, "no exception after Ctrl-C at the prompt")
        t.expect("> ")
        t.send("every 50 echo tick\r")
        check(t.expect("tick"), "a repeating command runs")
        thrown = False
        for _ in range(3):  # a user presses Ctrl-C again when the first one is not seen
            t.interrupt()
            if t.expect("mox: exception - ", timeout=5):
                thrown = True
                break
        check(thrown, f"Ctrl-C during a command is thrown as an exception ({t.seen[-200:]!r})")
        check(t.expect("signo=2") and t.expect("> "), "the signal directory is printed and the prompt returns")
        # A sleep that ends the line: the signal is thrown inside the line too, not after it.
        # A copy from an endless device stops the same way.
        for line in ("sleep 30000", "eval {sleep 30000!; 5}!", 'io.filetostring "/dev/zero" "/dev/null"'):
            t.send("echo sleeping; " + line + "\r")
            check(t.expect("sleeping\r\n"), f"{line}: the line runs")
            time.sleep(0.2)
            thrown = False
            for _ in range(3):
                t.interrupt()
                if t.expect("mox: exception - ", timeout=5):
                    thrown = True
                    break
            check(thrown and t.expect("signo=2") and t.expect("> "),
                  f"{line}: Ctrl-C is the loop's exception message ({t.seen[-200:]!r})")
            check(b"enclosing try block" not in t.seen, f"{line}: no report of a throw outside the line")
        t.send(b"\x07\x0fx\r")
        check(t.expect("unknown command") and t.expect("> "), "a line of control bytes is reported")
        t.send(b"echo c\x00tl\r")
        check(t.expect("ctl\r\n") and t.expect("> "), "a NUL byte typed at the prompt is taken")
        t.send_eof()
        deadline = time.monotonic() + 90
        while t.proc.poll() is None and time.monotonic() < deadline:
            select.select([t.master], [], [], 0.1)
            t.drain()
        if t.proc.poll() is None:
            t.proc.kill()
            t.proc.wait()
        check(t.proc.returncode is not None, f"Ctrl-D ends the console ({t.seen[-300:]!r})")
        rest = t.seen
        try:
            while True:
                r, _, _ = select.select([t.master], [], [], 0.5)
                if not r:
                    break
                chunk = os.read(t.master, 65536)
                if not chunk:
                    break
                rest += chunk
        except OSError:
            pass
        check(b"Sanitizer" not in rest, "no sanitizer report")

    # Ctrl-C while a file is sourced or a text is being read: with the default handler the
    # signal is thrown; without one, the loop reports the request and pops back to the console.
    with tempfile.TemporaryDirectory() as home:
        script = os.path.join(home, "f.mox")
        with open(script, "w") as f:
            for n in range(1, 6):
                f.write(f"sleep 1000\necho line{n}\n")
        t = Pty(mox, home)

        def file_open():
            fds = os.path.join("/proc", str(t.proc.pid), "fd")
            return any(os.path.realpath(os.path.join(fds, d)) == os.path.realpath(script) for d in os.listdir(fds))

        def source_and_interrupt(what):
            t.send(f"source {script}\r")
            check(t.expect("line1\r\n"), f"{what}: the sourced file runs")
            t.interrupt()

        def abandoned(what):
            t.send("echo back\r")
            check(t.expect("back\r\n") and t.expect("> "), f"{what}: the console reads on")
            check(not file_open(), f"{what}: the sourced file is closed")
            check(b"line5" not in t.seen and b"not-reached" not in t.seen, f"{what}: the rest is abandoned")

        t.expect("> ")
        source_and_interrupt("default handler")
        check(t.expect("mox: exception - ") and t.expect("signo=2") and t.expect("> "),
              f"Ctrl-C during source is thrown and the prompt returns ({t.seen[-300:]!r})")
        abandoned("default handler")

        t.send("set exception.signal NULL\r")
        t.expect("> ")
        # The echo says the line runs: a Ctrl-C still at the prompt would only give a new one.
        t.send("echo sleeping; sleep 30000\r")
        check(t.expect("sleeping\r\n"), "the line runs")
        time.sleep(0.2)
        t.interrupt()
        ok = all(t.expect(m) for m in ("mox: no registered Mox signal handler", "mox: Ctrl-C exit request detected",
                                       "mox: still reading initial source", "> "))
        check(ok, f"Ctrl-C with no handler at the console's own source ({t.seen[-300:]!r})")

        source_and_interrupt("no handler")
        ok = all(t.expect(m) for m in ("mox: no registered Mox signal handler", "mox: Ctrl-C exit request detected",
                                       "mox: still reading initial source", "> "))
        check(ok, f"Ctrl-C with no handler during source returns to the console ({t.seen[-300:]!r})")
        abandoned("no handler")

        t.send('sourcetext "echo started; sleep 30000; sleep 30000; echo not-reached"\r')
        check(t.expect("started\r\n"), "a text pushed on the input runs")
        time.sleep(0.2)
        t.interrupt()
        ok = all(t.expect(m) for m in ("mox: Ctrl-C exit request detected", "mox: popping input stack",
                                       "mox: linesource back to original", "> "))
        check(ok, f"Ctrl-C with no handler pops the pushed text ({t.seen[-300:]!r})")
        abandoned("pushed text")
        t.send_eof()
        try:
            t.proc.wait(timeout=LIMIT_S)
        except subprocess.TimeoutExpired:
            t.proc.kill()
            t.proc.wait()
        t.drain()
        check(b"Sanitizer" not in t.seen and t.proc.returncode == 0, "Ctrl-D after the interrupted sources")

    # An editor line of 100,000 characters; the session then ends by hang-up.
    with tempfile.TemporaryDirectory() as home:
        t = Pty(mox, home)
        t.expect("> ")
        t.send("echo " + "y" * 100000 + "\r")
        check(t.expect("y" * 1000) and t.expect("> "), "a line of 100,000 characters runs")
        tail = t.seen
        os.close(t.master)
        try:
            t.proc.wait(timeout=LIMIT_S)
        except subprocess.TimeoutExpired:
            t.proc.kill()
            t.proc.wait()
        check(b"Sanitizer" not in tail and t.proc.returncode == 0, "the long line leaves no sanitizer report")
    # SIGTERM or SIGHUP while the editor has the terminal in its raw mode: the process ends by
    # the signal and the terminal has the modes it had before (a fresh terminal's).
    m, s = pty.openpty()
    fresh = termios.tcgetattr(m)
    os.close(m)
    os.close(s)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        with tempfile.TemporaryDirectory() as home:
            t = Pty(mox, home)
            t.expect("> ")
            deadline = time.monotonic() + 60
            while termios.tcgetattr(t.master)[3] & termios.ICANON and time.monotonic() < deadline:
                time.sleep(0.01)
            raw = termios.tcgetattr(t.master)[3] != fresh[3]
            os.kill(t.proc.pid, sig)
            try:
                t.proc.wait(timeout=LIMIT_S)
            except subprocess.TimeoutExpired:
                t.proc.kill()
                t.proc.wait()
            after = termios.tcgetattr(t.master)
            check(raw and t.proc.returncode == -sig and after[:4] == fresh[:4],
                  f"{sig.name} at the prompt ends mox and the terminal's modes are put back "
                  f"(status {t.proc.returncode}, local flags {fresh[3]:#x} -> {after[3]:#x})")
            os.close(t.master)
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
