#!/usr/bin/env python3
"""Writes a deterministic VCF that looks like a variant caller's, for the
import benchmark: FORMAT GT:AD:DP:GQ:PL per sample, mostly biallelic SNPs,
some multi-allelic sites, indels, a <*> allele now and then, missing
samples and missing AD values.

Usage: make_vcf.py --sites N --samples M --seed S --output FILE
"""
import argparse
import random
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sites", type=int, required=True)
    parser.add_argument("--samples", type=int, required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    bases = "ACGT"
    names = ["gen%d" % (10 * i) for i in range(args.samples)]
    header = [
        "##fileformat=VCFv4.2",
        '##FILTER=<ID=PASS,Description="All filters passed">',
        '##FILTER=<ID=LowQual,Description="Low quality">',
        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
        '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
        '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">',
        '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">',
        '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred likelihoods">',
        '##INFO=<ID=DP,Number=1,Type=Integer,Description="Total depth">',
    ]
    contigs = [("2L", 23513712), ("2R", 25286936), ("3L", 28110227),
               ("3R", 32079331), ("X", 23542271)]
    for name, length in contigs:
        header.append("##contig=<ID=%s,length=%d>" % (name, length))
    header.append("\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL",
                             "FILTER", "INFO", "FORMAT"] + names))

    # Likelihoods are drawn from a pool: making each anew is most of the
    # time of writing the file, and no reader cares about their values.
    pl_pool = {n: [",".join(str(rng.randint(0, 255))
                            for _ in range(n * (n + 1) // 2))
                   for _ in range(997)]
               for n in (2, 3)}
    per_contig = args.sites // len(contigs) + 1
    written = 0
    with open(args.output, "w") as out:
        out.write("\n".join(header) + "\n")
        for contig, length in contigs:
            pos = 0
            step = max(1, length // per_contig)
            for _ in range(per_contig):
                if written == args.sites:
                    break
                written += 1
                pos += rng.randint(1, 2 * step - 1)
                ref = rng.choice(bases)
                kind = rng.random()
                if kind < 0.85:
                    alts = [rng.choice([b for b in bases if b != ref])]
                elif kind < 0.92:
                    alts = rng.sample([b for b in bases if b != ref], 2)
                elif kind < 0.97:
                    ref = ref + "".join(rng.choice(bases)
                                        for _ in range(rng.randint(1, 4)))
                    alts = [ref[0]]
                else:
                    alts = [rng.choice([b for b in bases if b != ref]), "<*>"]
                n = len(alts) + 1
                frequency = rng.random() * 0.2
                pls = pl_pool[n]
                fields = []
                total = 0
                for _ in names:
                    if rng.random() < 0.03:
                        fields.append("./.:.:.:.:.")
                        continue
                    depth = rng.randint(5, 120)
                    # Near the binomial mean; the shape does not matter here.
                    alt = min(depth, int(rng.random() * 2 * depth * frequency + 0.5))
                    counts = [depth - alt, alt] + [0] * (n - 2)
                    if n > 2 and alt > 1:
                        counts[2] = alt // 3
                        counts[1] -= alt // 3
                    if n == 2 and rng.random() < 0.01:
                        ad = "%d,." % counts[0]
                    else:
                        ad = ",".join(map(str, counts))
                    total += depth
                    fields.append("%s:%s:%d:%d:%s" % (
                        "0/1" if alt else "0/0", ad, depth, rng.randint(1, 99),
                        pls[rng.randrange(len(pls))]))
                filt = "PASS" if rng.random() < 0.9 else "LowQual"
                out.write("\t".join([contig, str(pos), ".", ref, ",".join(alts),
                                     "%.1f" % (rng.random() * 1000), filt,
                                     "DP=%d" % total, "GT:AD:DP:GQ:PL"]
                                    + fields) + "\n")
    if written != args.sites:
        sys.exit("make_vcf.py: wrote %d sites, not %d" % (written, args.sites))


if __name__ == "__main__":
    main()
