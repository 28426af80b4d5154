"""Putting the results back into the VCF the table came from: the VCF is
read as text (plain, gzip or bgzip), each allele is found by the name
trajectory_import gives its record, CHROM:POS:REF>ALT, and the result is
written bgzipped, so that bcftools and tabix can index it. Doing this here
rather than through bcftools annotate and a tabix-indexed tab file keeps
contig names with colons intact: looking such a name up in an index parses
it as a region, which fails or is ambiguous."""

import gzip
import io
import struct
import zlib

from trajreport.text import count_of, printable, strip_line_end


ANNOTATED_VCF = "annotated.vcf.gz"
INFO_KEYS = (b"TP_P", b"TP_Q_BH", b"TP_Q")
INFO_LINES = (
    b'##INFO=<ID=TP_P,Number=A,Type=Float,Description="Monte Carlo p-value '
    b'of the allele\'s trajectory (trajectory_pvalue)">\n'
    b'##INFO=<ID=TP_Q_BH,Number=A,Type=Float,Description="Benjamini-Hochberg '
    b'adjusted p-value (trajectory_report)">\n'
    b'##INFO=<ID=TP_Q,Number=A,Type=Float,Description="Storey q-value, pi0 '
    b'times TP_Q_BH (trajectory_report)">\n')
_OLD_INFO_LINES = tuple(b"##INFO=<ID=%s," % key for key in INFO_KEYS)

# The largest block bgzip writes, and its end-of-file marker (an empty
# block), as the BGZF format defines them.
BGZF_BLOCK = 0xFF00
BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000"
                         "000000")


class VcfError(Exception):
    """A VCF that cannot be read: its line (0 when none applies) and why."""

    def __init__(self, line_number, message):
        super().__init__(message)
        self.line_number = line_number
        self.message = message


class VcfReadError(Exception):
    """Reading the VCF failed for a reason outside its content."""

    def __init__(self, exc):
        super().__init__(exc.strerror or str(exc))
        self.reason = exc.strerror or str(exc)


def _vcf_lines(stream):
    """The lines of the VCF, with failures sorted into corrupt data
    (VcfError) and failed reads (VcfReadError)."""
    try:
        yield from stream
    except (EOFError, zlib.error, gzip.BadGzipFile) as e:
        raise VcfError(0, "corrupt compressed data (%s)" % e) from None
    except OSError as e:
        raise VcfReadError(e) from None


class BgzfWriter:
    """Blocked gzip (bgzip's format) onto a binary file."""

    def __init__(self, out):
        self.out = out
        self.buffer = bytearray()

    def write(self, data):
        self.buffer += data
        while len(self.buffer) >= BGZF_BLOCK:
            self._block(bytes(self.buffer[:BGZF_BLOCK]))
            del self.buffer[:BGZF_BLOCK]

    def close(self):
        if self.buffer:
            self._block(bytes(self.buffer))
            self.buffer.clear()
        self.out.write(BGZF_EOF)

    def _block(self, data):
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = packer.compress(data) + packer.flush()
        # A gzip member whose extra field "BC" holds its size less one.
        header = struct.pack("<4BI2BH2BHH", 31, 139, 8, 4, 0, 0, 255, 6, 66,
                             67, 2, len(body) + 25)
        self.out.write(header + body +
                       struct.pack("<II", zlib.crc32(data), len(data)))


class VcfInput:
    """An open VCF: the stream of its text, the file under it and the name
    by which messages call it."""

    def __init__(self, stream, raw, source):
        self.stream = stream
        self.raw = raw
        self.source = source


def open_vcf(path):
    """The VCF at path ("-": standard input) as a binary stream of its text,
    decompressed when it is gzip or bgzip, and the file under it; raises
    OSError when it cannot be opened and VcfError when it is BCF."""
    if path == "-":
        raw = open(0, "rb", buffering=1 << 20, closefd=False)
    else:
        raw = open(path, "rb", buffering=1 << 20)
    try:
        stream = raw
        if raw.peek(2)[:2] == b"\x1f\x8b":
            stream = gzip.GzipFile(fileobj=raw, mode="rb")
            stream = io.BufferedReader(stream, 1 << 20)
        try:
            start = stream.peek(5)[:5]
        except (EOFError, zlib.error, gzip.BadGzipFile) as e:
            raise VcfError(0, "corrupt compressed data (%s)" % e) from None
        if start.startswith(b"BCF"):
            raise VcfError(0, "BCF, not VCF text; convert it first, as in "
                           "bcftools view -Oz -o calls.vcf.gz calls.bcf")
    except BaseException:
        raw.close()
        raise
    return stream, raw


