#!/usr/bin/env python3
"""trajectory_report: q-values and figures for an annotated trajectory table.

Reads the output of trajectory_pvalue (a header line, then per record
`name|p`, a tab and the `alt,depth` fields) and writes, into one directory,
the Benjamini-Hochberg and Storey q-values of every record and three figures
for judging a scan by eye. See `trajectory_report --help` and the man page.

The build copies this file with its first line naming the interpreter found
at configure time (one that can import numpy and matplotlib) and VERSION set
to the project's version.
"""

import array
import errno
import gzip
import heapq
import importlib
import io
import math
import os
import re
import signal
import struct
import sys
import tempfile
import zlib

VERSION = "unconfigured"

# numpy and matplotlib are imported inside the functions that use them, not
# here: loading them takes a good part of a second, which --help, --version
# and a bad command line need not wait for, and run() checks that they can
# be imported, so that a machine without them gets a message naming the
# packages instead of a traceback.

EXIT_BAD_INPUT = 1
EXIT_IO_ERROR = 2

DEFAULT_OUT = "report"
DEFAULT_TOP = 12
DEFAULT_FDR = 0.05
# The panels of top.png are laid out on one figure: past this many the
# figure stops being readable, and Agg's limit on the image height nears.
MAX_TOP = 100
# Storey's tuning value: p-values above it are taken to come from the null.
PI0_LAMBDA = 0.5
HISTOGRAM_BINS = 20
PANEL_COLUMNS = 4
# The least range of a panel's alt/depth axis. Each panel keeps its own
# scale, so that a change from 0.01 to 0.08 in deep pools is seen, but a
# scale fitted to the points alone draws one read in 60 (0 to 0.016) as
# tall as a sweep to fixation. With a range of at least 0.2 only a change
# of a fifth of the frequency range or more fills its panel: one read at
# depth 60 stays under a tenth of the height, a change of 0.05 takes a
# quarter of it.
MIN_FREQUENCY_SPAN = 0.2

# Figure sizes in pixels, at DPI dots per inch.
DPI = 100
HISTOGRAM_SIZE = (640, 440)
MANHATTAN_SIZE = (1200, 450)
PANEL_SIZE = (360, 280)

BAR_COLOUR = "#4c72b0"
PI0_COLOUR = "#d62728"
CHROM_COLOURS = ("#1f3f77", "#7fa7d9")
THRESHOLD_COLOUR = "#d62728"
TRAJECTORY_COLOUR = "#2ca02c"
DEPTH_COLOUR = "#dddddd"
DEPTH_TEXT_COLOUR = "#777777"

QVALUES_FILE = "qvalues.tsv"

USAGE = """\
Usage: trajectory_report [--out DIR] [--top N] [--fdr Q] [--vcf VCF] FILE

Reads an annotated trajectory table, the output of trajectory_pvalue, from
FILE (- for standard input): a header line, then one record per line: the
name, "|", the p-value, then tab-separated fields "alt,depth". Writes into
DIR:
  qvalues.tsv    name, p, q_bh (Benjamini-Hochberg adjusted p-value) and
                 q (pi0 * q_bh, pi0 Storey's estimate at lambda 0.5, or 1
                 when that estimate is 0) of every record, in input order
  pvalues.png    histogram of the p-values with the level pi0
  manhattan.png  -log10 p along the genome when every name begins with
                 CHROM:POS, else against the record number; a line at the
                 largest p of the records counted below
  top.png        the frequency alt/depth over time, and the depth, of the
                 N records with the smallest p-values (equal p-values: the
                 largest change in alt/depth first)
  annotated.vcf.gz  with --vcf: VCF with INFO/TP_P, TP_Q_BH and TP_Q for
                 every allele named CHROM:POS:REF>ALT in FILE, bgzipped
and prints one line: "M records, pi0 = X, K with q <= Q" ("1 record" for
one), where K counts the records with q and p at most Q; when pi0 is below
0.1, by q_bh instead of q: "K with q_bh <= Q (Benjamini-Hochberg, as pi0 <
0.1)". A table whose p-values are all 0 (trajectory_pvalue run with
arguments skips the calculation) is refused.

Options:
  --out DIR   directory for the report, created when missing (report)
  --top N     number of trajectories in top.png, 1 to 100 (12)
  --fdr Q     false discovery rate for the count and the line, in [0, 1]
              (0.05)
  --vcf VCF   also write annotated.vcf.gz: VCF (plain, gzip or bgzip; -
              for standard input) with the values of its alleles; a VCF
              with the allele of no record of FILE is an error
  --version   print the version and exit (alone)
  -h, --help  print this text and exit (alone)

Exit status: 0 after a complete report (warnings allowed); 1 when the
command line or an input cannot be used (a bad option, an input file that
is missing or unreadable, bad data, p-values that are all 0), and then DIR
is left as it was; 2 when reading or writing fails otherwise (an I/O error,
standard output or DIR not writable) or numpy or matplotlib is missing, and
then the files of the run are removed.
"""


class InputError(Exception):
    """A line of the input that cannot be read as the annotated table."""

    def __init__(self, line_number, message):
        super().__init__(message)
        self.line_number = line_number
        self.message = message


class UsageError(Exception):
    pass


class OutputError(Exception):
    pass


