#!/usr/bin/env python3
"""Two builds of trajectory_pvalue on one core, run in alternating pairs.

For each table, both programs run `--pairs` times in turn, pinned to one
processor (taskset) with TRAJECTORY_PVALUE_THREADS=1, standard input from
the table and standard output and error kept in memory; every run's output
must equal the first one's byte for byte, or the script stops with status
1 and prints no figures. Printed per table: the median wall time of each
program and the median, lowest and highest of the per-pair ratios B / A.
The ratio of each pair, not of the medians, is the figure: on a shared
machine the load drifts between pairs more than within one.

Tables:
  whole   tools/make_table.py --records 2500 --seed 1 --timepoints 40
  early   the records of `whole` whose p-value (from the plain reference)
          is above 0.0101: those that stop at their 101st hit
Both are made into --data (default build/bench-data) once and kept.

Usage: bench/pairs.py A B [--pairs N] [--core C] [--tables early,whole]
                      [--plain BINARY] [--data DIR]
  A, B     the two programs (B / A is printed)
  --plain  the reference that picks the early records (default
           build/bench/tests/trajectory_pvalue_plain, which bench/run builds)
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_tables(data, plain):
    os.makedirs(data, exist_ok=True)
    whole = os.path.join(data, "2500x40-seed1.tsv")
    early = os.path.join(data, "2500x40-seed1-early.tsv")
    if not os.path.exists(whole):
        subprocess.run([sys.executable, os.path.join(ROOT, "tools/make_table.py"),
                        "--records", "2500", "--seed", "1", "--timepoints",
                        "40", "--output", whole + ".tmp"], check=True)
        os.replace(whole + ".tmp", whole)
    if not os.path.exists(early):
        with open(whole, "rb") as i:
            out = subprocess.run([plain], stdin=i, capture_output=True,
                                 check=True).stdout.decode().split("\n")
        with open(whole) as f:
            lines = f.read().split("\n")
        header, records = lines[0], [line for line in lines[1:] if line]
        results = [line for line in out[1:] if line]
        if len(records) != len(results):
            sys.exit("pairs: the reference wrote %d records for %d"
                     % (len(results), len(records)))
        kept = [r for r, o in zip(records, results)
                if float(o.split("\t")[0].rsplit("|", 1)[1]) > 0.0101]
        with open(early + ".tmp", "w") as f:
            f.write(header + "\n" + "".join(r + "\n" for r in kept))
        os.replace(early + ".tmp", early)
    return {"whole": whole, "early": early}


def run(binary, table, core):
    env = dict(os.environ, TRAJECTORY_PVALUE_THREADS="1")
    with open(table, "rb") as i:
        start = time.perf_counter()
        p = subprocess.run(["taskset", "-c", core, binary], stdin=i,
                           capture_output=True, env=env)
        wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("pairs: %s exited with status %d" % (binary, p.returncode))
    return wall, p.stdout + b"\0" + p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--pairs", type=int, default=11)
    ap.add_argument("--core", default="0")
    ap.add_argument("--tables", default="early,whole")
    ap.add_argument("--plain", default=os.path.join(
        ROOT, "build/bench/tests/trajectory_pvalue_plain"))
    ap.add_argument("--data", default=os.path.join(ROOT, "build/bench-data"))
    args = ap.parse_args()
    a, b = os.path.abspath(args.a), os.path.abspath(args.b)
    tables = make_tables(args.data, args.plain)
    for name in args.tables.split(","):
        table = tables[name]
        times_a, times_b, ratios = [], [], []
        first = None
        for _ in range(args.pairs):
            wa, oa = run(a, table, args.core)
            wb, ob = run(b, table, args.core)
            first = oa if first is None else first
            if oa != first or ob != first:
                sys.exit("pairs: outputs differ on %s; no figures" % name)
            times_a.append(wa)
            times_b.append(wb)
            ratios.append(wb / wa)
        print("%-6s A %.4f s  B %.4f s  B/A %.3f (%.3f to %.3f, %d pairs)"
              % (name, statistics.median(times_a), statistics.median(times_b),
                 statistics.median(ratios), min(ratios), max(ratios),
                 args.pairs))


if __name__ == "__main__":
    main()
