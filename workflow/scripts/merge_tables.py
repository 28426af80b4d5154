#!/usr/bin/env python3
"""Join tables of trajectory_pvalue into one: one header line, then every
piece's records in the order the list of pieces gives.

Usage: merge_tables.py OUT HEADER LIST DIR
  OUT     the merged table
  HEADER  a table whose first line is the header every piece must carry
          (the file's own header, from a run on no records)
  LIST    the pieces in the order of the whole file: a title line, then
          one row per piece whose first tab-separated column is its number
  DIR     holds piece N as N.pvalues.tsv

A piece whose header differs from HEADER stops the merge: its records
would not be those time points (another sample selection, another number
of sync populations). A piece may hold no records. The merged table is
written under a temporary name and renamed to OUT once complete, so a
failed merge leaves no OUT.

Exit status 1, with a message naming the piece, when a header differs or a
piece has none; 2 when reading or writing fails.
"""
import os
import shutil
import sys


class MergeError(Exception):
    """A piece cannot be merged; the text names it and says why."""


def header_of(path, f):
    line = f.readline()
    if not line.endswith(b"\n"):
        raise MergeError("%s has no header line: not a table of "
                         "trajectory_pvalue" % path)
    return line


def merge(out, header_path, pieces):
    """Writes OUT from the pieces; raises MergeError or OSError."""
    with open(header_path, "rb") as f:
        header = header_of(header_path, f)
    partial = out + ".partial"
    try:
        with open(partial, "wb") as merged:
            merged.write(header)
            for path in pieces:
                with open(path, "rb") as f:
                    own = header_of(path, f)
                    if own != header:
                        raise MergeError(
                            "%s has another header than the file's: %r, not "
                            "%r" % (path, own.decode("utf-8", "replace"),
                                    header.decode("utf-8", "replace")))
                    shutil.copyfileobj(f, merged, 1 << 20)
        os.replace(partial, out)
    except BaseException:
        if os.path.exists(partial):
            os.remove(partial)
        raise


def listed(listing, directory):
    """The pieces' paths, in the order of the list."""
    with open(listing) as f:
        rows = f.read().splitlines()[1:]
    return [os.path.join(directory, row.split("\t", 1)[0] + ".pvalues.tsv")
            for row in rows]


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: merge_tables.py OUT HEADER LIST DIR\n")
        return 2
    try:
        merge(argv[0], argv[1], listed(argv[2], argv[3]))
    except MergeError as e:
        sys.stderr.write("merge_tables.py: error: %s.\n" % e)
        return 1
    except OSError as e:
        sys.stderr.write("merge_tables.py: error: %s.\n" % e)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
