#!/usr/bin/env python3
"""Whole runs of trajectory_pvalue in both stream modes on 1 to all
processors: the figures of the record-stream mode against one core of the
same mode and build, and one core of each mode against the other.

Each run is pinned (taskset) to the first N processors the process may use,
with TRAJECTORY_PVALUE_THREADS=N; every configuration of a round runs once
before the next round starts, so that drift in the machine's load falls on
all of them alike, and the median of the rounds is the figure. Every run's
standard output must equal the first run's of its table and mode, byte for
byte, or the script stops with status 1. Peak memory is the largest
maximum resident set size of a table's runs (GNU time's %M, whose own
start, about 3 ms, is in every time: compare times of one table only).

Tables (made once into --data, default build/bench-data):
  whole   tools/make_table.py --records 2500 --seed 1 --timepoints 40
  early   the records of whole whose record-mode p-value is above 0.0101:
          those that stop at their 101st hit
  large   --records 100000 --seed 1 --timepoints 40 (40 times whole)
  three   --records 3 --seed 2 --timepoints 40
  long    --records 60 --seed 7 --timepoints 3000
  longer  --records 300 --seed 7 --timepoints 3000

Usage: bench/streams.py [--binary B] [--rounds R] [--tables LIST]
                        [--threads LIST] [--load]
  --load  every run competes with one busy process per processor, and the
          default thread count (no TRAJECTORY_PVALUE_THREADS) runs too
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Debian's package time; without it the peak memory column is 0.
GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
TABLES = {
    "whole": (2500, 1, 40),
    "large": (100000, 1, 40),
    "three": (3, 2, 40),
    "long": (60, 7, 3000),
    "longer": (300, 7, 3000),
}


def make(data, name, binary):
    path = os.path.join(data, f"streams-{name}.tsv")
    if os.path.exists(path):
        return path
    if name == "early":
        whole = make(data, "whole", binary)
        out = subprocess.run([binary], stdin=open(whole, "rb"),
                             capture_output=True, check=True,
                             env=dict(os.environ,
                                      TRAJECTORY_PVALUE_STREAMS="record"))
        keep = set()
        for line in out.stdout.split(b"\n")[1:]:
            if line:
                name_p = line.split(b"\t", 1)[0]
                if float(name_p.rsplit(b"|", 1)[1]) > 0.0101:
                    keep.add(name_p.rsplit(b"|", 1)[0])
        lines = open(whole, "rb").read().split(b"\n")
        body = [l for l in lines[1:] if l and l.split(b"\t", 1)[0] in keep]
        with open(path + ".part", "wb") as f:
            f.write(b"\n".join([lines[0]] + body) + b"\n")
    else:
        records, seed, points = TABLES[name]
        subprocess.run([sys.executable, os.path.join(ROOT, "tools/make_table.py"),
                        "--records", str(records), "--seed", str(seed),
                        "--timepoints", str(points), "--output", path + ".part"],
                       check=True)
    os.rename(path + ".part", path)
    return path


def run_once(binary, table, mode, cpus, threads):
    env = dict(os.environ, TRAJECTORY_PVALUE_STREAMS=mode)
    env.pop("TRAJECTORY_PVALUE_THREADS", None)
    if threads:
        env["TRAJECTORY_PVALUE_THREADS"] = str(threads)
    with tempfile.NamedTemporaryFile("r") as rss:
        # GNU time's own figure: the rusage of a child forked from this
        # script would count the script's memory too.
        command = ["taskset", "-c", ",".join(map(str, cpus)), binary]
        if GNU_TIME:
            command = [GNU_TIME, "-f", "%M", "-o", rss.name] + command
        digest = hashlib.sha256()
        start = time.perf_counter()
        p = subprocess.Popen(command, stdin=open(table, "rb"),
                             stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env)
        for chunk in iter(lambda: p.stdout.read(1 << 16), b""):
            digest.update(chunk)
        status = p.wait()
        elapsed = time.perf_counter() - start
        peak = int(rss.read().split()[-1]) / 1024 if GNU_TIME else 0.0
    if status != 0:
        sys.exit(f"streams: {binary} failed on {table} ({mode}, {len(cpus)})")
    return elapsed, digest.hexdigest(), peak


def main():
    a = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    a.add_argument("--binary",
                   default=os.path.join(ROOT, "build/release/trajectory_pvalue"))
    a.add_argument("--rounds", type=int, default=7)
    a.add_argument("--tables", default="whole,early,three,large,long,longer")
    a.add_argument("--threads", default="")
    a.add_argument("--data", default=os.path.join(ROOT, "build/bench-data"))
    a.add_argument("--load", action="store_true")
    o = a.parse_args()
    os.makedirs(o.data, exist_ok=True)
    cpus = sorted(os.sched_getaffinity(0))
    counts = ([int(n) for n in o.threads.split(",")] if o.threads else
              [n for n in (1, 2, 4, 8) if n < len(cpus)] + [len(cpus)])
    busy = []
    if o.load:
        busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                for _ in cpus]
    try:
        print(f"load before: {os.getloadavg()[0]:.2f}; "
              f"{'with' if o.load else 'without'} busy processes")
        for name in o.tables.split(","):
            table = make(o.data, name, o.binary)
            configs = [("shared", 1)] + [("record", n) for n in counts]
            if o.load:
                # The default thread count, which leaves out the processors
                # other work keeps busy: never slower than one thread.
                configs.append(("record", 0))
            times = {c: [] for c in configs}
            peak = {c: 0.0 for c in configs}
            first = {}
            for _ in range(o.rounds if name != "large" else max(3, o.rounds // 2)):
                for mode, n in configs:
                    t, out, rss = run_once(o.binary, table, mode,
                                           cpus[:n] if n else cpus, n)
                    if first.setdefault(mode, out) != out:
                        sys.exit(f"streams: {name} {mode} {n}: output differs")
                    times[(mode, n)].append(t)
                    peak[(mode, n)] = max(peak[(mode, n)], rss)
            med = {c: statistics.median(v) for c, v in times.items()}
            one = med[("record", 1)]
            print(f"\n{name} ({table}):")
            print("| mode | threads | median s | against record, 1 | peak MiB |")
            print("| --- | ---: | ---: | ---: | ---: |")
            for c in configs:
                print(f"| {c[0]} | {c[1] or 'default'} | {med[c]:.4f} | "
                      f"{one / med[c]:.2f} | {peak[c]:.0f} |")
            print(f"one core, record against shared: "
                  f"{med[('shared', 1)] / one:.3f} times as fast")
        print(f"\nload after: {os.getloadavg()[0]:.2f}")
    finally:
        for b in busy:
            b.kill()


if __name__ == "__main__":
    main()
