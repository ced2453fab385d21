#!/usr/bin/env python3
"""Extensions and library loading through the test host (and sys.shell.self): sys.lib.extend and sys.lib.load
with full paths, bare names on MOX_PATH and in the program's folder, an entry point that
declines, libraries that do not open, and bare names reachable only through the loader's
own search (refused). Usage: sys_ext_e2e.py MOX_BINARY"""
import os
import shutil
import subprocess
import sys
import tempfile

P = 'func p [v]:{io.stringify io.out v!; io.write io.out "\\n"!}\n'


def run(mox, script, tmp, **env_extra):
    path = os.path.join(tmp, "case.mox")
    with open(path, "w") as f:
        f.write(P + script)
    env = {k: v for k, v in os.environ.items() if k not in ("MOX_RC", "MOX_PATH", "LD_LIBRARY_PATH")}
    env.update(HOME=tmp, LC_ALL="C.UTF-8")
    env.update(env_extra)
    r = subprocess.run([mox, "case.mox"], cwd=tmp, env=env, capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def main():
    mox = os.path.abspath(sys.argv[1])
    bindir = os.path.dirname(mox)
    ext = os.path.join(bindir, "libmox_testext.so")
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        other = os.path.join(tmp, "elsewhere")
        os.mkdir(other)
        shutil.copy(ext, os.path.join(other, "libcopied_ext.so"))
        open(os.path.join(tmp, "empty.rc"), "w").close()
        cases = [
            # name, script, environment, status, stdout, stderr (None: not compared)
            ("extend by full path",
             f'set e sys.lib.extend "{ext}"!\np (e.greet!)\np (e.twice 21!)\n', {},
             0, '"hello from the extension"\n42\n', ""),
            ("bare name on MOX_PATH",
             'set e sys.lib.extend "libmox_testext.so"!\np (e.twice 4!)\n', {"MOX_PATH": bindir + ":."},
             0, "8\n", ""),
            ("bare name in the program's folder",
             'p ((sys.lib.extend "libmox_testext.so"!).twice 5!)\n', {},
             0, "10\n", ""),
            ("bare name in a MOX_PATH folder past empty and over-long elements",
             'p ((sys.lib.extend "libcopied_ext.so"!).twice 6!)\n',
             {"MOX_PATH": "::" + "x" * 5000 + ":/nonexistent:" + other},
             0, "12\n", ""),
            ("entry point declining gives NULL without a report",
             'p (sys.lib.extend "libmox_testext_refuse.so"!)\np (parse.errors!)\n', {},
             0, "NULL\n0\n", ""),
            ("load keeps the symbols that exist",
             f'set l sys.lib.load "{ext}" <"testext_counter", "no_such_symbol", 5>!\n'
             'p (len l!)\np (typename l.testext_counter!)\np (inenv l "no_such_symbol"!)\n', {},
             0, '1\n"int"\nFALSE\n', ""),
            ("load and extend of the same library",
             f'set l sys.lib.load "{ext}" <"MOX_EXTENSION_MAIN">!\n'
             f'set e sys.lib.extend "{ext}"!\nset l NULL\np (e.greet!)\n', {},
             0, '"hello from the extension"\n', ""),
            ("bare name only on LD_LIBRARY_PATH is refused",
             'p (sys.lib.extend "libcopied_ext.so"!)\np (sys.lib.load "libcopied_ext.so" <>!)\n',
             {"LD_LIBRARY_PATH": other},
             1, "NULL\nNULL\n",
             f"mox ./case.mox:2: can't find library 'libcopied_ext.so' on {bindir}\n"
             f"mox ./case.mox:3: can't find library 'libcopied_ext.so' on {bindir}\n"),
            ("bare name not found lists the folders tried",
             'p (sys.lib.load "libnosuch.so" <>!)\n', {"MOX_PATH": f"{other}::/nonexistent"},
             1, "NULL\n",
             f"mox ./case.mox:2: can't find library 'libnosuch.so' on {other}:/nonexistent:{bindir}\n"),
            ("a missing file gives the loader's text",
             'p (sys.lib.extend "./no/such/lib.so"!)\n', {},
             1, "NULL\n",
             "mox ./case.mox:2: can't open library './no/such/lib.so' - ./no/such/lib.so: "
             "cannot open shared object file: No such file or directory\n"),
            ("an unresolved symbol fails at the load",
             'p (sys.lib.extend "libmox_testext_unresolved.so"!)\n', {},
             1, "NULL\n", None),
            ("a library without the entry point",
             f'p (sys.lib.extend "{os.path.join(bindir, "libmox.so")}"!)\n', {},
             1, "NULL\n", "mox ./case.mox:2: library symbol 'MOX_EXTENSION_MAIN' absent\n"),
            ("the program's own path",
             f'p (equal sys.shell.self "{os.path.realpath(mox)}"!)\n', {},
             0, "TRUE\n", ""),
            ("the RC-file name from MOX_RC",
             'p sys.fs.rcfile\n', {"MOX_RC": os.path.join(tmp, "empty.rc")},
             0, '"' + os.path.join(tmp, "empty.rc") + '"\n', ""),
            ("wrong argument types",
             'p (sys.lib.extend 1!)\np (sys.lib.load "x.so" 2!)\n', {},
             1, "NULL\nNULL\n",
             "mox ./case.mox:2: syntax - <moxext> - load Mox extension returning directory of functions\n"
             "mox ./case.mox:3: syntax - <lib> <sym_vec> - load dynamic lib giving directory of symbol values\n"),
        ]
        for name, script, env, status, out, err in cases:
            rc, got_out, got_err = run(mox, script, tmp, **env)
            problems = []
            if rc != status:
                problems.append(f"exit status {rc}, expected {status}")
            if got_out != out:
                problems.append(f"stdout {got_out!r}, expected {out!r}")
            if err is not None and got_err != err:
                problems.append(f"stderr {got_err!r}, expected {err!r}")
            if "Sanitizer" in got_err:
                problems.append(got_err)
            if name.startswith("an unresolved") and "undefined symbol: testext_missing_function" not in got_err:
                problems.append(f"stderr {got_err!r} lacks the loader's text")
            if problems:
                failed += 1
                print(f"FAIL {name}\n  " + "\n  ".join(problems))
            else:
                print(f"ok   {name}")
    print(f"{len(cases) - failed}/{len(cases)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
