"""Bad input, bad command lines and failed reads and writes: the message,
the exit status, and a report directory left as it was."""
import os
import resource
import subprocess

import pytest

from conftest import annotated, listing, run_report, setting, table_of_pvalues

GOOD = b"name\tt0\nA|0.75\t1,2\n"
ERROR = b"trajectory_report: error: "
# What the first record line without a p-value adds: most often the table
# was never annotated.
HINT = ('; is this a table without p-values? Run trajectory_pvalue on it '
        'first, as in trajectory_pvalue < TABLE | trajectory_report -')

BAD_INPUT = [
    # (input, message)
    (b"", 'line 1: no header line (the input is empty)'),
    (b"name\tt0\nrec1\t1,2\n",
     'line 2: the name has no "|" followed by a p-value' + HINT),
    # trajectory_import's output as it comes.
    (b"name\tgen0\tgen10\n2L:100:A>G\t0,99\t5,100\n2L:200:C>T\t1,98\t0,97\n",
     'line 2: the name has no "|" followed by a p-value' + HINT),
    (b"name\tt0\nrec1", 'line 2: the name has no "|" followed by a p-value'
     + HINT),
    (b"name\tt0\nA|0.5\t1,2\nB\t1,2\n",
     'line 3: the name has no "|" followed by a p-value'),
    (b"name\tt0\nA|0.5\t1,2\nB", 'line 3: the name has no "|" followed by '
     'a p-value'),
    # An empty line is a record with no name and no bar.
    (b"name\tt0\nA|0.5\n\nB|0.5\n",
     'line 3: the name has no "|" followed by a p-value'),
    # The bar must come before the first tab.
    (b"name\tt0\nA\t1,2|0.5\n",
     'line 2: the name has no "|" followed by a p-value' + HINT),
] + [
    (b"name\tt0\nA|0.5\t1,2\nB|" + text + b"\t1,2\n",
     'line 3: the p-value "%s" is not a number in [0, 1]' % shown)
    for text, shown in [
        (b"abc", "abc"), (b"", ""), (b"nan", "nan"), (b"NaN", "NaN"),
        (b"inf", "inf"), (b"-inf", "-inf"), (b"-0.1", "-0.1"),
        (b"1.5", "1.5"), (b"1.0000001", "1.0000001"), (b"1e1", "1e1"),
        (b"1e999", "1e999"), (b"0.5x", "0.5x"), (b" 0.5", " 0.5"),
        (b"0.5 ", "0.5 "), (b"0x1p-2", "0x1p-2"), (b"0.1_0", "0.1_0"),
        (b"0,5", "0,5"), (b".", "."), (b"1e", "1e"), (b"--1", "--1"),
        (b"0.5\r", "0.5\\x0D"), (b"0.5\xff", "0.5\\xFF"),
        (b"9" * 45, "9" * 40 + "..."),
    ]
] + [
    # A CR LF line end is taken off once, not twice.
    (b"name\tt0\r\nA|0.5\r\r\n",
     'line 2: the p-value "0.5\\x0D" is not a number in [0, 1]'),
    # p = 0 comes only from trajectory_pvalue's skip mode: a table of
    # nothing else has no p-values at all.
    (b"name\tt0\nA|0\t1,2\nB|0.0\t1,2\nC|0e5\n",
     "every p-value is 0: trajectory_pvalue skipped the calculation (it was "
     "run with arguments); run it without arguments for p-values"),
    # Found after many good lines, with the line counted from the header.
    (table_of_pvalues(["0.5"] * 1500) + b"bad|2\t1,1\n",
     'line 1502: the p-value "2" is not a number in [0, 1]'),
]


def expect_untouched(run, tmp_path, check):
    """Runs run(out_dir) twice, and check(result, out_dir) on each: into a
    directory holding a file of its own and one named like an output, which
    must stay as they were, and into a missing directory below a missing
    one, which must not appear."""
    existing = tmp_path / "existing"
    existing.mkdir()
    (existing / "keep.txt").write_bytes(b"mine\n")
    (existing / "qvalues.tsv").write_bytes(b"old report\n")
    before = listing(existing)
    check(run(existing), existing)
    assert listing(existing) == before
    missing = tmp_path / "missing" / "deeper"
    check(run(missing), missing)
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("table, text", BAD_INPUT,
                         ids=range(len(BAD_INPUT)))
