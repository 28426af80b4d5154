#!/usr/bin/env python3
"""Generate a deterministic table of binomial-count time series.

The table feeds trajectory_pvalue: a header line (`name`, then `t0`..`tN-1`),
then one record per line: a name such as `contig2:1234567:A>G` followed by
one `alt,depth` field per time point, tab-separated, each line ending in '\\n'.

Usage:
    python3 tools/make_table.py --records N --seed S --timepoints T
                                [--kind KIND] [--output FILE]

The bundled example was made with:
    python3 tools/make_table.py --records 300 --seed 2026 --timepoints 30 \\
        --output examples/trajectories.tsv

Record kinds (--kind picks one, default `mixed` draws from this mixture):
    background 62%  one frequency in [0.0002, 0.004] for every time point
    absent     13%  every alt count is 0
    rising     10%  logistic rise to a final frequency in [0.05, 1] over 0.001
    transient   8%  2-5 consecutive time points at [0.01, 0.2] over 0.001
    high        7%  one frequency in [0.01, 0.05] for every time point
Each record has a mean depth in [60, 250] (3% of records: [1000, 5000]);
per-time-point depths follow a gamma(shape 4) around that mean, and a
per-record share of 0-30% of the time points has depth 0 (`0,0`).
Alt counts are exact binomial(depth, frequency) samples.

Determinism: output depends only on the arguments.  All randomness comes from
one random.Random(seed) and only through random(), whose Mersenne Twister
stream is fixed across Python 3 versions; gamma, binomial and integer draws
are built here on top of it instead of using library samplers whose
algorithms have changed between releases.
"""
import argparse
import math
import random
import sys

KINDS = (("background", 0.62), ("absent", 0.13), ("rising", 0.10),
         ("transient", 0.08), ("high", 0.07))
BASES = "ACGT"
GAMMA_SHAPE = 4


def uniform(rng, lo, hi):
    return lo + (hi - lo) * rng.random()


def below(rng, n):
    """Integer in [0, n); the tiny bias of scaling random() is irrelevant here."""
    return min(int(rng.random() * n), n - 1)


def gamma_depth(rng, mean):
    # A product of uniforms needs one log instead of one per exponential;
    # 1 - random() lies in (0, 1], so the log is always defined.
    prod = 1.0
    for _ in range(GAMMA_SHAPE):
        prod *= 1.0 - rng.random()
    return int(-math.log(prod) * mean / GAMMA_SHAPE + 0.5)


def binomial(rng, n, p):
    """Exact binomial sample by inversion of the pmf."""
    if n <= 0 or p <= 0.0:
        return 0
    if p >= 1.0:
        return n
    flip = p > 0.5  # keeps (1-p)^n away from underflow and walks short
    if flip:
        p = 1.0 - p
    u = rng.random()
    ratio = p / (1.0 - p)
    if n * p < 10.0:
        # Small means: walk up from 0, where almost all the mass sits.
        k, f = 0, math.exp(n * math.log1p(-p))
        while u >= f and k < n:
            if f < 1e-18 and k > n * p:
                break  # only rounding residue of u is left beyond this point
            u -= f
            f *= ratio * (n - k) / (k + 1)
            k += 1
    else:
        # Large means: enumerate outcomes outward from the mode, alternating
        # sides, so the walk length scales with the sd rather than the mean.
        m = int((n + 1) * p)
        fm = math.exp(math.lgamma(n + 1) - math.lgamma(m + 1)
                      - math.lgamma(n - m + 1)
                      + m * math.log(p) + (n - m) * math.log1p(-p))
        k, u = m, u - fm
        lo, flo, hi, fhi = m, fm, m, fm
        while u >= 0.0 and (lo > 0 or hi < n):
            if hi < n:
                fhi *= ratio * (n - hi) / (hi + 1)
                hi += 1
                u -= fhi
                if u < 0.0:
                    k = hi
                    break
            if lo > 0:
                flo *= lo / (ratio * (n - lo + 1))
                lo -= 1
                u -= flo
                if u < 0.0:
                    k = lo
                    break
    return n - k if flip else k


def frequencies(rng, kind, t):
    if kind == "background":
        return [uniform(rng, 0.0002, 0.004)] * t
    if kind == "high":
        return [uniform(rng, 0.01, 0.05)] * t
    if kind == "absent":
        return [0.0] * t
    if kind == "rising":
        final = uniform(rng, 0.05, 1.0)
        mid, steep = uniform(rng, 0.2, 0.8), uniform(rng, 5.0, 25.0)
        span = max(t - 1, 1)
        return [min(1.0, 0.001 + final / (1.0 + math.exp(-steep * (i / span - mid))))
                for i in range(t)]
    # transient
    length = min(2 + below(rng, 4), t)
    start = below(rng, t - length + 1)
    bump = uniform(rng, 0.01, 0.2)
    return [bump if start <= i < start + length else 0.001 for i in range(t)]


def pick_kind(rng):
    u = rng.random()
    for kind, share in KINDS:
        if u < share:
            return kind
        u -= share
    return KINDS[0][0]


def record(rng, kind, t, used):
    while True:
        ref = below(rng, 4)
        alt = (ref + 1 + below(rng, 3)) % 4
        name = "contig%d:%d:%s>%s" % (1 + below(rng, 12), 1 + below(rng, 5_000_000),
                                      BASES[ref], BASES[alt])
        if name not in used:
            used.add(name)
            break
    if rng.random() < 0.03:
        mean = uniform(rng, 1000.0, 5000.0)
    else:
        mean = uniform(rng, 60.0, 250.0)
    zero_share = uniform(rng, 0.0, 0.3)
    fields = [name]
    for f in frequencies(rng, kind, t):
        depth = 0 if rng.random() < zero_share else gamma_depth(rng, mean)
        fields.append("%d,%d" % (binomial(rng, depth, f), depth))
    return "\t".join(fields)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--records", type=int, required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--timepoints", type=int, required=True)
    ap.add_argument("--kind", default="mixed",
                    choices=["mixed"] + [k for k, _ in KINDS])
    ap.add_argument("--output")
    args = ap.parse_args()
    if args.records < 0 or args.timepoints < 1:
        ap.error("--records must be >= 0 and --timepoints >= 1")

    rng = random.Random(args.seed)
    out = (open(args.output, "w", encoding="ascii", newline="\n")
           if args.output else sys.stdout)
    used = set()
    batch = ["\t".join(["name"] + ["t%d" % i for i in range(args.timepoints)])]
    for _ in range(args.records):
        kind = pick_kind(rng) if args.kind == "mixed" else args.kind
        batch.append(record(rng, kind, args.timepoints, used))
        if len(batch) >= 1000:
            out.write("\n".join(batch) + "\n")
            batch = []
    if batch:
        out.write("\n".join(batch) + "\n")
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
