"""The simulation limit's floor: learned from the table, said on standard
error when it decides the discoveries, marked in the figures, and the
records it held refined at a larger limit and merged back, which in
record-stream mode gives the table of one run at that limit byte for byte."""
import os
import subprocess

import numpy as np
import pytest

from conftest import (annotated, colour_mask, image, read_qvalues,
                      run_report, setting)

PVALUE = setting("TP_PVALUE")
BIN = os.path.dirname(PVALUE)
FLOOR = "%g" % (1 / 10001)


def floor_module(module):
    """trajreport.floor, which the program loaded as a module can import."""
    import importlib
    return importlib.import_module("trajreport.floor")


@pytest.mark.parametrize("text, limit", [
    ("9.999e-05", 10000),
    ("0.00990099", None),        # 1/101: a limit of 100, below the least
    ("0.00980392", 101),
    ("0.00019996", 5000),
    ("9.99999e-07", 1000000),
    # Six digits no longer tell neighbouring limits apart: the round one.
    ("1e-07", 10000000),
    ("1e-08", 100000000),
    ("1e-09", 1000000000),
    ("3.33333e-08", 30000000),
    ("0.0003", None),            # no 1/(N + 1) is written so
    ("0.5", None),
    ("1", None),
    ("0", None),
])
def test_the_limit_of_a_floor(module, text, limit):
    assert floor_module(module).limit_of_floor(float(text)) == limit


@pytest.mark.parametrize("pvalues, limit, at_floor", [
    ([FLOOR, FLOOR, "0.5", "0.02"], 10000, 2),
    # One record at a round limit's floor is the floor.
    ([FLOOR, "0.5"], 10000, 1),
    (["0.00019996", "0.5"], 5000, 1),
    # One at the floor of a limit no one sets (4321) could be a record
    # that stopped early there; two make it a floor.
    (["0.000231374", "0.5"], None, None),
    (["0.000231374", "0.000231374", "0.5"], 4321, 2),
    # The smallest p-value is no 1/(N + 1): no floor, however many share it.
    (["0.0003", "0.0003", "0.5"], None, None),
    ([], None, None),
])
def test_the_floor_of_a_table(module, pvalues, limit, at_floor):
    floor = floor_module(module).find_floor(
        np.array([float(p) for p in pvalues] or [], dtype=np.float64))
    if limit is None:
        assert floor is None
    else:
        assert (floor.limit, floor.at_floor) == (limit, at_floor)


def counts_table(records, strong, seed=7, timepoints=8):
    """Records at a background frequency of 0.005, which
    trajectory_pvalue's null model takes them to have, and records
    numbered in strong rising to 0.6."""
    rng = np.random.default_rng(seed)
    lines = [b"name\t" + b"\t".join(b"gen%d" % (10 * i)
                                    for i in range(timepoints))]
    for i in range(records):
        depth = rng.integers(60, 140, timepoints)
        if i in strong:
            alt = (np.linspace(0, 0.6, timepoints) * depth).astype(int)
        else:
            alt = rng.binomial(depth, 0.005)
        lines.append(b"chr2:%d:C>T\t" % (1000 + 37 * i) + b"\t".join(
            b"%d,%d" % (a, d) for a, d in zip(alt, depth)))
    return b"\n".join(lines) + b"\n"


def pvalues_of(table, mode="record", limit=None):
    env = dict(os.environ, TRAJECTORY_PVALUE_STREAMS=mode)
    env.pop("TRAJECTORY_PVALUE_MAX_SIMULATIONS", None)
    if limit is not None:
        env["TRAJECTORY_PVALUE_MAX_SIMULATIONS"] = str(limit)
    done = subprocess.run([PVALUE], input=table, capture_output=True,
                          env=env, check=True, timeout=600)
    return done.stdout


@pytest.fixture(scope="module")
def genome_like():
    """20000 records, three of them at the floor of 10000 simulations:
    their q-value is 20000 / (3 * 10001), so none is a discovery."""
    counts = counts_table(20000, {4000, 11000, 15000})
    return counts, pvalues_of(counts)


def report_lines(done):
    assert done.returncode == 0, done.stderr
    return done.stderr.decode().splitlines()


