"""qvalues.tsv and the summary line: hand-worked tables, then larger ones
against a computation from the definition."""
import random

import pytest

from conftest import annotated, read_qvalues, run_report, table_of_pvalues

# p-values, then q_bh and q as written, then the summary line, then the
# warnings. Worked by hand: sort, m p(k) / k, running minimum from the
# largest p down; pi0 = min(1, #{p > 0.5} / (0.5 m)), or 1 when that is 0.
WARNING = "trajectory_report: warning: "
NO_PI0 = (WARNING + "no p-value is above 0.5, so Storey's estimate of pi0 is "
          "0, which would make every record a discovery; pi0 = 1 is used, and "
          "q is the Benjamini-Hochberg q_bh.\n")


def zeros_warning(zeros, m):
    return WARNING + (
        "%d record%s of %d %s p = 0, which trajectory_pvalue writes only when "
        "it skips the calculation (when run with arguments); they count as "
        "discoveries whatever their counts.\n" % (
            zeros, "" if zeros == 1 else "s", m,
            "has" if zeros == 1 else "have"))


def small_pi0_warning(pi0):
    return WARNING + (
        "pi0 = %s: most records depart from a low constant background, as a "
        "population's standing variation does, and q = pi0 q_bh is far below "
        "q_bh; discoveries are counted by q_bh, which does not rest on "
        "pi0.\n" % pi0)


BY_BH = " (Benjamini-Hochberg, as pi0 < 0.1)"


HAND_WORKED = {
    # Sorted 0.01 0.03 0.04 0.04 0.5 1: m p/k = .06 .09 .08 .06 .6 1, whose
    # running minimum from the top gives .06 to all four small ones. Only
    # p = 1 is above 0.5 (0.5 itself is not): pi0 = 1/3.
    "ties and p = 1": (
        ["0.01", "0.04", "0.03", "0.04", "0.5", "1"],
        ["0.06", "0.06", "0.06", "0.06", "0.6", "1"],
        ["0.02", "0.02", "0.02", "0.02", "0.2", "0.333333"],
        "6 records, pi0 = 0.333333, 4 with q <= 0.05", ""),
    # The tied pair has m p/k = 0.06 at rank 1 and 0.03 at rank 2; both
    # get 0.03. pi0 = 1 / 1.5.
    "a tie split by rank": (
        ["0.02", "0.9", "0.02"],
        ["0.03", "0.9", "0.03"],
        ["0.02", "0.6", "0.02"],
        "3 records, pi0 = 0.666667, 2 with q <= 0.05", ""),
    # Ranks 2..4 are all lifted to p(4) = 1; three above 0.5 caps pi0 at 1.
    "p = 1 twice": (
        ["1", "1", "0.9", "0.2"],
        ["1", "1", "1", "0.8"],
        ["1", "1", "1", "0.8"],
        "4 records, pi0 = 1, 0 with q <= 0.05", ""),
    # Zeros come from trajectory_pvalue's skip mode only: kept, and said.
    "zeros among others": (
        ["0", "0.8", "0", "0.6"],
        ["0", "0.8", "0", "0.8"],
        ["0", "0.8", "0", "0.8"],
        "4 records, pi0 = 1, 2 with q <= 0.05", zeros_warning(2, 4)),
    "one zero": (
        ["0.9", "0", "0.7"],
        ["0.9", "0", "0.9"],
        ["0.9", "0", "0.9"],
        "3 records, pi0 = 1, 1 with q <= 0.05", zeros_warning(1, 3)),
    # No p above 0.5: Storey's estimate is 0, which would make every q 0;
    # pi0 = 1 gives the Benjamini-Hochberg values.
    "one record below 0.5": (
        ["0.3"], ["0.3"], ["0.3"], "1 record, pi0 = 1, 0 with q <= 0.05",
        NO_PI0),
    "none above 0.5": (
        ["0.5", "0.01", "0.2", "0.04"],
        ["0.5", "0.04", "0.266667", "0.08"],
        ["0.5", "0.04", "0.266667", "0.08"],
        "4 records, pi0 = 1, 1 with q <= 0.05", NO_PI0),
    "a zero and none above 0.5": (
        ["0", "0.3"], ["0", "0.3"], ["0", "0.3"],
        "2 records, pi0 = 1, 1 with q <= 0.05",
        zeros_warning(1, 2) + NO_PI0),
    # One p above 0.5 in 25: pi0 = 0.08, below 0.1, so most records depart
    # from the background, and q_bh decides: 25 x 0.05 / 24 is above 0.05,
    # though q is far below it. 0.1 itself (one in 20) is not below it: q
    # decides.
    "small pi0": (
        ["0.9"] + ["0.05"] * 24, ["0.9"] + ["0.0520833"] * 24,
        ["0.072"] + ["0.00416667"] * 24,
        "25 records, pi0 = 0.08, 0 with q_bh <= 0.05" + BY_BH,
        small_pi0_warning("0.08")),
    "pi0 of 0.1": (
        ["0.9"] + ["0.05"] * 19, ["0.9"] + ["0.0526316"] * 19,
        ["0.09"] + ["0.00526316"] * 19,
        "20 records, pi0 = 0.1, 19 with q <= 0.05", ""),
    # Two of 100 at p = 1: pi0 = 0.04, and their q = 0.04 would count them.
    "p = 1 under a small pi0": (
        ["0.001"] * 49 + ["1"] + ["0.001"] * 49 + ["1"],
        ["0.00102041"] * 49 + ["1"] + ["0.00102041"] * 49 + ["1"],
        ["4.08163e-05"] * 49 + ["0.04"] + ["4.08163e-05"] * 49 + ["0.04"],
        "100 records, pi0 = 0.04, 98 with q_bh <= 0.05" + BY_BH,
        small_pi0_warning("0.04")),
    # pi0 = 0.2: q = 0.2 x 10 x 0.06 / 9 = 0.0133 for eight records of
    # p = 0.06, which are no discoveries at 0.05 whatever their q; the one
    # of p = 0.04 is.
    "p above the level": (
        ["0.9", "0.04"] + ["0.06"] * 8, ["0.9"] + ["0.0666667"] * 9,
        ["0.18"] + ["0.0133333"] * 9,
        "10 records, pi0 = 0.2, 1 with q <= 0.05", ""),
    "one record above 0.5": (
        ["0.7"], ["0.7"], ["0.7"], "1 record, pi0 = 1, 0 with q <= 0.05", ""),
    # Six significant digits out; the p-value text kept as read.
    "digits": (
        ["0.000123456789", "0.90", "1e-3", "+0.75"],
        ["0.000493827", "0.9", "0.002", "0.9"],
        ["0.000493827", "0.9", "0.002", "0.9"],
        "4 records, pi0 = 1, 2 with q <= 0.05", ""),
}


