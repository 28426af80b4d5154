#!/usr/bin/env python3
"""Generate a deterministic annotated table, as trajectory_pvalue writes it.

A header (`name`, `t0`..`tT-1`), then per record `contigK:POS:REF>ALT|p` and
T tab-separated `alt,depth` fields. Records run along 24 contigs in genome
order. The p-values look like a scan's: 2% are 1 (no alt reads at all),
5% are hits (half at 9.999e-05, the smallest p-value a run gives, half
spread below 0.01), and the rest are uniform on (0, 1), written with 6
significant digits. Depths follow a Poisson law around a per-record mean
in [60, 250], 15% of them 0; alt counts are binomial at 0.002, rising
towards 0.2 in hits. The table feeds the scale benchmark of
trajectory_report, which reads p-values and, for its top records only,
fields; so the fields need be plausible, not exact.

Usage: make_annotated.py --records N --timepoints T --seed S [--output FILE]

Output depends only on the arguments (numpy's PCG64 and the Debian numpy's
samplers).
"""
import argparse
import sys

import numpy as np

CONTIGS = 24
CHUNK = 20000


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--records", type=int, required=True)
    ap.add_argument("--timepoints", type=int, required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--output")
    args = ap.parse_args()
    n, t = args.records, args.timepoints
    if n < 0 or t < 1:
        ap.error("--records must be >= 0 and --timepoints >= 1")
    rng = np.random.Generator(np.random.PCG64(args.seed))
    out = open(args.output, "wb") if args.output else sys.stdout.buffer

    out.write(("\t".join(["name"] + ["t%d" % i for i in range(t)]) + "\n")
              .encode())
    contig = np.minimum(np.arange(n) * CONTIGS // max(n, 1), CONTIGS - 1) + 1
    position = np.empty(n, dtype=np.int64)
    for c in range(1, CONTIGS + 1):
        on = contig == c
        position[on] = np.cumsum(rng.integers(1, 400, np.count_nonzero(on)))
    bases = np.array(list("ACGT"))
    ref = rng.integers(0, 4, n)
    alt = (ref + rng.integers(1, 4, n)) % 4
    ramp = np.linspace(0.0, 1.0, t)
    numbers = [str(i) for i in range(20000)]

    for start in range(0, n, CHUNK):
        stop = min(n, start + CHUNK)
        k = stop - start
        kind = rng.random(k)
        p = rng.random(k)
        p[kind < 0.02] = 1.0
        hit = kind > 0.95
        p[hit] = np.where(rng.random(k)[hit] < 0.5, 9.999e-05,
                          rng.random(k)[hit] * 0.01)
        mean = rng.uniform(60, 250, (k, 1))
        depth = rng.poisson(np.broadcast_to(mean, (k, t)))
        depth[rng.random((k, t)) < 0.15] = 0
        freq = np.full((k, t), 0.002)
        freq[hit] = 0.002 + 0.2 * ramp
        freq[kind < 0.02] = 0.0
        alts = rng.binomial(depth, freq)
        lines = []
        for i in range(k):
            r = start + i
            pieces = ["contig%d:%d:%s>%s|%g" % (contig[r], position[r],
                                                bases[ref[r]], bases[alt[r]],
                                                p[i])]
            pieces += [numbers[a] + "," + numbers[d]
                       for a, d in zip(alts[i].tolist(), depth[i].tolist())]
            lines.append("\t".join(pieces))
        out.write(("\n".join(lines) + "\n").encode())
    if out is not sys.stdout.buffer:
        out.close()


if __name__ == "__main__":
    main()
