#!/usr/bin/env python3
"""A corpus of Mox programs for the check of the kept readings against the plain build
(kept_twin.py): bodies run many times while what decided their reading changes between
runs. Each program is a few pieces, each piece one of these families with its constants,
names and the run at which things change drawn from a fixed seed:
  rebind    names a body reads or assigns rebound between runs: to another value, another
            kind, by a called function, bound nearer (`.name`, a directory entered on one
            run, an entered directory that gains the name part-way);
  shadow    a called function's argument and a global of the same name, read side by side;
  index     assignments through computed keys, `name.(key) = value` and longer paths, the
            name rebound or its directory swapped between runs;
  operator  an operator's entry, function or associativity changed between runs and put
            back, and an operator added to a level part-way;
  recurse   recursion through groups, with a global or an operator changed at some depth;
  flat      bodies of plain statements whose values change kind or divide by zero.
The first program holds the fixed rows (the one-key guard of `name.(key) = value` among
them). Usage: kept_corpus.py [OUT_DIR] writes the corpus there (default: lists the names)."""
import os
import random
import sys

SEED = 0x6b657074  # fixed: the same corpus on every run
PROGRAMS = 48

HEADER = 'func p [v]:{io.stringify io.out v!; io.write io.out "\\n"!}\n'

FIXED = """# Fixed rows.
set g [a = <>]
set k "a"
for (intseq 0 1 3!) [i]:{g.(k).(i) = i}
p g
set h [a = [b = <>]]
set j "b"
for (intseq 0 1 3!) [i]:{h.a.(j).(i) = i * 2}
p h
set m [a = <>, b = <>]
set ks <"a", "b", "a", "b">
for (intseq 0 1 3!) [i]:{m.(ks.(i)).(i) = i; m.(ks.(i)).(i + 10) = i}
p m
set v <>
for (intseq 0 1 3!) [i]:{v.(i) = <>; v.(i).(i) = i}
p v
"""


class Piece:
    """One piece of a program: its text, with names made unique by a suffix."""

    def __init__(self, rng, n):
        self.r = rng
        self.s = f"_{n}"

    def name(self, base):
        return base + self.s

    def seq(self, lo, hi):
        return f"(intseq {lo} 1 {hi}!)"


def rebind(pc):
    r, x, y, res, bump = pc.r, pc.name("x"), pc.name("y"), pc.name("res"), pc.name("bump")
    last = r.randint(4, 9)
    when = sorted(r.sample(range(1, last), 3))
    new_kind = r.choice(['"s"', "<1, 2>", "[q = 1]", str(r.randint(-5, 50)), "TRUE"])
    body = [f"{res}.(i) = {x} * i + {y}"]
    if r.random() < 0.5:
        body.append(f"{res}.(i + 100) = ({x} + {y}) * 2")
    changes = [
        f"if (i == {when[0]}) {{{x} = {new_kind}}} {{}}!",
        f"if (i == {when[1]}) {{{x} = {r.randint(1, 9)}}} {{}}!",
        f"if (i == {when[2]}) {{{bump}!}} {{}}!",
    ]
    if r.random() < 0.5:
        changes.append(f"if (i == {r.choice(when)}) {{.{y} = {r.randint(100, 200)}}} {{}}!")
    r.shuffle(changes)
    text = [
        f"set {x} {r.randint(1, 9)}",
        f"set {y} {r.randint(1, 9)}",
        f"set {res} <>",
        f"set {bump} {{{x} = {x} + {r.randint(2, 7)}; 0}}",
        f"for {pc.seq(0, last)} [i]:{{{'; '.join(body + changes)}}}",
        f"p <{res}, {x}, {y}>",
    ]
    if r.random() < 0.6:
        # Each run enters a directory first (left when the run ends): on one run the one
        # that holds the name, on the others one without it.
        d, e, n, pick = pc.name("d"), pc.name("e"), pc.name("n"), pc.name("pick")
        text += [
            f"set {d} new [{x} = {r.randint(50, 90)}]!",
            f"set {e} new [zz = 0]!",
            f"set {pick} [k]:{{if (k == {when[1]}) {{{d}}} {{{e}}}!}}",
            f"set {res} <>",
            f"set {n} 0",
            f"while {{{n} lt {last}}} {{enter ({pick} {n}!)!; {res}.({n}) = {x} + {n}; {n} = {n} + 1}}",
            f"p <{res}, {x}>",
        ]
    if r.random() < 0.6:
        # Assigned in a loop under an entered directory that gains the name part-way (by
        # the loop itself or by code it runs): the assignments go there from then on.
        f, n, add = pc.name("front"), pc.name("n"), pc.name("add")
        gain = (f"{f}.{x} = {r.randint(500, 600)}" if r.random() < 0.5
                else f"{add}!")
        text += [
            f"set {x} {r.randint(1, 9)}",
            f"set {f} new [zz = 0]!",
            f"set {add} {{{f}.{x} = {r.randint(300, 400)}; 0}}",
            f"set {n} 0",
            f"enter {f}",
            f"while {{{n} lt {last}}} {{{x} = {x} + {r.randint(2, 9)}; "
            f"if ({n} == {when[0]}) {{{gain}}} {{}}!; {n} = {n} + 1}}",
            "leave",
            f"p <{x}, {f}>",
        ]
    return text


