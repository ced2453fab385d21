#!/usr/bin/env python3
# The real pellowserv on the bench: files named by the commands that run under the server
# lock (SAVE, MEMSAVE, MEMLOAD, a probe key file, the script runner's input, op 30's trace
# data file) never stall the other sessions. A FIFO nobody holds, a directory and an endless
# device are refused at once with the command's own report while a second RPC client is
# answered, as is a sparse file of gigabytes named as a program or key file; a full device
# fails the write with the command's error; a FIFO with a reader and an ordinary file work as
# before, and a reader that takes the data slowly but steadily gets all of it.
import os, shutil, socket, struct, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from rpc_wire import connect, free_port, recv_exact, rpc  # noqa: E402

BIN = os.environ["PELLOW_BIN_DIR"]
ENV = dict(os.environ)
if os.environ.get("PELLOW_SIM_PRELOAD"):
    ENV["LD_PRELOAD"] = os.environ["PELLOW_SIM_PRELOAD"]
else:
    print("no bench: skipped")
    sys.exit(77)


RPC, TEL = free_port(), free_port()
fails = []


def check(ok, what):
    if not ok:
        fails.append(what)
        print("FAIL:", what, flush=True)


def answered(limit=4.0):
    """A second RPC client's request is answered within the limit (generous on a busy host)."""
    t0 = time.monotonic()
    try:
        with connect(RPC, guard=limit) as b:
            rpc(b, 33)
        return time.monotonic() - t0 <= limit
    except OSError:
        return False


def unblock(path):
    # Gives a FIFO both ends, so a command stuck in its open (old behaviour) goes on.
    try:
        fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        time.sleep(0.2)
        os.close(fd)
    except OSError:
        pass


class Console:
    def __init__(self):
        self.s = connect(TEL, guard=20)
        self.s.settimeout(15)
        self.until_prompt()

    def until_prompt(self):
        data = b""
        while not data.endswith(b"pellow>"):
            c = self.s.recv(4096)
            if not c:
                raise EOFError
            data += c
        return data[: -len(b"pellow>")].decode(errors="replace")

    def send(self, line):
        self.s.sendall(line.encode() + b"\r\n")

    def run(self, line):
        self.send(line)
        return self.until_prompt()


tmp = tempfile.mkdtemp()
fifo = os.path.join(tmp, "fifo")
os.mkfifo(fifo)
big = os.path.join(tmp, "sparse.pel")  # 16 GiB of holes: read whole it held the lock for minutes
with open(big, "wb") as f:
    f.truncate(16 << 30)
log = open(os.path.join(tmp, "server.log"), "w+")
# The server works in the scratch folder: op 30 reads "swvdata.bin" from its working folder.
srv = subprocess.Popen([f"{BIN}/pellowserv", "--port", str(RPC), "--no-telnet-defaults", "--telnetport", str(TEL)],
                       stdout=log, stderr=subprocess.STDOUT, env=ENV, cwd=tmp)
