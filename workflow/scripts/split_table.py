#!/usr/bin/env python3
"""Cut a table (a header line, then records) into pieces of at most LINES
records, each with the header: first a list of the pieces, then each piece
taken from the table by its place, without reading the rest.

Usage: split_table.py list LINES TABLE
       split_table.py piece TABLE LIST N

list writes to standard output one row per piece in table order, after a
title line: piece (its row's number from 0), first (the number of its first
record in the table, from 1), records, offset and size (the bytes of its
records in TABLE). There is always one piece at least: a table without
records gives one piece of the header alone.

piece writes piece N of LIST to standard output: the header, then its
records.

Exit status 1, with a message, when TABLE has no header line, LINES is not a
whole number from 1, N is not in LIST, or TABLE is shorter than LIST says.
"""
import sys


class SplitError(Exception):
    """The table or the list cannot be used; the text says why."""


def header_of(path, f):
    header = f.readline()
    if not header.endswith(b"\n"):
        raise SplitError("%s has no header line" % path)
    return header


def pieces(path, lines):
    """[(piece, first, records, offset, size)] of the table at path."""
    rows = []
    with open(path, "rb") as f:
        offset = len(header_of(path, f))
        record, size, count = 0, 0, 0
        for line in f:
            if count == lines:
                rows.append((len(rows), record - count + 1, count, offset,
                             size))
                offset += size
                size, count = 0, 0
            record += 1
            count += 1
            size += len(line)
        rows.append((len(rows), record - count + 1, count, offset, size))
    return rows


def write_piece(path, listing, number, out):
    with open(listing) as f:
        rows = [line.split("\t") for line in f.read().splitlines()[1:]]
    found = [row for row in rows if row[0] == number]
    if not found:
        raise SplitError("%s has no piece %s" % (listing, number))
    offset, size = int(found[0][3]), int(found[0][4])
    with open(path, "rb") as f:
        out.write(header_of(path, f))
        f.seek(offset)
        left = size
        while left:
            block = f.read(min(left, 1 << 20))
            if not block:
                raise SplitError("%s ends before piece %s does: it is not "
                                 "the table %s lists" % (path, number,
                                                         listing))
            out.write(block)
            left -= len(block)


def main(argv):
    usage = ("usage: split_table.py list LINES TABLE\n"
             "       split_table.py piece TABLE LIST N\n")
    try:
        if len(argv) == 3 and argv[0] == "list":
            if not argv[1].isdigit() or int(argv[1]) < 1:
                raise SplitError("lines must be a whole number from 1, not "
                                 "%r" % argv[1])
            out = sys.stdout
            out.write("piece\tfirst\trecords\toffset\tsize\n")
            for row in pieces(argv[2], int(argv[1])):
                out.write("%d\t%d\t%d\t%d\t%d\n" % row)
        elif len(argv) == 4 and argv[0] == "piece":
            write_piece(argv[1], argv[2], argv[3], sys.stdout.buffer)
        else:
            sys.stderr.write(usage)
            return 2
    except SplitError as e:
        sys.stderr.write("split_table.py: error: %s.\n" % e)
        return 1
    except OSError as e:
        sys.stderr.write("split_table.py: error: %s.\n" % e)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
