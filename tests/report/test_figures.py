"""The three figures, read back as images, and the parts they are made of:
genome positions, the choice of top records, the points of a panel."""
import io
import os
import random

import numpy as np
import pytest

from conftest import (SOURCE_DIR, annotated, colour_mask, image,
                      not_white_share, read_qvalues, run_report,
                      table_of_pvalues)

# Figure sizes in pixels (width, height): 100 dots per inch.
HISTOGRAM = (640, 440)
MANHATTAN = (1200, 450)
PANEL = (360, 280)


def size(pixels):
    return pixels.shape[1], pixels.shape[0]


def make_report(tmp_path, table, *options, warned=False):
    done = run_report(list(options) + ["--out", tmp_path, "-"], stdin=table)
    assert done.returncode == 0, done.stderr
    if warned:
        assert done.stderr.startswith(b"trajectory_report: warning: ")
    else:
        assert done.stderr == b""
    return {name: image(tmp_path / name)
            for name in ("pvalues.png", "manhattan.png", "top.png")}


def scan_table(records, hits, chromosomes=("chr1", "chr2", "chr3"), seed=3):
    """Records along the genome: uniform p-values, and a few hits."""
    rng = random.Random(seed)
    rows = []
    for i in range(records):
        chrom = chromosomes[i * len(chromosomes) // records]
        p = "%.4g" % (rng.random() * 1e-4 if i % (records // hits) == 0
                      else rng.random())
        rows.append(("%s:%d:A>G" % (chrom, 1000 + 37 * i), p,
                     "\t".join("%d,%d" % (rng.randrange(5), 100)
                               for _ in range(3))))
    return annotated(rows)


def test_example_figures(tmp_path, module, example_annotated):
    figures = make_report(tmp_path, example_annotated)
    assert size(figures["pvalues.png"]) == HISTOGRAM
    assert size(figures["manhattan.png"]) == MANHATTAN
    assert size(figures["top.png"]) == (4 * PANEL[0], 3 * PANEL[1])
    for pixels in figures.values():
        assert not_white_share(pixels) > 0.02
    hist = figures["pvalues.png"]
    assert colour_mask(hist, module.BAR_COLOUR).sum() > 2000
    # pi0 as a line across the plot.
    assert colour_mask(hist, module.PI0_COLOUR).sum(axis=1).max() > 400
    manhattan = figures["manhattan.png"]
    for colour in module.CHROM_COLOURS:
        assert colour_mask(manhattan, colour).sum() > 200
    assert colour_mask(manhattan, module.THRESHOLD_COLOUR).sum(axis=1).max() \
        > 300


def columns_of(mask):
    found = np.flatnonzero(mask.any(axis=0))
    return found.min(), found.max()


def longest_run(row):
    """(first, last) of the longest run of True in a row."""
    best, start = (0, -1), None
    for i, v in enumerate(list(row) + [False]):
        if v and start is None:
            start = i
        elif not v and start is not None:
            if i - 1 - start > best[1] - best[0]:
                best = (start, i - 1)
            start = None
    return best


def plot_columns(pixels):
    """Columns of the left and right spines: the longest vertical black
    lines."""
    black = colour_mask(pixels, "#000000", 0.2)
    heights = np.array([np.subtract(*longest_run(column)[::-1])
                        for column in black.T])
    return columns_of((heights >= 0.9 * heights.max())[np.newaxis, :])


def test_histogram_bars_follow_the_pvalues(tmp_path, module):
    # p-values spread over [0, 1] fill the plot with bars; all of them in
    # the first bin give one bar, a twentieth of the plot wide.
    for name, pvalues, share in [
            ("spread", ["%.3f" % ((i + 0.5) / 200) for i in range(200)], 1),
            ("low", ["0.01"] * 200, 1 / 20), ("high", ["0.97"] * 200, 1 / 20)]:
        # Without a p-value above 0.5 pi0 = 1 is used, and said.
        pixels = make_report(tmp_path / name, table_of_pvalues(pvalues),
                             warned=name == "low")["pvalues.png"]
        left, right = plot_columns(pixels)
        bars = colour_mask(pixels, module.BAR_COLOUR)
        bar_left, bar_right = columns_of(bars)
        width = right - left
        assert (bar_right - bar_left) == pytest.approx(width * share, abs=3)
        if name == "high":
            assert bar_right == pytest.approx(right, abs=2)
        else:
            assert bar_left == pytest.approx(left, abs=2)
    # As a density, p-values from the null stand at pi0: here 50 of 200
    # spread over (0.5, 1], pi0 = 0.5, and the line lies on their bars.
    pvalues = ["0.01"] * 150 + ["%.4f" % (0.5 + (i + 0.5) / 100)
                                for i in range(50)]
    pixels = make_report(tmp_path / "half",
                         table_of_pvalues(pvalues))["pvalues.png"]
    left, right = plot_columns(pixels)
    across = colour_mask(pixels, module.PI0_COLOUR).sum(axis=1) > \
        (right - left) / 2
    null_bars = colour_mask(pixels, module.BAR_COLOUR)[:, (left + right) // 2:]
    top = np.flatnonzero(null_bars.any(axis=1))[0]
    assert np.flatnonzero(across).mean() == pytest.approx(top, abs=3)


def test_manhattan_colours_with_and_without_positions(tmp_path, module):
    light, dark = module.CHROM_COLOURS[1], module.CHROM_COLOURS[0]
    with_positions = make_report(tmp_path / "a", scan_table(600, 10))
    pixels = with_positions["manhattan.png"]
    assert size(pixels) == MANHATTAN
    assert colour_mask(pixels, dark).sum() > 200
    assert colour_mask(pixels, light).sum() > 200
    # One name without a position: every record drawn by its number, in one
    # colour.
    table = scan_table(600, 10).replace(b"\nchr1:1000:A>G", b"\nsite1", 1)
    assert b"site1|" in table
    without = make_report(tmp_path / "b", table)["manhattan.png"]
    assert colour_mask(without, dark).sum() > 200
    assert colour_mask(without, light).sum() == 0


def test_manhattan_line_only_with_discoveries(tmp_path, module):
    hits = make_report(tmp_path / "a", scan_table(600, 20))["manhattan.png"]
    assert colour_mask(hits, module.THRESHOLD_COLOUR).sum(axis=1).max() > 300
    # No q-value reaches 0.05 when every p-value is at least 0.5.
    none = make_report(tmp_path / "b", table_of_pvalues(
        ["%.3f" % (0.5 + i / 400) for i in range(200)]))["manhattan.png"]
    assert colour_mask(none, module.THRESHOLD_COLOUR).sum() == 0
    assert colour_mask(none, module.CHROM_COLOURS[0]).sum() > 200
    # pi0 = 0.08: q_bh decides, and 25 x 0.05 / 24 is above 0.05, though
    # q = 0.004 is far below it.
    small_pi0 = make_report(tmp_path / "c", table_of_pvalues(
        ["0.9"] + ["0.05"] * 24), warned=True)["manhattan.png"]
    assert colour_mask(small_pi0, module.THRESHOLD_COLOUR).sum() == 0
    assert colour_mask(small_pi0, module.CHROM_COLOURS[0]).sum() > 20


def test_zero_pvalue_figures(tmp_path, module, example_annotated):
    # -log10 0 is drawn at a ceiling, as triangles; the records with p = 0
    # are discoveries.
    lines = example_annotated.split(b"\n")
    for i in range(1, 41):
        head, rest = lines[i].split(b"\t", 1)
        lines[i] = head[:head.rfind(b"|")] + b"|0\t" + rest
    figures = make_report(tmp_path, b"\n".join(lines), warned=True)
    for pixels in figures.values():
        assert not_white_share(pixels) > 0.02
    manhattan = figures["manhattan.png"]
    # The top rows hold the triangles of the first colour, above the
    # threshold line.
    ceiling = manhattan[:90]
    assert colour_mask(ceiling, module.CHROM_COLOURS[0]).sum() > 100
    assert colour_mask(manhattan, module.THRESHOLD_COLOUR).sum() > 300


def panel_has_trajectory(pixels, module, row, column):
    cell = pixels[row * PANEL[1]:(row + 1) * PANEL[1],
                  column * PANEL[0]:(column + 1) * PANEL[0]]
    return colour_mask(cell, module.TRAJECTORY_COLOUR).sum() > 30


@pytest.mark.parametrize("records, top, grid, filled", [
    (20, "3", (3, 1), 3),
    (5, "12", (4, 2), 5),
    (30, "12", (4, 3), 12),
    (1, "12", (1, 1), 1),
])
def test_top_panels(tmp_path, module, records, top, grid, filled):
    rows = [("r%d" % i, "%.3f" % ((i + 1) / 40), "\t".join(
        "%d,%d" % (k * (i % 7 + 1), 100) for k in range(8)))
            for i in range(records)]
    # Up to 20 records, no p-value is above 0.5: pi0 = 1, and a warning.
    pixels = make_report(tmp_path, annotated(rows), "--top", top,
                         warned=records <= 20)["top.png"]
    columns, lines = grid
    assert size(pixels) == (columns * PANEL[0], lines * PANEL[1])
    for k in range(columns * lines):
        assert panel_has_trajectory(pixels, module, k // columns,
                                    k % columns) == (k < filled)


def test_empty_report_figures(tmp_path):
    figures = make_report(tmp_path, b"name\tt0\n")
    assert size(figures["pvalues.png"]) == HISTOGRAM
    assert size(figures["manhattan.png"]) == MANHATTAN
    assert size(figures["top.png"]) == PANEL
    for pixels in figures.values():
        assert not_white_share(pixels) > 0.001


def test_exotic_names_draw(tmp_path):
    # Dollar signs would make matplotlib read mathematics; control bytes,
    # invalid UTF-8 and long names must not break the titles.
    names = [b"$x^2$:1", b"a$b", b"\\frac{1}{2}", b"\x01\xff", b"n" * 200,
             b"\xe6\x9f\x93:5"]
    rows = [(n, "0.001", "1,10\t2,10") for n in names]
    figures = make_report(tmp_path, annotated(rows), warned=True)
    assert size(figures["top.png"]) == (4 * PANEL[0], 2 * PANEL[1])


def test_readme_figures_are_current(tmp_path, example_annotated):
    # The README shows examples/report; a fresh run must give the same
    # table and figures of the same size.
    stored = os.path.join(SOURCE_DIR, "examples", "report")
    fresh = make_report(tmp_path, example_annotated)
    assert read_qvalues(tmp_path) == read_qvalues(stored)
    for name, pixels in fresh.items():
        assert size(image(os.path.join(stored, name))) == size(pixels)


# The parts.

@pytest.mark.parametrize("name, expected", [
    (b"contig4:606865:C>G", (b"contig4", 606865)),
    (b"chr1:100", (b"chr1", 100)),
    (b"chr1:100-200", (b"chr1", 100)),
    (b"chr1:0100_x", (b"chr1", 100)),
    (b"scaffold 7:5|x", (b"scaffold 7", 5)),
    (b"chr1:12.5", None),
    (b"chr1:1e5", None),
    (b"chr1:100bp", None),
    (b"chr1:", None),
    (b":100", None),
    (b"chr1", None),
    (b"chr1:-5", None),
    (b"chr1:" + b"9" * 19, None),
    # trajectory_import's names: CHROM is all before POS, colons included.
    (b"HLA-A*01:01:01:01:50:G>A", (b"HLA-A*01:01:01:01", 50)),
    (b"HLA-A*01:01:01:02N:7:CT>C", (b"HLA-A*01:01:01:02N", 7)),
    (b"chrUn:KI270302v1:120:A>AT", (b"chrUn:KI270302v1", 120)),
    (b"2L:100:A>G", (b"2L", 100)),
    (b"a:b:c", None),
])
def test_parse_position(module, name, expected):
    assert module.parse_position(name) == expected


# Labels at the limit (16, as for header labels) less one, at it and past
# it; the text as shown, an escaped dollar sign being one character. A cut
# keeps as many whole characters or escapes from the start as leave room
# for the ellipsis: never more than the limit, never half an escape.
LABELS = [
    (b"a" * 15, "a" * 15),
    (b"a" * 16, "a" * 16),
    (b"a" * 17, "a" * 15 + "\u2026"),
    (b"$" * 15, "$" * 15),
    (b"$" * 16, "$" * 16),
    (b"$" * 17, "$" * 15 + "\u2026"),
    (b"a" * 14 + b"$b", "a" * 14 + "$b"),
    (b"a" * 14 + b"$bc", "a" * 14 + "$\u2026"),
    # Each invalid byte, or a sequence cut short, is one U+FFFD.
    (b"a" * 14 + b"\xff\xfe", "a" * 14 + "\ufffd" * 2),
    (b"a" * 15 + b"\xe6\x9f", "a" * 15 + "\ufffd"),
    (b"a" * 15 + b"\xff\xfe", "a" * 15 + "\u2026"),
    (b"\xe6\x9f\x93" * 16, "\u67d3" * 16),
    (b"\xe6\x9f\x93" * 17, "\u67d3" * 15 + "\u2026"),
    # Control characters are shown as escapes, kept or left out whole.
    (b"a" * 11 + b"\x01", "a" * 11 + "\\x01"),
    (b"a" * 12 + b"\x01", "a" * 12 + "\\x01"),
    (b"a" * 13 + b"\x01", "a" * 13 + "\u2026"),
    (b"a" * 11 + b"\tbc", "a" * 11 + "\\x09\u2026"),
    (b"a" * 9 + b"\xe2\x80\xa8b", "a" * 9 + "\\u2028b"),
    (b"a" * 10 + b"\xe2\x80\xa8b", "a" * 10 + "\u2026"),
    (b"\x7f" * 5, "\\x7F" * 3 + "\u2026"),
]


@pytest.mark.parametrize("raw, shown", LABELS, ids=range(len(LABELS)))
def test_display_name_cut(module, raw, shown):
    label = module.display_name(raw, 16)
    # Every dollar sign escaped, so that matplotlib reads no mathematics
    # and shows the text with the escapes read.
    assert "$" not in label.replace("\\$", "")
    assert label.replace("\\$", "$") == shown
    assert len(shown) <= 16


def test_titles_are_shortened_by_whole_escapes(module):
    # A name shortened in the middle to fit a width (here counted in
    # characters as shown) keeps whole escapes at both ends, as wide as
    # fits.
    def shown(label):
        return label.replace("\\$", "$")

    units = module.visible_units(b"chr\x01\x02:5:" + b"\x7f" * 20 + b"$A>G")
    boundaries = {len("".join(units[:k])) for k in range(len(units) + 1)}
    text = "".join(units)
    for width in range(1, len(text) + 1):
        fitted = shown(module.fit_text(units, width, lambda t: len(shown(t))))
        if width == len(text):
            assert fitted == text
            continue
        head, tail = fitted.split("\u2026")
        assert text.startswith(head) and text.endswith(tail)
        assert len(head) in boundaries
        assert len(text) - len(tail) in boundaries
        assert width - 6 < len(fitted) <= width


def read_table(module, table, top=12):
    parsed = module.Table(top)
    with io.BytesIO() as spool:
        parsed.read(io.BytesIO(table), spool)
        spooled = spool.getvalue()
    return parsed, spooled


def test_chromosomes_in_order_of_first_appearance(module):
    table = annotated([("chr2:300", "0.5", ""), ("chr1:50", "0.5", ""),
                       ("chr2:100", "0.5", ""), ("chrX:7", "0.5", ""),
                       ("chr1:10|x", "0.5", "")])
    parsed, spooled = read_table(module, table)
    assert parsed.has_positions
    assert list(parsed.chromosomes) == [b"chr2", b"chr1", b"chrX"]
    assert list(parsed.chrom_codes) == [0, 1, 0, 2, 1]
    assert list(parsed.positions) == [300, 50, 100, 7, 10]
    assert spooled == (b"chr2:300|0.5\nchr1:50|0.5\nchr2:100|0.5\nchrX:7|0.5\n"
                       b"chr1:10|x|0.5\n")
    table += b"no_position|0.5\n"
    parsed, _ = read_table(module, table)
    assert not parsed.has_positions
    assert len(parsed.positions) == 0


def test_genome_layout(module):
    # chr A spans 100..300, chr B 5..25; the gap is a tenth of the mean
    # span, (200 + 20) / 2 / 10 = 11.
    x, centres = module.genome_layout([0, 0, 1, 1, 0], [100, 300, 5, 25, 200],
                                      2)
    assert list(x) == [0.0, 200.0, 211.0, 231.0, 100.0]
    assert list(centres) == [100.0, 221.0]
    # Single records: each chromosome is one point, a gap of 1 apart.
    x, centres = module.genome_layout([0, 1, 2], [5, 5, 9], 3)
    assert list(x) == [0.0, 1.0, 2.0]


def test_top_records_smallest_first_ties_in_input_order(module):
    pvalues = ["0.5", "0.1", "0.1", "0.3", "0.1", "0.05", "0.1"]
    table = annotated([("r%d" % i, p, "%d,9" % i)
                       for i, p in enumerate(pvalues)])
    for top, expected in [(3, [5, 1, 2]), (4, [5, 1, 2, 4]),
                          (6, [5, 1, 2, 4, 6, 3]), (20, [5, 1, 2, 4, 6, 3, 0])]:
        parsed, _ = read_table(module, table, top)
        records = parsed.top_records()
        assert [r[0] for r in records] == expected
        assert [r[1] for r in records] == [b"r%d" % i for i in expected]
        assert [r[3] for r in records] == [b"%d,9" % i for i in expected]


def test_trajectory_points(module):
    fields = b"1,10\t0,0\t5\t2,4,extra\tx,3\t0,5\t3,0\tnan,4\t1,2\r"
    times, frequencies = module.trajectory_points(fields.rstrip(b"\r"))
    # Depth 0, an unreadable alt and a not-a-number are left out; a field
    # without a comma has depth = alt.
    assert times == [0, 2, 3, 5, 8]
    assert frequencies == [0.1, 1.0, 0.5, 0.0, 0.5]
    assert module.trajectory_points(b"") == ([], [])


def test_one_per_cell_keeps_the_top_point_of_every_cell(module):
    from matplotlib.transforms import Affine2D
    rng = np.random.default_rng(1)
    m = 20000
    x = rng.uniform(0, 50, m)
    y = rng.exponential(2, m)
    group = rng.integers(0, 3, m).astype(np.int8)
    # Data to pixels: 4 pixels per unit in x, 10 in y, shifted.
    transform = Affine2D().scale(4, 10).translate(30.3, 7.1)
    chosen = module.one_per_cell(x, y, group, transform, block=1500)
    cells = {}
    for i in range(m):
        key = (round((4 * x[i] + 30.3) * 2), round((10 * y[i] + 7.1) * 2),
               int(group[i]))
        cells[key] = i  # the last point drawn in the cell
    assert sorted(cells.values()) == list(chosen)


def test_discovery_threshold(module):
    # The last record's q is below the level and its p above it: no
    # discovery, at any level below its p.
    p = np.array([0.01, 0.2, 0.03, 0.5, 0.0, 0.07])
    q = np.array([0.04, 0.3, 0.05, 0.6, 0.0, 0.01])
    assert module.discovery_threshold(p, q, 0.05) == 0.03
    assert module.discovery_threshold(p, q, 0.01) == 0.0
    assert module.discovery_threshold(p, q, 0.07) == 0.07
    assert module.discovery_threshold(p, q, 1) == 0.5
    assert module.discovery_threshold(p[:4], q[:4], 0.039) is None


def test_top_ties_ranked_by_the_largest_change(module):
    # Equal p-values, the smallest of the table: the largest change in
    # alt/depth between two time points first, then input order; records
    # that leave the heap early must not come back.
    rows = [
        ("flat", "0.0001", "10,100\t10,100\t10,100"),
        ("small", "0.0001", "10,100\t20,100\t15,100"),
        ("large", "0.0001", "0,100\t50,100\t90,100"),
        ("better_p", "0.00005", "1,100\t1,100"),
        ("middle", "0.0001", "0,100\t40,100\t0,0"),
        ("middle_again", "0.0001", "40,100\t0,100"),
        ("worse_p", "0.5", "0,100\t100,100"),
        ("depth_0", "0.0001", "0,0\t5,0\t100,100"),
    ]
    table = annotated(rows)
    for top, expected in [
            (3, ["better_p", "large", "middle"]),
            (5, ["better_p", "large", "middle", "middle_again", "small"]),
            (8, ["better_p", "large", "middle", "middle_again", "small",
                 "flat", "depth_0", "worse_p"])]:
        parsed, _ = read_table(module, table, top)
        assert [r[1].decode() for r in parsed.top_records()] == expected
    assert [round(r[4], 6) for r in parsed.top_records()] == [
        0, 0.9, 0.4, 0.4, 0.1, 0, 0, 1]
    # Thousands of ties, more than are weighed at once, and a smaller
    # p-value among them: the largest changes win wherever they stand.
    rows = [("t%d" % i, "0.01", "0,9000\t%d,9000" % ((i * 7919) % 9000))
            for i in range(9000)]
    rows[5000] = ("best", "0.001", "0,1\t0,1")
    parsed, _ = read_table(module, annotated(rows), 4)
    assert [r[1] for r in parsed.top_records()] == [
        b"best", b"t4321", b"t8642", b"t3963"]


@pytest.mark.parametrize("labels, times, name", [
    (["t0", "t10", "t500"], [0, 10, 500], "t"),
    (["gen20", "gen40", "gen60"], [20, 40, 60], "gen"),
    (["0", "1.5", "3"], [0, 1.5, 3], "time point"),
    (["day_1_rep", "day_2_rep"], [1, 2], "day_N_rep"),
    # Not one number each, not the same text around them, not increasing:
    # the time points are categories.
    (["F30_rep1", "F30_rep2"], None, None),
    (["t0", "gen10"], None, None),
    (["t10", "t5"], None, None),
    (["t1", "t1"], None, None),
    (["base", "t1"], None, None),
    ([], None, None),
])
def test_time_axis(module, labels, times, name):
    assert module.time_axis(labels) == (times, name)


def draw_records(module, labels, records):
    """top.png of a table with the given header labels and (name, fields)
    records, all of p = 0.0001, as a figure."""
    parsed, _ = read_table(module, annotated(
        [(name, "0.0001", fields) for name, fields in records],
        header="name\t" + "\t".join(labels)), len(records))
    top = parsed.top_records()
    fig = module.plot_top(parsed, np.zeros(len(records)), top)
    fig.canvas.draw()
    return fig


def draw_top(module, labels, records, name=lambda i: "chr1:%d:A>G" % i):
    """top.png of a table with the given header labels, as a figure."""
    rng = random.Random(len(labels))
    rows = []
    for i in range(records):
        depths = [rng.randrange(50, 200) for _ in labels]
        rows.append((name(i), "\t".join(
            "%d,%d" % (d * (0.1 + 0.3 * t / len(labels)), d)
            for t, d in enumerate(depths))))
    return draw_records(module, labels, rows)


def shown_ticks(ax):
    """The x tick labels drawn: with text, and within the axis."""
    low, high = ax.get_xlim()
    return [label for loc, label in zip(ax.get_xticks(), ax.get_xticklabels())
            if label.get_text() and low <= loc <= high]


def frequency_axes(fig):
    # Each panel is an axes for alt/depth and a twin for the depth.
    return [ax for ax in fig.axes if ax.get_ylabel() != "depth"
            and ax.lines]


@pytest.mark.parametrize("count", [6, 189, 23920])
@pytest.mark.parametrize("numeric", [True, False], ids=["gen", "categories"])
def test_top_axes_readable(module, count, numeric):
    # Six generations 1 apart would get ticks at 1.5 and 4.5 if nothing kept
    # them whole.
    step = 1 if count == 6 else 20
    labels = (["gen%d" % (step * i + 1) for i in range(count)] if numeric
              else ["s%d_rep%d" % (i // 3, i % 3) for i in range(count)])
    # Long names too: the title must stay inside its panel.
    fig = draw_top(module, labels, 5, name=lambda i: "scaffold_%s:%d:ACGT>A"
                   % ("x" * 60, i))
    renderer = fig.canvas.get_renderer()
    panels = frequency_axes(fig)
    assert len(panels) == 5
    for k, ax in enumerate(panels):
        column, row = k % 4, k // 4
        left, right = column * PANEL[0], (column + 1) * PANEL[0]
        title = ax.title.get_window_extent(renderer)
        assert left <= title.x0 and title.x1 <= right
        assert title.y1 <= fig.bbox.height - row * PANEL[1]
        shown = shown_ticks(ax)
        boxes = sorted((t.get_window_extent(renderer) for t in shown),
                       key=lambda b: b.x0)
        assert 2 <= len(boxes) <= 7
        for a, b in zip(boxes, boxes[1:]):
            assert a.x1 < b.x0, "tick labels overlap"
        assert left <= boxes[0].x0 and boxes[-1].x1 <= right
        x = ax.lines[0].get_xdata()
        # Time points that are whole numbers get whole ticks.
        assert not numeric or all(float(t.get_text().replace("\u2212", "-"))
                                  % 1 == 0 for t in shown)
        if numeric:
            # Time points on their own numbers, named after the header.
            assert x[0] == 1 and x[-1] == step * (count - 1) + 1
            assert ax.get_xlabel() == "gen"
        else:
            assert x[0] == 0 and x[-1] == count - 1


# Header labels, and the axis a panel gets: the time points at their
# numbers (the x of each point) with the axis named, or labelled with the
# header's names (an axis without a name).
HEADER_AXES = [
    # Sample names carry numbers that are no times.
    (["NA12891", "NA12892"], ["NA12891", "NA12892"], ""),
    (["NA12878NIST"], ["NA12878NIST"], ""),
    (["HG00096", "HG00097", "HG00099"], ["HG00096", "HG00097", "HG00099"], ""),
    (["pool1", "pool2", "pool3"], ["pool1", "pool2", "pool3"], ""),
    (["rep_1", "rep_2"], ["rep_1", "rep_2"], ""),
    (["S1", "S2", "S3"], ["S1", "S2", "S3"], ""),
    # Times: a time word beside the number, or the number alone.
    (["gen0", "gen10", "gen20"], [0, 10, 20], "gen"),
    (["t500", "t1000", "t1500"], [500, 1000, 1500], "t"),
    (["F0", "F1", "F2", "F3"], [0, 1, 2, 3], "F"),
    (["Gen_0", "Gen_5"], [0, 5], "Gen"),
    (["E_coli_gen100", "E_coli_gen200"], [100, 200], "E_coli_gen"),
    (["day_1_rep", "day_2_rep"], [1, 2], "day_N_rep"),
    (["24h", "48h", "72h"], [24, 48, 72], "h"),
    (["passage 3", "passage 9"], [3, 9], "passage"),
    (["0", "1.5", "3"], [0, 1.5, 3], "time point"),
    # Numbers far from 0: every tick its own number, no offset.
    (["12891", "12892"], [12891, 12892], "time point"),
    (["gen10000", "gen10001", "gen10002", "gen10003"],
     [10000, 10001, 10002, 10003], "gen"),
]


@pytest.mark.parametrize("labels, axis, name", HEADER_AXES,
                         ids=[" ".join(c[0]) for c in HEADER_AXES])
def test_header_labels_make_the_time_axis(module, labels, axis, name):
    fields = "\t".join("%d,60" % (10 * t) for t in range(len(labels)))
    fig = draw_records(module, labels, [("chr1:5:A>G", fields)])
    (ax,) = frequency_axes(fig)
    assert ax.get_xlabel() == name
    assert ax.xaxis.get_offset_text().get_text() == ""
    ticks = [t.get_text() for t in shown_ticks(ax)]
    x = list(ax.lines[0].get_xdata())
    if name:
        assert x == axis
        low, high = ax.get_xlim()
        assert low < axis[0] and axis[-1] < high
        assert len(ticks) >= 2
        for text in ticks:
            value = float(text.replace("\u2212", "-"))
            assert low <= value <= high and text == "%g" % value
    else:
        assert x == list(range(len(labels)))
        assert ticks == axis


# Fields of one record, and the range its panel's alt/depth axis gets: from
# 0, at least 0.2 high, so that a change of one read is drawn small.
FREQUENCY_RANGES = [
    ("one read in 60", "0,60\t0,60\t1,60\t0,60", 0.2),
    ("none", "0,60\t0,60\t0,60", 0.2),
    ("a change of 0.1", "1,100\t5,100\t11,100", 0.2),
    ("a change of 0.3", "2,100\t15,100\t32,100", 0.32 * 1.05),
    ("a sweep", "0,50\t20,50\t50,50", 1.05),
]


@pytest.mark.parametrize("fields, top", [c[1:] for c in FREQUENCY_RANGES],
                         ids=[c[0] for c in FREQUENCY_RANGES])
def test_frequency_axis_has_a_floor(module, fields, top):
    fig = draw_records(module, ["t0", "t1", "t2", "t3"],
                       [("chr1:5:A>G", fields)])
    (ax,) = frequency_axes(fig)
    assert ax.get_ylim() == pytest.approx((0.0, top), abs=0.004)


@pytest.mark.parametrize("count", [6, 189, 23920])
def test_top_shows_the_depth(tmp_path, module, count):
    labels = ["t%d" % i for i in range(count)]
    fig = draw_top(module, labels, 2)
    path = tmp_path / "top.png"
    fig.savefig(path, dpi=module.DPI)
    pixels = image(path)
    for column in range(2):
        cell = pixels[:, column * PANEL[0]:(column + 1) * PANEL[0]]
        # The depth, 50 to 200 reads, fills a good part of each panel.
        assert colour_mask(cell, module.DEPTH_COLOUR, 0.03).sum() > 8000
    depth_axes = [ax for ax in fig.axes if ax not in frequency_axes(fig)]
    assert len(depth_axes) == 2


def test_manhattan_of_one_chromosome_has_a_position_axis(module):
    rows = [("2L:%d:A>G" % (1000000 + 5000 * i), "%.3f" % ((i + 1) / 61), "")
            for i in range(60)]
    parsed, _ = read_table(module, annotated(rows))
    p = np.frombuffer(parsed.pvalues)
    fig = module.plot_manhattan(parsed, p, p, 0.05)
    fig.canvas.draw()
    ax = fig.axes[0]
    assert ax.get_xlabel() == "position on 2L (Mb)"
    ticks = [float(t.get_text()) for t in shown_ticks(ax)]
    assert len(ticks) >= 3
    assert ticks[0] >= 0.99 and ticks[-1] <= 1.31
    # Its points stand at their positions.
    assert ax.get_xlim()[0] < 1000000 < 1295000 < ax.get_xlim()[1]


def test_manhattan_keeps_colon_contigs_apart(module):
    names = ["HLA-A*01:01:01:01", "HLA-A*01:01:01:02N", "HLA-B*07:02:01"]
    rows = [("%s:%d:G>A" % (names[i % 3], 10 * i + 1), "0.5", "")
            for i in range(9)]
    parsed, _ = read_table(module, annotated(rows))
    assert list(parsed.chromosomes) == [n.encode() for n in names]
    p = np.frombuffer(parsed.pvalues)
    fig = module.plot_manhattan(parsed, p, p, 0.05)
    fig.canvas.draw()
    assert [t.get_text() for t in fig.axes[0].get_xticklabels()] == [
        n.replace("*", "*") for n in names]


def test_changes_of_many_records_at_once(module):
    # The batch reading of ties gives what one record's reading gives,
    # whatever the fields hold; a batch of plain numbers alone is read at
    # once.
    plain = [b"0,100\t50,100\t90,100", b"10,100\t10,100", b"1,4\t0,0\t3,4",
             b"5,0\t7,0", b"2.5,10\t1e1,1e2\t+3,6", b"1e999,1\t1,2\t1,4",
             b"7,10"]
    odd = [b"1,10\t0,0\t5\t2,4,extra\tx,3\t0,5\t3,0\tnan,4\t1,2", b"",
           b"1,2\t", b"0x10,100\t1,100", b" 1,2\t1,4"]
    expected = [0.9, 0.0, 0.5, 0.0, 0.4, 0.25, 0.0]
    assert module.largest_changes(plain) == pytest.approx(expected)
    for batch in (plain + odd, odd, odd[:1] + plain):
        assert module.largest_changes(batch) == [
            module.largest_change(r) for r in batch]
    assert module.largest_changes([]) == []
