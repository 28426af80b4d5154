#!/usr/bin/env python3
"""The contigs of a bgzipped, indexed VCF or BCF that hold records, in the
order the file holds them, each with a regions file that selects it whole.

Usage: contigs.py FILE DIR

Writes into DIR (created):
  pieces.tsv   piece, contig, records; one row per contig with records, in
               file order; the piece is the row's number from 0
  N.region     for piece N: "CONTIG<tab>1<tab>END", for bcftools view -R

Everything comes from the index (FILE.tbi or FILE.csi) and, for a BCF, its
header; the records are not read. The order is that of each contig's first
record in the file (its offset in the index), not the index's own order: a
BCF's index lists contigs in the header's order, which may differ. Contigs
are named in a regions file, never as a region on the command line, which
cannot name a contig whose name holds a colon ("HLA-A*01:01:01:01"), and
pieces by number, never by name.

Exit status 1, with a message, when FILE is not a bgzipped VCF or BCF or
has no index.
"""
import gzip
import os
import struct
import sys

# A regions file's end: the largest bcftools accepts (the reach of a CSI
# index), past every record an indexed file can hold. Chromosomes longer
# than 2^31 (axolotl, lungfish) have records beyond a 32-bit end.
REGION_END = (1 << 44) - 1
TBI_PSEUDO_BIN = 37450


class Unusable(Exception):
    """FILE or its index cannot be used; the text says why."""


class Reader:
    """Little-endian fields of a decompressed index."""

    def __init__(self, data, name):
        self.data, self.at, self.name = data, 0, name

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.at + size > len(self.data):
            raise Unusable("%s ends early: not a complete index" % self.name)
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += size
        return values if len(values) > 1 else values[0]

    def raw(self, size):
        if self.at + size > len(self.data):
            raise Unusable("%s ends early: not a complete index" % self.name)
        piece = self.data[self.at:self.at + size]
        self.at += size
        return piece


def tabix_names(reader):
    """The sequence names of a tabix header (TBI, or a CSI's aux data)."""
    reader.take("6i")  # format, columns, meta character, lines to skip
    size = reader.take("i")
    names = reader.raw(size).split(b"\0")
    if names and names[-1] == b"":
        names.pop()
    return [n.decode("utf-8", "surrogateescape") for n in names]


def references(reader, count, csi, pseudo_bin):
    """Per sequence of the index: (first record's virtual offset, records),
    or None for a sequence without records."""
    found = []
    for _ in range(count):
        first, records = None, None
        for _ in range(reader.take("i")):
            number = reader.take("I")
            if csi:
                reader.take("Q")  # the bin's linear offset
            chunks = [reader.take("2Q") for _ in range(reader.take("i"))]
            if number == pseudo_bin and len(chunks) == 2:
                records = chunks[1][0] + chunks[1][1]
                continue
            for begin, _ in chunks:
                first = begin if first is None else min(first, begin)
        if not csi:
            reader.raw(8 * reader.take("i"))  # the linear index
        found.append(None if first is None else (first, records))
    return found


def read_index(path):
    """(names or None, references) of a TBI or CSI index."""
    try:
        with gzip.open(path, "rb") as f:
            data = f.read()
    except (OSError, EOFError) as e:
        raise Unusable("cannot read the index %s: %s" % (path, e))
    reader = Reader(data, path)
    magic = reader.raw(4)
    if magic == b"TBI\1":
        count = reader.take("i")
        names = tabix_names(reader)
        if len(names) != count:
            raise Unusable("%s names %d sequences, not %d"
                           % (path, len(names), count))
        return names, references(reader, count, False, TBI_PSEUDO_BIN)
    if magic == b"CSI\1":
        _, depth, aux_size = reader.take("3i")
        aux = reader.raw(aux_size)
        names = tabix_names(Reader(aux, path)) if aux_size >= 28 else None
        pseudo = ((1 << ((depth + 1) * 3)) - 1) // 7 + 1
        return names, references(reader, reader.take("i"), True, pseudo)
    raise Unusable("%s is not a TBI or CSI index" % path)


