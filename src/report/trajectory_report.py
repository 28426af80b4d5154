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
import heapq
import importlib
import math
import os
import re
import signal
import sys
import tempfile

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

QVALUES_FILE = "qvalues.tsv"

USAGE = """\
Usage: trajectory_report [--out DIR] [--top N] [--fdr Q] FILE

Reads an annotated trajectory table, the output of trajectory_pvalue, from
FILE (- for standard input): a header line, then one record per line: the
name, "|", the p-value, then tab-separated fields "alt,depth". Writes into
DIR:
  qvalues.tsv    name, p, q_bh (Benjamini-Hochberg adjusted p-value) and
                 q (pi0 * q_bh, pi0 Storey's estimate at lambda 0.5) of
                 every record, in input order
  pvalues.png    histogram of the p-values with the level pi0
  manhattan.png  -log10 p along the genome when every name begins with
                 CHROM:POS, else against the record number; a line at the
                 largest p whose q is at most Q
  top.png        the frequency alt/depth over time of the N records with
                 the smallest p-values
and prints one line: "M records, pi0 = X, K with q <= Q" ("1 record" for
one).

Options:
  --out DIR   directory for the report, created when missing (report)
  --top N     number of trajectories in top.png, 1 to 100 (12)
  --fdr Q     false discovery rate for the count and the line, in [0, 1]
              (0.05)
  --version   print the version and exit (alone)
  -h, --help  print this text and exit (alone)

Exit status: 0 after a complete report; 1 for bad input (the message names
the line) or a bad command line, and then DIR gets no new files; 2 when
reading the input or writing the report fails.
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


def display_name(raw, limit=48):
    """A name as a figure label: decoded leniently, control characters made
    visible, and dollar signs escaped so that matplotlib never reads the
    name as mathematics."""
    text = raw.decode("utf-8", errors="replace")
    text = "".join(c if c.isprintable() else "\\x%02X" % ord(c)
                   if ord(c) < 0x100 else "\\u%04X" % ord(c) for c in text)
    if len(text) > limit:
        text = text[:limit - 1] + "\u2026"
    return text.replace("$", r"\$")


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


# CHROM:POS at the start of a name. POS must end at the end of the name or
# at a separator, so that "chr1:12.5" or "chr1:1e5" is no position; at most
# 18 digits keep it within a 64-bit integer.
_POSITION = re.compile(rb"([^:]+):([0-9]{1,18})(?![0-9A-Za-z.])")


def parse_position(name):
    """(chromosome, position) when the name begins with CHROM:POS, else
    None."""
    m = _POSITION.match(name)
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
        self.pvalues = array.array("d")
        self.has_positions = True
        self.chromosomes = {}  # name -> code, in order of first appearance
        self.chrom_codes = array.array("q")
        self.positions = array.array("q")
        # Max-heap through negation: the root is the record that leaves
        # first, the largest p and among equal p the latest in the input.
        self._heap = []
        self.spool = None

    def read(self, stream, spool):
        """Reads the whole table from a binary stream; raises InputError at
        the first line that is not part of an annotated table."""
        self.spool = spool
        header = stream.readline()
        if not header:
            raise InputError(1, "no header line (the input is empty)")
        self.labels = [display_name(label, 16) for label in
                       _strip_line_end(header).split(b"\t")[1:]]

        pvalues_append = self.pvalues.append
        chromosomes = self.chromosomes
        codes_append = self.chrom_codes.append
        positions_append = self.positions.append
        position_match = _POSITION.match
        heap = self._heap
        top_n = self.top_n
        # Most tables repeat few p-value texts (Monte Carlo p-values are
        # (hits + 1) / (simulations + 1)), so parsed values are remembered.
        parsed = {}
        pending = []
        worst = math.inf
        line_number = 1
        for line in stream:
            line_number += 1
            tab = line.find(b"\t")
            head = _strip_line_end(line) if tab < 0 else line[:tab]
            bar = head.rfind(b"|")
            if bar < 0:
                raise InputError(line_number,
                                 'the name has no "|" followed by a p-value')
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
            if p < worst or len(heap) < top_n:
                fields = b"" if tab < 0 else _strip_line_end(line[tab + 1:])
                entry = (-p, -index, name, fields)
                if len(heap) < top_n:
                    heapq.heappush(heap, entry)
                else:
                    heapq.heapreplace(heap, entry)
                if len(heap) == top_n:
                    worst = -heap[0][0]
        _spill(spool, pending)

    def _drop_positions(self):
        self.has_positions = False
        self.chromosomes = {}
        self.chrom_codes = array.array("q")
        self.positions = array.array("q")

    def top_records(self):
        """(input index, name, p, fields) of the records with the smallest
        p-values, smallest first, ties in input order."""
        entries = sorted(self._heap, key=lambda e: (-e[0], -e[1]))
        return [(-e[1], e[2], -e[0], e[3]) for e in entries]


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
    pi0 = min(1.0, np.count_nonzero(p > PI0_LAMBDA) / ((1.0 - PI0_LAMBDA) * m))
    return q_bh, pi0, pi0 * q_bh


def discovery_threshold(p, q, fdr):
    """The largest p-value whose q-value is at most fdr, or None."""
    import numpy as np
    hits = np.asarray(q) <= fdr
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


def plot_manhattan(table, p, q, fdr):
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

    if table.has_positions and m:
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
    hits = q <= fdr
    ax.set_title("%s, %d with q <= %g" % (count_of(m, "record"),
                                          int(np.count_nonzero(hits)), fdr))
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
                   label="q <= %g up to p = %g" % (fdr, largest))
        ax.legend(loc="upper right", fontsize=8)
    return fig


def plot_top(table, q, top):
    from matplotlib.ticker import FuncFormatter, MaxNLocator
    n = len(top)
    if n == 0:
        fig = _new_figure(PANEL_SIZE)
        fig.text(0.5, 0.5, "no records", ha="center", va="center")
        return fig
    columns = min(PANEL_COLUMNS, n)
    rows = math.ceil(n / columns)
    fig = _new_figure((PANEL_SIZE[0] * columns, PANEL_SIZE[1] * rows))
    labels = table.labels

    def time_label(value, _position):
        i = int(round(value))
        if abs(value - i) > 1e-9 or i < 0:
            return ""
        return labels[i] if i < len(labels) else str(i)

    for k, (index, name, p, fields) in enumerate(top):
        ax = fig.add_subplot(rows, columns, k + 1)
        times, frequencies = trajectory_points(fields)
        ax.plot(times, frequencies, color=TRAJECTORY_COLOUR, marker="o",
                markersize=3, linewidth=1.4)
        ax.set_title("%s\np = %g, q = %g" % (display_name(name), p, q[index]),
                     fontsize=8)
        ax.xaxis.set_major_locator(MaxNLocator(nbins=6, integer=True))
        ax.xaxis.set_major_formatter(FuncFormatter(time_label))
        ax.set_xlim(-0.5, max(count_fields(fields), 1) - 0.5)
        ax.tick_params(labelsize=7)
        if not frequencies or min(frequencies) >= 0.0:
            ax.set_ylim(bottom=0.0)
        if not frequencies:
            ax.text(0.5, 0.5, "no samples with depth > 0", ha="center",
                    va="center", transform=ax.transAxes, fontsize=8)
        if k % columns == 0:
            ax.set_ylabel("alt / depth", fontsize=8)
    fig.tight_layout()
    return fig


class Results:
    """What the figures are drawn from: the table as read, its p-values and
    q-values, pi0, the false discovery rate and the top records."""

    def __init__(self, table, p, q, pi0, fdr, top):
        self.table = table
        self.p = p
        self.q = q
        self.pi0 = pi0
        self.fdr = fdr
        self.top = top


# The figures of a report, each a file name and how it is drawn from the
# Results. The report's files are qvalues.tsv and these, in this order: the
# one list says what is drawn, what is checked before anything is written,
# and what is renamed into place.
FIGURES = (
    ("pvalues.png", lambda r: plot_histogram(r.p, r.pi0)),
    ("manhattan.png", lambda r: plot_manhattan(r.table, r.p, r.q, r.fdr)),
    ("top.png", lambda r: plot_top(r.table, r.q, r.top)),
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


def report(table, out_dir, fdr):
    """Computes the q-values and writes the report; returns the summary
    line."""
    import numpy as np
    p = np.frombuffer(table.pvalues, dtype=np.float64)
    q_bh, pi0, q = qvalues(p)
    discoveries = int(np.count_nonzero(q <= fdr))
    top = table.top_records()

    results = Results(table, p, q, pi0, fdr, top)
    writer = ReportWriter(out_dir, output_files())
    done = False
    try:
        writer.prepare()
        try:
            with writer.open(QVALUES_FILE) as out:
                write_qvalues(out, table.spool, q_bh, q)
        except OSError as e:
            raise writer.error(QVALUES_FILE, e) from None
        for name, draw in FIGURES:
            try:
                save_figure(writer, name, draw, results)
            except OSError as e:
                raise writer.error(name, e) from None
        writer.commit()
        done = True
    finally:
        if not done:
            writer.discard()
    return "%s, pi0 = %g, %d with q <= %g\n" % (count_of(len(p), "record"),
                                               pi0, discoveries, fdr)


# Written by hand rather than with argparse, which ends a bad command line
# with exit status 2 and words of its own: here every bad command line exits
# with 1, as bad input does, with one message line in the form all three
# programs use ("Error: ... ."), and --version and --help count only alone.
def parse_arguments(argv):
    """(out_dir, top, fdr, file), or a text to print for --help/--version;
    raises UsageError."""
    out_dir, top, fdr = DEFAULT_OUT, DEFAULT_TOP, DEFAULT_FDR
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
        if option not in ("--out", "--top", "--fdr"):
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
    return out_dir, top, fdr, files[0]


def write_fd(fd, text):
    data = text.encode("utf-8", "surrogateescape")
    while data:
        data = data[os.write(fd, data):]


def message(text):
    # Best effort: there is nowhere left to report a failure to write it.
    try:
        write_fd(2, text)
    except OSError:
        pass


def run(argv):
    try:
        parsed = parse_arguments(argv)
    except UsageError as e:
        message("Error: %s.\n" % e)
        return EXIT_BAD_INPUT
    if isinstance(parsed, str):
        try:
            write_fd(1, parsed)
        except OSError as e:
            message("Error: cannot write the output: %s.\n" % e.strerror)
            return EXIT_IO_ERROR
        return 0
    out_dir, top, fdr, path = parsed

    try:
        for package in ("matplotlib", "numpy"):
            importlib.import_module(package)
    except ImportError as e:
        message("Error: %s cannot import %s; on Debian: apt-get install "
                "python3-numpy python3-matplotlib.\n" % (sys.executable, e.name))
        return EXIT_IO_ERROR

    source = "standard input" if path == "-" else path
    table = Table(top)
    try:
        # The spool holds each record's name and p-value text for
        # qvalues.tsv, so that no record line stays in memory.
        with tempfile.TemporaryFile(prefix="trajectory_report.") as spool:
            try:
                if path == "-":
                    stream = open(0, "rb", buffering=1 << 20, closefd=False)
                else:
                    stream = open(path, "rb", buffering=1 << 20)
                with stream:
                    table.read(stream, spool)
            except InputError as e:
                message("Error: line %d: %s.\n" % (e.line_number, e.message))
                return EXIT_BAD_INPUT
            except OSError as e:
                message("Error: cannot read %s: %s.\n" % (source, e.strerror))
                return EXIT_IO_ERROR
            summary = report(table, out_dir, fdr)
    except OutputError as e:
        message("Error: %s\n" % e)
        return EXIT_IO_ERROR
    except OSError as e:
        message("Error: cannot write a temporary file: %s.\n" % e.strerror)
        return EXIT_IO_ERROR
    try:
        write_fd(1, summary)
    except OSError as e:
        message("Error: cannot write the output: %s.\n" % e.strerror)
        return EXIT_IO_ERROR
    return 0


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
