"""cmake --install into a temporary prefix: the program with its configured
interpreter, the man page, and the configure-time check of the
interpreter."""
import os
import re
import subprocess

import pytest

from conftest import REPORT, SOURCE_DIR, setting, table_of_pvalues

BUILD_DIR = setting("TP_BUILD_DIR")
PYTHON = setting("TP_REPORT_PYTHON")
VERSION = setting("TP_VERSION")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                   check=True, capture_output=True, timeout=300)
    return prefix


def test_installed_program(prefix, tmp_path):
    program = prefix / "bin" / "trajectory_report"
    assert os.stat(program).st_mode & 0o777 == 0o755
    with open(program, "rb") as f:
        installed = f.read()
    with open(REPORT, "rb") as f:
        assert installed == f.read()
    assert installed.startswith(b"#!%s\n" % PYTHON.encode())
    probe = subprocess.run([PYTHON, "-c", "import numpy, matplotlib"],
                           capture_output=True)
    assert probe.returncode == 0, probe.stderr

    # Run from elsewhere, with a PATH whose python3 cannot run anything.
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "python3").write_text("#!/bin/sh\nexit 9\n")
    os.chmod(fake / "python3", 0o755)
    env = dict(os.environ, PATH="%s:/usr/bin:/bin" % fake)
    done = subprocess.run([program, "--version"], capture_output=True, env=env)
    assert (done.returncode, done.stdout) == (
        0, b"trajectory_report %s\n" % VERSION.encode())
    done = subprocess.run([program, "--out", "r", "-"], capture_output=True,
                          env=env, cwd=tmp_path,
                          input=table_of_pvalues(["0.01", "0.6"]))
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"2 records, pi0 = 1, 1 with q <= 0.05\n"
    assert sorted(os.listdir(tmp_path / "r")) == [
        "manhattan.png", "pvalues.png", "qvalues.tsv", "top.png"]


def test_man_page(prefix):
    page = prefix / "share" / "man" / "man1" / "trajectory_report.1"
    source = page.read_text()
    assert '"trajectory_report %s"' % VERSION in source
    assert "@" not in source
    done = subprocess.run(["groff", "-man", "-ww", "-Tutf8", page],
                          capture_output=True, env=dict(os.environ,
                                                        LC_ALL="C.UTF-8"))
    assert done.returncode == 0
    assert done.stderr == b""
    # Bold and underline as overstrikes, when grotty writes them so.
    text = re.sub(".\x08", "", done.stdout.decode())
    for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS",
                    "INPUT FORMAT", "OUTPUT FILES", "DIAGNOSTICS",
                    "EXIT STATUS", "EXAMPLES"]:
        assert "\n%s\n" % heading in text
    for option in ["--out", "--top", "--fdr", "--vcf", "--version",
                   "--help"]:
        assert option in text.replace("\u2010", "-").replace("\u2212", "-")


def test_configure_fails_for_an_interpreter_without_numpy(tmp_path):
    stub = tmp_path / "python3"
    stub.write_text("#!/bin/sh\necho 'ModuleNotFoundError' >&2\nexit 1\n")
    os.chmod(stub, 0o755)
    # The interpreter named is the only one tried, though /usr/bin/python3
    # would do.
    done = subprocess.run(
        ["cmake", "-S", SOURCE_DIR, "-B", tmp_path / "build",
         "-DTP_BUILD_TESTS=OFF", "-DPython3_EXECUTABLE=%s" % stub],
        capture_output=True, text=True, timeout=600)
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert "trajectory_report needs a Python 3 that can import numpy and " \
        "matplotlib" in message
    assert str(stub) in message
    assert "sudo apt-get install -y python3-numpy python3-matplotlib" in message


def test_configure_passes_over_a_python3_without_numpy_on_path(tmp_path):
    stub = tmp_path / "bin" / "python3"
    stub.parent.mkdir()
    stub.write_text("#!/bin/sh\nexit 1\n")
    os.chmod(stub, 0o755)
    env = dict(os.environ, PATH="%s:%s" % (stub.parent, os.environ["PATH"]))
    done = subprocess.run(
        ["cmake", "-S", SOURCE_DIR, "-B", tmp_path / "build",
         "-DTP_BUILD_TESTS=OFF"], capture_output=True, text=True, env=env,
        timeout=600)
    assert done.returncode == 0, done.stderr
    assert "-- trajectory_report: /usr/bin/python3 (numpy " in done.stdout
    settings = tmp_path / "build" / "src" / "report" / "program_settings.cmake"
    assert "set(PYTHON [==[/usr/bin/python3]==])" in settings.read_text()