def header_values(text):
    """The key=value pairs of a structured header line's <...> part."""
    pairs, key, value, quoted, in_key = {}, "", "", False, True
    for ch in text:
        if in_key:
            if ch == "=":
                in_key = False
            elif ch != ",":
                key += ch
            continue
        if ch == '"':
            quoted = not quoted
        elif ch == "," and not quoted:
            pairs.setdefault(key, value)
            key, value, in_key = "", "", True
            continue
        value += ch
    if key:
        pairs.setdefault(key, value)
    return pairs


def bcf_contig_names(header):
    """A BCF's contig names by their number in its records, as htslib numbers
    them: a contig line's IDX when it has one, else the next number."""
    names = {}
    count = 0
    for line in header.split("\n"):
        if not line.startswith("##contig=<") or not line.endswith(">"):
            continue
        values = header_values(line[len("##contig=<"):-1])
        name = values.get("ID")
        if name is None or name in names.values():
            continue
        number = int(values["IDX"]) if values.get("IDX", "").isdigit() \
            else count
        names[number] = name
        count = max(count, number + 1)
    return [names.get(i) for i in range(count)]


def kind_of(path):
    """("bcf", header text) or ("vcf", None) of a bgzipped file."""
    try:
        with open(path, "rb") as f:
            start = f.read(18)
        if start[:2] != b"\x1f\x8b" or len(start) < 18 or \
                start[12:14] != b"BC":
            raise Unusable(
                "%s is not bgzipped: compress it with bgzip (VCF) or write "
                "it with bcftools view -Ob (BCF), then index it with "
                "bcftools index" % path)
        with gzip.open(path, "rb") as f:
            head = f.read(9)
            if head[:3] == b"BCF":
                size = struct.unpack("<I", head[5:9])[0]
                return "bcf", f.read(size).rstrip(b"\0").decode(
                    "utf-8", "surrogateescape")
            if head[:1] == b"#":
                return "vcf", None
    except (OSError, EOFError) as e:
        raise Unusable("cannot read %s: %s" % (path, e))
    raise Unusable("%s is neither VCF nor BCF" % path)


def find_index(path, kind):
    candidates = [path + ".csi"] if kind == "bcf" else \
        [path + ".tbi", path + ".csi"]
    for candidate in candidates:
        if os.path.exists(candidate):
            return candidate
    raise Unusable("%s has no index (%s): make one with bcftools index"
                   % (path, " or ".join(candidates)))


def contigs(path):
    """[(contig, records)] of the contigs with records, in file order."""
    kind, header = kind_of(path)
    names, refs = read_index(find_index(path, kind))
    if names is None:
        if kind != "bcf":
            raise Unusable("the index of %s names no contigs" % path)
        names = bcf_contig_names(header)
    if len(refs) > len(names):
        raise Unusable("the index of %s has %d sequences, its names %d"
                       % (path, len(refs), len(names)))
    found = []
    for number, ref in enumerate(refs):
        if ref is None:
            continue
        if names[number] is None:
            raise Unusable("the index of %s has records on contig number "
                           "%d, which the header does not name"
                           % (path, number))
        found.append((ref[0], names[number], ref[1]))
    found.sort(key=lambda item: item[0])
    return [(name, records) for _, name, records in found]


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: contigs.py FILE DIR\n")
        return 2
    path, out = argv
    try:
        found = contigs(path)
    except Unusable as e:
        sys.stderr.write("contigs.py: error: %s.\n" % e)
        return 1
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "pieces.tsv"), "w") as table:
        table.write("piece\tcontig\trecords\n")
        for piece, (name, records) in enumerate(found):
            table.write("%d\t%s\t%s\n" % (
                piece, name, "." if records is None else records))
            with open(os.path.join(out, "%d.region" % piece), "w") as f:
                f.write("%s\t1\t%d\n" % (name, REGION_END))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
