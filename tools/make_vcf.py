#!/usr/bin/env python3
"""Write a small genome's calls over many contigs, as VCF or as a sync file:
the input of the workflow's tests (workflow/Snakefile), which split a file
by contig or into pieces of lines and must give the table one process gives
of the whole file.

The contigs are what splitting must survive: names that hold colons and
asterisks (VCF 4.3 allows them, GRCh38's HLA contigs have them, and one name
is another's with ":01" added), names with shell characters ($ ; |), more
contigs than ten (so that a piece numbered 10 sorts before piece 2 by name),
a contig the header declares and no record uses, and a contig whose only
alleles are symbolic (records in the VCF, none in the table). The header
declares the contigs in another order than the records use them, as happens
when calls are appended to a reference's dictionary: an index of a BCF
lists contigs in the header's order, not the file's. Sites repeat (a site
split over two lines), one is multi-allelic with a spanning deletion, one
sample has no counts.

Usage: python3 tools/make_vcf.py [--sync] [--contigs N] [--sites N]
                                 [--seed S] [--output FILE]
  --sync      a sync file of pooled counts (with its # header line) instead
              of a VCF; the same contigs, without the empty and symbolic ones
  --contigs   contigs with records (default 12, at least 4)
  --sites     sites per contig (default 4, at least 2)
  --seed      seed of the calls (default 31)
  --output    where to write (default standard output)

The output depends only on the arguments: all randomness comes from
random.Random(SEED).random().
"""
import argparse
import random
import sys

GENERATIONS = [0, 10, 20, 30, 40, 50]
BASES = "ATCG"
# Names that need care, first; then plain ones as many as asked for.
SPECIAL = ["HLA-A*01:01:01:01", "HLA-A*01:01:01", "chrUn:7*x$HOME;|a"]
EMPTY = "chrEmpty:1"          # declared, without records
SYMBOLIC = "decoy*:1"         # records with symbolic alleles only


def contig_names(count):
    plain = ["chr%d" % (i + 1) for i in range(count - len(SPECIAL))]
    # The special names among the plain ones, not all at the start.
    names = plain[:2] + SPECIAL[:2] + plain[2:5] + SPECIAL[2:] + plain[5:]
    return names[:count]


def binomial(rng, n, p):
    return sum(1 for _ in range(n) if rng.random() < p)


def series(rng):
    """The allele's frequency at each generation: mostly a steady low level,
    some rising, some sweeping in and out."""
    r = rng.random()
    if r < 0.15:
        start = 0.01 + 0.04 * rng.random()
        return [min(0.95, start * (2.0 ** i)) for i in range(len(GENERATIONS))]
    if r < 0.25:
        peak = 1 + int(rng.random() * 4)
        return [0.3 if abs(i - peak) <= 1 else 0.002
                for i in range(len(GENERATIONS))]
    level = 0.001 + 0.006 * rng.random()
    return [level] * len(GENERATIONS)


def depth(rng):
    return 30 + int(rng.random() * 120)


def vcf_samples(rng, alleles):
    """FORMAT GT:AD values: alleles is one frequency series per ALT allele,
    None for one that gets a few stray reads (a symbolic allele)."""
    out = []
    for t in range(len(GENERATIONS)):
        left = depth(rng)
        counts = []
        for f in alleles:
            c = binomial(rng, left, f[t] if f else 0.01)
            counts.append(c)
            left -= c
        out.append("0/1:" + ",".join(str(c) for c in [left] + counts))
    return out


def vcf(rng, names, sites):
    declared = sorted(names + [EMPTY, SYMBOLIC])
    lines = ["##fileformat=VCFv4.3",
             '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
             '##FORMAT=<ID=AD,Number=R,Type=Integer,'
             'Description="Allelic depths">']
    lines += ["##contig=<ID=%s,length=1000000>" % name for name in declared]
    lines.append("#" + "\t".join(
        ["CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO",
         "FORMAT"] + ["gen%d" % g for g in GENERATIONS]))

    def line(chrom, pos, ref, alts, samples):
        lines.append("\t".join([chrom, str(pos), ".", ref, ",".join(alts),
                                "50", "PASS", ".", "GT:AD"] + samples))

    for c, chrom in enumerate(names):
        pos = 100
        for s in range(sites):
            pos += 50 + int(rng.random() * 5000)
            ref = BASES[int(rng.random() * 4)]
            alt = BASES[(BASES.index(ref) + 1 + int(rng.random() * 3)) % 4]
            samples = vcf_samples(rng, [series(rng)])
            if c == 1 and s == 0:
                samples[2] = "./.:."
            line(chrom, pos, ref, [alt], samples)
            if c == 2 and s == 0:
                # The same site again on its own line, another allele.
                other = [b for b in BASES if b not in (ref, alt)][0]
                line(chrom, pos, ref, [other],
                     vcf_samples(rng, [series(rng)]))
            if c == 3 and s == 1:
                pos += 10
                alts = [BASES[(BASES.index(ref) + k) % 4] for k in (1, 2)]
                line(chrom, pos, ref, [alts[0], "*", alts[1]],
                     vcf_samples(rng, [series(rng), None, series(rng)]))
        if c == len(names) // 2:
            for pos in (200, 900):
                line(SYMBOLIC, pos, "A", ["<*>"], vcf_samples(rng, [None]))
    return "\n".join(lines) + "\n"


def sync(rng, names, sites):
    lines = ["#chr\tpos\tref\t" + "\t".join("gen%d" % g for g in GENERATIONS)]
    for chrom in names:
        pos = 100
        for _ in range(sites):
            pos += 50 + int(rng.random() * 5000)
            ref = BASES[int(rng.random() * 4)]
            alt = BASES[(BASES.index(ref) + 1 + int(rng.random() * 3)) % 4]
            f = series(rng)
            columns = []
            for t in range(len(GENERATIONS)):
                n = depth(rng)
                a = binomial(rng, n, f[t])
                counts = dict.fromkeys(BASES, 0)
                counts[ref] = n - a
                counts[alt] = a
                columns.append(":".join(str(counts[b]) for b in BASES) +
                               ":0:%d" % binomial(rng, 4, 0.2))
            lines.append("\t".join([chrom, str(pos), ref] + columns))
    return "\n".join(lines) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(
        description="A small genome's calls over many contigs.")
    parser.add_argument("--sync", action="store_true")
    parser.add_argument("--contigs", type=int, default=12)
    parser.add_argument("--sites", type=int, default=4)
    parser.add_argument("--seed", type=int, default=31)
    parser.add_argument("--output", default="-")
    args = parser.parse_args(argv)
    if args.contigs < 4 or args.sites < 2:
        parser.error("--contigs must be at least 4 and --sites at least 2")
    rng = random.Random(args.seed)
    names = contig_names(args.contigs)
    text = (sync if args.sync else vcf)(rng, names, args.sites)
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
