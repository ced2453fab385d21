# What pltool's end-to-end checks and benchmarks share: a checklist that prints every
# check and gives the run's exit status, free ports, whether a port has a listener (read
# from the kernel's tables, so that the probe server never sees a probing connection),
# script lines that print a value, pltool runs of a script, the probe open and wire
# connect prelude, and a probe server on the bench.
import contextlib
import os
import re
import socket
import subprocess
import sys
import time

from free_port import free_port  # noqa: F401 (the checks import it from here)

FAILS = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILS.append(what)


def finish():
    """Ends the run: exit status 1 when a check failed."""
    if FAILS:
        print("%d check(s) failed" % len(FAILS))
        sys.exit(1)
    print("all checks passed")


def listening(port):
    want = ":%04X " % port
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            for line in open(name).read().splitlines()[1:]:
                f = line.split()
                if f[3] == "0A" and (f[1] + " ").find(want) >= 0:
                    return True
        except OSError:
            pass
    return False


def wait_closed(port, tries):
    """Waits up to `tries` tenths of a second for the port's listener to go."""
    for _ in range(tries):
        if not listening(port):
            return
        time.sleep(0.1)


def show(tag, expr):
    """A script line that prints `tag=<value of expr>` on its own line."""
    return 'io.fprintf io.out "%s=%%v\\n" <(%s)>!' % (tag, expr)


def values(out):
    """The `tag=value` lines of a run's output."""
    return dict(re.findall(r"^(\w+)=(.*)$", out, re.M))


def itm_counting_words(out):
    """The stimulus words of a decoded trace listing of the counting program (lines
    "SOFTSRC 0 0xA5nnnnnn (...)"; a command's own TRUE result line is skipped), or None
    when anything else is in it."""
    words = []
    for line in out.splitlines():
        if line == "TRUE":
            continue
        m = re.match(r"^SOFTSRC 0 0xA5([0-9A-F]{6}) \(", line)
        if not m:
            return None
        words.append(int(m.group(1), 16))
    return words


def probe_prelude(port):
    """The probe open/wire connect prelude: start the probe server on the port, connect,
    run the server scripts "probenum" and "probeopenbyindex 1", and connect the wire of
    probe 1 in SWD mode (SWJ switch on, no SWV, baud 0)."""
    return ["pl.pellowport %d!" % port, "pl.start!", "pl.connect!",
            'pl.scriptrunwithvarstostring NULL NULL NULL "probenum"!',
            'pl.scriptrunwithvarstostring NULL NULL NULL "probeopenbyindex 1"!',
            "pl.wireswdconnect 1 TRUE FALSE 0!"]


def run_script(pltool, path, lines, env, timeout, cwd=None, args=("--np", "-q")):
    """Writes the script lines to `path` and runs pltool on it."""
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return subprocess.run([pltool] + list(args) + ["-f", path], env=env, capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


def start_server(bin_dir, port, env, cwd=None, log=subprocess.DEVNULL):
    """pellowserv on the port, once it listens (or has ended); `env` as it is, so the bench
    library comes with it only when the caller puts it there; its output goes to `log`.
    Readiness comes from the kernel's tables: a probing connection would count as the
    server's first session and arm its termination watch."""
    server = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--no-telnet-defaults", "--port", str(port)],
                              env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd=cwd)
    for _ in range(3000):
        if listening(port) or server.poll() is not None:
            break
        time.sleep(0.05)
    return server


def stop_server(server):
    if server.poll() is None:
        server.kill()
    server.wait()


class OwnServer:
    """The probe server one client run would have had the client library start: the same
    environment and folder, but on a free port chosen here and without telnet ports, so
    that it shares no port with any other server on the host. The client then finds it
    running. Its standard error (which a started server shares with its client) is kept
    and read back by `err`."""

    def __init__(self, bin_dir, env, cwd=None, port=None):
        self.port = port or free_port()
        self.err_path = os.path.join(cwd or os.environ.get("TMPDIR") or "/tmp", "pellowserv.%d.err" % self.port)
        with open(self.err_path, "w") as err:
            self.server = start_server(bin_dir, self.port, env, cwd, log=err)

    def stop(self):
        """Gives the server a moment to end by itself once its client has gone (it does so
        after its last session), then ends it; its standard error."""
        for _ in range(40):
            if self.server.poll() is not None:
                break
            time.sleep(0.05)
        stop_server(self.server)
        with open(self.err_path, errors="replace") as f:
            text = f.read()
        os.remove(self.err_path)
        return text


@contextlib.contextmanager
def own_server(bin_dir, env, cwd=None, port=None):
    """An OwnServer for the time of the block; the block reads `.port`, and `.err` holds
    the server's standard error afterwards."""
    s = OwnServer(bin_dir, env, cwd, port)
    try:
        yield s
    finally:
        s.err = s.stop()


@contextlib.contextmanager
def bench_server(bin_dir, port, env):
    """pellowserv on the bench (the bench library preloaded) for the time of the block, kept
    up by an idle session of its own: the server ends with its last session."""
    server = start_server(bin_dir, port, dict(env, LD_PRELOAD=os.path.join(bin_dir, "libsimprobe.so")))
    keeper = None
    try:
        keeper = socket.create_connection(("127.0.0.1", port), timeout=5)
        yield server
    finally:
        if keeper:
            keeper.close()
        stop_server(server)