@pytest.mark.parametrize("from_file", [False, True], ids=["stdin", "file"])
def test_bad_input(tmp_path, table, text, from_file):
    source = tmp_path / "in.tsv"
    source.write_bytes(table)

    def run(out_dir):
        if from_file:
            return run_report(["--out", out_dir, source])
        return run_report(["--out", out_dir, "-"], stdin=table)

    def check(done, _out_dir):
        assert done.returncode == 1
        assert done.stdout == b""
        assert done.stderr == ERROR + text.encode() + b".\n"

    expect_untouched(run, tmp_path, check)


BAD_COMMAND_LINES = [
    ([], "no input FILE given (- reads standard input); see "
         "trajectory_report --help"),
    (["a.tsv", "b.tsv"], 'one input FILE expected, got 2: "a.tsv" "b.tsv"'),
    (["--top", "0", "-"], '--top needs a whole number from 1 to 100, not "0"'),
    (["--top", "101", "-"],
     '--top needs a whole number from 1 to 100, not "101"'),
    (["--top=-3", "-"], '--top needs a whole number from 1 to 100, not "-3"'),
    (["--top", "1.5", "-"],
     '--top needs a whole number from 1 to 100, not "1.5"'),
    (["--top", "", "-"], '--top needs a whole number from 1 to 100, not ""'),
    (["--fdr", "1.5", "-"], '--fdr needs a number in [0, 1], not "1.5"'),
    (["--fdr", "nan", "-"], '--fdr needs a number in [0, 1], not "nan"'),
    (["--fdr=-0.1", "-"], '--fdr needs a number in [0, 1], not "-0.1"'),
    (["--fdr", "5%", "-"], '--fdr needs a number in [0, 1], not "5%"'),
    (["--out", "", "-"], "--out needs a directory name"),
    (["--vcf", "", "a.tsv"], "--vcf needs a file name (- for standard input)"),
    (["--vcf=-", "-"], "the table and the VCF cannot both come from standard "
                       "input"),
    (["a.tsv", "--vcf"], "--vcf needs a value"),
    (["-", "--top"], "--top needs a value"),
    (["--bogus", "-"], 'unknown option "--bogus"; see trajectory_report --help'),
    (["-x", "-"], 'unknown option "-x"; see trajectory_report --help'),
    (["--version=1"], 'unknown option "--version=1"; see trajectory_report '
                      '--help'),
    # --version and --help stand alone, wherever they come.
    (["--version", "x", "y"], "--version takes no other arguments"),
    (["--out", "d", "--version"], "--version takes no other arguments"),
    (["-", "--help"], "--help takes no other arguments"),
    (["-h", "-h"], "-h takes no other arguments"),
]


@pytest.mark.parametrize("args, text", BAD_COMMAND_LINES,
                         ids=range(len(BAD_COMMAND_LINES)))
