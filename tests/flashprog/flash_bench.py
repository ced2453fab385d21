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
        self.bin_dir = bin_dir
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

    def simprobe_ctl(self, *args):
        """simprobe-ctl on this server's bench; its standard output."""
        return subprocess.run([os.path.join(self.bin_dir, "simprobe-ctl")] + list(args),
                              env=dict(os.environ, SIMPROBE_CTL=self.ctl), capture_output=True, text=True).stdout

    def dap_transfers(self):
        """The DAP_Transfer commands the bench's probes have been sent."""
        probes = json.loads(self.simprobe_ctl("counters")).values()
        return sum(p["commands"].get("0x05", {}).get("out_packets", 0) for p in probes)

    def flashprog(self, driver, ops, at_pause=None, trace="0x98"):
        """Runs bin/flashprog on this server with ops; at_pause(n) is called at its n-th
        pause (from 0). The probe's faults are dropped at its exit. Returns the output."""
        env = dict(os.environ, FMK_DEBUG_SRV_TO_MS="20000", FMK_DEBUG_TRACE=trace)
        for k in ("LD_PRELOAD", "SIMPROBE_CONFIG"):
            env.pop(k, None)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        proc = subprocess.Popen([os.path.join(self.bin_dir, "flashprog"), "--pellow-port", str(self.port), "--flash-dir",
                                 os.path.join(self.bin_dir, "..", "tests", "Flash"), driver] + list(ops), env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out, pauses = [], 0
        try:
            for line in proc.stdout:
                out.append(line)
                if line == "flashprog: paused\n":
                    if at_pause:
                        at_pause(pauses)
                    pauses += 1
                    proc.stdin.write("\n")
                    proc.stdin.flush()
            proc.wait(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
            self.simprobe_ctl("fault", json.dumps({"clear": True}))
        return "".join(out)
