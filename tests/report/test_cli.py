"""The command line: --version, --help, option forms, where the report goes
and what stays in its directory."""
import os
import signal
import subprocess
import time

import pytest

from conftest import REPORT, listing, run_report, table_of_pvalues

OUTPUTS = ["manhattan.png", "pvalues.png", "qvalues.tsv", "top.png"]
TABLE = table_of_pvalues(["0.01", "0.6", "0.7", "0.8"])
SUMMARY = b"4 records, pi0 = 1, 1 with q <= 0.05\n"


def test_version(tmp_path):
    done = run_report(["--version"], cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == b"trajectory_report %s\n" % \
        os.environ["TP_VERSION"].encode()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help(tmp_path, option):
    done = run_report([option], cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")
    text = done.stdout.decode()
    assert text.startswith("Usage: trajectory_report [--out DIR] [--top N] "
                           "[--fdr Q] [--vcf VCF] FILE\n")
    for word in ["--out DIR", "--top N", "--fdr Q", "--vcf VCF", "--version",
                 "qvalues.tsv", "pvalues.png", "manhattan.png", "top.png",
                 "annotated.vcf.gz", "Exit status: 0", "; 1 when", "; 2 when"]:
        assert word in text
    assert os.listdir(tmp_path) == []


def test_default_directory_and_standard_input(tmp_path):
    done = run_report(["-"], stdin=TABLE, cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, SUMMARY, b"")
    assert sorted(os.listdir(tmp_path / "report")) == OUTPUTS


@pytest.mark.parametrize("options", [
    ["--out", "a/b/c", "--top", "2", "--fdr", "0.9"],
    ["--out=a/b/c", "--top=2", "--fdr=0.9"],
    ["--fdr", "0.5", "--top", "7", "--top", "2", "--out", "x", "--out", "a/b/c",
     "--fdr", "0.9"],
])
def test_option_forms(tmp_path, options):
    (tmp_path / "in.tsv").write_bytes(TABLE)
    done = run_report(options + ["in.tsv"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # q = 0.04, 0.8, 0.8, 0.8
    assert done.stdout == b"4 records, pi0 = 1, 4 with q <= 0.9\n"
    assert sorted(os.listdir(tmp_path / "a" / "b" / "c")) == OUTPUTS
    # Two panels: one row of two.
    import matplotlib.image
    assert matplotlib.image.imread(
        tmp_path / "a" / "b" / "c" / "top.png").shape[:2] == (280, 720)


def test_double_dash_ends_options(tmp_path):
    (tmp_path / "--top").write_bytes(TABLE)
    done = run_report(["--out", "r", "--", "--top"], cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, SUMMARY), done.stderr


def test_existing_directory_keeps_other_files(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_bytes(b"mine\n")
    (out / "qvalues.tsv").write_bytes(b"stale\n")
    os.symlink("notes.txt", out / "link")
    done = run_report(["--out", out, "-"], stdin=TABLE)
    assert done.returncode == 0, done.stderr
    files = listing(out)
    # Ours replaced, the others untouched, no temporary file left over.
    assert sorted(files) == sorted(OUTPUTS + ["notes.txt", "link"])
    assert files["notes.txt"] == b"mine\n"
    assert files["qvalues.tsv"].startswith(b"name\tp\tq_bh\tq\nr1\t0.01\t")
    assert os.readlink(out / "link") == "notes.txt"


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o077, 0o600)])
def test_files_get_the_usual_permissions(tmp_path, umask, mode):
    done = run_report(["--out", tmp_path / "out", "-"], stdin=TABLE,
                      preexec_fn=lambda: os.umask(umask))
    assert done.returncode == 0, done.stderr
    for name in OUTPUTS:
        assert os.stat(tmp_path / "out" / name).st_mode & 0o777 == mode


def test_closed_pipe_ends_quietly(tmp_path):
    # A reader that is gone ends the program by SIGPIPE, as any filter, and
    # the run that was not seen to finish leaves no report.
    reader_gone = subprocess.Popen(["true"], stdin=subprocess.PIPE)
    reader_gone.wait()
    (tmp_path / "mine.txt").write_bytes(b"mine\n")
    done = run_report(["--out", tmp_path, "-"], stdin=TABLE,
                      stdout=reader_gone.stdin)
    reader_gone.stdin.close()
    assert done.returncode == -signal.SIGPIPE
    assert done.stderr == b""
    assert listing(tmp_path) == {"mine.txt": b"mine\n"}


def test_runs_from_path_without_python3_first(tmp_path):
    # The program's own #! line names its interpreter: a python3 first on
    # PATH that lacks numpy changes nothing.
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "python3").write_text("#!/bin/sh\necho 'wrong python3' >&2\n"
                                  "exit 9\n")
    os.chmod(fake / "python3", 0o755)
    env = dict(os.environ, PATH="%s:/usr/bin:/bin" % fake)
    done = run_report(["--out", tmp_path / "out", "-"], stdin=TABLE, env=env)
    assert (done.returncode, done.stdout, done.stderr) == (0, SUMMARY, b"")
    with open(REPORT, "rb") as f:
        assert f.readline() == b"#!%s\n" % \
            os.environ["TP_REPORT_PYTHON"].encode()


def catches(pid, signum):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
    return False


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP,
                                    signal.SIGINT])