def shadow(pc):
    r, x, f, g, res = pc.r, pc.name("x"), pc.name("f"), pc.name("g"), pc.name("res")
    k = r.randint(2, 5)
    text = [
        f"set {x} {r.randint(1, 20)}",
        f"func {f} [{x}]:{{{x} * {k} + {pc.name('y')}}}",
        f"set {pc.name('y')} {r.randint(1, 9)}",
        f"func {g} [i]:{{.{x} = i * 3; {x} + ({f} i)}}",
        f"set {res} <>",
    ]
    last = r.randint(3, 8)
    flip = r.randint(1, last - 1)
    body = [f"{res}.(i) = ({f} i) + {x} - ({g} i)"]
    body.append(f"if (i == {flip}) {{{pc.name('y')} = {pc.name('y')} + {x}}} {{}}!")
    if r.random() < 0.5:
        body.append(f"{x} = {x} + 1")
    text += [f"for {pc.seq(0, last)} [i]:{{{'; '.join(body)}}}", f"p <{res}, {x}>"]
    if r.random() < 0.5:
        # The same body text run by loops over frames of different shapes.
        b, t = pc.name("body"), pc.name("t")
        text += [
            f"set {b} [i]:{{{t} = {t} + {x} * i}}",
            f"set {t} 0",
            f"for <1, 2, 3> {b}",
            f"func {pc.name('around')} [{x}]:{{.{t} = 0; for <1, 2, 3> {b}; {t}}}",
            f"p <({pc.name('around')} {r.randint(5, 9)}), {t}, {x}>",
        ]
    return text