def test_the_floor_that_decides_is_told(tmp_path, genome_like):
    counts, table = genome_like
    (tmp_path / "table.tsv").write_bytes(table)
    done = run_report(["--out", "r", "table.tsv"], cwd=tmp_path)
    assert done.stdout == b"20000 records, pi0 = 1, 0 with q <= 0.05\n"
    lines = report_lines(done)
    assert lines[0] == (
        "trajectory_report: warning: 3 of 20000 records are at the floor of "
        "10000 simulations, p = 9.999e-05 = 1/10001; the smallest q the "
        "floor allows is 0.6666, above 0.05: none of them can be a "
        "discovery, however extreme its counts, the limit decides.")
    # q = 20000 p / 3 reaches 0.05 at p = 7.5e-6, 1/133334.
    assert lines[1] == (
        "trajectory_report: a limit of at least 133333 simulations would "
        "let a p-value of the floor's order pass "
        "(TRAJECTORY_PVALUE_MAX_SIMULATIONS=1000000, say)")
    held = table.count(b"\n") - 1 - sum(
        1 for line in table.split(b"\n")[1:-1]
        if float(line.split(b"\t")[0].rsplit(b"|", 1)[1]) > 101 / 10001)
    assert lines[2] == (
        "trajectory_report: to refine the %d records the limit held, exact "
        "for a table made with TRAJECTORY_PVALUE_STREAMS=record:" % held)
    assert lines[3:] == [
        "trajectory_report:   trajectory_report --floor-records table.tsv "
        "> floor.tsv",
        "trajectory_report:   TRAJECTORY_PVALUE_STREAMS=record "
        "TRAJECTORY_PVALUE_MAX_SIMULATIONS=1000000 trajectory_pvalue "
        "< floor.tsv > refined.tsv",
        "trajectory_report:   trajectory_report --merge-refined refined.tsv "
        "table.tsv > merged.tsv",
    ]

    # The commands as printed, on the programs of this build: the merged
    # table is the one a whole run at 10^6 gives, to the byte, and its
    # floor records are discoveries now.
    script = "set -e -o pipefail\n" + "\n".join(
        line[len("trajectory_report:   "):] for line in lines[3:]) + "\n"
    env = dict(os.environ, PATH="%s:/usr/bin:/bin" % BIN)
    env.pop("TRAJECTORY_PVALUE_MAX_SIMULATIONS", None)
    subprocess.run(["bash", "-c", script], cwd=tmp_path, env=env, check=True,
                   capture_output=True, timeout=600)
    whole = pvalues_of(counts, limit=1000000)
    # The three rising records ran all 10^6 simulations without a hit.
    assert whole.count(b"|9.99999e-07\t") == 3
    assert (tmp_path / "merged.tsv").read_bytes() == whole
    assert (tmp_path / "merged.tsv").read_bytes() != table
    again = run_report(["--out", "r2", "merged.tsv"], cwd=tmp_path)
    assert again.stdout == b"20000 records, pi0 = 1, 3 with q <= 0.05\n"


def test_the_floor_marks_the_figures(tmp_path, genome_like, module):
    _, table = genome_like
    done = run_report(["--out", tmp_path, "-"], stdin=table)
    assert done.returncode == 0
    import importlib
    floor_colour = importlib.import_module("trajreport.figures").FLOOR_COLOUR
    # The line across the Manhattan plot, the note on the histogram.
    for name, least in (("manhattan.png", 500), ("pvalues.png", 20)):
        assert colour_mask(image(tmp_path / name), floor_colour).sum() > \
            least, name
    # Without a floor, nothing of its colour.
    rows = [("r%d" % i, "%g" % (0.2 + i / 100), "1,10\t2,10") for i in range(50)]
    plain = tmp_path / "plain"
    done = run_report(["--out", plain, "-"], stdin=annotated(rows))
    assert (done.returncode, done.stderr) == (0, b"")
    for name in ("manhattan.png", "pvalues.png"):
        assert colour_mask(image(plain / name), floor_colour).sum() == 0, name


def test_floor_records_in_top_titles(module):
    import io
    import tempfile
    table = module.Table(4)
    text = annotated([("a", FLOOR, "0,10\t9,10"), ("b", FLOOR, "0,10\t5,10"),
                      ("c", "0.002", "0,10\t1,10")])
    with tempfile.TemporaryFile() as spool:
        table.read(io.BytesIO(text), spool)
    p = np.frombuffer(table.pvalues)
    floor = floor_module(module).find_floor(p)
    fig = module.plot_top(table, p, table.top_records(), "q", floor)
    titles = [ax.get_title().split("\n")[1] for ax in fig.axes
              if ax.get_title()]
    assert titles[0].startswith("p = 9.999e-05 (floor), ")
    assert titles[1].startswith("p = 9.999e-05 (floor), ")
    assert titles[2].startswith("p = 0.002, ")