class Terminated(BaseException):
    """A SIGTERM or SIGHUP, raised so that the files of the run are removed
    on the way out."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _terminate(signum, _frame):
    raise Terminated(signum)


def printable(raw, limit=40):
    """Bytes as text safe for a message: non-printable ASCII as \\xHH, cut."""
    cut = len(raw) > limit
    text = "".join(chr(b) if 0x20 <= b < 0x7F else "\\x%02X" % b
                   for b in raw[:limit])
    return text + "..." if cut else text


def count_of(n, noun):
    """"1 record", "2 records": n and the noun, plural unless n is 1."""
    return "%d %s%s" % (n, noun, "" if n == 1 else "s")


def visible_units(raw):
    """Bytes as the pieces of the text to show: decoded leniently (invalid
    UTF-8 as U+FFFD), each character one piece, a control character the
    escape that makes it visible (\\xHH, \\uHHHH). A cut between pieces
    never leaves half an escape, which would read as other text."""
    text = raw.decode("utf-8", errors="replace")
    return [c if c.isprintable() else "\\x%02X" % ord(c)
            if ord(c) < 0x100 else "\\u%04X" % ord(c) for c in text]


def visible_text(raw):
    """Bytes as text to show: the visible_units joined."""
    return "".join(visible_units(raw))


def plain_text(text):
    # Dollar signs escaped, so that matplotlib never reads a name as
    # mathematics.
    return text.replace("$", r"\$")


def display_name(raw, limit=48):
    """A name as a figure label, plain_text of its visible_units: all of
    them when they take at most limit characters, else as many whole ones
    from the start as leave room for an ellipsis within limit, and the
    ellipsis. Characters are counted as shown: an escaped dollar sign is
    one."""
    units = visible_units(raw)
    if sum(len(unit) for unit in units) > limit:
        kept, length = [], 0
        for unit in units:
            if length + len(unit) > limit - 1:
                break
            kept.append(unit)
            length += len(unit)
        units = kept + ["\u2026"]
    return plain_text("".join(units))


# A plain decimal number: Python's float() also takes "nan", "inf", "1_0"
# and surrounding white space, none of which is a p-value in a table.
_NUMBER = re.compile(rb"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")


def parse_number(raw):
    """The value of a strictly decimal number, or None."""
    if _NUMBER.match(raw) is None:
        return None
    return float(raw)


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


def _strip_line_end(raw):
    if raw.endswith(b"\n"):
        raw = raw[:-1]
    if raw.endswith(b"\r"):
        raw = raw[:-1]
    return raw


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
        raw_labels = _strip_line_end(header).split(b"\t")[1:]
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
            head = _strip_line_end(line) if tab < 0 else line[:tab]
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
                fields = b"" if tab < 0 else _strip_line_end(line[tab + 1:])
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


def qvalues(p):
    """Benjamini-Hochberg adjusted p-values (as R's p.adjust(p, "BH")),
    Storey's pi0 at lambda 0.5, and the q-values pi0 * q_bh."""
    import numpy as np
    p = np.asarray(p, dtype=np.float64)
    m = p.size
    if m == 0:
        return np.empty(0), 1.0, np.empty(0)
    # From the largest p down, the running minimum of m p(k) / k; equal
    # p-values meet the same minimum, so ties share one value.
    order = np.argsort(p, kind="stable")[::-1]
    adjusted = (m / np.arange(m, 0, -1, dtype=np.float64)) * p[order]
    np.minimum.accumulate(adjusted, out=adjusted)
    np.minimum(adjusted, 1.0, out=adjusted)
    q_bh = np.empty(m)
    q_bh[order] = adjusted
    pi0 = usable_pi0(storey_pi0(p))
    return q_bh, pi0, pi0 * q_bh


def storey_pi0(p):
    """Storey's estimate of the share of records that follow the null model,
    min(1, #{p > lambda} / ((1 - lambda) m)); 1 for no records."""
    import numpy as np
    m = len(p)
    if m == 0:
        return 1.0
    return min(1.0, np.count_nonzero(np.asarray(p) > PI0_LAMBDA) /
               ((1.0 - PI0_LAMBDA) * m))


def usable_pi0(estimate):
    # An estimate of 0 (no p-value above lambda) would make every q-value 0
    # and every record a discovery; the Benjamini-Hochberg values (pi0 = 1)
    # are what is left that still bounds the false discovery rate.
    return 1.0 if estimate == 0.0 else estimate


# Below this pi0 the discoveries are counted by q_bh. Storey's q = pi0 q_bh
# rests on the p-values of the records that follow the null model being
# uniform; a pi0 this small says that most records depart from it (as
# germline calls do from a low constant background), and then q falls far
# below q_bh: a record with p = 1 gets q = pi0, a discovery at pi0 <= Q.
# The Benjamini-Hochberg values bound the false discovery rate without an
# estimate of pi0.
SMALL_PI0 = 0.1


def deciding_qvalues(q_bh, q, pi0):
    """The q-values by which discoveries are counted, and their column's
    name: Storey's q, or q_bh when pi0 is below SMALL_PI0."""
    return (q_bh, "q_bh") if pi0 < SMALL_PI0 else (q, "q")


def discovery_mask(p, q, fdr):
    """Which records are discoveries: q at most fdr, and p at most fdr too,
    since a record that alone is no surprise at that level is not one among
    many (q = pi0 q_bh can fall below p)."""
    import numpy as np
    return (np.asarray(q) <= fdr) & (np.asarray(p) <= fdr)


def discovery_threshold(p, q, fdr):
    """The largest p-value of the discoveries (discovery_mask), or None."""
    import numpy as np
    hits = discovery_mask(p, q, fdr)
    return float(np.asarray(p)[hits].max()) if hits.any() else None


def genome_layout(codes, positions, n_chromosomes):
    """x coordinates placing chromosomes side by side in code order, each
    spanning its smallest to its largest position, with a gap between them;
    and the centre of each chromosome for its label."""
    import numpy as np
    codes = np.asarray(codes, dtype=np.int64)
    positions = np.asarray(positions, dtype=np.int64)
    low = np.zeros(n_chromosomes, dtype=np.int64)
    high = np.zeros(n_chromosomes, dtype=np.int64)
    if codes.size:
        # Reduced over runs of one chromosome first: a scan in genome order
        # has a few runs, and no sorted copy of the table is needed.
        starts = np.flatnonzero(np.r_[True, codes[1:] != codes[:-1]])
        run_codes = codes[starts]
        low[:] = np.iinfo(np.int64).max
        high[:] = np.iinfo(np.int64).min
        np.minimum.at(low, run_codes, np.minimum.reduceat(positions, starts))
        np.maximum.at(high, run_codes, np.maximum.reduceat(positions, starts))
    spans = (high - low).astype(np.float64)
    gap = max(1.0, 0.1 * spans.sum() / max(n_chromosomes, 1))
    offsets = np.concatenate(([0.0], np.cumsum(spans + gap)[:-1]))
    x = positions.astype(np.float64)
    x += offsets[codes] - low[codes]
    return x, offsets + spans / 2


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


def _new_figure(pixels):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    # Agg truncates width and height in pixels, so a quarter pixel more
    # keeps a size such as 0.29 inches at 100 dpi from coming out a pixel
    # short.
    fig = Figure(figsize=[(p + 0.25) / DPI for p in pixels], dpi=DPI)
    FigureCanvasAgg(fig)
    return fig


def plot_histogram(p, pi0):
    import numpy as np
    fig = _new_figure(HISTOGRAM_SIZE)
    ax = fig.add_subplot()
    m = len(p)
    counts, edges = np.histogram(p, bins=HISTOGRAM_BINS, range=(0.0, 1.0))
    width = 1.0 / HISTOGRAM_BINS
    # As a density, p-values from the null sit at 1 and their share of the
    # table at pi0: the part of the histogram above that level is signal.
    density = counts / (m * width) if m else counts.astype(float)
    ax.bar(edges[:-1], density, width=width, align="edge", color=BAR_COLOUR,
           edgecolor="white", linewidth=0.6)
    ax.axhline(pi0, color=PI0_COLOUR, linewidth=2,
               label="pi0 = %g" % pi0)
    ax.set_xlim(0.0, 1.0)
    ax.set_ylim(0.0, max(1.1, pi0 * 1.1, float(density.max(initial=0)) * 1.05))
    ax.set_xlabel("p-value")
    ax.set_ylabel("density (uniform = 1)")
    ax.set_title("%s, %d bins" % (count_of(m, "p-value"), HISTOGRAM_BINS)
                 if m else "no records")
    ax.legend(loc="upper center")
    fig.tight_layout()
    return fig


def one_per_cell(x, y, group, transform, block=1 << 17):
    """Indices, in input order, of one point per half-pixel cell of the
    figure and group: markers of one group drawn over one another look like
    the one drawn last, so a million records cost what their distinct places
    cost, not what their number does. Worked through in blocks, so that
    memory follows the number of cells."""
    import numpy as np
    m = len(x)
    if m == 0:
        return np.empty(0, dtype=np.int64)
    (x0, y0), (x1, y1) = transform.transform([[0.0, 0.0], [1.0, 1.0]])
    scale_x, offset_x = 2.0 * (x1 - x0), 2.0 * x0
    scale_y, offset_y = 2.0 * (y1 - y0), 2.0 * y0
    low_x = math.floor(min(x.min() * scale_x, x.max() * scale_x) + offset_x)
    low_y = math.floor(min(y.min() * scale_y, y.max() * scale_y) + offset_y)
    height = math.ceil(abs(y.max() - y.min()) * abs(scale_y)) + 2
    width = math.ceil(abs(x.max() - x.min()) * abs(scale_x)) + 2
    kept_keys = np.empty(0, dtype=np.int64)
    kept_index = np.empty(0, dtype=np.int64)
    for start in range(0, m, block):
        stop = min(m, start + block)
        key = np.rint(x[start:stop] * scale_x + (offset_x - low_x))
        key *= height
        key += np.rint(y[start:stop] * scale_y + (offset_y - low_y))
        key += group[start:stop] * float(width * height)
        keys = np.concatenate((kept_keys, key.astype(np.int64)))
        index = np.concatenate((kept_index, np.arange(start, stop)))
        # Every kept point comes before the block, so the last occurrence
        # of a key is the one a full drawing would show on top.
        kept_keys, last = np.unique(keys[::-1], return_index=True)
        kept_index = index[len(keys) - 1 - last]
    return np.sort(kept_index)


def position_axis(ax, low, high):
    """Tick labels in bp, kb or Mb, whichever keeps them short; the unit
    goes into the axis label, which the caller completes."""
    from matplotlib.ticker import FuncFormatter, MaxNLocator
    span = max(abs(low), abs(high))
    scale, unit = ((1e6, "Mb") if span >= 1e6 else (1e3, "kb")
                   if span >= 1e4 else (1.0, "bp"))
    ax.xaxis.set_major_locator(MaxNLocator(nbins=10))
    ax.xaxis.set_major_formatter(FuncFormatter(
        lambda value, _position: "%g" % (value / scale)))
    ax.set_xlabel(" (%s)" % unit)


def plot_manhattan(table, p, q, fdr, q_name="q"):
    import numpy as np
    from matplotlib.ticker import FixedLocator, NullLocator
    fig = _new_figure(MANHATTAN_SIZE)
    ax = fig.add_subplot()
    m = len(p)
    zero = p == 0.0
    with np.errstate(divide="ignore"):
        y = -np.log10(p)
    finite_top = float(y[~zero].max()) if np.any(~zero) else 0.0
    # -log10 0 is infinite: such records (all of them in skip mode) are
    # drawn as triangles at a ceiling above every other point.
    ceiling = max(1.0, finite_top * 1.08 + 0.3)
    y[zero] = ceiling

    if table.has_positions and m and len(table.chromosomes) == 1:
        # One chromosome: its positions are the axis.
        x = np.frombuffer(table.positions, dtype=np.int64).astype(np.float64)
        odd = np.zeros(m, dtype=bool)
        position_axis(ax, float(x.min()), float(x.max()))
        ax.set_xlabel("position on %s%s" % (
            display_name(next(iter(table.chromosomes)), 40),
            ax.xaxis.get_label_text()))
        span = (float(x.min()), float(x.max()))
    elif table.has_positions and m:
        n = len(table.chromosomes)
        codes = np.frombuffer(table.chrom_codes, dtype=np.int64)
        x, centres = genome_layout(codes, table.positions, n)
        odd = (codes & 1).astype(bool)
        names = [display_name(c, 20) for c in table.chromosomes]
        step = max(1, math.ceil(n / 40))
        ax.xaxis.set_major_locator(FixedLocator(centres[::step]))
        ax.set_xticklabels(names[::step], rotation=90 if n > 12 else 0,
                           fontsize=8)
        ax.xaxis.set_minor_locator(NullLocator())
        ax.set_xlabel("chromosome (in order of first appearance)")
        span = (float(x.min()), float(x.max()))
    else:
        x = np.arange(1, m + 1, dtype=np.float64)
        odd = np.zeros(m, dtype=bool)
        ax.set_xlabel("record")
        span = (1.0, float(max(m, 1)))
    pad = max(1.0, (span[1] - span[0]) * 0.01)
    ax.set_xlim(span[0] - pad, span[1] + pad)
    ax.set_ylim(0.0, ceiling * 1.05)
    ax.set_ylabel("-log10 p")
    hits = discovery_mask(p, q, fdr)
    ax.set_title("%s, %d with %s <= %g" % (count_of(m, "record"),
                                           int(np.count_nonzero(hits)),
                                           q_name, fdr))
    # The layout is fixed before the points are placed, so that their
    # pixels are known.
    fig.tight_layout()

    group = odd.astype(np.int8)
    group *= 2
    group += zero
    del odd
    chosen = one_per_cell(x, y, group, ax.transData)
    chosen_group = group[chosen]
    for g, (colour, marker, size) in enumerate(
            (colour, marker, size) for colour in CHROM_COLOURS
            for marker, size in (("o", 3), ("^", 5))):
        shown = chosen[chosen_group == g]
        if len(shown):
            ax.plot(x[shown], y[shown], linestyle="none", marker=marker,
                    markersize=size, markeredgewidth=0, color=colour)
    if np.any(zero):
        ax.text(0.005, 0.99, "triangles: p = 0", transform=ax.transAxes,
                ha="left", va="top", fontsize=8)
    largest = discovery_threshold(p, q, fdr)
    if largest is not None:
        level = ceiling if largest == 0.0 else -math.log10(largest)
        ax.axhline(level, color=THRESHOLD_COLOUR, linestyle="--", linewidth=1.5,
                   label="%s <= %g up to p = %g" % (q_name, fdr, largest))
        ax.legend(loc="upper right", fontsize=8)
    return fig


def fit_text(units, width, measure):
    """The text of units (visible_units), shortened in the middle (where
    names from a VCF keep their chromosome in front and their alleles at the
    end) by whole units until measure(text) is at most width."""
    text = "".join(units)
    if measure(plain_text(text)) <= width:
        return plain_text(text)
    low, high = 1, len(units) - 1
    best = "\u2026"
    while low <= high:
        keep = (low + high) // 2
        candidate = "".join(units[:(keep + 1) // 2]) + "\u2026" + \
            "".join(units[len(units) - keep // 2:])
        if measure(plain_text(candidate)) <= width:
            best, low = candidate, keep + 1
        else:
            high = keep - 1
    return plain_text(best)


def time_number(value, _position=None):
    """A time point as a tick label: all its digits up to ten, no offset or
    exponent below 1e10, and matplotlib's minus sign."""
    text = "%.10g" % value
    return "0" if text == "-0" else text.replace("-", "\u2212")


def time_ticks(ax, labels, count, numeric, whole=False):
    """Ticks that stay readable whatever the number of time points: as many
    as the widest label leaves room for; on a numeric axis of whole numbers
    (whole), only whole numbers."""
    from matplotlib.ticker import FuncFormatter, MaxNLocator
    if numeric:
        ax.xaxis.set_major_locator(MaxNLocator(nbins=5, min_n_ticks=2,
                                               integer=whole))
        # Each tick its whole number: matplotlib's default would write
        # generations 12891 and 12892 as 1 and 2 and put "+1.289e4" at the
        # end of the axis, where it reads as part of the last label.
        ax.xaxis.set_major_formatter(FuncFormatter(time_number))
        return

    def time_label(value, _position):
        i = int(round(value))
        if abs(value - i) > 1e-9 or i < 0 or i >= count:
            return ""
        return labels[i] if i < len(labels) else str(i)

    widest = max((len(label) for label in labels[:count]), default=1)
    widest = max(widest, len(str(count)))
    # About 5 pixels a character at the tick labels' size, on an axis of
    # about 250 pixels.
    room = max(2, min(6, int(250 // (widest * 5.2 + 14))))
    ax.xaxis.set_major_locator(MaxNLocator(nbins=room, integer=True,
                                           min_n_ticks=1))
    ax.xaxis.set_major_formatter(FuncFormatter(time_label))


# Past this many time points a panel shows the mean depth of groups of
# neighbouring points: thousands of steps a fraction of a pixel wide blend
# into a haze.
DEPTH_BARS = 300


def depth_profile(times, depths):
    """(x, depth) to draw: each time point, or past DEPTH_BARS points the
    mean depth of DEPTH_BARS groups of neighbouring ones (at their mean
    time); values that are not numbers count as 0."""
    import numpy as np
    depths = np.nan_to_num(np.asarray(depths, dtype=np.float64))
    times = np.asarray(times, dtype=np.float64)
    if len(depths) <= DEPTH_BARS:
        return times, depths
    starts = np.linspace(0, len(depths), DEPTH_BARS, endpoint=False)
    starts = starts.astype(np.int64)
    sizes = np.diff(np.r_[starts, len(depths)])
    return (np.add.reduceat(times, starts) / sizes,
            np.add.reduceat(depths, starts) / sizes)


def plot_top(table, q, top, q_name="q"):
    import numpy as np
    n = len(top)
    if n == 0:
        fig = _new_figure(PANEL_SIZE)
        fig.text(0.5, 0.5, "no records", ha="center", va="center")
        return fig
    columns = min(PANEL_COLUMNS, n)
    rows = math.ceil(n / columns)
    fig = _new_figure((PANEL_SIZE[0] * columns, PANEL_SIZE[1] * rows))
    renderer = fig.canvas.get_renderer()
    labels = table.labels
    widest = max(count_fields(fields) for _, _, _, fields, _ in top)
    # Times from the header only when they cover every field drawn.
    numeric = table.times is not None and widest <= len(table.times)
    times = np.asarray(table.times if numeric else range(max(widest, 1)),
                       dtype=np.float64)
    whole = bool(np.all(times == np.round(times)))

    from matplotlib.text import Text
    probe = Text(0, 0, "", fontsize=8, figure=fig)

    def measure(text):
        probe.set_text(text)
        return probe.get_window_extent(renderer).width

    titles = []
    for k, (index, name, p, fields, change) in enumerate(top):
        ax = fig.add_subplot(rows, columns, k + 1)
        count = count_fields(fields)
        # The depth behind the frequency, on its own axis at the right: a
        # jump in alt/depth means more at a depth of 500 than at one of 5.
        depth_ax = ax.twinx()
        depths = np.asarray(field_depths(fields), dtype=np.float64)
        if count:
            x, shown = depth_profile(times[:count], depths)
            depth_ax.fill_between(x, shown, step="mid", color=DEPTH_COLOUR,
                                  linewidth=0)
        depth_ax.set_ylim(bottom=0.0, top=max(1.0, float(np.nanmax(
            depths, initial=0.0)) * 1.05))
        depth_ax.tick_params(labelsize=6, colors=DEPTH_TEXT_COLOUR)
        if k % columns == columns - 1 or k == n - 1:
            depth_ax.set_ylabel("depth", fontsize=7, color=DEPTH_TEXT_COLOUR)
        ax.set_zorder(depth_ax.get_zorder() + 1)
        ax.patch.set_visible(False)

        points, frequencies = trajectory_points(fields)
        ax.plot(times[points], frequencies, color=TRAJECTORY_COLOUR,
                marker="o" if len(points) <= 60 else None, markersize=3,
                linewidth=1.4 if len(points) <= 400 else 0.8)
        # The name is fitted once the layout has placed the panel; the
        # title keeps its two lines meanwhile, so that the layout leaves
        # room for them.
        titles.append((ax, visible_units(name), "p = %g, %s = %g, change %.3g"
                       % (p, q_name, q[index], change)))
        ax.set_title("x\n" + titles[-1][2], fontsize=8)
        time_ticks(ax, labels, count, numeric, whole)
        if numeric:
            span = times[max(count, 1) - 1] - times[0] if count else 1.0
            pad = max(span * 0.02, 0.5)
            ax.set_xlim(times[0] - pad, times[max(count, 1) - 1] + pad)
            ax.set_xlabel(table.time_name, fontsize=7)
        else:
            ax.set_xlim(-0.5, max(count, 1) - 0.5)
        ax.tick_params(labelsize=7)
        low, high = ax.get_ylim()
        if not frequencies or min(frequencies) >= 0.0:
            low = 0.0
        ax.set_ylim(low, max(high, low + MIN_FREQUENCY_SPAN))
        if not frequencies:
            ax.text(0.5, 0.5, "no samples with depth > 0", ha="center",
                    va="center", transform=ax.transAxes, fontsize=8)
        if k % columns == 0:
            ax.set_ylabel("alt / depth", fontsize=8)
    fig.tight_layout(pad=0.6)
    # A title is centred on its axes, which the tick labels push off the
    # panel's centre: the name gets twice the room on its narrower side.
    for k, (ax, name, stats) in enumerate(titles):
        box = ax.get_window_extent(renderer)
        left = (k % columns) * PANEL_SIZE[0] + 4
        centre = (box.x0 + box.x1) / 2
        room = 2 * min(centre - left, left + PANEL_SIZE[0] - 8 - centre)
        ax.set_title(fit_text(name, room, measure) + "\n" + stats, fontsize=8)
    return fig


class Results:
    """What the figures are drawn from: the table as read, its p-values,
    the q-values that decide the discoveries and their column's name, pi0,
    the false discovery rate and the top records."""

    def __init__(self, table, p, q, q_name, pi0, fdr, top):
        self.table = table
        self.p = p
        self.q = q
        self.q_name = q_name
        self.pi0 = pi0
        self.fdr = fdr
        self.top = top


# The figures of a report, each a file name and how it is drawn from the
# Results. The report's files are qvalues.tsv and these, in this order: the
# one list says what is drawn, what is checked before anything is written,
# and what is renamed into place.
FIGURES = (
    ("pvalues.png", lambda r: plot_histogram(r.p, r.pi0)),
    ("manhattan.png", lambda r: plot_manhattan(r.table, r.p, r.q, r.fdr,
                                               r.q_name)),
    ("top.png", lambda r: plot_top(r.table, r.q, r.top, r.q_name)),
)


def output_files():
    return [QVALUES_FILE] + [name for name, _ in FIGURES]


class ReportWriter:
    """Writes the report files, the names given, under temporary names in
    DIR and renames them into place only once all are complete; on failure
    it removes what it wrote and the directories it created."""

    def __init__(self, out_dir, names):
        self.out_dir = out_dir
        self.names = list(names)
        self.created_dirs = []
        self.temporary = {}
        # mkstemp creates files only its owner can read; the report gets the
        # permissions any new file would.
        umask = os.umask(0)
        os.umask(umask)
        self.mode = 0o666 & ~umask

    def final_path(self, name):
        return os.path.join(self.out_dir, name)

    def prepare(self):
        missing = []
        path = os.path.abspath(self.out_dir)
        while not os.path.lexists(path):
            missing.append(path)
            parent = os.path.dirname(path)
            if parent == path:
                break
            path = parent
        for path in reversed(missing):
            try:
                os.mkdir(path)
            except OSError as e:
                raise OutputError("cannot create the directory %s: %s." %
                                  (self.out_dir, e.strerror)) from None
            self.created_dirs.append(path)
        if not os.path.isdir(self.out_dir):
            raise OutputError("cannot create the directory %s: %s." %
                              (self.out_dir, os.strerror(errno.ENOTDIR)))
        for name in self.names:
            if os.path.isdir(self.final_path(name)):
                raise OutputError("cannot write %s: %s." %
                                  (self.final_path(name),
                                   os.strerror(errno.EISDIR)))

    def open(self, name):
        if name not in self.names or name in self.temporary:
            raise ValueError("%s is not a report file still to write" % name)
        try:
            fd, path = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp",
                                        dir=self.out_dir)
        except OSError as e:
            raise self.error(name, e) from None
        self.temporary[name] = path
        try:
            os.fchmod(fd, self.mode)
        except OSError as e:
            os.close(fd)
            raise self.error(name, e) from None
        return os.fdopen(fd, "wb")

    def error(self, name, exc):
        return OutputError("cannot write %s: %s." %
                           (self.final_path(name), exc.strerror or exc))

    def commit(self):
        missing = [name for name in self.names if name not in self.temporary]
        if missing:
            raise ValueError("report files not written: %s" % ", ".join(missing))
        for name in self.names:
            try:
                os.replace(self.temporary[name], self.final_path(name))
            except OSError as e:
                raise self.error(name, e) from None
            del self.temporary[name]
        # The report is in place: nothing of it is the run's to remove.
        self.created_dirs = []

    def discard(self):
        for path in self.temporary.values():
            try:
                os.unlink(path)
            except OSError:
                pass
        self.temporary.clear()
        for path in reversed(self.created_dirs):
            try:
                os.rmdir(path)
            except OSError:
                break
        self.created_dirs = []


def write_qvalues(out, spool, q_bh, q):
    spool.seek(0)
    out.write(b"name\tp\tq_bh\tq\n")
    # A block of rows at a time: lists of a million Python floats would
    # cost more memory than the rest of the report.
    block = 8192
    for start in range(0, len(q), block):
        rows = []
        for a, b in zip(q_bh[start:start + block].tolist(),
                        q[start:start + block].tolist()):
            head = spool.readline()
            bar = head.rfind(b"|")
            rows.append(b"%s\t%s\t%g\t%g\n" % (head[:bar], head[bar + 1:-1],
                                                 a, b))
        out.write(b"".join(rows))


def save_figure(writer, name, draw, results):
    import warnings
    with warnings.catch_warnings():
        # Glyphs missing from the font (names in other scripts) are drawn
        # as boxes, and panels too crowded for their labels keep the plain
        # layout; neither is worth a message.
        warnings.filterwarnings("ignore", "Glyph .* missing from")
        warnings.filterwarnings("ignore", "Tight layout not applied")
        fig = draw(results)
        with writer.open(name) as out:
            fig.savefig(out, format="png", dpi=DPI,
                        metadata={"Software": "trajectory_report " + VERSION})


# Putting the results back into the VCF the table came from: the VCF is
# read as text (plain, gzip or bgzip), each allele is found by the name
# trajectory_import gives its record, CHROM:POS:REF>ALT, and the result is
# written bgzipped, so that bcftools and tabix can index it. Doing this here
# rather than through bcftools annotate and a tabix-indexed tab file keeps
# contig names with colons intact: looking such a name up in an index
# parses it as a region, which fails or is ambiguous.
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
        body = _strip_line_end(line)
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


class Prepared:
    """A report whose files are complete under their temporary names: the
    summary line, the warnings of the run, and the writer to commit or
    discard them."""

    def __init__(self, writer, summary, warnings):
        self.writer = writer
        self.summary = summary
        self.warnings = warnings


def table_warnings(p, estimate):
    """What a user should know about q-values computed from p."""
    import numpy as np
    notes = []
    zeros = int(np.count_nonzero(p == 0.0))
    if zeros:
        notes.append(
            "%s of %d %s p = 0, which trajectory_pvalue writes only when it "
            "skips the calculation (when run with arguments); they count as "
            "discoveries whatever their counts" %
            (count_of(zeros, "record"), len(p), "has" if zeros == 1 else
             "have"))
    if len(p) and estimate == 0.0:
        notes.append(
            "no p-value is above %g, so Storey's estimate of pi0 is 0, which "
            "would make every record a discovery; pi0 = 1 is used, and q is "
            "the Benjamini-Hochberg q_bh" % PI0_LAMBDA)
    elif estimate < SMALL_PI0:
        notes.append(
            "pi0 = %g: most records depart from a low constant background, "
            "as a population's standing variation does, and q = pi0 q_bh "
            "is far below q_bh; discoveries are counted by q_bh, which does "
            "not rest on pi0" % estimate)
    return notes


def prepare_report(table, out_dir, fdr, vcf=None):
    """Computes the q-values and writes every file of the report under a
    temporary name; returns a Prepared. On failure nothing of the run
    stays."""
    import numpy as np
    p = np.frombuffer(table.pvalues, dtype=np.float64)
    q_bh, pi0, q = qvalues(p)
    notes = table_warnings(p, storey_pi0(p))
    deciding, q_name = deciding_qvalues(q_bh, q, pi0)
    discoveries = int(np.count_nonzero(discovery_mask(p, deciding, fdr)))
    top = table.top_records()

    results = Results(table, p, deciding, q_name, pi0, fdr, top)
    names = output_files() + ([ANNOTATED_VCF] if vcf is not None else [])
    writer = ReportWriter(out_dir, names)
    done = False
    try:
        writer.prepare()
        try:
            with writer.open(QVALUES_FILE) as out:
                write_qvalues(out, table.spool, q_bh, q)
        except OSError as e:
            raise writer.error(QVALUES_FILE, e) from None
        # The VCF before the figures: a VCF that is not the table's ends
        # the run before the figures take their time.
        if vcf is not None:
            try:
                used = write_annotated_vcf(writer, vcf, table, q_bh, q)
            except OSError as e:
                raise writer.error(ANNOTATED_VCF, e) from None
            if used < len(p):
                notes.append("%s of %d found no allele in %s; the VCF "
                             "does not carry %s" % (
                                 count_of(len(p) - used, "record"), len(p),
                                 vcf.source, "it" if len(p) - used == 1
                                 else "them"))
        for name, draw in FIGURES:
            try:
                save_figure(writer, name, draw, results)
            except OSError as e:
                raise writer.error(name, e) from None
        done = True
    finally:
        if not done:
            writer.discard()
    summary = "%s, pi0 = %g, %d with %s <= %g%s\n" % (
        count_of(len(p), "record"), pi0, discoveries, q_name, fdr,
        " (Benjamini-Hochberg, as pi0 < %g)" % SMALL_PI0
        if q_name == "q_bh" else "")
    return Prepared(writer, summary, notes)


# Written by hand rather than with argparse, which ends a bad command line
# with exit status 2 and words of its own: here every bad command line exits
# with 1, as bad input does, with one message line naming the program, and
# --version and --help count only alone.
def parse_arguments(argv):
    """(out_dir, top, fdr, file, vcf), or a text to print for
    --help/--version; raises UsageError."""
    out_dir, top, fdr, vcf = DEFAULT_OUT, DEFAULT_TOP, DEFAULT_FDR, None
    files = []
    i = 0
    options_done = False
    while i < len(argv):
        arg = argv[i]
        i += 1
        if options_done or arg == "-" or not arg.startswith("-"):
            files.append(arg)
            continue
        if arg == "--":
            options_done = True
            continue
        if arg in ("-h", "--help", "--version"):
            if len(argv) != 1:
                raise UsageError("%s takes no other arguments" % arg)
            if arg == "--version":
                return "trajectory_report %s\n" % VERSION
            return USAGE
        option, has_value, value = arg.partition("=")
        if option not in ("--out", "--top", "--fdr", "--vcf"):
            raise UsageError('unknown option "%s"; see trajectory_report --help'
                             % arg)
        if not has_value:
            if i == len(argv):
                raise UsageError("%s needs a value" % option)
            value = argv[i]
            i += 1
        if option == "--out":
            if not value:
                raise UsageError("--out needs a directory name")
            out_dir = value
        elif option == "--vcf":
            if not value:
                raise UsageError("--vcf needs a file name (- for standard "
                                 "input)")
            vcf = value
        elif option == "--top":
            if not re.fullmatch(r"[0-9]{1,6}", value) or \
                    not 1 <= int(value) <= MAX_TOP:
                raise UsageError('--top needs a whole number from 1 to %d, '
                                 'not "%s"' % (MAX_TOP, value))
            top = int(value)
        else:
            fdr = parse_number(value.encode("utf-8", "surrogateescape"))
            if fdr is None or not 0.0 <= fdr <= 1.0:
                raise UsageError('--fdr needs a number in [0, 1], not "%s"'
                                 % value)
    if not files:
        raise UsageError("no input FILE given (- reads standard input); "
                         "see trajectory_report --help")
    if len(files) > 1:
        raise UsageError("one input FILE expected, got %d: %s" %
                         (len(files), " ".join('"%s"' % f for f in files)))
    if files[0] == "-" and vcf == "-":
        raise UsageError("the table and the VCF cannot both come from "
                         "standard input")
    return out_dir, top, fdr, files[0], vcf


def write_fd(fd, text):
    data = text.encode("utf-8", "surrogateescape")
    while data:
        data = data[os.write(fd, data):]


PROGRAM = "trajectory_report"


def message(text):
    # Best effort: there is nowhere left to report a failure to write it.
    try:
        write_fd(2, text)
    except OSError:
        pass


def error(text):
    """An error message, named so that in a pipeline it says where it came
    from; text carries its final point."""
    message("%s: error: %s\n" % (PROGRAM, text))


def warning(text):
    message("%s: warning: %s.\n" % (PROGRAM, text))


def finish(prepared):
    """Writes the summary line, then moves the report into place; a summary
    that cannot be written leaves the report directory as it was, so that
    a failed run never looks like a finished one."""
    done = False
    previous = signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        try:
            write_fd(1, prepared.summary)
        except OSError as e:
            prepared.writer.discard()
            if e.errno == errno.EPIPE and previous == signal.SIG_DFL:
                # The reader is gone: end by SIGPIPE, as any filter does,
                # now that the temporary files are removed.
                signal.signal(signal.SIGPIPE, signal.SIG_DFL)
                os.kill(os.getpid(), signal.SIGPIPE)
            error("cannot write the output: %s." % e.strerror)
            return EXIT_IO_ERROR
        finally:
            signal.signal(signal.SIGPIPE, previous)
        try:
            prepared.writer.commit()
        except OutputError as e:
            error(str(e))
            return EXIT_IO_ERROR
        done = True
        return 0
    finally:
        # Also on a signal that ends the run before the files are in place.
        if not done:
            prepared.writer.discard()


def open_input(path):
    if path == "-":
        return open(0, "rb", buffering=1 << 20, closefd=False)
    return open(path, "rb", buffering=1 << 20)


def run(argv):
    try:
        parsed = parse_arguments(argv)
    except UsageError as e:
        error("%s." % e)
        return EXIT_BAD_INPUT
    if isinstance(parsed, str):
        try:
            write_fd(1, parsed)
        except OSError as e:
            error("cannot write the output: %s." % e.strerror)
            return EXIT_IO_ERROR
        return 0
    out_dir, top, fdr, path, vcf_path = parsed

    try:
        for package in ("matplotlib", "numpy"):
            importlib.import_module(package)
    except ImportError as e:
        error("%s cannot import %s; on Debian: apt-get install "
              "python3-numpy python3-matplotlib." % (sys.executable, e.name))
        return EXIT_IO_ERROR

    source = "standard input" if path == "-" else path
    vcf_source = "standard input" if vcf_path == "-" else vcf_path
    # Both inputs are opened before anything is read, so that a name that
    # is wrong is found at once.
    try:
        stream = open_input(path)
    except OSError as e:
        error("cannot read %s: %s." % (source, e.strerror))
        return EXIT_BAD_INPUT
    vcf = None
    with stream:
        if vcf_path is not None:
            try:
                vcf_stream, vcf_raw = open_vcf(vcf_path)
            except OSError as e:
                error("cannot read %s: %s." % (vcf_source, e.strerror))
                return EXIT_BAD_INPUT
            except VcfError as e:
                error("%s: %s." % (vcf_source, e.message))
                return EXIT_BAD_INPUT
            vcf = VcfInput(vcf_stream, vcf_raw, vcf_source)
        try:
            return read_and_report(stream, source, vcf, out_dir, top, fdr)
        finally:
            if vcf is not None:
                vcf.raw.close()


def read_and_report(stream, source, vcf, out_dir, top, fdr):
    table = Table(top)
    try:
        # The spool holds each record's name and p-value text for
        # qvalues.tsv, so that no record line stays in memory.
        with tempfile.TemporaryFile(prefix="trajectory_report.") as spool:
            try:
                table.read(stream, spool)
            except InputError as e:
                error("line %d: %s." % (e.line_number, e.message))
                return EXIT_BAD_INPUT
            except OSError as e:
                error("cannot read %s: %s." % (source, e.strerror))
                return EXIT_IO_ERROR
            if table.pvalues and not any(table.pvalues):
                # p = 0 comes only from trajectory_pvalue's skip mode: a
                # report of such a table would call every record a
                # discovery.
                error("every p-value is 0: trajectory_pvalue skipped the "
                      "calculation (it was run with arguments); run it "
                      "without arguments for p-values.")
                return EXIT_BAD_INPUT
            try:
                prepared = prepare_report(table, out_dir, fdr, vcf)
            except VcfError as e:
                where = vcf.source if e.line_number == 0 else \
                    "%s, line %d" % (vcf.source, e.line_number)
                error("%s: %s." % (where, e.message))
                return EXIT_BAD_INPUT
            except VcfReadError as e:
                error("cannot read %s: %s." % (vcf.source, e.reason))
                return EXIT_IO_ERROR
    except OutputError as e:
        error(str(e))
        return EXIT_IO_ERROR
    except OSError as e:
        error("cannot write a temporary file: %s." % e.strerror)
        return EXIT_IO_ERROR
    try:
        for note in prepared.warnings:
            warning(note)
    except BaseException:
        prepared.writer.discard()
        raise
    return finish(prepared)


def main(argv=None) -> int:
    """Runs the program on argv (by default the command line's arguments)
    and returns its exit status."""
    if argv is None:
        argv = sys.argv[1:]
    # A closed pipe ends the program quietly, as it ends any filter.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _terminate)
    try:
        return run(argv)
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except Terminated as e:
        return 128 + e.signum


if __name__ == "__main__":
    sys.exit(main())
