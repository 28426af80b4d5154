"""Reading an annotated table: one pass over the lines that checks each one
and keeps what the report needs, the p-values, the positions while every
name has one, and the records of the smallest p-values for top.png; the
name and p-value text of every record wait in a temporary file for
qvalues.tsv, so that no record line stays in memory."""

import array
import heapq
import math
import re

from trajreport.output import OutputError
from trajreport.text import (display_name, parse_number, printable,
                             strip_line_end, visible_text)


class InputError(Exception):
    """A line of the input that cannot be read as the annotated table."""

    def __init__(self, line_number, message):
        super().__init__(message)
        self.line_number = line_number
        self.message = message


def parse_pvalue(raw, line_number):
    p = parse_number(raw)
    if p is None or not 0.0 <= p <= 1.0:
        raise InputError(line_number, 'the p-value "%s" is not a number in '
                         "[0, 1]" % printable(raw))
    return p


# CHROM:POS:REF>ALT, as trajectory_import names its records: alleles hold
# no colon, so POS is the number before the last colon and CHROM all that
# comes before it, colons included (VCF allows them: GRCh38 has contigs
# such as HLA-A*01:01:01:01).
_NAMED_ALLELE = re.compile(rb"(.+):([0-9]{1,18}):[^:]*>[^:]*\Z", re.S)
# Other names: CHROM:POS at the start, CHROM without a colon. POS must end
# at the end of the name or at a separator, so that "chr1:12.5" or
# "chr1:1e5" is no position; at most 18 digits keep it within a 64-bit
# integer.
_POSITION = re.compile(rb"([^:]+):([0-9]{1,18})(?![0-9A-Za-z.])")


def _position_match(name):
    return _NAMED_ALLELE.match(name) or _POSITION.match(name)


def parse_position(name):
    """(chromosome, position) when the name begins with CHROM:POS, else
    None."""
    m = _position_match(name)
    if m is None:
        return None
    return m.group(1), int(m.group(2))


def _spill(spool, lines):
    try:
        if lines:
            spool.write(b"\n".join(lines) + b"\n")
        spool.flush()
    except OSError as e:
        raise OutputError("cannot write a temporary file: %s." %
                          e.strerror) from None
    lines.clear()


