#!/usr/bin/env python3
"""What the simulation limit (TRAJECTORY_PVALUE_MAX_SIMULATIONS) costs:
whole runs of trajectory_pvalue in both stream modes, on one thread and on
all the processors it may use, at limits 10^4 to 10^8.

Inputs (the records written out below; the table made once into --data,
default build/bench-data):
  strong  one record of 34 samples with a strong signal: at the floor at
          every limit, so it runs all its simulations
  null    one record of 34 samples at the floor of 10^4 whose p-value is
          about 2e-5: from 10^6 on it stops at its 101st hit, near 5 x 10^6
          simulations
  mixed   --table-records background records of 34 samples
          (tools/make_table.py --kind background --seed 3) with
          --signals rising ones (--kind rising --seed 4) spread evenly
          among them, as a scan of a genome has a few signals among many

For each input, limit and mode, the one-thread run and the all-processor
run (TRAJECTORY_PVALUE_THREADS=1, then =N) alternate for --rounds rounds
and the median is the figure. Core-seconds are the run's user plus system
time. Each run's output must equal the first run's of its input, limit
and mode, byte for byte, or the script stops with status 1. The table of
the mixed input at a limit above --one-core-up-to runs on all processors
only (its one-thread run would take hours at 10^8).

Usage: bench/limits.py [--binary B] [--limits LIST] [--inputs LIST]
                       [--rounds R] [--table-records M] [--signals S]
                       [--one-core-up-to L]
Prints a markdown table: input, limit, mode, p-value (of the one record,
or the records at the floor of the table), seconds and core-seconds on
one thread, seconds and core-seconds on N threads.
"""
import argparse
import hashlib
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = "name\t" + "\t".join(f"t{i}" for i in range(34)) + "\n"
STRONG = ("contig12:4886396:C>T\t1,84\t0,84\t0,148\t0,92\t0,44\t0,109\t1,63"
          "\t0,61\t0,86\t0,190\t0,129\t0,101\t0,168\t0,49\t0,68\t0,76\t0,36"
          "\t0,121\t0,21\t0,50\t0,85\t0,0\t0,106\t0,159\t0,80\t0,0\t0,0\t4,82"
          "\t10,104\t1,41\t6,141\t0,66\t0,32\t0,207\n")
NULL = ("contig6:2424513:T>A\t0,150\t0,0\t1,99\t0,147\t0,88\t0,153\t0,109"
        "\t0,113\t0,75\t0,105\t0,52\t0,134\t0,263\t0,111\t0,142\t4,77\t1,105"
        "\t1,37\t5,170\t5,89\t0,168\t0,123\t0,0\t0,113\t0,193\t0,292\t0,98"
        "\t0,174\t0,0\t0,36\t0,98\t1,187\t1,195\t0,103\n")


def make_inputs(data, records, signals):
    os.makedirs(data, exist_ok=True)
    paths = {}
    for name, line in (("strong", STRONG), ("null", NULL)):
        path = os.path.join(data, f"limits-{name}.tsv")
        with open(path, "w") as f:
            f.write(HEADER + line)
        paths[name] = path
    path = os.path.join(data, f"limits-mixed-{records}-{signals}.tsv")
    if not os.path.exists(path):
        make = os.path.join(ROOT, "tools", "make_table.py")

        def table(kind, count, seed):
            out = subprocess.run(
                [sys.executable, make, "--records", str(count), "--seed",
                 str(seed), "--timepoints", "34", "--kind", kind],
                capture_output=True, text=True, check=True).stdout
            return out.splitlines(keepends=True)

        background = table("background", records - signals, 3)
        rising = table("rising", signals, 4)
        lines = [background[0]]
        every = max(1, (records - signals) // max(1, signals))
        signal_lines = iter(rising[1:])
        for i, line in enumerate(background[1:]):
            if i % every == every // 2:
                lines.append(next(signal_lines, ""))
            lines.append(line)
        lines.extend(signal_lines)
        with open(path + ".part", "w") as f:
            f.writelines(lines)
        os.replace(path + ".part", path)
    paths["mixed"] = path
    return paths


def run(binary, path, mode, limit, threads):
    env = dict(os.environ, TRAJECTORY_PVALUE_STREAMS=mode,
               TRAJECTORY_PVALUE_MAX_SIMULATIONS=str(limit),
               TRAJECTORY_PVALUE_THREADS=str(threads))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with open(path, "rb") as f:
        out = subprocess.run([binary], stdin=f, capture_output=True,
                             env=env, check=True).stdout
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime -
                                                before.ru_stime)
    return wall, cpu, out


def pvalue_of(out, limit):
    lines = out.decode().splitlines()[1:]
    values = [float(line.split("\t", 1)[0].rsplit("|", 1)[1])
              for line in lines]
    if len(values) == 1:
        return f"{values[0]:g}"
    floor = 1.0 / (limit + 1)
    return f"{sum(v <= floor * 1.000001 for v in values)} at the floor"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join(
        ROOT, "build", "release", "trajectory_pvalue"))
    ap.add_argument("--limits", default="10000,100000,1000000,10000000,"
                                        "100000000")
    ap.add_argument("--inputs", default="strong,null,mixed")
    ap.add_argument("--modes", default="shared,record")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--table-records", type=int, default=100000)
    ap.add_argument("--signals", type=int, default=300)
    ap.add_argument("--one-core-up-to", type=int, default=10000000)
    ap.add_argument("--data", default=os.path.join(ROOT, "build",
                                                   "bench-data"))
    args = ap.parse_args()
    paths = make_inputs(args.data, args.table_records, args.signals)
    cpus = len(os.sched_getaffinity(0))
    print(f"load: {os.getloadavg()[0]:.1f} on {cpus} processors; "
          f"binary {args.binary}", file=sys.stderr)
    print(f"| input | limit | mode | p-value | 1 thread s | 1 thread "
          f"core-s | {cpus} threads s | {cpus} threads core-s |")
    print("| --- | ---: | --- | --- | ---: | ---: | ---: | ---: |")
    for name in args.inputs.split(","):
        for limit in (int(x) for x in args.limits.split(",")):
            for mode in args.modes.split(","):
                counts = [cpus]
                if name != "mixed" or limit <= args.one_core_up_to:
                    counts = [1, cpus]
                figures = {n: [] for n in counts}
                digest = None
                shown = ""
                for _ in range(args.rounds):
                    for n in counts:
                        wall, cpu, out = run(args.binary, paths[name], mode,
                                             limit, n)
                        d = hashlib.sha256(out).hexdigest()
                        if digest is None:
                            digest, shown = d, pvalue_of(out, limit)
                        elif d != digest:
                            print(f"limits: {name} at {limit}, {mode}, {n} "
                                  "threads: another output", file=sys.stderr)
                            sys.exit(1)
                        figures[n].append((wall, cpu))
                cells = []
                for n in (1, cpus):
                    if n in figures:
                        wall = statistics.median(w for w, _ in figures[n])
                        cpu = statistics.median(c for _, c in figures[n])
                        cells += [f"{wall:.3f}", f"{cpu:.3f}"]
                    else:
                        cells += ["", ""]
                print(f"| {name} | {limit:g} | {mode} | {shown} | "
                      + " | ".join(cells) + " |", flush=True)
    print(f"load at the end: {os.getloadavg()[0]:.1f}", file=sys.stderr)


if __name__ == "__main__":
    main()