# (case, p-values, the lines of standard error, each "" when silent).
def few(n, p):
    return [p] * n


SILENT_CASES = [
    # Four records at the floor among forty: q = 40 p / 4 = 0.001.
    ("the floor passes, and so does every record it held",
     few(4, FLOOR) + few(36, "0.6")),
    ("no floor: the smallest p-value is no 1/(N + 1)",
     ["0.0003"] + few(99, "0.7")),
    ("no floor in a table of p = 1", few(10, "1")),
]


@pytest.mark.parametrize("pvalues", [c[1] for c in SILENT_CASES],
                         ids=[c[0] for c in SILENT_CASES])
def test_silent_when_the_floor_does_not_decide(tmp_path, pvalues):
    rows = [("r%d" % i, p, "1,10\t2,10") for i, p in enumerate(pvalues)]
    done = run_report(["--out", tmp_path, "-"], stdin=annotated(rows))
    assert (done.returncode, done.stderr) == (0, b"")


def test_the_floor_passes_but_the_limit_decides_others(tmp_path):
    # 20 records at the floor among 5000 pass (q about 5000 p / 20 =
    # 0.025); of the 200 others that ran all 10000 simulations with 1 to 50
    # hits, those of the larger p-values do not, and a larger limit could
    # change which pass.
    pvalues = few(20, FLOOR) + ["%g" % ((h + 1) / 10001) for h in range(1, 51)
                                for _ in range(4)] + few(4780, "0.6")
    rows = [("r%d" % i, p, "1,10\t2,10") for i, p in enumerate(pvalues)]
    done = run_report(["--out", tmp_path, "-"], stdin=annotated(rows))
    lines = report_lines(done)
    _, rows = read_qvalues(tmp_path)
    found = [float(q) <= 0.05 for _, _, _, q in rows]
    assert 20 < sum(found) < 220 and all(found[:20])
    assert lines[0] == (
        "trajectory_report: warning: 20 of 5000 records are at the floor of "
        "10000 simulations, p = 9.999e-05 = 1/10001 and pass (q = %s), but "
        "%d of the 220 records that may have run all 10000 simulations "
        "(p <= 0.010099) do not: the limit set their p-values coarsely, and "
        "decides which of them are discoveries." % (
            rows[0][3].decode(), 220 - sum(found)))
    assert lines[1] == (
        "trajectory_report: to refine the 220 records the limit held, exact "
        "for a table made with TRAJECTORY_PVALUE_STREAMS=record:")
    # The table came from standard input: the commands name it TABLE.
    assert lines[2] == ("trajectory_report:   trajectory_report "
                        "--floor-records TABLE > floor.tsv")
    assert "TRAJECTORY_PVALUE_MAX_SIMULATIONS=1000000 " in lines[3]


def test_refining_in_shared_mode_is_not_exact(tmp_path, genome_like):
    # In the shared mode a record's words follow the records before it, so
    # the records after one that runs longer get other p-values: the two
    # steps do not give the whole run's table. The man page says so.
    counts, _ = genome_like
    table = pvalues_of(counts, mode="shared")
    floor = run_report(["--floor-records", "-"], stdin=table)
    assert floor.returncode == 0, floor.stderr
    refined = pvalues_of(floor.stdout, mode="shared", limit=1000000)
    (tmp_path / "refined.tsv").write_bytes(refined)
    merged = run_report(["--merge-refined", tmp_path / "refined.tsv", "-"],
                        stdin=table)
    assert merged.returncode == 0, merged.stderr
    assert merged.stdout != pvalues_of(counts, mode="shared", limit=1000000)


TABLE = annotated([("a", FLOOR, "0,10\t9,10"), ("b", "0.5", "1,10\t1,10"),
                   ("c", FLOOR, "0,10\t8,10"), ("d", "0.002", "0,10\t2,10"),
                   ("e", "0.02", "0,10\t2,10")])


