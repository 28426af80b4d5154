"""Shared helpers for trajectory_report's tests.

ctest passes the built program and its surroundings in the environment:
TP_REPORT (the program), TP_REPORT_PYTHON (the interpreter it was configured
for), TP_PVALUE (the trajectory_pvalue binary), TP_BUILD_DIR, TP_SOURCE_DIR
and TP_VERSION.
"""
import importlib.machinery
import importlib.util
import os
import subprocess

import numpy as np
import pytest


def setting(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set; run these tests through ctest" % name)
    return value


REPORT = setting("TP_REPORT")
SOURCE_DIR = setting("TP_SOURCE_DIR")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "trajectories.tsv")


def run_report(args, stdin=b"", cwd=None, **kwargs):
    """Runs the program; stdin is bytes. Standard output and error are
    captured unless given."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([REPORT] + [str(a) for a in args], input=stdin,
                          cwd=cwd, timeout=300, **kwargs)


def annotated(rows, header=b"name\tt0\tt1\tt2"):
    """An annotated table from (name, p, fields) rows, all bytes or str."""
    def b(v):
        return v if isinstance(v, bytes) else str(v).encode()
    lines = [b(header)]
    for name, p, fields in rows:
        line = b(name) + b"|" + b(p)
        if fields:
            line += b"\t" + b(fields)
        lines.append(line)
    return b"\n".join(lines) + b"\n"


def table_of_pvalues(pvalues):
    return annotated([("r%d" % i, p, "1,10\t2,10\t3,10")
                      for i, p in enumerate(pvalues, 1)])


def read_qvalues(out_dir):
    """(header, rows) of DIR/qvalues.tsv, each row a list of bytes."""
    with open(os.path.join(out_dir, "qvalues.tsv"), "rb") as f:
        lines = f.read().split(b"\n")
    assert lines[-1] == b"", "qvalues.tsv must end in a line feed"
    rows = [line.split(b"\t") for line in lines[:-1]]
    return rows[0], rows[1:]


def listing(directory):
    """Every file under a directory with its bytes, for untouched checks."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, directory)
            found[rel] = None if os.path.isdir(path) else open(path, "rb").read()
    return found


def image(path):
    """The PNG at path as an (height, width, 3) float array in [0, 1]."""
    import matplotlib.image
    pixels = matplotlib.image.imread(path)
    assert pixels.ndim == 3 and pixels.shape[2] in (3, 4)
    return pixels[:, :, :3]


def colour_mask(pixels, colour, tolerance=0.06):
    """Pixels within tolerance of a '#rrggbb' colour."""
    target = np.array([int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5)])
    return np.abs(pixels - target).max(axis=2) <= tolerance


def not_white_share(pixels):
    return float(np.mean(pixels.min(axis=2) < 0.9))


@pytest.fixture(scope="session")
def module():
    """The built program imported as a module, for its parts."""
    loader = importlib.machinery.SourceFileLoader("trajectory_report", REPORT)
    spec = importlib.util.spec_from_loader("trajectory_report", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


@pytest.fixture(scope="session")
def example_annotated(tmp_path_factory):
    """The example table annotated by trajectory_pvalue in full mode."""
    with open(EXAMPLE, "rb") as f:
        done = subprocess.run([setting("TP_PVALUE")], stdin=f,
                              capture_output=True, check=True, timeout=600)
    return done.stdout


@pytest.fixture(scope="session")
def example_skip(tmp_path_factory):
    """The example table through trajectory_pvalue's skip mode: p = 0."""
    with open(EXAMPLE, "rb") as f:
        done = subprocess.run([setting("TP_PVALUE"), "skip"], stdin=f,
                              capture_output=True, check=True, timeout=600)
    return done.stdout
