#!/usr/bin/env python3
"""End-to-end checks of the Mox stream commands on real files and sockets, in a private
temporary folder: a file opened "rw" is changed in place, a bad access string is refused
without counting, a folder opened for reading and an output that cannot take every byte
(/dev/full) are failures, io.filetostring refuses its own input as output (FIFOs too) and
names it would have to cut, and a script listening with `io.listen` on port 0 binds the loopback
address only (read from /proc/net/tcp for the script's own socket) and answers a client.
Usage: streams_e2e.py MOX_BINARY"""
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

FAILS = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILS.append(what)


def run(mox, folder, script, **kw):
    path = os.path.join(folder, "s.mox")
    with open(path, "w") as f:
        f.write(script)
    env = dict(os.environ, HOME=folder, LC_ALL="C.UTF-8")
    return subprocess.Popen([mox, path], cwd=folder, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kw)


def bounded(p, seconds):
    """The run's standard output and error; a run still going after `seconds` is killed, and
    what it wrote so far is returned with a note on standard error."""
    try:
        return p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return out, err + f"\n[killed: still running after {seconds} s]".encode()


def listening_ports(pid):
    """(address, port) of the TCP sockets in LISTEN state that process pid holds."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    try:
        for fd in os.listdir(fd_dir):
            try:
                link = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return []
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            parts = line.split()
            local, state, inode = parts[1], parts[3], parts[9]
            if state == "0A" and inode in inodes:
                addr, port = local.split(":")
                found.append((addr, int(port, 16)))
    return found


def main():
    mox = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        rw = os.path.join(folder, "rw.txt")
        with open(rw, "w") as f:
            f.write("hello")
        p = run(mox, folder, 'set f io.file "rw.txt" "rw"!\nio.write f "J"!\nio.close f!\n'
                             'set g io.file "rw.txt" "rx"!\necho ${typename g!} ${parse.errors!}\n')
        out, err = p.communicate(timeout=30)
        with open(rw) as f:
            check(f.read() == "Jello", "a file opened rw is written in place")
        check(out.decode() == "nul 0\n", "a bad access string gives NULL and counts nothing")
        check(b"stream access string must contain 'r' and 'w' only" in err, "the bad access string is reported")
        check(p.returncode == 0, "the file script ends with status 0")

        # Files that cannot be read or written through to their close.
        os.mkdir(os.path.join(folder, "adir"))
        with open(os.path.join(folder, "src.txt"), "w") as f:
            f.write('one\n"two"\n')
        with open(os.path.join(folder, "keep.txt"), "w") as f:
            f.write("keep me\n")
        with open(os.path.join(folder, "longer.txt"), "w") as f:
            f.write("an existing file longer than the copy\n" * 4)
        p = run(mox, folder, 'func p [v]:{io.stringify io.out v!; io.write io.out "\\n"!}\n'
                             'io.filetostring src.txt keep.txt extra\n'
                             'p (io.filetostring "src.txt /dev/full"!)\n'
                             'p (io.filetostring "adir"!)\n'
                             'set f io.file "adir" "r"!\nset g io.binfile "adir" "rw"!\n'
                             'set h io.pathfile "" "adir" "r"!\n'
                             'echo ${typename f!} ${typename g!} ${typename h!}\n'
                             'io.filetostring src.txt good.txt\nio.filetostring src.txt longer.txt\n'
                             'p (parse.errors!)\n')
        out, err = p.communicate(timeout=30)
        with open(os.path.join(folder, "keep.txt")) as f:
            check(f.read() == "keep me\n", "io.filetostring with trailing text leaves its output file as it was")
        check(out.decode() == "28\n21\nnul nul nul\n2\n", f"failed copies and folder opens answer as failures ({out!r})")
        check(b'couldn\'t write file "/dev/full" - No space left on device' in err, f"a full disk is reported ({err!r})")
        check(b'couldn\'t open file "adir" to read - Is a directory' in err, "a folder as input is reported")
        copy = '    "one\\n"\n    "\\"two\\"\\n"\n'
        with open(os.path.join(folder, "good.txt")) as f:
            check(f.read() == copy, "a good copy is written whole")
        with open(os.path.join(folder, "longer.txt")) as f:
            text = f.read()
            check(text == copy, f"a copy over a longer file leaves none of its old text ({text!r})")

        # io.filetostring onto its own input: by its name, a hard link, a symbolic link (either
        # way round) and standard output appending to it are refused, counted, and the input
        # keeps its text. A character device may be both (its reads never give its writes).
        os.link(os.path.join(folder, "src.txt"), os.path.join(folder, "hard.txt"))
        os.symlink("src.txt", os.path.join(folder, "soft.txt"))
        cases = [("src.txt src.txt", "22", "by its own name"), ("src.txt hard.txt", "22", "through a hard link"),
                 ("src.txt soft.txt", "22", "through a symbolic link as the output"),
                 ("soft.txt src.txt", "22", "through a symbolic link as the input"),
                 ("/dev/null /dev/null", "NULL", "/dev/null as both input and output is copied (a character device)")]
        p = run(mox, folder, 'func p [v]:{io.stringify io.out v!; io.write io.out "\\n"!}\n'
                + "".join(f'p (io.filetostring "{names}"!)\n' for names, _, _ in cases) + 'p (parse.errors!)\n')
        out, err = bounded(p, 30)
        with open(os.path.join(folder, "src.txt")) as f:
            check(f.read() == 'one\n"two"\n', "a copy onto its own input leaves the input as it was")
        answers = out.decode(errors="replace").split("\n")
        for i, (names, want, what) in enumerate(cases):
            got = answers[i] if i < len(answers) else "(none)"
            source, target = names.split()
            refused = f'output "{target}" is the input file "{source}" - not copied'.encode() in err
            check(got == want and refused == (want == "22"),
                  f"io.filetostring {what}: answers {want} ({got}, {'reported' if refused else 'not reported'})")
        check(answers[len(cases):] == ["4", ""], f"the refused copies are counted ({out!r}, {err[-300:]!r})")

        # FIFOs, each in a run of its own: one nobody reads as the output is refused at once
        # (ENXIO); one that is both input and output (held open here, with a line in it) is
        # refused before it is opened, not copied into itself for ever.
        os.mkfifo(os.path.join(folder, "fifo"))
        p = run(mox, folder, 'func p [v]:{io.stringify io.out v!; io.write io.out "\\n"!}\n'
                             'p (io.filetostring "src.txt fifo"!)\np (parse.errors!)\n')
        out, err = bounded(p, 30)
        check(out == b"6\n1\n", f"a FIFO nobody reads as the output is refused at once ({out!r}, {err[-200:]!r})")
        held = os.open(os.path.join(folder, "fifo"), os.O_RDWR | os.O_NONBLOCK)
        try:
            os.write(held, b"line\n")
            p = run(mox, folder, 'func p [v]:{io.stringify io.out v!; io.write io.out "\\n"!}\n'
                                 'p (io.filetostring "fifo fifo"!)\np (parse.errors!)\n')
            out, err = bounded(p, 30)
        finally:
            os.close(held)
        check(out == b"22\n1\n" and b'output "fifo" is the input file "fifo"' in err,
              f"a FIFO as its own output is refused ({out!r}, {err[-200:]!r})")
        # A fresh FIFO nobody writes as its own output: refused before the input's open,
        # which would wait for a writer for ever.
        os.mkfifo(os.path.join(folder, "lone"))
        p = run(mox, folder, 'func p [v]:{io.stringify io.out v!; io.write io.out "\\n"!}\n'
                             'p (io.filetostring "lone lone"!)\np (parse.errors!)\n')
        out, err = bounded(p, 30)
        check(out == b"22\n1\n" and b'output "lone" is the input file "lone" - not copied' in err,
              f"a FIFO nobody writes as its own output is refused at once ({out!r}, {err[-200:]!r})")

        # Names longer than their buffers are refused before anything is opened, never cut to
        # the name of a file that exists: io.filetostring's 127 characters for either name,
        # source's 1023; a name holding a NUL byte is refused too (io.file: a wrong argument).
        # Names that fit are used.
        cut127 = "c" * 127
        with open(os.path.join(folder, cut127), "w") as f:
            f.write("old\n")
        deep = os.path.join(*(["d" * 200] * 5))
        os.makedirs(os.path.join(folder, deep))
        cut1023 = os.path.join(deep, "s" * (1023 - len(deep) - 1))
        with open(os.path.join(folder, cut1023), "w") as f:
            f.write("echo cut name ran\n")
        p = run(mox, folder, 'func p [v]:{io.stringify io.out v!; io.write io.out "\\n"!}\n'
                             f'p (io.filetostring "src.txt {cut127}x"!)\np (io.filetostring "{cut127}x"!)\n'
                             'p (io.filetostring "src.txt \\"nul\\\\0name\\""!)\np (io.file "nul\\0name" "w"!)\n'
                             f'p (source "{cut1023}x"!)\n'
                             f'p (io.filetostring "src.txt {"f" * 127}"!)\np (parse.errors!)\n')
        out, err = bounded(p, 30)
        with open(os.path.join(folder, cut127)) as f:
            check(f.read() == "old\n", "a long output name leaves the file of its first 127 characters alone")
        check(out == b"36\n36\n22\nNULL\n36\nNULL\n5\n" and err.count(b"nothing opened") == 4,
              f"names that do not fit are counted failures ({out!r}, {err!r})")
        check(not os.path.exists(os.path.join(folder, "nul")), "a name with a NUL byte opens nothing")
        with open(os.path.join(folder, "f" * 127)) as f:
            check(f.read() == copy, "a name of 127 characters is used whole")

        # A NUL byte that reaches a line command (by `$` expansion, an escape on the line, or
        # the string the command is called with) refuses the line whole: one counted error,
        # and nothing of it is opened, written or run.
        with open(os.path.join(folder, "a"), "w") as f:
            f.write("echo RAN_A\n")
        nul_lines = [
            # name, script, text the run must not print, file it must not make
            ("io.filetostring $n", 'set n "src.txt o3\\0ut"\nio.filetostring $n\n', None, "o3"),
            ("source $m", 'set m "a\\0zz"\nsource $m\n', "RAN_A", None),
            ("io.filetostring called", 'p (io.filetostring "src.txt o\\0ut"!)\n', None, "o"),
            ("source called", 'p (source "a\\0b"!)\n', "RAN_A", None),
            ("sys.run called", 'p (sys.run "echo RUN1\\0; echo RUN2"!)\n', "RUN", None),
            ("sys.run $r", 'set r "touch ran3\\0; touch ran4"\nsys.run $r\n', None, "ran3"),
            ("an escape on the line", "io.filetostring src.txt o5\\0ut\n", None, "o5"),
            ("echo $m", 'set m "x\\0y"\necho $m\n', "x", None),
        ]
        for name, script, unwanted, made in nul_lines:
            p = run(mox, folder, 'func p [v]:{io.stringify io.out v!; io.write io.out "\\n"!}\n' + script +
                    'p (parse.errors!)\n')
            out, err = bounded(p, 30)
            problems = []
            if not out.endswith(b"1\n") or p.returncode != 1:
                problems.append(f"status {p.returncode}, stdout {out[-100:]!r}")
            if err.count(b"command line holds a NUL byte - command not run") != 1:
                problems.append(f"stderr {err[-300:]!r}")
            if unwanted and unwanted.encode() in out:
                problems.append(f"ran: {out[-100:]!r}")
            if made and os.path.exists(os.path.join(folder, made)):
                problems.append(f"made {made}")
            check(not problems, f"a NUL byte in the line of {name}: refused, counted, nothing run " +
                  "; ".join(problems))

        stdout_file = os.path.join(folder, "src.txt")

        def limited_small():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))

        with open(os.path.join(folder, "s.mox"), "w") as f:
            f.write("io.filetostring src.txt\n")
        env = dict(os.environ, HOME=folder, LC_ALL="C.UTF-8")
        with open(stdout_file, "ab") as appended:
            p = subprocess.Popen([mox, os.path.join(folder, "s.mox")], cwd=folder, env=env, stdout=appended,
                                 stderr=subprocess.PIPE, preexec_fn=limited_small)
            try:
                _, err = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
        with open(stdout_file) as f:
            check(f.read() == 'one\n"two"\n' and p.returncode == 1 and b"is the input file" in err,
                  f"standard output appending to the input is refused ({err!r})")

        # A file size limit (SIGXFSZ ignored): bytes of a formatted write that never reach the
        # file make every later flush of the stream fail, not only the one that met the limit.
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100 * 1024, resource.RLIM_INFINITY))

        p = run(mox, folder, 'func p [v]:{io.stringify io.out v!; io.write io.out "\\n"!}\n'
                             'set g io.binfile "cut.bin" "w"!\n'
                             'p (io.fprintf g "%0300000d" <1>!)\np (io.flush g!)\n'
                             'set s strf "%0300000d" <2>!\np (io.stringify g s!)\np (io.flush g!)\n'
                             'io.close g!\n', preexec_fn=limited)
        out, err = p.communicate(timeout=30)
        size = os.path.getsize(os.path.join(folder, "cut.bin"))
        lines = out.decode().split("\n")
        check(size < 300000 and len(lines) == 5 and lines[1] == "FALSE" and lines[3] == "FALSE",
              f"a file cut by its size limit: flush is FALSE ({size} bytes, {out!r})")

        p = run(mox, folder, 'set s io.listen "tcp" "0" "rw"!\nset got io.read s 100!\n'
                             'io.write s "echo:"!\nio.write s got!\nio.close s!\necho served\n')
        ports = []
        deadline = time.monotonic() + 20
        while not ports and time.monotonic() < deadline and p.poll() is None:
            ports = listening_ports(p.pid)
            if not ports:
                time.sleep(0.02)
        check(len(ports) == 1, f"one listening socket ({ports})")
        if ports:
            addr, port = ports[0]
            check(addr == "0100007F", f"the listener is bound to 127.0.0.1 only ({addr})")
            with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
                c.sendall(b"ping")
                reply = b""
                while True:
                    chunk = c.recv(100)
                    if not chunk:
                        break
                    reply += chunk
            check(reply == b"echo:ping", f"the script answers its client ({reply!r})")
        out, err = p.communicate(timeout=30)
        check(out.decode() == "served\n" and p.returncode == 0, f"the socket script ends cleanly ({err!r})")
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