def annotation_values(spool, q_bh, q):
    """Record name -> the (p, q_bh, q) texts of its records, in input
    order; a name seen twice (a site repeated in the VCF) has two."""
    spool.seek(0)
    values = {}
    for a, b in zip(q_bh.tolist(), q.tolist()):
        head = spool.readline()[:-1]
        bar = head.rfind(b"|")
        row = (head[bar + 1:], b"%g" % a, b"%g" % b)
        found = values.get(head[:bar])
        if found is None:
            values[head[:bar]] = [row]
        else:
            found.append(row)
    return values


def annotate_vcf(lines, out, values):
    """Copies the VCF text of lines to out with INFO/TP_P, TP_Q_BH and TP_Q
    of every allele that has a record in values (taken from it, so that a
    repeated site gets its records in order), "." for the others; earlier
    TP_ fields and their header lines are replaced. Returns the number of
    records used; raises VcfError."""
    used = 0
    line_number = 0
    in_header = True
    for line in lines:
        line_number += 1
        if in_header:
            if line.startswith(b"##"):
                if not line.startswith(_OLD_INFO_LINES):
                    out.write(line)
                continue
            if not line.startswith(b"#CHROM"):
                raise VcfError(line_number, "the records do not follow a "
                               "#CHROM header line")
            out.write(INFO_LINES)
            out.write(line if line.endswith(b"\n") else line + b"\n")
            in_header = False
            continue
        body = strip_line_end(line)
        columns = body.split(b"\t", 8)
        if len(columns) < 8:
            raise VcfError(line_number, "%s, not the 8 a record needs" %
                           count_of(len(columns), "column"))
        chrom, pos, ref, alt, info = (columns[0], columns[1], columns[3],
                                      columns[4], columns[7])
        if not pos.isdigit() or len(pos) > 18:
            raise VcfError(line_number, 'POS "%s" is not a whole number' %
                           printable(pos))
        prefix = b"%s:%d:%s>" % (chrom, int(pos), ref)
        found = []
        for allele in alt.split(b",") if alt != b"." else ():
            rows = values.get(prefix + allele)
            found.append(rows.pop(0) if rows else None)
        kept = [] if info == b"." else [
            f for f in info.split(b";")
            if f.partition(b"=")[0] not in INFO_KEYS]
        if any(row is not None for row in found):
            used += sum(1 for row in found if row is not None)
            for k, key in enumerate(INFO_KEYS):
                kept.append(key + b"=" + b",".join(
                    b"." if row is None else row[k] for row in found))
        columns[7] = b";".join(kept) if kept else b"."
        out.write(b"\t".join(columns) + line[len(body):])
        if not line.endswith(b"\n"):
            out.write(b"\n")
    if in_header:
        raise VcfError(0, "no #CHROM header line")
    return used


def write_annotated_vcf(writer, vcf, table, q_bh, q):
    """Writes ANNOTATED_VCF; returns the number of records used. Raises
    VcfError when the table has records and the VCF none of their alleles:
    that is another VCF than the table's, and a copy of it without values
    would look like a result."""
    values = annotation_values(table.spool, q_bh, q)
    first = next(iter(values), None)
    with writer.open(ANNOTATED_VCF) as raw:
        out = BgzfWriter(raw)
        used = annotate_vcf(_vcf_lines(vcf.stream), out, values)
        out.close()
    if first is not None and used == 0:
        raise VcfError(0, "%s has its allele in it (the first is \"%s\"): "
                       "not the VCF the table was made from" % (
                           "the one record of the table" if len(q) == 1 else
                           "none of the %d records of the table" % len(q),
                           printable(first, 60)))
    return used