try:
    con = Console()
    con.run("PROBELIST")
    out = con.run("PROBEOPENBYINDEX 1") + con.run("WIRESWDCONNECT 1") + con.run("CORECONFIG 1")
    check("Probe Handle 1 Open" in out, f"bench probe opened: {out!r}")
    con.run("10 PRINT 1")
    con.run("20 PRINT 2")

    # Each line names a FIFO nobody holds (or a directory, or an endless device): the line
    # ends with its report and the other client is served meanwhile.
    cases = [
        ("SAVE", f'SAVE "{fifo}"', f"Error: Could not open file '{fifo}' to write", "0x203"),
        ("MEMSAVE", f'MEMSAVE 1 0 "{fifo}" 0x20000000 16', "Error: Could not open file for writing", "0x204"),
        ("MEMLOAD", f'MEMLOAD 1 0 "{fifo}" 0x20000000 16', "Error: Could not open file for reading", "0x205"),
        ("MEMLOAD of a directory", f'MEMLOAD 1 0 "{tmp}" 0x20000000 16', "Error: Could not open file for reading",
         "0x205"),
        ("key file", f'PROBEOPENBYINDEX 1 "{fifo}"', f"Error: Could not open key-value file '{fifo}' for reading",
         "0x302"),
        ("key file on /dev/zero", 'PROBEOPENBYINDEX 1 "/dev/zero"',
         "Error: Could not open key-value file '/dev/zero' for reading", "0x302"),
        ("key file of 16 GiB", f'PROBEOPENBYINDEX 1 "{big}"',
         f"Error: Could not open key-value file '{big}' for reading", "0x302"),
        ("LOAD of 16 GiB", f'LOAD "{big}"',
         "Error: Bad file given to LOAD command\nError: the file is larger than 64 MiB", "0x202"),
    ]
    for what, line, report, code in cases:
        con.send(line)
        time.sleep(0.3)
        check(answered(), f"{what}: a second client is answered while the line runs")
        unblock(fifo)
        try:
            out = con.until_prompt()
        except OSError as e:
            out = f"<no prompt: {e}>"
        check(report in out, f"{what}: report {report!r} in {out!r}")
        if what == "MEMLOAD of a directory":
            check("Bytes read" not in out, f"{what}: nothing read: {out!r}")
        if what.startswith("key file"):
            check("Probe Handle 1 Open" in out, f"{what}: the probe still opens: {out!r}")
        err = con.run("LASTERROR")
        check(err.startswith(code), f"{what}: last error {code}: {err!r}")

    # The script runner's input stream (op 32) on a FIFO nobody writes.
    script = os.path.join(tmp, "run.pel")
    with open(script, "w") as f:
        f.write("PRINT 77\n")
    a = connect(RPC, guard=20)
    payload = fifo.encode() + b"\0" + script.encode() + b"\0"
    a.sendall(struct.pack("<7I", 32, 0, 0, 0, 0, 0, 28 + len(payload)) + payload)
    time.sleep(0.3)
    check(answered(), "op 32 input: a second client is answered")
    unblock(fifo)
    a.settimeout(15)
    try:
        head = struct.unpack("<7I", recv_exact(a, 28))
        body = recv_exact(a, head[6] - 28)
        check(head[0] == 144 and b"77" not in body, f"op 32 input: refused with 144: {head[0]} {body[:120]!r}")
    except OSError as e:
        check(False, f"op 32 input: no answer: {e}")
    a.close()

    # The trace data file of op 30 as a FIFO nobody writes: refused at once (the open and the
    # read happen with the server lock held); an ordinary file is read as before.
    swv = os.path.join(tmp, "swvdata.bin")
    os.mkfifo(swv)
    a = connect(RPC, guard=20)
    a.sendall(struct.pack("<7I", 30, 1, 0, 0, 64, 0, 28))
    time.sleep(0.3)
    check(answered(), "op 30 of a FIFO: a second client is answered")
    unblock(swv)
    a.settimeout(15)
    try:
        head = struct.unpack("<7I", recv_exact(a, 28))
        recv_exact(a, head[6] - 28)
        check(head[0] != 0 and head[5] == 0, f"op 30 of a FIFO: refused: {head}")
    except OSError as e:
        check(False, f"op 30 of a FIFO: no answer: {e}")
    os.unlink(swv)
    with open(swv, "wb") as f:
        f.write(b"SWV\x01\x02")
    head, body = rpc(a, 30, 1, 0, 0, 64)
    check(head[0] == 0 and body == b"SWV\x01\x02", f"op 30 of a file: {head} {body!r}")
    a.close()

    # A full device: the write fails with the command's error, nothing claims success.
    out = con.run('SAVE "/dev/full"')
    check("Error: Could not write file '/dev/full' - No space left on device" in out, f"SAVE /dev/full: {out!r}")
    check(con.run("LASTERROR").startswith("0x203"), "SAVE /dev/full: last error 515")
    out = con.run('MEMSAVE 1 0 "/dev/full" 0x20000000 16')
    check("Error: Could not write memory to file" in out, f"MEMSAVE /dev/full: {out!r}")

    # A FIFO that has its reader, and an ordinary file, take the program as before.
    rfd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    out = con.run(f'SAVE "{fifo}"')
    check("Error" not in out, f"SAVE into a read FIFO: {out!r}")
    got = b""
    try:
        got = os.read(rfd, 4096)
    except BlockingIOError:
        pass
    os.close(rfd)
    check(got == b"10 PRINT 1\n20 PRINT 2\n", f"SAVE into a read FIFO: {got!r}")
    saved = os.path.join(tmp, "saved.pel")
    out = con.run(f'SAVE "{saved}"')
    check("Error" not in out and open(saved).read() == "10 PRINT 1\n20 PRINT 2\n", f"SAVE into a file: {out!r}")
    # A program of some 600 KB (many pipe-fulls) into a FIFO that `cat` reads: the write goes
    # on as the reader takes it, and the reader gets every byte.
    prog = os.path.join(tmp, "big.pel")
    with open(prog, "w") as f:
        for n in range(1, 1251):
            f.write('%d PRINT "%s"\n' % (n, "x" * 480))
    out = con.run("NEW") + con.run(f'LOAD "{prog}"')
    ref = os.path.join(tmp, "big-ref.pel")
    out += con.run(f'SAVE "{ref}"')
    want = open(ref, "rb").read()
    check("Error" not in out and len(want) > 600000, f"SAVE of a big program into a file: {len(want)} {out!r}")
    got_path = os.path.join(tmp, "big-got.pel")
    with open(got_path, "wb") as sink:
        cat = subprocess.Popen(["cat", fifo], stdout=sink)
        time.sleep(0.3)  # cat has the FIFO open
        out = con.run(f'SAVE "{fifo}"')
        try:
            cat.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cat.kill()
            cat.wait()
    check("Error" not in out, f"SAVE of a big program into a FIFO read by cat: {out!r}")
    got = open(got_path, "rb").read()
    check(got == want, f"SAVE of a big program into a FIFO: the reader gets every byte ({len(got)} of {len(want)})")
    # A reader that takes nothing: the write fails with its report within seconds, and the
    # other sessions are served meanwhile.
    rfd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    t0 = time.monotonic()
    con.send(f'SAVE "{fifo}"')
    time.sleep(1)
    check(answered(), "SAVE into a FIFO whose reader stopped: a second client is answered")
    try:
        out = con.until_prompt()
    except OSError as e:
        out = repr(e)
    os.close(rfd)
    check(f"Error: Could not write file '{fifo}' - Resource temporarily unavailable" in out
          and time.monotonic() - t0 < 30, f"SAVE into a FIFO whose reader stopped: {out!r}")
    # A reader that keeps taking the data, slowly (1.25 KiB/s: the pipe gains a page of room
    # every 3.3 s): the stall limit counts from the write's last progress, not its first byte,
    # so a program some 22 KB over the pipe's room goes through in full.
    with open(prog, "w") as f:
        for n in range(1, 181):
            f.write('%d PRINT "%s"\n' % (n, "y" * 470))
    out = con.run("NEW") + con.run(f'LOAD "{prog}"') + con.run(f'SAVE "{ref}"')
    want = open(ref, "rb").read()
    check("Error" not in out and len(want) > 86000, f"SAVE of an 87 KB program into a file: {len(want)} {out!r}")
    con.run("LASTERROR")  # clears what the rows before left
    rfd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    slow_got = []
    saved = threading.Event()  # the line ended: what the pipe still holds is taken at once

    def slow_reader():
        t_next = time.monotonic()
        deadline = t_next + 120
        while time.monotonic() < deadline:
            t_next += 0.2
            if not saved.is_set():
                time.sleep(max(0.0, t_next - time.monotonic()))
            else:
                time.sleep(0.001)
            try:
                c = os.read(rfd, 256)
            except BlockingIOError:
                continue
            if not c:
                if slow_got:
                    return  # the writer closed
                continue  # the writer has not opened yet
            slow_got.append(c)

    reader = threading.Thread(target=slow_reader)
    reader.start()
    con.s.settimeout(120)  # the line is silent while the reader takes the program
    t0 = time.monotonic()
    try:
        out = con.run(f'SAVE "{fifo}"')
    except OSError as e:
        out = repr(e)
    took = time.monotonic() - t0
    saved.set()
    con.s.settimeout(15)
    reader.join()
    os.close(rfd)
    got = b"".join(slow_got)
    check("Error" not in out and got == want,
          f"SAVE into a FIFO read at 1.25 KiB/s: every byte ({len(got)} of {len(want)}) in {took:.0f} s: {out!r}")
    check(con.run("LASTERROR").strip() == "", "SAVE into a slowly read FIFO: no last error")
    con.run("NEW")
    # A script of 16 GiB for the runner (op 32): refused, the other client served. (The runner
    # replaces the interpreter's program, so this comes after the SAVE rows.)
    a = connect(RPC, guard=20)
    payload = b"\0" + big.encode() + b"\0"
    a.sendall(struct.pack("<7I", 32, 0, 0, 0, 0, 0, 28 + len(payload)) + payload)
    time.sleep(0.3)
    check(answered(), "op 32 script of 16 GiB: a second client is answered")
    a.settimeout(15)
    try:
        head = struct.unpack("<7I", recv_exact(a, 28))
        recv_exact(a, head[6] - 28)
        check(head[0] == 144, f"op 32 script of 16 GiB: refused with 144: {head[0]}")
    except OSError as e:
        check(False, f"op 32 script of 16 GiB: no answer: {e}")
    a.close()

    con.run("NEW")
    con.send("exit")
    srv.wait(timeout=30)
finally:
    if srv.poll() is None:
        srv.kill()
        srv.wait()
    unblock(fifo)
if fails:
    log.seek(0)
    print(log.read())
shutil.rmtree(tmp, ignore_errors=True)
sys.exit(1 if fails else 0)