def index(pc):
    r, d, res = pc.r, pc.name("d"), pc.name("res")
    keys = [f'"k{i}"' for i in range(r.randint(2, 4))]
    last = r.randint(3, 8)
    shape = r.choice(["one", "two", "static", "string", "swap"])
    text = [f"set {pc.name('ks')} <{', '.join(keys)}>"]
    ks = pc.name("ks")
    nk = len(keys)
    if shape == "one":
        text += [f"set {d} <>", f"for {pc.seq(0, last)} [i]:{{{d}.(i * {r.randint(1, 3)} + {r.randint(0, 2)}) = i}}"]
    elif shape == "two":
        inits = ", ".join(f"{k[1:-1]} = <>" for k in keys)
        text += [f"set {d} [{inits}]",
                 f"for {pc.seq(0, last)} [i]:{{{d}.({ks}.(i rem {nk})).(i) = i * {r.randint(2, 5)}}}"]
    elif shape == "static":
        inits = ", ".join(f"{k[1:-1]} = [z = <>]" for k in keys)
        text += [f"set {d} [{inits}]",
                 f"for {pc.seq(0, last)} [i]:{{{d}.({ks}.(i rem {nk})).z.(i) = i}}"]
    elif shape == "string":
        text += [f"set {d} [x = 1]",
                 f"for {pc.seq(0, last)} [i]:{{{d}.(\"k\" + (str (i rem {nk})!)) = i}}"]
    else:
        # The name's directory swapped for another part-way, and a value that is none.
        o = pc.name("o")
        at = r.randint(1, last - 1)
        text += [f"set {d} <>", f"set {o} <>",
                 f"set {pc.name('sw')} {{{d} = {o}}}",
                 f"for {pc.seq(0, last)} [i]:{{{d}.(i) = i; if (i == {at}) {{{pc.name('sw')}!; 0}} {{}}!}}"]
        if r.random() < 0.5:
            text.append(f"for {pc.seq(0, 2)} [i]:{{{d}.(i) = i; if (i == 1) {{{d} = 5}} {{}}!}}")
        text.append(f"p {o}")
    text.append(f"p {d}")
    if r.random() < 0.5:
        # Written from a called function while the loop's statement is kept.
        f = pc.name("put")
        text += [f"set {res} <>",
                 f"func {f} [i]:{{{res}.(i) = i + 1}}",
                 f"for {pc.seq(0, last)} [i]:{{{res}.(i + 20) = i; {f} i; if (i == 1) {{{res} = <>}} {{}}!}}",
                 f"p {res}"]
    return text


OPS = [("+", 10, "add"), ("-", 10, "sub"), ("*", 11, "mul")]


def operator(pc):
    r = pc.r
    op, level, fn = r.choice(OPS)
    other = r.choice([f for _, _, f in OPS if f != fn])
    saved, t, k = pc.name("saved"), pc.name("t"), pc.name("k")
    last = r.randint(5, 9)
    on, off = sorted(r.sample(range(1, last), 2))
    how = r.choice(["entry", "fn", "assoc", "added"])
    entry = f'parse.op.{level}.("{op}")'
    # Each change as (where, what): made in a loop body, and undone there and at the top.
    if how == "entry":
        change, undo = (entry, f"[fn = {other}, assoc = 7]"), (entry, saved)
    elif how == "fn":
        change, undo = (f"{saved}.fn", other), (f"{saved}.fn", fn)
    elif how == "assoc":
        change, undo = (f"{saved}.assoc", "11"), (f"{saved}.assoc", "7")
    else:
        lv = r.choice([9, 11, 3])
        change, undo = (f'parse.op.{lv}.("~~")', f"[fn = {other}, assoc = 7]"), (f"{saved}.fn", fn)
    step = pc.name("step")
    # The loops count with `for`: the operators changed leave the count alone.
    text = [
        f"set {saved} {entry}",
        f"set {step} {{{t} = {t} {op} {k} {op} 2; {k} = {k} + 1}}",
        f"set {t} {r.randint(1, 5)}",
        f"set {k} 1",
        f"for {pc.seq(1, last)} [n]:{{{step}!; if (n == {on}) {{{change[0]} = {change[1]}}} {{}}!; "
        f"if (n == {off}) {{{undo[0]} = {undo[1]}}} {{}}!}}",
        f"set {undo[0]} {undo[1]}",
        f"p <{t}, {k}>",
    ]
    if how == "added":
        # Another expression read once the new operator is there.
        text += [f"set {pc.name('r')} <>",
                 f"for {pc.seq(0, 3)} [i]:{{{pc.name('r')}.(i) = 3 ~~ i {op} 1}}",
                 f"p {pc.name('r')}"]
    if r.random() < 0.5:
        # The entry changed by the first term of the expression that uses it.
        sw = pc.name("sw")
        text += [f"set {sw} [i]:{{if (i == {on}) {{{saved}.fn = {other}}} {{{saved}.fn = {fn}}}!; i}}",
                 f"set {pc.name('r')} <>",
                 f"for {pc.seq(0, last)} [i]:{{{pc.name('r')}.(i) = ({sw} i!) {op} 5 {op} i}}",
                 f"set {saved}.fn {fn}",
                 f"p {pc.name('r')}"]
    return text


