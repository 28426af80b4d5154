#!/usr/bin/env python3
"""Write the small example inputs of the pipeline: examples/calls.vcf and
examples/pools.sync.

Both describe one evolving population sampled at six generations (gen0 to
gen50): most sites hold a rare allele at a steady low frequency, a few rise
towards fixation, and a few sweep in and out. The VCF also carries what real
call sets have: a multi-allelic site, a spanning deletion (*), a gVCF-style
<*> allele, a site of symbolic alleles only, an indel, a missing sample and
a contig whose name holds colons. The sync file holds the same kind of
series as pooled base counts.

Usage: python3 tools/make_examples.py [DIR]   (default: examples)

The output depends only on this file: all randomness comes from
random.Random(SEED).random().
"""
import os
import sys
import random

SEED = 24
GENERATIONS = [0, 10, 20, 30, 40, 50]
BASES = "ATCG"


def binomial(rng, n, p):
    return sum(1 for _ in range(n) if rng.random() < p)


def depth(rng):
    return 40 + int(rng.random() * 160)


def frequencies(rng, kind):
    """The allele's frequency at each generation."""
    if kind == "rising":
        start = 0.01 + 0.04 * rng.random()
        return [min(0.98, start * (2.2 ** i)) for i in range(len(GENERATIONS))]
    if kind == "sweep":
        peak = 2 + int(rng.random() * 3)
        return [0.4 if abs(i - peak) <= 1 else 0.002
                for i in range(len(GENERATIONS))]
    level = 0.001 + 0.004 * rng.random()
    return [level] * len(GENERATIONS)


def kind_of(rng):
    r = rng.random()
    return "rising" if r < 0.1 else "sweep" if r < 0.16 else "steady"


def vcf(rng):
    lines = [
        "##fileformat=VCFv4.3",
        '##FILTER=<ID=PASS,Description="All filters passed">',
        '##FILTER=<ID=LowQual,Description="Low quality">',
        '##INFO=<ID=DP,Number=1,Type=Integer,Description="Total depth">',
        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
        '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
        "##contig=<ID=2L,length=23513712>",
        "##contig=<ID=2R,length=25286936>",
        "##contig=<ID=HLA-A*01:01:01:01,length=3503>",
        "#" + "\t".join(["CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER",
                         "INFO", "FORMAT"] +
                        ["gen%d" % g for g in GENERATIONS]),
    ]

    def site(chrom, pos, ref, alts, kinds, note=None):
        """One line: alts with one kind each; extra alleles such as * or
        <*> get a handful of reads."""
        samples = []
        total = 0
        series = [frequencies(rng, k) if k else None for k in kinds]
        for t in range(len(GENERATIONS)):
            n = depth(rng)
            counts = []
            left = n
            for f in series:
                c = binomial(rng, left, f[t]) if f else \
                    binomial(rng, left, 0.01)
                counts.append(c)
                left -= c
            ad = [left] + counts
            total += n
            samples.append("0/1:" + ",".join(str(c) for c in ad))
        if note == "missing":
            samples[3] = "./.:."
        lines.append("\t".join([chrom, str(pos), ".", ref, ",".join(alts),
                                "50", "PASS", "DP=%d" % total, "GT:AD"] +
                               samples))

    pos = 1000
    for chrom, sites in (("2L", 24), ("2R", 16)):
        pos = 1000
        for _ in range(sites):
            pos += 200 + int(rng.random() * 4000)
            ref = BASES[int(rng.random() * 4)]
            alt = BASES[(BASES.index(ref) + 1 + int(rng.random() * 3)) % 4]
            site(chrom, pos, ref, [alt], [kind_of(rng)])
        if chrom == "2L":
            # A multi-allelic site, a spanning deletion beside a real
            # allele, a gVCF <*> between two, an indel, a missing sample.
            pos += 1500
            site(chrom, pos, "A", ["G", "T"], ["rising", "steady"])
            pos += 900
            site(chrom, pos, "C", ["*", "T"], [None, "sweep"])
            pos += 700
            site(chrom, pos, "G", ["A", "<*>", "C"], ["steady", None,
                                                      "rising"])
            pos += 400
            site(chrom, pos, "T", ["<NON_REF>"], [None])
            pos += 300
            site(chrom, pos, "GTT", ["G"], ["rising"])
            pos += 800
            site(chrom, pos, "C", ["A"], ["steady"], note="missing")
    pos = 100
    for _ in range(4):
        pos += 150 + int(rng.random() * 400)
        site("HLA-A*01:01:01:01", pos, "G", ["A"], [kind_of(rng)])
    return "\n".join(lines) + "\n"


def sync(rng):
    """Pooled counts: chromosome, position, reference base, then one
    A:T:C:G:N:del column per generation."""
    lines = []
    pos = 5000
    for _ in range(40):
        pos += 100 + int(rng.random() * 3000)
        ref = BASES[int(rng.random() * 4)]
        alt = BASES[(BASES.index(ref) + 1 + int(rng.random() * 3)) % 4]
        series = frequencies(rng, kind_of(rng))
        columns = []
        for t in range(len(GENERATIONS)):
            n = depth(rng)
            a = binomial(rng, n, series[t])
            counts = dict.fromkeys(BASES, 0)
            counts[ref] = n - a
            counts[alt] = a
            columns.append(":".join(str(counts[b]) for b in BASES) +
                           ":%d:0" % binomial(rng, 5, 0.2))
        lines.append("\t".join(["3R", str(pos), ref] + columns))
    return "\n".join(lines) + "\n"


def main(argv):
    out = argv[1] if len(argv) > 1 else "examples"
    rng = random.Random(SEED)
    with open(os.path.join(out, "calls.vcf"), "w") as f:
        f.write(vcf(rng))
    with open(os.path.join(out, "pools.sync"), "w") as f:
        f.write(sync(rng))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