def test_floor_records_are_the_ones_the_limit_held(tmp_path):
    done = run_report(["--floor-records", "-"], stdin=TABLE)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (b"name\tt0\tt1\tt2\na\t0,10\t9,10\nc\t0,10\t8,10\n"
                           b"d\t0,10\t2,10\n")
    assert done.stderr == (
        b"trajectory_report: 3 records of 5 written, those that may have run "
        b"all 10000 simulations (p <= 0.010099); 2 at the floor p = "
        b"9.999e-05\n")
    # From a file, the same; --limit says the limit where the table cannot.
    (tmp_path / "t.tsv").write_bytes(TABLE)
    assert run_report(["--floor-records", "t.tsv"],
                      cwd=tmp_path).stdout == done.stdout
    held = run_report(["--floor-records", "--limit", "100000", "t.tsv"],
                      cwd=tmp_path)
    assert held.stdout == b"name\tt0\tt1\tt2\na\t0,10\t9,10\nc\t0,10\t8,10\n"


def test_merging_puts_refined_lines_in_place(tmp_path):
    refined = b"name\tt0\tt1\tt2\na|1e-06\t0,10\t9,10\nd|0.0015\t0,10\t2,10\n"
    (tmp_path / "refined.tsv").write_bytes(refined)
    done = run_report(["--merge-refined", tmp_path / "refined.tsv", "-"],
                      stdin=TABLE)
    assert done.returncode == 0, done.stderr
    assert done.stdout == TABLE.replace(b"a|" + FLOOR.encode(),
                                        b"a|1e-06").replace(b"d|0.002",
                                                            b"d|0.0015")
    assert done.stderr == (b"trajectory_report: 2 records of 5 replaced by "
                           b"their refined lines\n")


@pytest.mark.parametrize("args, stdin, status, message", [
    (["--floor-records", "-"], annotated([("a", "0.0003", "1,2")]), 1,
     "trajectory_report: error: standard input: cannot tell the simulation "
     "limit the table was made with (the smallest p-value, 0.0003, is not "
     "1/(N + 1) for a limit N shared by several records); give it with "
     "--limit N."),
    (["--floor-records", "-"], b"name\tt0\na\t1,2\n", 1,
     'trajectory_report: error: standard input, line 2: the name has no "|" '
     "followed by a p-value."),
    (["--merge-refined", "refined.tsv", "-"], TABLE, 1,
     'trajectory_report: error: refined.tsv, line 3: the record "zz" is not '
     "in standard input after the ones before it: not a refined table of its "
     "records, in its order."),
    (["--merge-refined", "backwards.tsv", "-"], TABLE, 1,
     'trajectory_report: error: backwards.tsv, line 3: the record "a" is not '
     "in standard input after the ones before it: not a refined table of its "
     "records, in its order."),
    (["--merge-refined", "absent.tsv", "-"], TABLE, 1,
     "trajectory_report: error: cannot read absent.tsv: No such file or "
     "directory."),
    (["--floor-records", "--out", "r", "-"], TABLE, 1,
     "trajectory_report: error: --out does not go with --floor-records."),
    (["--merge-refined", "refined.tsv", "--limit", "1000", "-"], TABLE, 1,
     "trajectory_report: error: --limit does not go with --merge-refined."),
    (["--limit", "1000", "-"], TABLE, 1,
     "trajectory_report: error: --limit does not go with a report; it goes "
     "with --floor-records."),
    (["--floor-records", "--merge-refined", "refined.tsv", "-"], TABLE, 1,
     "trajectory_report: error: --floor-records and --merge-refined are two "
     "steps; give one."),
    (["--floor-records", "--limit", "100", "-"], TABLE, 1,
     'trajectory_report: error: --limit needs a whole number from 101 to '
     '1000000000, not "100".'),
    (["--merge-refined", "-", "-"], TABLE, 1,
     "trajectory_report: error: the table and the refined table cannot both "
     "come from standard input."),
])
def test_refining_errors(tmp_path, args, stdin, status, message):
    (tmp_path / "refined.tsv").write_bytes(
        b"name\tt0\tt1\tt2\na|1e-06\t0,10\t9,10\nzz|0.1\t1,2\n")
    (tmp_path / "backwards.tsv").write_bytes(
        b"name\tt0\tt1\tt2\nc|1e-06\t0,10\t8,10\na|1e-06\t0,10\t9,10\n")
    done = run_report(args, stdin=stdin, cwd=tmp_path)
    assert done.returncode == status
    assert done.stderr.decode().splitlines()[-1] == message
    assert not (tmp_path / "r").exists()


