# The bench both flash_program rows run on: a copy of cm4-flashtimed.json (the flash
# controller's busy times modelled, USB timing on) with its own erased backing file, 128 KB
# of random data to program, a probe server of its own on a free port, and the readers of
# the bench's packet and flash counters.
import json
import os
import socket
import subprocess
import sys
import time

BYTES = 128 * 1024
KB = BYTES / 1024.0
FLOOR = 2 * 256 / 126.0  # packets per KB: 256 words per KB, 126 words per DAP_TransferBlock
TRANSFER_BLOCK = "0x06"


class TimedBench:
    def __init__(self, name, bin_dir, source, work, prefix=""):
        self.name, self.bin_dir = name, bin_dir
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(source, "simprobe", "configs", "cm4-flashtimed.json")) as f:
            config = json.load(f)
        backing = os.path.join(work, prefix + "flash.bin")
        if os.path.exists(backing):
            os.remove(backing)
        for m in config["targets"][0]["memory"]:
            if m["kind"] == "flash":
                m["backing_file"] = backing
        config_path = os.path.join(work, prefix + "flashtimed.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        self.image = os.path.join(work, prefix + "image.bin")
        with open(self.image, "wb") as f:
            f.write(os.urandom(BYTES))

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.ctl = "@%s-%d" % (name.replace("_", "-"), os.getpid())
        env = dict(os.environ, LD_PRELOAD=os.path.join(bin_dir, "libsimprobe.so"), SIMPROBE_CONFIG=config_path,
                   SIMPROBE_CTL=self.ctl)
        env.pop("SIMPROBE_LOG", None)
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0")
        self.server = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--port", str(self.port),
                                        "--no-telnet-defaults"], cwd=work, env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.keeper = None
        for _ in range(100):
            try:
                self.keeper = socket.create_connection(("127.0.0.1", self.port))
                break
            except OSError:
                time.sleep(0.1)
        if self.keeper is None:
            self.server.kill()
            sys.exit("%s: pellowserv did not start on port %d" % (name, self.port))

        # What the clients run with: no bench of their own, the server's.
        self.client_env = dict(os.environ)
        for k in ("LD_PRELOAD", "SIMPROBE_CONFIG", "SIMPROBE_LOG", "FMK_DEBUG_FLASHPOLL_MS"):
            self.client_env.pop(k, None)
        self.client_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")

    def ctl_json(self, *args):
        out = subprocess.run([os.path.join(self.bin_dir, "simprobe-ctl")] + list(args),
                             env=dict(os.environ, SIMPROBE_CTL=self.ctl), capture_output=True, text=True,
                             check=True).stdout
        return json.loads(out)

    def close(self):
        self.keeper.close()
        self.server.terminate()
        self.server.wait()


def packets(counters):
    total = data = 0
    for v in counters.values():
        total += v["out_packets"] + v["in_packets"]
        c = v.get("commands", {}).get(TRANSFER_BLOCK)
        if c:
            data += c["out_packets"] + c["in_packets"]
    return total, data


def busy_ms(flash):
    ms = 0.0
    for target in flash.values():
        devices = target.values() if all(isinstance(v, dict) for v in target.values()) else [target]
        for d in devices:
            ms += float(d.get("busy_ms", 0))
    return ms
