#!/usr/bin/env python3
"""Checks that a contig's piece holds every record the index counts on it:
that the records bcftools took out for the piece (the sites the importer's
summary line counts) are as many as the index holds. bcftools leaves out
records at position 0 (VCF's telomeres), which one importer of the whole
file converts; an index made before the file last changed counts others.
Either way the merged table would not be the whole file's.

Usage: check_piece.py LIST PIECE IMPORT_LOG
  LIST        the contigs' list (contigs.py's pieces.tsv)
  PIECE       the piece's number
  IMPORT_LOG  the importer's messages on the piece

Exit status 1, with a message, when the counts differ or the log has no
summary line.
"""
import re
import sys

SUMMARY = re.compile(r"^trajectory_import: (\d+) sites?, ")


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: check_piece.py LIST PIECE IMPORT_LOG\n")
        return 2
    listing, piece, log = argv
    with open(listing) as f:
        rows = [line.split("\t") for line in f.read().splitlines()[1:]]
    row = [r for r in rows if r[0] == piece]
    if not row:
        sys.stderr.write("check_piece.py: error: %s has no piece %s.\n"
                         % (listing, piece))
        return 1
    contig, expected = row[0][1], row[0][2]
    with open(log, errors="replace") as f:
        found = [m.group(1) for m in map(SUMMARY.match, f) if m]
    if not found:
        sys.stderr.write("check_piece.py: error: %s has no summary line of "
                         "trajectory_import.\n" % log)
        return 1
    if expected != "." and found[-1] != expected:
        sys.stderr.write(
            "check_piece.py: error: piece %s, contig %s: the index counts %s "
            "records, bcftools took out %s; records at position 0, which "
            "bcftools leaves out, or an index older than the file? The "
            "merged table would not be the whole file's.\n"
            % (piece, contig, expected, found[-1]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
