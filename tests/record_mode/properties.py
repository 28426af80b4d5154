#!/usr/bin/env python3
"""Record streams, through the program: a record's p-value depends on the
record and the seed alone.

Usage: properties.py BINARY TABLE_MAKER

Every record gets the same line, bit for bit, whether the table runs whole
on 1, 2, 3 or all threads, cut at random points into pieces that run apart
(each with the header) and are put back together, shuffled, or written
with other spellings of its numbers, carriage-return line ends and text
the reader ignores. Another seed moves the p-values; seed 42 named is the
default. Prints 'N passed, M failed'.
"""

import os
import random
import subprocess
import sys
import tempfile

BINARY, MAKER = sys.argv[1], sys.argv[2]
passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {name} {detail}")


def run(data, threads=None, seed=None, streams="record"):
    env = dict(os.environ)
    env.pop("TRAJECTORY_PVALUE_THREADS", None)
    env.pop("TRAJECTORY_PVALUE_SEED", None)
    env["TRAJECTORY_PVALUE_STREAMS"] = streams
    if threads is not None:
        env["TRAJECTORY_PVALUE_THREADS"] = str(threads)
    if seed is not None:
        env["TRAJECTORY_PVALUE_SEED"] = str(seed)
    r = subprocess.run([BINARY], input=data, capture_output=True, env=env,
                       timeout=600)
    if r.returncode != 0:
        sys.exit(f"properties: {BINARY} exited {r.returncode}: "
                 f"{r.stderr.decode(errors='replace')}")
    return r.stdout, r.stderr


def make_table(records, seed, points, kind="mixed"):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "t.tsv")
        subprocess.run([sys.executable, MAKER, "--records", str(records),
                        "--seed", str(seed), "--timepoints", str(points),
                        "--kind", kind, "--output", out], check=True)
        with open(out, "rb") as f:
            return f.read()


def records_of(output):
    lines = output.split(b"\n")
    assert lines[-1] == b"", "output ends in a line feed"
    return lines[1:-1]


def respell(number, rng):
    """Another text strtof reads as the same single-precision value."""
    value = float(number)
    forms = [number + b".000", b"%.9e" % value if value else b"0e5",
             b"  " + number, b"+" + number, number + b"xyz"]
    if value == int(value):
        forms.append(b"0x%x" % int(value))
    return rng.choice(forms)


def respelled(table, rng):
    header, *records = table.rstrip(b"\n").split(b"\n")
    out = [header + b"\r"]
    for line in records:
        name, *fields = line.split(b"\t")
        new = []
        for field in fields:
            alt, depth = field.split(b",")[:2]
            text = respell(alt, rng) + b"," + respell(depth, rng)
            if rng.random() < 0.2:
                text += b",ignored"
            new.append(text)
        out.append(b"\t".join([name] + new) + (b"\r" if new else b""))
    return b"\n".join(out) + b"\n"


rng = random.Random(5)
tables = {
    "mixed 12": make_table(150, 3, 12),
    "mixed 40": make_table(120, 4, 40),
    "rising 40": make_table(40, 5, 40, "rising"),
    "long 3000": make_table(3, 6, 3000),
}
for label, table in tables.items():
    header = table.split(b"\n", 1)[0]
    whole, err = run(table, threads=1)
    check(f"{label}: the mode is said once on standard error",
          err.count(b"record streams") == 1, err[:200])
    mine = records_of(whole)
    for threads in (2, 3, None):
        out, _ = run(table, threads=threads)
        check(f"{label}: {threads or 'all'} threads", out == whole)

    # Pieces cut at random points, each run on its own.
    lines = table.rstrip(b"\n").split(b"\n")[1:]
    for trial in range(4):
        cuts = sorted(rng.sample(range(1, len(lines)),
                                 min(len(lines) - 1, rng.randint(1, 6))))
        pieces = [lines[a:b] for a, b in zip([0] + cuts, cuts + [len(lines)])]
        joined = []
        for piece in pieces:
            out, _ = run(header + b"\n" + b"\n".join(piece) + b"\n",
                         threads=rng.choice((1, 2, None)))
            joined += records_of(out)
        check(f"{label}: {len(pieces)} pieces (trial {trial})",
              joined == mine)

    # Shuffled: the same line for every record.
    order = list(range(len(lines)))
    rng.shuffle(order)
    out, _ = run(header + b"\n" + b"\n".join(lines[i] for i in order) + b"\n")
    got = records_of(out)
    check(f"{label}: shuffled",
          all(got[k] == mine[i] for k, i in enumerate(order)))

    # Other spellings, CRLF line ends, ignored text: the lines the program
    # writes back are the same, and so are their p-values.
    out, _ = run(respelled(table, rng))
    check(f"{label}: respelled, CRLF, ignored text",
          records_of(out) == mine,
          (records_of(out)[:1], mine[:1]))

# The seed: named 42 is the default; another moves most p-values; each
# seed is reproducible.
table = tables["mixed 40"]
default, _ = run(table)
named, _ = run(table, seed=42)
check("seed 42 named is the default", named == default)
other, err = run(table, seed=7)
check("seed 7 is said on standard error", b"seed 7" in err, err)
again, _ = run(table, seed=7, threads=2)
check("seed 7 again", other == again)
# Records whose every simulation turns out alike (p = 1 without a draw,
# a third of this table) keep theirs.
moved = sum(a != b for a, b in zip(records_of(other), records_of(default)))
check("another seed moves the p-values", moved > len(records_of(default)) / 4,
      f"{moved} of {len(records_of(default))} moved")

# The shared stream is another draw of the same test: other p-values, and
# its standard error says nothing of streams.
shared, err = run(table, streams="shared")
check("the shared mode says nothing more", b"streams" not in err, err)
check("the shared mode gives other p-values", shared != default)

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