@pytest.mark.parametrize("case", sorted(HAND_WORKED))
def test_hand_worked_tables(tmp_path, case):
    pvalues, q_bh, q, summary, warnings = HAND_WORKED[case]
    done = run_report(["--out", tmp_path, "-"], stdin=table_of_pvalues(pvalues))
    assert done.returncode == 0, done.stderr
    assert done.stderr == warnings.encode()
    assert done.stdout == summary.encode() + b"\n"
    header, rows = read_qvalues(tmp_path)
    assert header == [b"name", b"p", b"q_bh", b"q"]
    assert rows == [[b"r%d" % i, p.encode(), a.encode(), b.encode()]
                    for i, (p, a, b) in enumerate(zip(pvalues, q_bh, q), 1)]


@pytest.mark.parametrize("fdr, found", [("0.04", 1), ("0.0399", 0),
                                        ("1", 4), ("0", 0), ("0.8", 4)])
def test_fdr_counts_q_at_most_the_level(tmp_path, fdr, found):
    # q = 0.04 (4 x 0.01, exact in binary) and three of 0.8.
    done = run_report(["--fdr", fdr, "--out", tmp_path, "-"],
                      stdin=table_of_pvalues(["0.01", "0.6", "0.7", "0.8"]))
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"4 records, pi0 = 1, %d with q <= %s\n" % (
        found, fdr.encode())


def test_names_kept_exactly(tmp_path):
    # The p-value follows the last bar before the first tab: names keep
    # their own bars, spaces and bytes that are not UTF-8; a record without
    # fields is valid; CR LF line ends are read like LF.
    names = [b"plain", b"with|bar|s", b"a b", b"\xff\xfe", b"site:1", b"x\ry"]
    rows = [(n, "0.5", "1,10") for n in names] + [(b"no_fields", "0.25", "")]
    table = annotated(rows).replace(b"\n", b"\r\n")
    done = run_report(["--out", tmp_path, "-"], stdin=table)
    assert done.returncode == 0, done.stderr
    _, got = read_qvalues(tmp_path)
    assert [r[0] for r in got] == names + [b"no_fields"]
    assert [r[1] for r in got] == [b"0.5"] * len(names) + [b"0.25"]


def test_header_alone_is_an_empty_report(tmp_path):
    for table in (b"name\tt0\tt1\n", b"name\tt0\tt1", b"\n"):
        out = tmp_path / ("out%d" % len(table))
        done = run_report(["--out", out, "-"], stdin=table)
        assert done.returncode == 0, done.stderr
        assert done.stdout == b"0 records, pi0 = 1, 0 with q <= 0.05\n"
        assert read_qvalues(out) == ([b"name", b"p", b"q_bh", b"q"], [])


