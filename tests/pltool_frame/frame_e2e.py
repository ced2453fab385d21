#!/usr/bin/env python3
"""pltool's command line, start-up and clean-up end to end: the version banner and the
usage text, the argument limit, prolog files, the echo of script lines, the `time` and
`buildtime` root additions, the exit status of a failed start, and a console session in a
pseudo-terminal with line editing and history.
Usage: frame_e2e.py BIN_DIR"""
import os
import pty
import re
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pltool_bench import check, finish  # noqa: E402
from pty_read import read_chunk  # noqa: E402

BANNER = re.compile(r"^pltool: v3\.1:1\.27 \([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} v11\.10 build 731\)$")


def run(args, env_extra=None, stdin_text=""):
    env = dict(os.environ, HOME=HOME, LC_ALL="C.UTF-8")
    for k in ("PLTOOL_PROLOG", "PLTOOL_TRACE_PROLOG", "PLTOOL_CLI_PROLOG", "PLTOOL_PATH", "PLTOOL_RC"):
        env.pop(k, None)
    env.update(env_extra or {})
    p = subprocess.run([PLTOOL] + args, input=stdin_text, env=env, capture_output=True, text=True, timeout=60,
                       cwd=HOME)
    return p.returncode, p.stdout, p.stderr


def write(name, text):
    path = os.path.join(HOME, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def command_line():
    rc, out, err = run(["--version"])
    check(rc == 0 and len(out.splitlines()) == 1 and BANNER.match(out.rstrip("\n")) and err == "",
          "--version prints the banner alone, rc 0")
    rc2, out2, _ = run(["-q", "--version", "-v"])
    check(rc2 == 0 and out2 == out, "-q --version -v prints the same banner")
    rc, out, err = run(["--version", "-f"])
    check(rc == 1 and err.startswith("error: ran out of arguments\nUsage:\n") and out == "",
          "--version -f: the error and the usage on stderr, rc 1")
    rc, out, err = run(["-h"])
    check(rc == 1 and err.startswith("Usage:\n") and "error:" not in err
          and err.endswith("<SWOopt>...             - SWO trace options, see pltool --swohelp\n"),
          "-h prints the usage without an error line, rc 1")
    rc, out, err = run(["--"] + [str(i) for i in range(1, 65)])
    check(rc == 1 and "error: too many options\n" in err, "64 remaining words: too many options, rc 1")
    rc, out, err = run(["--np", "-q", "--"] + [str(i) for i in range(1, 64)])
    check("too many options" not in err and rc == 1 and "Usage:" in err,
          "63 remaining words are accepted, then run and refused (usage, rc 1)")


def prologs():
    # the command-line prolog builds on the main one, so it steps aside here
    empty = write("empty.mx", "")
    rc, out, err = run(["-q", "-f", "/dev/null"], {"PLTOOL_PROLOG": "nosuch", "PLTOOL_CLI_PROLOG": empty})
    check("pltool: can't find file 'nosuch' for prolog on path\n" in out and rc == 0,
          "a missing prolog file is reported on stdout and skipped")
    marker = write("trace.mx", "echo trace prolog ran\n")
    rc, out, err = run(["-q", "-f", "/dev/null"], {"PLTOOL_PROLOG": "nosuch", "PLTOOL_TRACE_PROLOG": marker})
    check("trace prolog ran" in out, "the next prolog still runs after a missing one")
    # A prolog file that is there but cannot be read (a folder): the prolog failed, so the
    # chain, the console and the rest stop, and the run fails.
    folder = os.path.join(HOME, "afolder")
    os.makedirs(folder, exist_ok=True)
    rc, out, err = run(["-q"], {"PLTOOL_PROLOG": folder, "PLTOOL_TRACE_PROLOG": marker}, stdin_text="echo console ran\n")
    check("pltool: can't open file '%s' for prolog: Is a directory\n" % folder in out and
          'pltool: attempted execution of file "%s" for prolog failed\n' % folder in err and
          "trace prolog ran" not in out and "console ran" not in out and "undefined" not in err and rc == 1,
          "a folder as the prolog file fails the prolog: the chain stops, rc 1 (rc %d, %r %r)" % (rc, out, err[-300:]))
    # A run fails only when the interpreter reports failure: a counted error on one line
    # lets the rest of the file, the chain, the RC file and the console run.
    counted = write("p.pl", "echo first\nnosuchcommand 1\necho third\n")
    rcfile = write("rc.mx", "echo rc file ran\n")
    for extra, atend, want_rc in (({}, None, 0), ({"PLTOOL_TRACE_PROLOG": write("t3.mx", "set stream.atend {3}\n")},
                                                   "{3}", 3)):
        env = {"PLTOOL_PROLOG": counted, "PLTOOL_TRACE_PROLOG": marker, "PLTOOL_CLI_PROLOG": empty,
               "PLTOOL_RC": rcfile}
        env.update(extra)
        rc, out, err = run(["-q"], env, stdin_text="echo console ran\n")
        ran = [ln for ln in out.splitlines() if ln in ("first", "third", "trace prolog ran", "rc file ran",
                                                       "console ran")]
        want = ["first", "third"] + (["trace prolog ran"] if atend is None else []) + ["rc file ran", "console ran"]
        check("unknown command 'nosuchcommand 1'" in err and "attempted execution" not in err and ran == want
              and rc == want_rc,
              "a prolog line with a counted error: the rest runs, rc from stream.atend %s (rc %d, %r)"
              % (atend, rc, ran))
    os.makedirs(os.path.join(HOME, "lib"), exist_ok=True)
    with open(os.path.join(HOME, "lib", "p.mx"), "w") as f:
        f.write("echo path prolog ran\n")
    rc, out, err = run(["-q", "-f", "/dev/null"], {"PLTOOL_CLI_PROLOG": "p.mx", "PLTOOL_PATH": "/nonexistent:" + HOME + "/lib"})
    check("path prolog ran" in out and rc == 0, "a prolog file is found on PLTOOL_PATH")


def script_search():
    # With PLTOOL_PATH unset, scripts named on the command line are looked for on the path the
    # prologs build: the working folder first, then ~/.pltool.
    write("wd.mx", "echo working folder script ran\n")
    os.makedirs(os.path.join(HOME, ".pltool"), exist_ok=True)
    with open(os.path.join(HOME, ".pltool", "home.mx"), "w") as f:
        f.write("echo home script ran\n")
    for args, want in ((["-q", "wd.mx"], "working folder script ran"),
                       (["-q", "home.mx"], "home script ran"),
                       (["-q", "-f", "home.mx"], "home script ran"),
                       (["-q", "wd.mx", ",", "home.mx"], "working folder script ran\nhome script ran")):
        rc, out, err = run(args)
        check(rc == 0 and out.rstrip("\n") == want and "Usage:" not in err,
              "pltool %s with PLTOOL_PATH unset runs the script (rc %d %r %r)" % (" ".join(args), rc, out, err[-300:]))
    # A path set by the user still comes after the prologs' folders and is searched too.
    os.makedirs(os.path.join(HOME, "own"), exist_ok=True)
    with open(os.path.join(HOME, "own", "own.mx"), "w") as f:
        f.write("echo own path script ran\n")
    rc, out, err = run(["-q", "own.mx"], {"PLTOOL_PATH": os.path.join(HOME, "own")})
    check(rc == 0 and out == "own path script ran\n", "a script on the user's PLTOOL_PATH runs (%r %r)" % (out, err[-300:]))


def module_values():
    # The modules keep their own directories: a script that rebinds `stream` or `pl` changes
    # only what the name shows (stream.atend is read from the module's directory).
    for text, want_rc in (("set stream.atend {3}\nset stream 0\n", 3),
                          ("set pl 0\nbus.prot 1 0!\npl.lasterr\n", 0),
                          ("set stream 0\nset pl 0\nset bus 0\n", 0)):
        s = write("m.mx", text)
        rc, out, err = run(["--np", "-q", "-f", s])
        check(rc == want_rc and "Sanitizer" not in err and "runtime error" not in err,
              "%r: rc %d, no sanitizer report (rc %d %s)" % (text, want_rc, rc, err[-400:]))


def console_piped():
    rc, out, err = run(["--np"], stdin_text="time 1+1 x\n")
    lines = out.splitlines()
    check(bool(lines) and BANNER.match(lines[0]) is not None, "the banner comes first on stdout")
    check("trailing text in expression - x" in err and re.search(r"\S+:\d+", err) is not None,
          "time reports trailing text with the source position")
    check(bool(lines) and lines[-1] == "pltool: finished" and rc == 0, "the last line is 'pltool: finished', rc 0")
    rc, out, err = run(["--np", "-q"], stdin_text="time 1+1 x\n")
    check("pltool: v" not in out and "finished" not in out and rc == 0, "-q: neither banner nor finished")
    rc, out, err = run(["--np", "-q"], stdin_text="time 1+1\n")
    check(re.search(r"^\d+$", out, re.M) is not None and err == "", "time gives an int (%r %r)" % (out, err))


def scripts():
    s = write("s.mx", "set a 1\nset b run_ms!\n")
    rc, out, err = run(["--np", "-e", "-f", s])
    check("> set a 1\n" in out and "> set b run_ms!\n" in out and err == "", "-e echoes each script line")
    rc, out, err = run(["-q", "-e", "-f", s])
    echoed = [ln for ln in out.splitlines() if ln.startswith("> ")]
    check(len(echoed) > 2 and echoed[-2:] == ["> set a 1", "> set b run_ms!"],
          "with the built-in prologs, -e echoes their lines too, then the script's (%d lines)" % len(echoed))
    p = write("ep.mx", "set from_prolog 1\n")
    rc, out, err = run(["-q", "-e", "-f", s], {"PLTOOL_PROLOG": p, "PLTOOL_TRACE_PROLOG": p, "PLTOOL_CLI_PROLOG": p})
    echoed = [ln for ln in out.splitlines() if ln.startswith("> ")]
    check(echoed == ["> set from_prolog 1"] * 3 + ["> set a 1", "> set b run_ms!"],
          "-e echoes the prolog files' lines, then the script's (%r)" % echoed)
    rc, out, err = run(["--np", "-f", s])
    check("> set" not in out, "no echo without -e")
    rc, out, err = run(["--np", "-e", "-ne", "-f", s])
    check("> set" not in out, "-ne after -e switches echo off")
    _, t1, _ = run(["--np", "-q", "buildtime"])
    _, t2, _ = run(["--np", "-q", "buildtime"])
    check(re.match(r"^\d+\n$", t1) is not None and t1 == t2, "buildtime is the same int in two runs (%r)" % t1)
    rc, out, err = run(["--np", "-f", "nosuch.mx"])
    check("pltool: can't find 'nosuch.mx' on path\n" in out, "-f with a missing file")
    c = write("c.mx", "echo from file\n")
    rc, out, err = run(["--np", "-q", "--cmd", "echo from cmd", "-f", c])
    check("from file" in out and "from cmd" not in out, "with -f a --cmd text never runs")
    # --cmd text is a line (or lines) of its own, ahead of the first line typed.
    rc, out, err = run(["--np", "-q", "--cmd", "echo from cmd"], stdin_text="echo typed\n")
    check(out.splitlines() == ["from cmd", "typed"], "the console runs --cmd first, as its own line (%r)" % out)
    rc, out, err = run(["--np", "-q", "--cmd", "eval 40+2"], stdin_text="eval 1+1\n")
    check(out.splitlines() == ["42", "2"] and "undefined symbol" not in err, "--cmd and a typed line (%r %r)" % (out, err))
    rc, out, err = run(["--np", "-q", "--cmd", "echo one\necho two"], stdin_text="echo three\n")
    check(out.splitlines() == ["one", "two", "three"], "--cmd with two lines (%r)" % out)
    rc, out, err = run(["--np", "-q", "--cmd", "eval (40+"], stdin_text="echo still here\n")
    check(out.splitlines() == ["still here"] and "not closed" in err,
          "--cmd with an unclosed bracket is refused and the console reads on (%r %r)" % (out, err))
    rc, out, err = run(["--np", "-q", "echo", "words", "run"])
    check(out.rstrip() == "words run" and rc == 0, "remaining words run as a command")
    rc, out, err = run(["--np", "-q", "echo", "a", ","], stdin_text="echo then console\n")
    check(out.startswith("a") and "then console" in out, "words ending with ',' ask for the console")


class Pty:
    def __init__(self, args, home):
        self.master, slave = pty.openpty()
        env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8", TERM="dumb")
        self.proc = subprocess.Popen([PLTOOL] + args, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     start_new_session=True, cwd=home)
        os.close(slave)
        self.seen = b""

    def expect(self, text, timeout=60):
        want = text.encode()
        deadline = time.monotonic() + timeout
        while want not in self.seen:
            chunk = read_chunk(self.master, deadline)
            if chunk is None:
                return False
            self.seen += chunk
        self.seen = self.seen[self.seen.index(want) + len(want):]
        return True

    def send(self, data):
        os.write(self.master, data.encode())

    def send_eof(self):
        """Ctrl-D once the line editor has the terminal: typed while the terminal is still
        in line mode it would end a read nobody makes and reach the editor as a NUL byte."""
        deadline = time.monotonic() + 60
        while termios.tcgetattr(self.master)[3] & termios.ICANON and time.monotonic() < deadline:
            time.sleep(0.01)
        self.send("\x04")

    def close(self):
        try:
            self.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


def console_pty():
    home = tempfile.mkdtemp(dir=HOME)
    os.makedirs(os.path.join(home, ".pltool"))
    t = Pty(["--np"], home)
    check(t.expect("pltool: v3.1:1.27") and t.expect("> "), "the console shows the banner and the prompt")
    t.send("helq\x7fp\r")
    check(t.expect("run_ms") and t.expect("> "), "helq, Backspace, p, Enter lists the root commands")
    t.send("\x1b[A\r")
    check(t.expect("run_ms") and t.expect("> "), "Up-arrow and Enter lists them again")
    t.send("nosuchcommand\r")
    check(t.expect("unknown command") and t.expect("> "), "an error is one clear line and the prompt returns")
    t.send_eof()
    check(t.expect("pltool: finished"), "Ctrl-D ends with 'pltool: finished'")
    t.close()
    check(t.proc.returncode == 0, "the console session exits 0")
    hist = os.path.join(home, ".pltool", "history-%s.txt" % socket.gethostname())
    text = open(hist).read() if os.path.exists(hist) else ""
    check("help\n" in text, "the history file under ~/.pltool holds 'help'")
    # The next session starts with that history: Up brings back the last line of the first.
    t = Pty(["--np"], home)
    check(t.expect("> "), "a second session prompts")
    t.send("\x1b[A\r")
    check(t.expect("unknown command 'nosuchcommand'") and t.expect("> "),
          "Up in a new session recalls the previous session's last line")
    t.send_eof()
    t.close()


def main():
    global PLTOOL, HOME
    PLTOOL = os.path.join(sys.argv[1], "pltool")
    with tempfile.TemporaryDirectory() as home:
        HOME = home
        command_line()
        prologs()
        script_search()
        module_values()
        console_piped()
        scripts()
        console_pty()
    finish()


if __name__ == "__main__":
    main()
