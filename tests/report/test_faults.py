"""A fault of the program's own, one that no message foresees: one line
naming it and asking for a report, exit status 2 when a system call failed
and 1 otherwise, the report directory left as it was; its traceback only
when TRAJECTORY_REPORT_DEBUG asks for it. And a program copied away from
its modules says so instead of failing on an import."""
import os
import shutil
import signal
import subprocess

import pytest

from conftest import REPORT, table_of_pvalues

VERSION = os.environ["TP_VERSION"]


@pytest.fixture
def signal_handlers():
    kept = {s: signal.getsignal(s)
            for s in (signal.SIGPIPE, signal.SIGTERM, signal.SIGHUP)}
    yield
    for signum, handler in kept.items():
        signal.signal(signum, handler)


def failing(exc):
    def fault(*_args, **_kwargs):
        raise exc
    return fault


# (case, the function that fails, its exception, the exit status, how the
# message names it). The program expects a failed system call where it
# reads and writes, and says what failed there; one elsewhere is a fault.
CASES = [
    ("a programming fault", "prepare_report",
     ZeroDivisionError("float division by zero"), 1,
     "unexpected ZeroDivisionError: float division by zero"),
    ("a failed system call", "parse_arguments",
     PermissionError(13, "Permission denied"), 2,
     "unexpected PermissionError: [Errno 13] Permission denied"),
    ("a fault without words", "prepare_report", KeyError(), 1,
     "unexpected KeyError"),
]


@pytest.mark.parametrize("where, exc, status, named",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
@pytest.mark.parametrize("debug", ["", "0", "1"])
def test_an_unexpected_fault_is_one_line(module, signal_handlers, capfd,
                                         monkeypatch, tmp_path, where, exc,
                                         status, named, debug):
    monkeypatch.setenv("TRAJECTORY_REPORT_DEBUG", debug)
    monkeypatch.setattr(module, where, failing(exc))
    (tmp_path / "in.tsv").write_bytes(table_of_pvalues(["0.01", "0.6"]))
    out = tmp_path / "out"
    assert module.main(["--out", str(out), str(tmp_path / "in.tsv")]) == status
    stdout, stderr = capfd.readouterr()
    assert stdout == ""
    lines = stderr.splitlines()
    assert lines[0] == (
        "trajectory_report: error: %s; this is a fault of trajectory_report "
        "%s: please report it, with what the run prints with "
        "TRAJECTORY_REPORT_DEBUG=1." % (named, VERSION))
    if debug == "1":
        assert lines[1] == "Traceback (most recent call last):"
        assert "in fault" in stderr
        assert lines[-1].startswith(type(exc).__name__)
    else:
        assert len(lines) == 1
    assert not out.exists()


def test_the_program_without_its_modules_says_so(tmp_path):
    alone = tmp_path / "trajectory_report"
    shutil.copy(REPORT, alone)
    done = subprocess.run([alone, "--version"], capture_output=True,
                          timeout=300)
    assert done.returncode == 2
    assert done.stdout == b""
    assert done.stderr.startswith(
        b"trajectory_report: error: cannot import its module trajreport")
    assert b"cmake --install" in done.stderr
    assert done.stderr.count(b"\n") == 1
