# Shared set-up of the qorstub end-to-end checks: a probe server on the check's own port
# with the bench preloaded, and the qorstub command line that reaches it.
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("PELLOW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def bench_env(bin_dir, config="cm4.json"):
    env = dict(os.environ)
    env["LD_PRELOAD"] = os.path.join(bin_dir, "libsimprobe.so")
    env["SIMPROBE_CONFIG"] = os.path.join(SOURCE, "simprobe", "configs", config)
    env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1")
    # A loaded machine answers slowly: the client library waits up to 20 s for a reply.
    env.setdefault("FMK_DEBUG_SRV_TO_MS", "20000")
    return env


def start_server(bin_dir, port, config="cm4.json"):
    proc = subprocess.Popen([os.path.join(bin_dir, "pellowserv"), "--port", str(port), "--no-telnet-defaults"],
                            env=bench_env(bin_dir, config), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Wait for the listener without connecting to it: the server ends once its last
    # client has gone, so a probing connection could end it before the real client comes.
    for _ in range(400):
        if listening(port):
            return proc
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    sys.exit("probe server did not start on port %d: %s" % (port, proc.stderr.read().decode(errors="replace")))


def listener_inodes(port):
    # The socket inodes listening on the TCP port (from /proc, no connection made).
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def listening(port):
    # True when a socket listens on the TCP port (seen in /proc, no connection made).
    return bool(listener_inodes(port))


def listens_here(pid, port):
    # True when the process itself holds a socket listening on the port (not another
    # process that happens to listen there).
    wanted = {"socket:[%s]" % i for i in listener_inodes(port)}
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) in wanted:
                return True
        except OSError:
            pass
    return False


def stop_server(proc):
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def qorstub_args(bin_dir, port):
    return [os.path.join(bin_dir, "qorstub"), "-x", os.path.join(SOURCE, "tests", "fixtures", "parts"), "-p",
            "SIMCM4", "--region-clear", "--no-info-romdevs", "--pellow-port", str(port)]


def packet(payload):
    data = payload.encode("latin1") if isinstance(payload, str) else payload
    return b"$" + data + b"#%02x" % (sum(data) & 0xFF)


def scratch_dir(name):
    # A folder of the check's own under TMPDIR for what it writes (config copies, backing
    # files, logs), removed when it ends: two runs of the suite from one build tree side by
    # side never share a file.
    path = tempfile.mkdtemp(prefix=name + "-")
    atexit.register(shutil.rmtree, path, True)
    return path


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from free_port import free_port  # noqa: E402 (a port no other check is handed meanwhile)


def flash_image(elf, flash_size):
    # The ELF's loadable bytes at their load addresses, erased (0xFF) elsewhere.
    import struct
    data = open(elf, "rb").read()
    image = bytearray(b"\xff" * flash_size)
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    for i in range(phnum):
        p_type, p_offset, _vaddr, p_paddr, p_filesz = struct.unpack_from("<IIIII", data, phoff + i * phentsize)
        if p_type != 1 or p_filesz == 0 or p_paddr + p_filesz > flash_size:
            continue
        image[p_paddr:p_paddr + p_filesz] = data[p_offset:p_offset + p_filesz]
    return bytes(image)


def flash_config(elf, out_dir, name, config="cm4.json"):
    # A copy of a bench config whose flash is backed by a file holding the program, so a
    # session starts with it in flash without a download. Returns the copy's path.
    import json
    with open(os.path.join(SOURCE, "simprobe", "configs", config)) as f:
        cfg = json.load(f)
    flash = cfg["targets"][0]["memory"][0]
    size = int(flash["size"].rstrip("K")) * 1024 if flash["size"].endswith("K") else int(flash["size"], 0)
    os.makedirs(out_dir, exist_ok=True)
    backing = os.path.join(out_dir, name + "-flash.bin")
    with open(backing, "wb") as f:
        f.write(flash_image(elf, size))
    flash["backing_file"] = backing
    path = os.path.join(out_dir, name + ".json")
    with open(path, "w") as f:
        json.dump(cfg, f, indent=2)
    return path