def test_signal_ends_the_run_without_leftovers(tmp_path, signum):
    out = tmp_path / "out"
    child = subprocess.Popen([REPORT, "--out", out, "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child.stdin.write(TABLE)
    child.stdin.flush()
    # Python catches SIGINT from its start; the program's own handlers are
    # in place once it catches SIGTERM. Then it waits for more input.
    deadline = time.monotonic() + 60
    while not catches(child.pid, signal.SIGTERM):
        assert child.poll() is None and time.monotonic() < deadline
        time.sleep(0.01)
    child.send_signal(signum)
    stdout, stderr = child.communicate(timeout=60)
    assert child.returncode == 128 + signum
    assert (stdout, stderr) == (b"", b"")
    assert not out.exists()


@pytest.fixture
def signal_handlers():
    """main() sets the program's signal handlers: put the test process's
    back afterwards."""
    kept = {s: signal.getsignal(s)
            for s in (signal.SIGPIPE, signal.SIGINT, signal.SIGTERM,
                      signal.SIGHUP)}
    yield
    for signum, handler in kept.items():
        signal.signal(signum, handler)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP,
                                    signal.SIGINT])
def test_a_signal_whose_raise_was_lost_still_ends_the_run(
        tmp_path, module, signal_handlers, monkeypatch, capfd, signum):
    # A handler's exception is lost where it lands in code that clears any
    # error (as imports can): the run must still end by the signal, with
    # no report in place and no summary, not finish as if none came.
    monkeypatch.setattr(module, "_signalled", signum)
    (tmp_path / "in.tsv").write_bytes(TABLE)
    out = tmp_path / "out"
    assert module.main(["--out", str(out), str(tmp_path / "in.tsv")]) == (
        128 + signum)
    assert capfd.readouterr() == ("", "")
    assert not out.exists() or os.listdir(out) == []


def test_main_returns_the_exit_status(module, signal_handlers, capfd):
    assert module.main(["--version"]) == 0
    assert module.main(["--top", "0", "-"]) == 1
    out, err = capfd.readouterr()
    assert out == "trajectory_report %s\n" % os.environ["TP_VERSION"]
    assert err == ('trajectory_report: error: --top needs a whole number from '
                   '1 to 100, not "0".\n')


def test_the_figure_table_alone_says_what_is_written(tmp_path, module,
                                                     monkeypatch, capfd):
    # A figure taken out of the table and one put in: what is drawn, what
    # is checked beforehand and what is renamed into place all follow.
    added = ("added.png", lambda r: module.plot_histogram(r.p, r.pi0))
    monkeypatch.setattr(module, "FIGURES", module.FIGURES[1:] + (added,))
    (tmp_path / "in.tsv").write_bytes(TABLE)
    out = tmp_path / "out"
    assert module.run(["--out", str(out), str(tmp_path / "in.tsv")]) == 0
    assert capfd.readouterr() == (SUMMARY.decode(), "")
    assert sorted(os.listdir(out)) == ["added.png", "manhattan.png",
                                       "qvalues.tsv", "top.png"]
    import matplotlib.image
    assert matplotlib.image.imread(out / "added.png").shape[:2] == (440, 640)

    # A directory in the way of the added figure stops the run before any
    # file is written.
    again = tmp_path / "again"
    (again / "added.png").mkdir(parents=True)
    assert module.run(["--out", str(again), str(tmp_path / "in.tsv")]) == 2
    assert capfd.readouterr() == (
        "", "trajectory_report: error: cannot write %s/added.png: Is a "
        "directory.\n" % again)
    assert os.listdir(again) == ["added.png"]
