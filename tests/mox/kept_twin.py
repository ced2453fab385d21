#!/usr/bin/env python3
"""The kept readings against the plain build: every conformance case (tests/mox/cases/*,
run as run_cases.py runs them) and every program of the generated corpus
(kept_corpus.py) runs on the interpreter as shipped and on its plain twin (the kept
readings compiled out, every body read as it stands on every run); standard output,
standard error and the exit status must be the same. A difference names the case or
program and shows both sides. One figure may differ: how deep a recursion got before the
stack guard ended the line ("... N nested sources left out ..."), which follows how much C
stack each build's reader takes per level.
Usage: kept_twin.py MOX MOX_PLAIN CASES_DIR [K/N]
With K/N, only the K-th of N shares of the work runs (each CTest entry one share, so that no
entry comes near its time-out on a busy two-core machine)."""
import concurrent.futures
import difflib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import kept_corpus

TIMEOUT = 60
DEPTH = re.compile(rb"^\.\.\. \d+ nested sources left out \.\.\.$", re.M)


def run(binary, script, args, cwd, stdin, home):
    # A fresh, empty HOME at the same path for both builds.
    shutil.rmtree(home, ignore_errors=True)
    os.mkdir(home)
    env = {k: v for k, v in os.environ.items() if k not in ("MOX_RC", "MOX_PATH")}
    env.update(HOME=home, LC_ALL="C.UTF-8")
    try:
        p = subprocess.run([binary, script] + args, cwd=cwd, input=stdin, env=env, capture_output=True,
                           timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None
    return p.stdout, p.stderr, p.returncode


def compare(name, kept, plain):
    """The problems with one case or program: none when both runs gave the same."""
    if kept is None or plain is None:
        return [f"timed out ({'kept' if kept is None else 'plain'} build)"]
    problems = []
    depth = b"... N nested sources left out ..."
    kept_err, plain_err = DEPTH.sub(depth, kept[1]), DEPTH.sub(depth, plain[1])
    for what, a, b in (("stdout", kept[0], plain[0]), ("stderr", kept_err, plain_err)):
        if a != b:
            diff = difflib.unified_diff(b.decode(errors="replace").splitlines(),
                                        a.decode(errors="replace").splitlines(),
                                        f"plain {what}", f"kept {what}", lineterm="")
            problems.append("\n".join(diff))
    if kept[2] != plain[2]:
        problems.append(f"exit status: kept {kept[2]}, plain {plain[2]}")
    for side, out in (("kept", kept), ("plain", plain)):
        if b"Sanitizer" in out[1]:
            problems.append(f"{side} build:\n" + out[1].decode(errors="replace"))
    return problems


def cases(cases_dir):
    """The conformance cases as (name, folder, script, args, stdin)."""
    out = []
    for area in sorted(os.listdir(cases_dir)):
        folder = os.path.join(cases_dir, area)
        if not os.path.isdir(folder):
            continue
        for f in sorted(os.listdir(folder)):
            if not f.endswith(".mox"):
                continue
            base = os.path.join(folder, f[:-4])
            args, stdin = [], b""
            if os.path.exists(base + ".args"):
                with open(base + ".args") as a:
                    args = shlex.split(a.read())
            if os.path.exists(base + ".stdin"):
                with open(base + ".stdin", "rb") as s:
                    stdin = s.read()
            out.append((f"{area}/{f[:-4]}", folder, f, args, stdin))
    return out


def main():
    mox, plain, cases_dir = (os.path.abspath(a) for a in sys.argv[1:4])
    share, shares = (int(x) for x in sys.argv[4].split("/")) if len(sys.argv) > 4 else (0, 1)
    with tempfile.TemporaryDirectory() as tmp:
        corpus_dir = os.path.join(tmp, "corpus")
        os.mkdir(corpus_dir)
        jobs = cases(cases_dir)
        for name, text in kept_corpus.corpus():
            with open(os.path.join(corpus_dir, name + ".mox"), "w") as f:
                f.write(text)
            jobs.append((f"corpus/{name}", corpus_dir, name + ".mox", [], b""))

        def both(i):
            name, folder, script, args, stdin = jobs[i]
            home = os.path.join(tmp, f"home{i}")
            # One after the other: a case may leave files in its folder for its next run.
            kept = run(mox, script, args, folder, stdin, home)
            plain_run = run(plain, script, args, folder, stdin, home)
            return compare(name, kept, plain_run)

        # Cases of one folder run one at a time (some write files there); folders in parallel.
        # Corpus programs only print, so each is a group of its own.
        groups = {}
        for i, job in enumerate(jobs):
            key = job[0] if job[0].startswith("corpus/") else job[1]
            groups.setdefault(key, []).append(i)
        mine = [ids for n, ids in enumerate(groups.values()) if n % shares == share]
        results = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            def group_jobs(ids):
                return [(i, both(i)) for i in ids]
            for done in pool.map(group_jobs, mine):
                results.update(done)
        jobs = [job for i, job in enumerate(jobs) if i in results]
        results = [results[i] for i in sorted(results)]
        failed = 0
        for i, job in enumerate(jobs):
            problems = results[i]
            if not problems:
                continue
            failed += 1
            print(f"FAIL {job[0]}: the kept readings and the plain build differ")
            for p in problems:
                print(p)
            if job[0].startswith("corpus/"):
                with open(os.path.join(job[1], job[2])) as f:
                    print("program:\n" + f.read())
        n_cases = sum(1 for j in jobs if not j[0].startswith("corpus/"))
        print(f"{len(jobs) - failed}/{len(jobs)} the same on both builds "
              f"({n_cases} conformance cases, {len(jobs) - n_cases} corpus programs)")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