def test_refined_table_to_a_full_disk(tmp_path):
    with open("/dev/full", "wb") as full:
        done = run_report(["--floor-records", "-"], stdin=TABLE, stdout=full)
    assert done.returncode == 2
    assert done.stderr == (b"trajectory_report: error: cannot write the "
                           b"output: No space left on device.\n")


def test_help_tells_the_refinement_and_the_debug_variable():
    done = run_report(["--help"])
    text = " ".join(done.stdout.decode().split())
    for words in ["trajectory_report --floor-records [--limit N] FILE",
                  "trajectory_report --merge-refined REFINED FILE",
                  "TRAJECTORY_PVALUE_MAX_SIMULATIONS",
                  "TRAJECTORY_PVALUE_STREAMS=record, the merged table is "
                  "byte for byte", "in the shared mode it is not",
                  "TRAJECTORY_REPORT_DEBUG=1 adds Python's traceback"]:
        assert words in text


def readme_block(marker):
    """The lines of the ```sh block after the README line beginning
    "<!-- marker"."""
    with open(os.path.join(setting("TP_SOURCE_DIR"), "README.md")) as f:
        lines = f.read().split("\n")
    start = next(i for i, line in enumerate(lines)
                 if line.startswith("<!-- " + marker))
    opening = lines.index("```sh", start)
    return "\n".join(lines[opening + 1:lines.index("```", opening)]) + "\n"


def test_the_readme_recipe_as_written(tmp_path, genome_like):
    counts, _ = genome_like
    (tmp_path / "table.tsv").write_bytes(counts)
    env = dict(os.environ, PATH="%s:/usr/bin:/bin" % BIN)
    for name in ("TRAJECTORY_PVALUE_STREAMS",
                 "TRAJECTORY_PVALUE_MAX_SIMULATIONS"):
        env.pop(name, None)
    done = subprocess.run(["bash", "-e", "-c", readme_block("refine recipe")],
                          cwd=tmp_path, env=env, capture_output=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "merged.tsv").read_bytes() == \
        pvalues_of(counts, limit=1000000)
    assert done.stdout == b"20000 records, pi0 = 1, 3 with q <= 0.05\n"
    assert sorted(os.listdir(tmp_path / "scan")) == [
        "manhattan.png", "pvalues.png", "qvalues.tsv", "top.png"]


def test_the_man_page_tells_the_recipe_and_its_limits():
    import re
    page = os.path.join(setting("TP_BUILD_DIR"), "src", "report",
                        "trajectory_report.1")
    done = subprocess.run(["groff", "-man", "-ww", "-Tutf8", page],
                          capture_output=True,
                          env=dict(os.environ, LC_ALL="C.UTF-8"))
    assert (done.returncode, done.stderr) == (0, b"")
    text = re.sub(".\x08", "", done.stdout.decode())
    text = " ".join(text.replace("\u2010", "-").replace("\u2212", "-")
                    .replace("-\n", "").split())
    for words in ["THE SIMULATION LIMIT", "--floor-records", "--limit N",
                  "--merge-refined REFINED", "TRAJECTORY_REPORT_DEBUG",
                  "the merged table is byte for byte the table of one run",
                  "Refining is exact only in record-stream mode",
                  "a larger limit changes the p-values of the records after "
                  "a floor record"]:
        assert words in text, words


def test_no_refining_past_the_largest_limit(tmp_path):
    # Two records at the floor of 10^9 among 1000, at a false discovery
    # rate of 10^-9, would need a limit of about 5 * 10^11: none runs that,
    # and no command is offered.
    pvalues = few(2, "%g" % (1 / 1000000001)) + few(998, "0.7")
    rows = [("r%d" % i, p, "") for i, p in enumerate(pvalues)]
    done = run_report(["--out", tmp_path, "--fdr", "1e-9", "-"],
                      stdin=annotated(rows))
    lines = report_lines(done)
    assert len(lines) == 3
    assert lines[0].startswith("trajectory_report: warning: 2 of 1000 "
                               "records are at the floor of 1000000000 "
                               "simulations, p = 1e-09 = 1/1000000001;")
    assert lines[1].startswith("trajectory_report: a p-value of the floor's "
                               "order would pass only from a limit of ")
    assert lines[2] == ("trajectory_report: the table's limit is the largest "
                        "trajectory_pvalue runs; nothing refines it")