def recurse(pc):
    r, f, c, res = pc.r, pc.name("f"), pc.name("c"), pc.name("res")
    m = r.randint(2, 3)
    depth = r.randint(5, 12)
    text = [f"set {c} {r.randint(1, 9)}"]
    form = r.choice(["sum", "mutual", "global", "operator"])
    if form == "sum":
        text.append(f"func {f} [n]:{{if (n le 0) {{{c}}} {{(({f} (n - 1)) * {m} + (n + {c})) rem 1000003}}!}}")
    elif form == "mutual":
        g = pc.name("g")
        text += [f"func {f} [n]:{{if (n le 0) {{1}} {{(n * 2) + ({g} (n - 1))}}!}}",
                 f"func {g} [n]:{{if (n le 0) {{{c}}} {{({f} (n - 1)) - (n + {c})}}!}}"]
    elif form == "global":
        at = r.randint(1, depth - 1)
        text.append(f"func {f} [n]:{{if (n == {at}) {{{c} = {c} * 10}} {{}}!; "
                    f"if (n le 0) {{{c}}} {{(n + {c}) + ({f} (n - 1))}}!}}")
    else:
        at = r.randint(1, depth - 1)
        s = pc.name("saved")
        text += [f"set {s} parse.op.10.(\"+\")",
                 f"func {f} [n]:{{if (n == {at}) {{{s}.fn = sub}} {{}}!; "
                 f"if (n le 0) {{{c}}} {{(n * 3) + ({f} (n - 1))}}!}}"]
    text += [f"set {res} <>",
             f"for {pc.seq(0, depth)} [i]:{{{res}.(i) = ({f} i) + (i * {m})}}"]
    if form == "operator":
        text.append(f"set {pc.name('saved')}.fn add")
    text.append(f"p <{res}, {c}>")
    return text


def flat(pc):
    r, a, b, q, n, res = pc.r, pc.name("a"), pc.name("b"), pc.name("q"), pc.name("n"), pc.name("res")
    last = r.randint(4, 9)
    at = r.randint(1, last - 1)
    body = pc.name("body")
    to = r.choice(['"s"', str(r.randint(0, 3)), "NULL"])
    text = [
        f"set {a} {r.randint(0, 9)}",
        f"set {b} {r.randint(0, 9)}",
        f"set {q} {r.randint(1, 4)}",
        f"set {body} {{{a} = {a} + {q}; {b} = {b} * 2 - {a}; {a} lt {b}}}",
        f"set {res} <>",
        f"set {n} 0",
        f"while {{{n} lt {last}}} {{{res}.({n}) = {body}!; {n} = {n} + 1; if ({n} == {at}) {{{q} = {to}}} {{}}!}}",
        f"p <{res}, {a}, {b}>",
    ]
    if r.random() < 0.5:
        d = pc.name("d")
        text += [f"set {d} {r.randint(2, 4)}",
                 f"set {pc.name('frac')} {{{r.randint(10, 40)} / {d}; {d} = {d} - 1}}",
                 f"set {res} <>",
                 f"for {pc.seq(0, 4)} [i]:{{{res}.(i) = {pc.name('frac')}!}}",
                 f"p <{res}, {d}>"]
    return text


FAMILIES = [rebind, shadow, index, operator, recurse, flat]


def corpus(seed=SEED, count=PROGRAMS):
    """The programs as (name, text), the fixed rows first."""
    rng = random.Random(seed)
    out = [("fixed", HEADER + FIXED)]
    for i in range(count):
        lines = [HEADER.rstrip("\n")]
        for j in range(rng.randint(2, 4)):
            fam = rng.choice(FAMILIES)
            lines.append(f"# {fam.__name__}")
            lines += fam(Piece(rng, j))
        out.append((f"gen{i:02d}", "\n".join(lines) + "\n"))
    return out


def main():
    progs = corpus()
    if len(sys.argv) < 2:
        print("\n".join(name for name, _ in progs))
        return 0
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, text in progs:
        with open(os.path.join(sys.argv[1], name + ".mox"), "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