class Table:
    """What the report needs of the input, gathered in one pass: the
    p-values, the positions while every name has one, the fields of the
    records with the smallest p-values, and (in the spool, a temporary file)
    the name and p-value text of every record for qvalues.tsv."""

    def __init__(self, top_n):
        self.top_n = top_n
        self.labels = []
        self.times = None
        self.time_name = None
        self.pvalues = array.array("d")
        self.has_positions = True
        self.chromosomes = {}  # name -> code, in order of first appearance
        self.chrom_codes = array.array("q")
        self.positions = array.array("q")
        # Max-heap through negation: the root is the record that leaves
        # first, the largest p, among equal p the smallest change, and among
        # those the latest in the input.
        self._heap = []
        self.spool = None

    def read(self, stream, spool):
        """Reads the whole table from a binary stream; raises InputError at
        the first line that is not part of an annotated table."""
        self.spool = spool
        header = stream.readline()
        if not header:
            raise InputError(1, "no header line (the input is empty)")
        raw_labels = strip_line_end(header).split(b"\t")[1:]
        self.labels = [display_name(label, 16) for label in raw_labels]
        self.times, self.time_name = time_axis(
            [visible_text(label) for label in raw_labels])

        pvalues_append = self.pvalues.append
        chromosomes = self.chromosomes
        codes_append = self.chrom_codes.append
        positions_append = self.positions.append
        position_match = _position_match
        heap = self._heap
        top_n = self.top_n
        # Most tables repeat few p-value texts (Monte Carlo p-values are
        # (hits + 1) / (simulations + 1)), so parsed values are remembered.
        parsed = {}
        pending = []
        ties = []
        worst = math.inf
        line_number = 1
        for line in stream:
            line_number += 1
            tab = line.find(b"\t")
            head = strip_line_end(line) if tab < 0 else line[:tab]
            bar = head.rfind(b"|")
            if bar < 0:
                text = 'the name has no "|" followed by a p-value'
                if line_number == 2:
                    # Most often the table came straight from
                    # trajectory_import, or was never annotated at all.
                    text += ("; is this a table without p-values? Run "
                             "trajectory_pvalue on it first, as in "
                             "trajectory_pvalue < TABLE | trajectory_report -")
                raise InputError(line_number, text)
            text = head[bar + 1:]
            p = parsed.get(text)
            if p is None:
                p = parse_pvalue(text, line_number)
                if len(parsed) < 65536:
                    parsed[text] = p
            name = head[:bar]
            index = len(self.pvalues)
            pvalues_append(p)
            pending.append(head)
            if len(pending) >= 8192:
                _spill(spool, pending)
            if self.has_positions:
                m = position_match(name)
                if m is None:
                    self._drop_positions()
                else:
                    chrom = m.group(1)
                    code = chromosomes.get(chrom)
                    if code is None:
                        code = chromosomes[chrom] = len(chromosomes)
                    codes_append(code)
                    positions_append(int(m.group(2)))
            if p <= worst:
                fields = b"" if tab < 0 else strip_line_end(line[tab + 1:])
                if len(heap) < top_n:
                    heapq.heappush(heap, (-p, largest_change(fields), -index,
                                          name, fields))
                elif p < worst:
                    if ties:
                        self._settle(ties)
                    heapq.heapreplace(heap, (-p, largest_change(fields),
                                             -index, name, fields))
                else:
                    # A tie with the record that leaves next: its change
                    # decides, worked out for many ties at once.
                    ties.append((p, index, name, fields))
                    if len(ties) >= 4096:
                        self._settle(ties)
                if len(heap) == top_n:
                    worst = -heap[0][0]
        _spill(spool, pending)
        self._settle(ties)

    def _settle(self, ties):
        """Puts the records tied with the heap's largest p-value in place of
        those of smaller change; empties ties."""
        heap = self._heap
        for (p, index, name, fields), change in zip(
                ties, largest_changes([t[3] for t in ties])):
            # The ties share the root's p-value, and so does every record
            # that replaces the root.
            if change > heap[0][1]:
                heapq.heapreplace(heap, (-p, change, -index, name, fields))
        ties.clear()

    def _drop_positions(self):
        self.has_positions = False
        self.chromosomes = {}
        self.chrom_codes = array.array("q")
        self.positions = array.array("q")

    def top_records(self):
        """(input index, name, p, fields, change) of the records with the
        smallest p-values, smallest first; among equal p-values the largest
        change in alt/depth first, then input order."""
        entries = sorted(self._heap, key=lambda e: (-e[0], -e[1], -e[2]))
        return [(-e[2], e[3], -e[0], e[4], e[1]) for e in entries]


def count_fields(fields):
    return fields.count(b"\t") + 1 if fields else 0


def trajectory_points(fields):
    """(time index, alt/depth) of the fields of one record, leaving out
    depth 0 and values that are not finite numbers. A field without a comma
    means depth = alt, and text after a second comma is ignored, as
    trajectory_pvalue reads them."""
    times, frequencies = [], []
    if not fields:
        return times, frequencies
    for i, field in enumerate(fields.split(b"\t")):
        parts = field.split(b",", 2)
        alt = parse_number(parts[0])
        depth = alt if len(parts) == 1 else parse_number(parts[1])
        if alt is None or depth is None or depth == 0:
            continue
        f = alt / depth
        if math.isfinite(f):
            times.append(i)
            frequencies.append(f)
    return times, frequencies


def field_depths(fields):
    """The depth of every field (nan where it is not a number)."""
    depths = []
    if not fields:
        return depths
    for field in fields.split(b"\t"):
        parts = field.split(b",", 2)
        depth = parse_number(parts[0] if len(parts) == 1 else parts[1])
        depths.append(math.nan if depth is None else depth)
    return depths


