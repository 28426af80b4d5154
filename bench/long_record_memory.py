#!/usr/bin/env python3
"""Peak memory per time point of one long record that runs all its
simulations, in both stream modes, on one thread and on several.

The record (made once into --data, default build/bench-data) has depths as
real data repeat them: negative binomial (5 successes) around a mean of
120, a few hundred distinct values over 200,000 time points; alt counts
binomial at 0.002, but for 200 points at 0.1 in the middle, so that the
p-value is far below 0.01 and the record runs every simulation. Each run's
peak resident set size comes from GNU time (%M), or bench/peak_rss where
GNU time is missing; an empty table's peak (the program and its libraries)
is given too, and the figure per time point is the record's peak less that,
over the record's time points. Every run's output must equal the first
run's of its stream mode byte for byte, or the script stops with status 1.

Usage: bench/long_record_memory.py [--binary B] [--timepoints N]
                                   [--threads LIST] [--max-simulations M]
                                   [--data DIR]
  --threads  comma-separated thread counts, default 1,4 and every
             processor the process may use
"""
import argparse
import math
import os
import random
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def geometric(rng, success):
    """Failures before the first success; 1 - random() lies in (0, 1]."""
    return int(math.log(1.0 - rng.random()) / math.log1p(-success))


def binomial(rng, trials, p):
    """Inversion from 0 by the ratio of consecutive probabilities."""
    u = rng.random()
    x = 0
    prob = (1.0 - p) ** trials
    odds = p / (1.0 - p)
    while u > prob and x < trials:
        u -= prob
        prob *= odds * (trials - x) / (x + 1)
        x += 1
    return x


def make_record(path, timepoints):
    rng = random.Random(2027)
    mean = 120.0
    successes = 5
    success = successes / (successes + mean)
    middle = timepoints // 2
    depths = []
    fields = []
    for i in range(timepoints):
        depth = sum(geometric(rng, success) for _ in range(successes))
        frequency = 0.1 if middle <= i < middle + 200 else 0.002
        depths.append(depth)
        fields.append(f"{binomial(rng, depth, frequency)},{depth}")
    with open(path + ".tmp", "w") as out:
        out.write("name\t" + "\t".join(f"t{i}" for i in range(timepoints)))
        out.write("\nlong:1:A>G\t" + "\t".join(fields) + "\n")
    os.replace(path + ".tmp", path)
    return len(set(depths))


def peak_command(build):
    if os.access("/usr/bin/time", os.X_OK):
        return lambda out: ["/usr/bin/time", "-f", "%M", "-o", out]
    rss = os.path.join(build, "bench", "bench", "peak_rss")
    if not os.access(rss, os.X_OK):
        sys.exit(f"long_record_memory: neither GNU time nor {rss}")
    return lambda out: [rss, out]


def run(binary, table, mode, threads, simulations, peak):
    env = dict(os.environ, TRAJECTORY_PVALUE_STREAMS=mode,
               TRAJECTORY_PVALUE_THREADS=str(threads),
               TRAJECTORY_PVALUE_MAX_SIMULATIONS=str(simulations))
    with tempfile.NamedTemporaryFile() as rss:
        with open(table, "rb") as source:
            done = subprocess.run(peak(rss.name) + [binary], stdin=source,
                                  env=env, capture_output=True)
        if done.returncode != 0:
            sys.exit(f"long_record_memory: {binary} failed:\n" +
                     done.stderr.decode(errors="replace"))
        with open(rss.name) as f:
            kib = int(f.read().split()[-1])
    return kib, done.stdout


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary",
                        default=os.path.join(ROOT, "build", "release",
                                             "trajectory_pvalue"))
    parser.add_argument("--timepoints", type=int, default=200000)
    parser.add_argument("--threads", default=None)
    parser.add_argument("--max-simulations", type=int, default=10000)
    parser.add_argument("--data", default=os.path.join(ROOT, "build",
                                                       "bench-data"))
    args = parser.parse_args()
    everyone = len(os.sched_getaffinity(0))
    threads = ([int(t) for t in args.threads.split(",")] if args.threads
               else sorted({1, min(4, everyone), everyone}))
    os.makedirs(args.data, exist_ok=True)
    table = os.path.join(args.data, f"long-record-{args.timepoints}.tsv")
    if not os.path.exists(table):
        distinct = make_record(table, args.timepoints)
        print(f"made {table}: {distinct} distinct depths", file=sys.stderr)
    empty = os.path.join(args.data, "long-record-empty.tsv")
    with open(empty, "w") as out:
        out.write("name\tt0\n")
    peak = peak_command(os.path.dirname(os.path.dirname(args.binary)))

    print(f"{'mode':8} {'threads':>7} {'peak MiB':>9} {'empty MiB':>9} "
          f"{'B/point':>8}")
    for mode in ("shared", "record"):
        first = None
        for n in threads:
            base, _ = run(args.binary, empty, mode, n, args.max_simulations,
                          peak)
            kib, output = run(args.binary, table, mode, n,
                              args.max_simulations, peak)
            if first is None:
                first = output
            elif output != first:
                print(f"long_record_memory: output of {mode} on {n} threads "
                      "differs from its first run's", file=sys.stderr)
                return 1
            per_point = (kib - base) * 1024 / args.timepoints
            print(f"{mode:8} {n:7d} {kib / 1024:9.1f} {base / 1024:9.1f} "
                  f"{per_point:8.0f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
