# A bench board of its own for the end-to-end checks of dbgtool's scripts: a copy of a
# simprobe configuration whose flash is backed by a file in the check's folder, a probe
# server on a free port kept up by an open connection, and runners for dbgtool with a Mox
# script and for qorstub on the same board (so a dump shows what a script programmed).
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

from free_port import free_port  # noqa: F401 (the checks import it from here)


class Board:
    def __init__(self, bin_dir, source, config="cm4.json", patch=None, backing=None):
        bin_dir, source = os.path.abspath(bin_dir), os.path.abspath(source)
        self.bin_dir = bin_dir
        self.source = source
        self.tmp = tempfile.mkdtemp()
        build = os.environ.get("PELLOW_BUILD_DIR", os.path.join(bin_dir, ".."))
        self.flash_dir = os.path.join(build, "tests", "Flash")
        self.parts = os.path.join(source, "tests", "fixtures", "parts")
        with open(os.path.join(source, "simprobe", "configs", config)) as f:
            c = json.load(f)
        self.backing = os.path.join(self.tmp, "flash.bin")
        for m in c["targets"][0].get("memory", []):
            if m["kind"] == "flash":
                m["backing_file"] = self.backing
        if patch:
            patch(c)
        if backing is not None:
            with open(self.backing, "wb") as f:
                f.write(backing)
        self.config = os.path.join(self.tmp, "bench.json")
        with open(self.config, "w") as f:
            json.dump(c, f)
        self.port = free_port()
        self.ctl = "@dbgtool-bench-%d-%d" % (os.getpid(), self.port)
        env = dict(os.environ, SIMPROBE_CONFIG=self.config, SIMPROBE_CTL=self.ctl)
        env["LD_PRELOAD"] = os.environ.get("PELLOW_SIM_PRELOAD") or os.path.join(bin_dir, "libsimprobe.so")
        env.pop("SIMPROBE_LOG", None)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        self.server_err = open(os.path.join(self.tmp, "server.err"), "w")
        self.server = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--port", str(self.port),
                                        "--no-telnet-defaults"], cwd=self.tmp, env=env,
                                       stdout=subprocess.DEVNULL, stderr=self.server_err)
        self.keeper = None
        for _ in range(400):
            try:
                self.keeper = socket.create_connection(("127.0.0.1", self.port))
                break
            except OSError:
                if self.server.poll() is not None:
                    break
                time.sleep(0.05)
        if self.keeper is None:
            self.close()
            sys.exit("probe server did not start on port %d" % self.port)
        # The clients run without a bench of their own: they use the server's.
        self.env = dict(os.environ, HOME=self.tmp)
        for k in ("LD_PRELOAD", "SIMPROBE_CONFIG", "SIMPROBE_LOG", "DBGTOOL_PROLOG", "DBGTOOL_PATH", "DBGTOOL_RC",
                  "DBGTOOL_OPTS"):
            self.env.pop(k, None)
        self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        # A loaded machine answers slowly.
        self.env.setdefault("FMK_DEBUG_SRV_TO_MS", "20000")

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        p = self.path(name)
        with open(p, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return p

    def common(self, flash=True):
        args = ["-x", self.parts, "-p", "SIMCM4", "--no-info-romdevs", "--pellow-port", str(self.port)]
        return args + (["--flash-dir", self.flash_dir] if flash else ["--region-clear"])

    def dbgtool(self, script, flash=True, extra_env=None):
        """Runs the Mox text script; gives (exit code, stdout, stderr)."""
        path = self.write("s.mx", script)
        args = [os.path.join(self.bin_dir, "dbgtool")] + self.common(flash) + ["--", path]
        with open(os.devnull) as devnull:
            p = subprocess.run(args, env=dict(self.env, **(extra_env or {})), stdin=devnull, capture_output=True,
                               text=True, timeout=300)
        return p.returncode, p.stdout, p.stderr

    def qorstub(self, *words, flash=True):
        args = [os.path.join(self.bin_dir, "qorstub")] + self.common(flash) + list(words)
        p = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=300)
        return p.returncode, p.stdout + p.stderr

    def ctl_json(self, *args):
        out = subprocess.run([os.path.join(self.bin_dir, "simprobe-ctl")] + list(args),
                             env=dict(os.environ, SIMPROBE_CTL=self.ctl), capture_output=True, text=True,
                             check=True).stdout
        return json.loads(out)

    def close(self):
        if self.keeper is not None:
            self.keeper.close()
        self.server.terminate()
        try:
            self.server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.server_err.close()


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, cond, what, out=""):
        if not cond:
            self.failures.append(what + ("\n" + out[-3000:] if out else ""))

    def finish(self):
        for f in self.failures:
            print("FAIL:", f)
        sys.exit(1 if self.failures else 0)
