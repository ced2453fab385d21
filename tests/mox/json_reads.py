#!/usr/bin/env python3
"""The JSON writer's text is JSON that another reader takes: values with no JSON form (streams,
type values, code, memory objects, closures) come out as null, in compact and pretty layout,
in objects and arrays, nested. Each text is read with python's json module and compared with
what it should hold.
Usage: json_reads.py MOX_BINARY"""
import json
import os
import subprocess
import sys
import tempfile

# (Mox expression, the value python should read from its JSON text)
CASES = [
    ("[a = io.out, b = 2]", {"a": None, "b": 2}),
    ("<1, io.out, 7>", [1, None, 7]),
    ("<basetype.int, {x}, (mem.bin 0 \"a\"!), json.str, NULL>", [None] * 5),
    ("[s = <io.out, [t = basetype.dir, n = 3]>, e = []]", {"s": [None, {"t": None, "n": 3}], "e": []}),
    ("<io.out>", [None]),
    ("[only = io.in]", {"only": None}),
]

SEPARATOR = "----"


def main():
    mox = os.path.abspath(sys.argv[1])
    lines = []
    for expr, _ in CASES:
        for fn in ("json.str", "json.strp"):
            lines.append(f"io.fprintf io.out \"%s\\n{SEPARATOR}\\n\" <{fn} {expr}!>!")
    with tempfile.TemporaryDirectory() as folder:
        script = os.path.join(folder, "reads.mox")
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        env = {k: v for k, v in os.environ.items() if k not in ("MOX_RC", "MOX_PATH")}
        env.update(HOME=folder, LC_ALL="C.UTF-8")
        run = subprocess.run([mox, script], cwd=folder, env=env, capture_output=True, timeout=60)
    texts = run.stdout.decode().split(SEPARATOR + "\n")[:-1]
    failed = 0
    if run.returncode != 0 or run.stderr or len(texts) != 2 * len(CASES):
        print(f"FAIL run: status {run.returncode}, {len(texts)} texts\n{run.stderr.decode()}")
        return 1
    for i, text in enumerate(texts):
        expr, want = CASES[i // 2]
        layout = "pretty" if i % 2 else "compact"
        try:
            got = json.loads(text)
        except ValueError as e:
            print(f"FAIL {expr} ({layout}): {e}: {text!r}")
            failed += 1
            continue
        if got != want:
            print(f"FAIL {expr} ({layout}): read {got!r}, expected {want!r}")
            failed += 1
        else:
            print(f"ok   {expr} ({layout})")
    print(f"{len(texts) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
