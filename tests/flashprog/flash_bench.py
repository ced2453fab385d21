# A probe server of a check's own on the bench, for the flash checks that drive flashprog:
# a copy of a bench configuration whose flash is backed by a file of the check's, the server
# on a free port (no telnet ports), its control socket named after the check, and one idle
# connection that keeps the server up between the runs (it ends when its last client leaves).
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from free_port import free_port  # noqa: E402 (a port no other check is handed meanwhile)


class BenchServer:
    def __init__(self, bin_dir, source, work, name, config, tag, faults=None):
        with open(os.path.join(source, "simprobe", "configs", config)) as f:
            c = json.load(f)
        flash = [m for m in c["targets"][0]["memory"] if m["kind"] == "flash"]
        self.flash = os.path.join(work, name + ".flash")
        flash[0]["backing_file"] = self.flash
        if faults:
            c["targets"][0]["faults"] = faults
        self.config = os.path.join(work, name + ".json")
        with open(self.config, "w") as f:
            json.dump(c, f)
        self.port = free_port()
        self.ctl = "@%s-%s-%d" % (tag, name, os.getpid())
        env = dict(os.environ, LD_PRELOAD=os.path.join(bin_dir, "libsimprobe.so"), SIMPROBE_CONFIG=self.config,
                   SIMPROBE_CTL=self.ctl)
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0")
        self.server = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--port", str(self.port),
                                        "--no-telnet-defaults"], cwd=work, env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while True:
            try:
                self.keeper = socket.create_connection(("127.0.0.1", self.port))
                break
            except OSError:
                if time.time() > deadline or self.server.poll() is not None:
                    raise SystemExit("pellowserv did not start")
                time.sleep(0.05)

    def close(self):
        self.keeper.close()
        self.server.terminate()
        self.server.wait()