def definition_qvalues(pvalues):
    """q_bh from the definition, sharing no code or order of work with the
    program: for each distinct threshold t, the estimated false discovery
    rate m t / #{p <= t}; a record's q_bh is the smallest estimate over
    thresholds at or above its p-value, capped at 1."""
    m = len(pvalues)
    thresholds = sorted(set(pvalues))
    at_most = {}
    ordered = sorted(pvalues)
    i = 0
    for t in thresholds:
        while i < m and ordered[i] <= t:
            i += 1
        at_most[t] = i
    best = {}
    running = float("inf")
    for t in reversed(thresholds):
        running = min(running, m * t / at_most[t])
        best[t] = min(1.0, running)
    count = sum(1 for p in pvalues if p > 0.5)
    pi0 = min(1.0, count / (0.5 * m)) or 1.0
    return [best[p] for p in pvalues], pi0


def definition_discoveries(pvalues, q_bh, pi0, fdr):
    """The records with p and the deciding q-value at most fdr: q_bh when
    pi0 is below 0.1, else q = pi0 q_bh; and the summary's words for it."""
    by_bh = pi0 < 0.1
    found = sum(1 for p, a in zip(pvalues, q_bh)
                if p <= fdr and (a if by_bh else pi0 * a) <= fdr)
    words = b"q_bh" if by_bh else b"q"
    return found, words, BY_BH.encode() if by_bh else b""


def check_against_definition(tmp_path, table, fdr=0.05):
    done = run_report(["--fdr", fdr, "--out", tmp_path, "-"], stdin=table)
    assert done.returncode == 0, done.stderr
    _, rows = read_qvalues(tmp_path)
    pvalues = [float(r[1]) for r in rows]
    expected, pi0 = definition_qvalues(pvalues)
    for row, want in zip(rows, expected):
        assert float(row[2]) == pytest.approx(want, rel=6e-6, abs=1e-300)
        assert float(row[3]) == pytest.approx(pi0 * want, rel=6e-6,
                                              abs=1e-300)
    found, words, note = definition_discoveries(pvalues, expected, pi0, fdr)
    assert done.stdout == b"%d records, pi0 = %g, %d with %s <= %g%s\n" % (
        len(rows), pi0, found, words, fdr, note)
    return rows, pi0, found


def test_large_table_against_definition(tmp_path):
    # 4000 records: a uniform null with p-values on a coarse grid (many
    # ties), exact 0s and 1s, and a block of hits, in shuffled order.
    rng = random.Random(5)
    pvalues = (["%.3f" % rng.random() for _ in range(3000)]
               + ["1"] * 400 + ["0"] * 50
               + ["%.3g" % (rng.random() ** 4 * 0.01) for _ in range(550)])
    rng.shuffle(pvalues)
    rows, pi0, found = check_against_definition(tmp_path,
                                                table_of_pvalues(pvalues))
    assert [r[1].decode() for r in rows] == pvalues
    assert 0.5 < pi0 < 1 and 400 < found < 1000


def test_small_pi0_table_against_definition(tmp_path):
    # Germline-like: most records far from a constant background, 150 of
    # 4000 above 0.5 (100 of them at p = 1), pi0 = 0.075. No record of
    # p = 1 is a discovery, and there are no more discoveries than records
    # at p <= 0.05.
    rng = random.Random(7)
    pvalues = (["%.3f" % (0.5 + rng.random() / 2.01) for _ in range(50)]
               + ["1"] * 100
               + ["%.3g" % (rng.random() ** 4 * 0.001) for _ in range(1000)]
               + ["%.3g" % (rng.random() * 0.2) for _ in range(2850)])
    rng.shuffle(pvalues)
    rows, pi0, found = check_against_definition(tmp_path,
                                                table_of_pvalues(pvalues))
    assert pi0 == 0.075
    assert 0 < found <= sum(1 for p in pvalues if float(p) <= 0.05)
    at_one = [r for r in rows if r[1] == b"1"]
    assert len(at_one) == 100
    assert all(r[3] == b"0.075" for r in at_one)


def test_example_table_against_definition(tmp_path, example_annotated):
    rows, pi0, found = check_against_definition(tmp_path, example_annotated)
    assert len(rows) == 300
    # The example's names and p-values, in order, as trajectory_pvalue
    # wrote them.
    written = [line.split(b"\t", 1)[0]
               for line in example_annotated.split(b"\n")[1:-1]]
    assert [r[0] + b"|" + r[1] for r in rows] == written


def test_skip_mode_table_is_refused(tmp_path, example_skip):
    # Every record a discovery, with every p-value 0, would be no report at
    # all: the table is refused and the directory not made.
    done = run_report(["--out", tmp_path / "out", "-"], stdin=example_skip)
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr == (
        b"trajectory_report: error: every p-value is 0: trajectory_pvalue "
        b"skipped the calculation (it was run with arguments); run it without "
        b"arguments for p-values.\n")
    assert not (tmp_path / "out").exists()
