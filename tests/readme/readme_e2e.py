#!/usr/bin/env python3
"""The README's commands, top to bottom as written, on the simulated bench: every indented
block is read from README.md and each command in it is run from a folder that looks like
the source tree with the build in `build/` (paths under /tmp/ become paths in a private
folder). What a command gives is compared with what the README says it gives; a block the
README shows only as an illustration (a sample of output, a table of console commands) is
named and passed over, and so are the two whole-suite scripts at the top.
Usage: readme_e2e.py SOURCE_DIR BUILD_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SRC, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
FAILS = []


def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILS.append(what)
        if detail:
            print("     " + detail[-3000:].replace("\n", "\n     "))


def blocks(text):
    """The indented code blocks of a Markdown text, each a list of lines without the indent."""
    out, cur, prev_blank = [], None, True
    for line in text.splitlines():
        if line.startswith("    ") and (cur is not None or prev_blank):
            if cur is None:
                cur = []
                out.append(cur)
            cur.append(line[4:])
        elif line.strip() == "" and cur is not None:
            cur.append("")
        else:
            cur = None
        prev_blank = line.strip() == ""
    return [[l for l in b] for b in out]


class Tree:
    """A folder standing for the source tree: its entries linked, `build` the build tree."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="readme-")
        for name in os.listdir(SRC):
            if name != "build":
                os.symlink(os.path.join(SRC, name), os.path.join(self.root, name))
        os.symlink(BUILD, os.path.join(self.root, "build"))
        self.tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.tmp)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        self.exports = []  # a reader types the README into one shell: exports stay

    def env(self):
        env = dict(os.environ, HOME=self.home, LC_ALL="C.UTF-8")
        for k in list(env):
            if k.startswith(("DBGTOOL_", "PLTOOL_", "MOX_")) or k in ("LD_PRELOAD", "SIMPROBE_CONFIG"):
                env.pop(k)
        # A loaded machine answers slowly: the client library waits up to 20 s for a reply.
        env.setdefault("FMK_DEBUG_SRV_TO_MS", "20000")
        return env

    def private(self, text):
        """The README's /tmp/ paths, moved into this run's own folder."""
        return re.sub(r"(?<![\w/.-])/tmp/", self.tmp + "/", text)

    def sh(self, prelude, command, stdin="", timeout=180):
        """Runs one command line as bash would, after the block's assignments so far."""
        script = self.private("\n".join(self.exports + prelude + [command]))
        p = subprocess.run(["bash", "-c", script], cwd=self.root, env=self.env(), input=stdin,
                           capture_output=True, text=True, errors="replace", timeout=timeout)
        return p.returncode, p.stdout, p.stderr


def commands(block):
    """(comment lines just before, command) pairs; assignments and exports are the prelude."""
    out, comments = [], []
    for line in block:
        s = line.strip()
        if not s:
            continue
        if s.startswith("#"):
            comments.append(s.lstrip("# "))
            continue
        out.append((comments, line))
        comments = []
    # Lines ending in a backslash continue on the next.
    joined, acc = [], None
    for c, line in out:
        if acc is not None:
            acc = (acc[0], acc[1] + "\n" + line)
        else:
            acc = (c, line)
        if not line.endswith("\\"):
            joined.append(acc)
            acc = None
    if acc:
        joined.append(acc)
    return joined


def is_assignment(cmd):
    """A line that only sets a variable (a command run with variables set is no assignment)."""
    return re.match(r"""^(export\s+)?[A-Za-z_]\w*=("[^"]*"|'[^']*'|\S*)\s*$""", cmd) is not None


def progress_counts_fit(text):
    return all(int(a) <= int(b) for a, b in re.findall(r"^P\w: \(\s*\d+\) at [0-9A-F]+: \d+ \w+ - (\d+)/(\d+)$", text, re.M))


def console_words(comments):
    """The console lines a comment names: after "(pelscript):", up to ";", comma separated."""
    text = " ".join(comments)
    m = re.search(r"\(pelscript\):(.*?)(;|$)", text)
    if not m:
        return []
    words = [re.sub(r"\(.*?\)", "", w).strip() for w in m.group(1).split(",")]
    return [w for w in words if w and w != "..."]


def by_hand(tree, block):
    prelude = []
    for comments, cmd in commands(block):
        if is_assignment(cmd):
            (tree.exports if cmd.startswith("export ") else prelude).append(cmd)
            continue
        if "pellowserv --commandline" in cmd:
            lines = console_words(comments)
            rc, out, err = tree.sh(prelude, cmd, stdin="".join(l + "\n" for l in lines))
            check(lines[:2] == ["PROBELIST", "PROBEOPENBYINDEX 1"] and "Probe Handle 1 Open" in out and
                  re.search(r"\b410FC24[0-9A-F]\b", out) is not None and "Error" not in out + err and rc == 0,
                  "the probe server's console: %s" % ", ".join(lines), out + err)
        elif "--connect" in cmd:
            rc, out, err = tree.sh(prelude, cmd)
            text = out + err
            check(rc == 0 and "Cortex-M4" in text and "Bralt: SIMCM4" in text,
                  "qorstub --connect connects the simulated Cortex-M4 with its part description", text)
            check("not connected to server" not in text, "nothing is asked of the probe server before connecting",
                  text)
        elif "--flash-load" in cmd:
            rc, out, err = tree.sh(prelude, cmd)
            text = out + err
            check(rc == 0 and re.search(r"^P\w: ", text, re.M) and "Loaded 0x" in text,
                  "flash load with progress", text)
            check(progress_counts_fit(text), "progress byte counts stay within their totals", text)
        elif "--flash-verify" in cmd:
            rc, out, err = tree.sh(prelude, cmd)
            check(rc == 0 and "verify succeeded" in out + err, "flash verify", out + err)
        elif "--flash-dump" in cmd:
            target = os.path.join(tree.root, tree.private(re.search(r"--flash-dump\s+(\S+)", cmd).group(1)))
            rc, out, err = tree.sh(prelude, cmd)
            m = re.search(r"Dumped 0x([0-9A-F]+) bytes", out + err)
            size = os.path.getsize(target) if os.path.exists(target) else -1
            check(rc == 0 and m is not None and int(m.group(1), 16) == size > 0,
                  "flash dump of the whole area into the file named", out + err)
        elif "--flash-erase" in cmd:
            rc, out, err = tree.sh(prelude, cmd)
            check(rc == 0 and "Erase completed" in out + err, "flash erase", out + err)
        else:
            rc, out, err = tree.sh(prelude, cmd)
            check(rc == 0, "runs: " + cmd, out + err)