def test_bad_command_line(tmp_path, args, text):
    (tmp_path / "a.tsv").write_bytes(GOOD)
    (tmp_path / "b.tsv").write_bytes(GOOD)
    done = run_report(args, stdin=GOOD, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout == b""
    assert done.stderr == ERROR + text.encode() + b".\n"
    # Not even the default report directory appears.
    assert sorted(os.listdir(tmp_path)) == ["a.tsv", "b.tsv"]


@pytest.mark.parametrize("name, reason", [
    ("absent.tsv", "No such file or directory"),
    ("a_directory", "Is a directory"),
])
def test_unreadable_input(tmp_path, name, reason):
    # An input named on the command line that cannot be opened is an input
    # that cannot be used, as in trajectory_import: status 1.
    (tmp_path / "a_directory").mkdir()
    path = tmp_path / name

    def check(done, _out_dir):
        assert done.returncode == 1
        assert done.stderr == ERROR + b"cannot read %s: %s.\n" % (
            str(path).encode(), reason.encode())

    expect_untouched(lambda out: run_report(["--out", out, path]), tmp_path,
                     check)


def test_output_directory_cannot_be_made(tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    for out in ("file", "file/sub"):
        done = run_report(["--out", out, "-"], stdin=GOOD, cwd=tmp_path)
        assert done.returncode == 2
        assert done.stderr == ERROR + ("cannot create the directory %s: Not a "
                                       "directory.\n" % out).encode()
        assert sorted(os.listdir(tmp_path)) == ["file"]


def test_output_name_taken_by_a_directory(tmp_path):
    out = tmp_path / "out"
    (out / "top.png").mkdir(parents=True)
    before = listing(out)
    done = run_report(["--out", out, "-"], stdin=GOOD)
    assert done.returncode == 2
    assert done.stderr == ERROR + b"cannot write %s/top.png: Is a " \
        b"directory.\n" % str(out).encode()
    assert listing(out) == before


def limit_file_size(size):
    # Python ignores SIGXFSZ, so a write past the limit fails with EFBIG.
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


@pytest.mark.parametrize("records, limit, failing", [
    # Every file fits but qvalues.tsv, which is written first.
    (200, 2500, "qvalues.tsv"),
    # qvalues.tsv is written, then the first figure is too large: the
    # finished file must go too.
    (3, 8000, "pvalues.png"),
])
def test_failed_write_removes_the_run(tmp_path, records, limit, failing):
    table = table_of_pvalues(["0.5"] * records)

    def run(out_dir):
        return run_report(["--out", out_dir, "-"], stdin=table,
                          preexec_fn=limit_file_size(limit))

    def check(done, out_dir):
        assert done.returncode == 2
        assert done.stdout == b""
        assert done.stderr == ERROR + b"cannot write %s/%s: File too " \
            b"large.\n" % (str(out_dir).encode(), failing.encode())

    expect_untouched(run, tmp_path, check)


def test_failed_temporary_file(tmp_path):
    # The names and p-values wait in a temporary file, larger here than
    # the limit.
    table = annotated([("record_with_a_long_name_%d" % i, "0.5", "1,2")
                       for i in range(400)])
    def check(done, _out_dir):
        assert done.returncode == 2
        assert done.stderr == ERROR + b"cannot write a temporary file: File " \
            b"too large.\n"

    expect_untouched(
        lambda out: run_report(["--out", out, "-"], stdin=table,
                               preexec_fn=limit_file_size(4000)),
        tmp_path, check)


def test_failed_summary_line(tmp_path):
    # A run whose summary line cannot be written did not finish: the report
    # directory stays as it was, and one the run created goes.
    def run(out_dir):
        with open("/dev/full", "wb") as full:
            return run_report(["--out", out_dir, "-"], stdin=GOOD, stdout=full)

    def check(done, _out_dir):
        assert done.returncode == 2
        assert done.stderr == ERROR + b"cannot write the output: No space " \
            b"left on device.\n"

    expect_untouched(run, tmp_path, check)


@pytest.mark.parametrize("args, option", [
    (["--version", "x.tsv"], "--version"),
    (["x.tsv", "--help"], "--help"),
    (["-h", "--version"], "-h"),
    (["--version", "-"], "--version"),
])
def test_version_and_help_with_more_arguments_as_trajectory_import(args,
                                                                   option):
    # The two companion programs refuse the same command line with the same
    # status and in the same words, each after its own name.
    importer = os.path.join(setting("TP_BUILD_DIR"), "trajectory_import")
    ours = run_report(args)
    theirs = subprocess.run([importer] + args, capture_output=True,
                            timeout=60)
    assert (ours.returncode, ours.stdout) == (1, b"")
    assert (theirs.returncode, theirs.stdout) == (1, b"")
    text = b"%s takes no other arguments.\n" % option.encode()
    assert ours.stderr == ERROR + text
    said = theirs.stderr
    for prefix in (b"trajectory_import: ", b"error: ", b"Error: "):
        if said.startswith(prefix):
            said = said[len(prefix):]
    assert said == text


def test_without_numpy(tmp_path):
    # numpy is only imported once the command line is read: --help still
    # answers, and a report names the packages to install.
    broken = tmp_path / "site"
    broken.mkdir()
    (broken / "numpy.py").write_text(
        'raise ImportError("No module named numpy", name="numpy")\n')
    env = dict(os.environ, PYTHONPATH=str(broken))
    done = run_report(["--help"], env=env)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.startswith(b"Usage: trajectory_report ")
    done = run_report(["--out", tmp_path / "out", "-"], stdin=GOOD, env=env)
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr == ERROR + (
        b"%s cannot import numpy; on Debian: apt-get install "
        b"python3-numpy python3-matplotlib.\n"
        % os.environ["TP_REPORT_PYTHON"].encode())
    assert not (tmp_path / "out").exists()
