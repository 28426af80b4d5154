"""The report's figures, drawn with matplotlib's Agg canvas: the p-value
histogram, the Manhattan plot and the panels of the strongest trajectories.
FIGURES lists them; the command line writes them in that order."""

import math

from trajreport.qvalues import discovery_mask, discovery_threshold
from trajreport.table import count_fields, field_depths, trajectory_points
from trajreport.text import count_of, display_name, plain_text, visible_units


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
FLOOR_COLOUR = "#ff7f0e"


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


def _new_figure(pixels):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    # Agg truncates width and height in pixels, so a quarter pixel more
    # keeps a size such as 0.29 inches at 100 dpi from coming out a pixel
    # short.
    fig = Figure(figsize=[(p + 0.25) / DPI for p in pixels], dpi=DPI)
    FigureCanvasAgg(fig)
    return fig


def plot_histogram(p, pi0, floor=None):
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
    if floor is not None:
        # Too close to 0 for a bar of its own (the first bar holds them):
        # a line of the legend, a short stroke at 0.
        ax.plot([0.0, 0.0], [0.0, 0.0], color=FLOOR_COLOUR, linewidth=3,
                solid_capstyle="butt", label="%s at the floor p = 1/%d" % (
                    count_of(floor.at_floor, "record"), floor.limit + 1))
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


def plot_manhattan(table, p, q, fdr, q_name="q", floor=None):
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
    if floor is not None:
        # The records on this line had no hit in all their simulations: a
        # larger limit would place them higher, by their data.
        ax.axhline(-math.log10(floor.p), color=FLOOR_COLOUR, linestyle=":",
                   linewidth=1.5, zorder=0.5,
                   label="floor p = 1/%d: %s" % (floor.limit + 1, count_of(
                       floor.at_floor, "record")))
    if largest is not None or floor is not None:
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


def plot_top(table, q, top, q_name="q", floor=None):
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
        # A p-value at the floor is a bound, not an estimate.
        titles.append((ax, visible_units(name), "p = %g%s, %s = %g, change %.3g"
                       % (p, " (floor)" if floor is not None and
                          p == floor.p else "", q_name, q[index], change)))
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
    the false discovery rate, the top records and the table's floor (a
    floor.Floor, or None when the table shows none)."""

    def __init__(self, table, p, q, q_name, pi0, fdr, top, floor=None):
        self.table = table
        self.floor = floor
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
    ("pvalues.png", lambda r: plot_histogram(r.p, r.pi0, r.floor)),
    ("manhattan.png", lambda r: plot_manhattan(r.table, r.p, r.q, r.fdr,
                                               r.q_name, r.floor)),
    ("top.png", lambda r: plot_top(r.table, r.q, r.top, r.q_name, r.floor)),
)


def save_figure(writer, name, draw, results, software):
    """Draws a figure and writes it as the report file name; software goes
    into the PNG's metadata."""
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
                        metadata={"Software": software})