def mox_session(tree, block):
    """`$ cat file` with the file's lines, then `$ command` with the lines it prints."""
    files, i = {}, 0
    while i < len(block):
        line = block[i]
        if line.startswith("$ cat "):
            name = line[6:].strip()
            i += 1
            body = []
            while i < len(block) and not block[i].startswith("$ "):
                body.append(block[i])
                i += 1
            files[name] = "\n".join(body).rstrip("\n") + "\n"
            with open(os.path.join(tree.root, name), "w") as f:
                f.write(files[name])
        elif line.startswith("$ "):
            cmd = line[2:]
            i += 1
            want = []
            while i < len(block) and not block[i].startswith("$ "):
                want.append(block[i])
                i += 1
            while want and not want[-1]:
                want.pop()
            rc, out, err = tree.sh([], cmd)
            check(out.splitlines() == want and rc == 0, "mox session: " + cmd, out + err)
        else:
            i += 1


def run_mox_text(tree, block, want):
    path = os.path.join(tree.tmp, "block.mox")
    with open(path, "w") as f:
        f.write("\n".join(block) + "\n")
    rc, out, err = tree.sh([], "build/bin/mox tmp/block.mox")
    check(want in out.splitlines() and rc == 0 and err == "", "Mox text prints %r" % want, out + err)


def tool_block(tree, block):
    prelude = []
    for comments, cmd in commands(block):
        if is_assignment(cmd):
            prelude.append(cmd)
            continue
        rc, out, err = tree.sh(prelude, cmd)
        if "build/bin/dbgtool" in cmd:
            check(rc == 0 and re.search(r"^\[name=SIMCM4, vendor=Bralt", out, re.M),
                  "dbgtool runs the script and prints the chip record", out + err)
            check("not connected to server" not in err, "dbgtool asks nothing of the server before connecting", err)
        elif "build/bin/pltool" in cmd and "-f" in cmd:
            check(rc == 0 and out.startswith("<") and "0001:0002:00" in out, "pltool's script prints the probe's reply",
                  out + err)
        else:
            check(rc == 0, "runs: " + cmd, out + err)


def trace_block(tree, block):
    prelude, out_file = [], None
    for comments, cmd in commands(block):
        rc, out, err = tree.sh(prelude, cmd)
        m = re.search(r"-o\s+(\S+)", cmd)
        if m:
            out_file = os.path.join(tree.root, m.group(1))
            check(rc == 0 and os.path.exists(out_file) and os.path.getsize(out_file) > 0 and
                  "Cortex trace complete" in out + err, "a managed trace writes its file", out + err)
        elif "tracefileq_fn" in cmd:
            check(rc == 0 and re.search(r"^SOFTSRC 0 0x[0-9A-F]{8} ", out, re.M), "the trace file is shown", out + err)
        else:
            check(rc == 0, "runs: " + cmd, out + err)


ILLUSTRATIONS = (
    ("bash scripts/demo.sh", "the demo script (builds and runs the whole job; run by CI on its own)"),
    ("bash scripts/test.sh", "the whole test run (this script is part of it)"),
    ("10 PRINT 1", "a table of console commands"),
    ("source 0", "a sample of a power spool's text"),
    ("awk ", "plotting a spool's text with awk and gnuplot"),
)


def main():
    with open(os.path.join(SRC, "README.md")) as f:
        readme = f.read()
    tree = Tree()
    try:
        for block in blocks(readme):
            first = next((l for l in block if l.strip()), "")
            note = next((n for key, n in ILLUSTRATIONS if first.startswith(key)), None)
            if note:
                print("---- not run: " + note)
            elif first.startswith("export ASAN_OPTIONS"):
                by_hand(tree, block)
            elif first.startswith("$ cat "):
                mox_session(tree, block)
            elif first.startswith("func isqrt"):
                run_mox_text(tree, block, "isqrt 17 = 4")
            elif first.startswith("SIM="):
                tool_block(tree, block)
            elif first.startswith("SIMPROBE_CONFIG="):
                trace_block(tree, block)
            else:
                check(False, "a README block this script does not know: " + first)
    finally:
        shutil.rmtree(tree.root, ignore_errors=True)
    print("%d failed" % len(FAILS) if FAILS else "all README commands give what it says")
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