# A header label that carries one number, as t500, gen20, 12 or day1.5.
_TIME_LABEL = re.compile(r"([^0-9]*)([0-9]+(?:\.[0-9]+)?)([^0-9]*)\Z")
_SEPARATORS = " _-.:=#"
# The word next to a label's number: the last one before it, the first
# after it.
_WORD_BEFORE = re.compile(r"([A-Za-z]+)[%s]*\Z" % re.escape(_SEPARATORS))
_WORD_AFTER = re.compile(r"[%s]*([A-Za-z]+)" % re.escape(_SEPARATORS))
# Words that make the number beside them a time: a count of generations,
# passages or transfers, or a unit of time (t500, gen20, F3, day_7, 24h).
# Sample names carry numbers too (NA12891, HG00096, pool3, rep2), and
# spacing them by those numbers would draw a time axis that is not there,
# so a number counts as a time only beside one of these words, or alone.
# Single letters that as often name samples or replicates (s, r, m, c) are
# left out.
TIME_WORDS = frozenset("""
    t tp time times timepoint timepoints g gen gens generation generations f
    d day days w wk week weeks mo month months y yr year years h hr hrs hour
    hours min mins minute minutes sec secs p passage passages cycle cycles
    round rounds transfer transfers dpi hpi dpf hpf
""".split())


def is_time_text(prefix, suffix):
    """Whether the text around a label's number makes it a time: a time
    word next to it, or no text at all."""
    if not prefix.strip(_SEPARATORS) and not suffix.strip(_SEPARATORS):
        return True
    before = _WORD_BEFORE.search(prefix)
    after = _WORD_AFTER.match(suffix)
    return any(m is not None and m.group(1).lower() in TIME_WORDS
               for m in (before, after))


def time_axis(labels):
    """(times, name) when the time points are times: every label carries
    one number, with the same text around it, a time word next to the
    number or no text at all (is_time_text), and the numbers increase; the
    name of the axis is that text. Else (None, None): the labels are names,
    as sample names are."""
    if not labels:
        return None, None
    matches = [_TIME_LABEL.match(label) for label in labels]
    if any(m is None for m in matches):
        return None, None
    around = {(m.group(1), m.group(3)) for m in matches}
    if len(around) != 1:
        return None, None
    prefix, suffix = around.pop()
    if not is_time_text(prefix, suffix):
        return None, None
    times = [float(m.group(2)) for m in matches]
    if any(b <= a for a, b in zip(times, times[1:])):
        return None, None
    before, after = prefix.strip(_SEPARATORS), suffix.strip(_SEPARATORS)
    if before and after:
        name = prefix + "N" + suffix
    else:
        name = before or after or "time point"
    return times, name


def largest_change(fields):
    """The effect size by which records of equal p-value are ranked: the
    largest difference in alt/depth between two time points of the record
    (0 with fewer than two points)."""
    _, frequencies = trajectory_points(fields)
    if len(frequencies) < 2:
        return 0.0
    return max(frequencies) - min(frequencies)


# The bytes of fields that are pairs of plain decimal numbers, and nothing
# else: such fields can be read all at once.
_PLAIN_FIELDS = b"0123456789.,\t+-eE"


def largest_changes(records):
    """largest_change of the fields of each record, the same numbers, found
    for all of them at once where every field is two plain numbers."""
    import numpy as np
    import warnings
    if not records:
        return []
    counts = np.array([r.count(b"\t") + 1 if r else 0 for r in records])
    joined = b",".join(records).replace(b"\t", b",")
    values = None
    if counts.min() > 0 and not joined.translate(None, _PLAIN_FIELDS):
        with warnings.catch_warnings():
            # Text that is not a number ends the reading early, with a
            # warning; the count below finds it.
            warnings.simplefilter("ignore", DeprecationWarning)
            values = np.fromstring(joined, sep=",")
    if values is None or values.size != 2 * counts.sum():
        return [largest_change(r) for r in records]
    alt, depth = values[0::2], values[1::2]
    with np.errstate(divide="ignore", invalid="ignore"):
        frequency = alt / depth
    frequency[(depth == 0) | ~np.isfinite(frequency)] = np.nan
    starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
    shown = np.add.reduceat(~np.isnan(frequency), starts)
    change = np.fmax.reduceat(frequency, starts) - \
        np.fmin.reduceat(frequency, starts)
    return np.where(shown >= 2, change, 0.0).tolist()
