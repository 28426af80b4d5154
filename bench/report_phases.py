#!/usr/bin/env python3
"""Where trajectory_report's time and memory go, phase by phase.

Usage: report_phases.py PROGRAM TABLE

Imports PROGRAM (the built trajectory_report) as a module and runs its
steps on TABLE one after another, as the program does, printing for each
the wall time and the process's peak RSS so far. The figures are written
to a temporary directory and discarded.
"""
import importlib.machinery
import importlib.util
import os
import resource
import sys
import tempfile
import time


def main():
    program, table_path = sys.argv[1:3]
    start = time.perf_counter()
    # The built program is a link into its staged install tree, where its
    # modules are found relative to the file it really is.
    program = os.path.realpath(program)
    loader = importlib.machinery.SourceFileLoader("trajectory_report", program)
    spec = importlib.util.spec_from_loader("trajectory_report", loader)
    tr = importlib.util.module_from_spec(spec)
    loader.exec_module(tr)
    # Loaded here, as the program's first figure would, so that the time
    # goes to this phase.
    importlib.import_module("matplotlib.figure")
    import numpy as np
    last = [start]

    def phase(name):
        now = time.perf_counter()
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print("| %s | %.2f | %.0f |" % (name, now - last[0], peak))
        last[0] = now

    print("| phase | wall s | peak RSS MiB so far |")
    print("| --- | ---: | ---: |")
    phase("start-up, numpy and matplotlib imported")
    table = tr.Table(tr.DEFAULT_TOP)
    with tempfile.TemporaryDirectory() as out_dir, \
            tempfile.TemporaryFile() as spool:
        with open(table_path, "rb", buffering=1 << 20) as f:
            table.read(f, spool)
        phase("reading and checking the table")
        p = np.frombuffer(table.pvalues, dtype=np.float64)
        q_bh, pi0, q = tr.qvalues(p)
        phase("q-values")
        with open(out_dir + "/qvalues.tsv", "wb") as out:
            tr.write_qvalues(out, spool, q_bh, q)
        phase("writing qvalues.tsv")
        deciding, q_name = tr.deciding_qvalues(q_bh, q, pi0)
        floor = tr.find_floor(p)
        phase("the deciding q-values and the floor")
        results = tr.Results(table, p, deciding, q_name, pi0, tr.DEFAULT_FDR,
                             table.top_records(), floor)
        for name, draw in tr.FIGURES:
            draw(results).savefig(out_dir + "/" + name, format="png",
                                  dpi=tr.DPI)
            phase(name)


if __name__ == "__main__":
    main()
