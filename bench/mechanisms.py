#!/usr/bin/env python3
"""What each mechanism of the threaded run is worth: whole runs with it
turned off against runs with it on, paired and alternating.

For every table, thread count and mechanism the program runs `--pairs`
times with the defaults ("on") and as often with the mechanism's setting
("off"), one after the other, so that a shared machine's drift in load
falls on both. A setting is a value of one environment variable
(`--switch-env`, which a build of the program reads to change its
limits), given per mechanism with `--off NAME=VALUE`. Every run's standard
output and standard error must equal those of a one-thread run of the
same table byte for byte; a difference is printed and makes the exit
status 1. Wall time is measured around the child alone; peak memory comes
from GNU time (`/usr/bin/time -f %M`), which runs the program from a
small process of its own, so the peak is the program's.

The thread count is set with TRAJECTORY_PVALUE_THREADS; a count of 0 in
--threads leaves it unset, so that the program picks its own (the
processors other work leaves free as it starts). With --curve, the
defaults alone run at each thread count against one thread instead.
With --load N, N other processes keep a processor each busy (a loop that
never sleeps) for as long as the script runs, so that both sides of every
pair meet a machine fully taken by other work.

Writes a markdown table per mechanism (or the curve) to --output after
every cell, so that a long run can be read while it goes on, and every
run's wall time to standard error ("raw ..." lines), for a look at the
spread. --active MECH=N marks the cells below N threads, where the
mechanism does not run, instead of judging them.

Usage:
  bench/mechanisms.py --program BIN --table NAME=FILE [...] \
      --off MECH=SETTING [...] [--threads 2,4,15] [--pairs 5] \
      [--switch-env VAR] [--output FILE] [--curve] [--active MECH=N]
      [--load N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(program, table, threads, env_extra, switch_env, workdir):
    """Wall seconds, peak KiB, stdout bytes and stderr bytes of one run."""
    env = dict(os.environ)
    env.pop(switch_env, None)
    env.pop("TRAJECTORY_PVALUE_THREADS", None)
    if threads != 0:
        env["TRAJECTORY_PVALUE_THREADS"] = str(threads)
    env.update(env_extra)
    rss = os.path.join(workdir, "rss")
    out = os.path.join(workdir, "out")
    err = os.path.join(workdir, "err")
    with open(table, "rb") as i, open(out, "wb") as o, open(err, "wb") as e:
        start = time.perf_counter()
        code = subprocess.call(
            ["/usr/bin/time", "-f", "%M", "-o", rss, program],
            stdin=i, stdout=o, stderr=e, env=env)
        wall = time.perf_counter() - start
    if code != 0:
        sys.exit("mechanisms.py: exit %d on %s, %d threads, %s"
                 % (code, table, threads, env_extra))
    with open(rss) as f:
        peak = int(f.read().split()[-1])
    with open(out, "rb") as f:
        stdout = f.read()
    with open(err, "rb") as f:
        stderr = f.read()
    return wall, peak, stdout, stderr


def verdict(ratio, meant):
    if not meant:
        return "(not active here)"
    return "keep" if ratio >= 1.03 else "remove"


def paired(pairs, first, second):
    """Runs first() and second() in `pairs` pairs, alternating which runs
    first so that neither always follows the other; each returns (wall,
    peak). Returns both lists of walls and both largest peaks."""
    walls = ([], [])
    peaks = [0, 0]
    for i in range(pairs):
        for k in ((0, 1) if i % 2 == 0 else (1, 0)):
            wall, peak = (first, second)[k]()
            walls[k].append(wall)
            peaks[k] = max(peaks[k], peak)
    return walls[0], walls[1], peaks[0], peaks[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--table", action="append", required=True,
                    help="NAME=FILE")
    ap.add_argument("--off", action="append", default=[],
                    help="MECHANISM=SETTING of --switch-env that turns it off")
    ap.add_argument("--threads", default="2,4,15")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--switch-env", default="TP_BENCH_LIMITS")
    ap.add_argument("--output", default="-")
    ap.add_argument("--curve", action="store_true",
                    help="defaults at each thread count against one thread")
    ap.add_argument("--active", action="append", default=[],
                    help="MECHANISM=LEAST_THREADS: below it the mechanism "
                         "does not run, and gets no verdict")
    ap.add_argument("--load", type=int, default=0,
                    help="other processes that keep a processor busy "
                         "throughout")
    args = ap.parse_args()
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                for _ in range(args.load)]
    try:
        return measure(args)
    finally:
        for p in spinners:
            p.kill()
            p.wait()


def measure(args):
    tables = [t.split("=", 1) for t in args.table]
    offs = [o.split("=", 1) for o in args.off]
    active = {k: int(v) for k, v in (a.split("=", 1) for a in args.active)}
    threads = [int(n) for n in args.threads.split(",")]
    workdir = tempfile.mkdtemp(prefix="mechanisms.")
    failed = False
    rows = {}  # (section) -> list of row strings

    def write(final=False):
        if args.output == "-" and not final:
            return
        text = []
        for section, lines in rows.items():
            text.append("### " + section + "\n")
            text.extend(lines)
            text.append("")
        body = "\n".join(text) + "\n"
        if args.output == "-":
            sys.stdout.write(body)
        else:
            with open(args.output + ".tmp", "w") as f:
                f.write(body)
            os.replace(args.output + ".tmp", args.output)

    for name, table in tables:
        _, _, ref_out, ref_err = run_once(args.program, table, 1, {},
                                          args.switch_env, workdir)

        def checked(n, extra, what):
            nonlocal failed
            wall, peak, out, err = run_once(args.program, table, n, extra,
                                            args.switch_env, workdir)
            if out != ref_out or err != ref_err:
                failed = True
                print("MISMATCH: %s, %d threads, %s differs from one thread"
                      % (name, n, what), file=sys.stderr, flush=True)
            return wall, peak

        if args.curve:
            section = "curve, everything on"
            rows.setdefault(section, [
                "| table | threads | 1 thread s | n threads s | speed-up "
                "| peak MiB 1 | peak MiB n | load |",
                "| --- | --- | --- | --- | --- | --- | --- | --- |"])
            for n in threads:
                one, many, p1, pn = paired(
                    args.pairs, lambda: checked(1, {}, "one thread"),
                    lambda n=n: checked(n, {}, "defaults"))
                print("raw curve %s %d one %s many %s" % (
                    name, n, " ".join("%.4f" % w for w in one),
                    " ".join("%.4f" % w for w in many)),
                    file=sys.stderr, flush=True)
                a, b = statistics.median(one), statistics.median(many)
                rows[section].append(
                    "| %s | %s | %.3f | %.3f | %.2fx | %.1f | %.1f | %.1f |"
                    % (name, n or "default", a, b, a / b, p1 / 1024, pn / 1024,
                       os.getloadavg()[0]))
                print(rows[section][-1], file=sys.stderr, flush=True)
                write()
            continue
        for mech, setting in offs:
            section = "%s (off: %s=%s)" % (mech, args.switch_env, setting)
            rows.setdefault(section, [
                "| table | threads | on s | off s | off/on | peak MiB on "
                "| peak MiB off | load | verdict |",
                "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"])
            for n in threads:
                on, off, pon, poff = paired(
                    args.pairs, lambda n=n: checked(n, {}, "on"),
                    lambda n=n, setting=setting: checked(
                        n, {args.switch_env: setting}, "off"))
                print("raw %s %s %d on %s off %s" % (
                    mech, name, n, " ".join("%.4f" % w for w in on),
                    " ".join("%.4f" % w for w in off)),
                    file=sys.stderr, flush=True)
                a, b = statistics.median(on), statistics.median(off)
                rows[section].append(
                    "| %s | %s | %.3f | %.3f | %.3f | %.1f | %.1f | %.1f | %s |"
                    % (name, n or "default", a, b, b / a, pon / 1024, poff / 1024,
                       os.getloadavg()[0],
                       verdict(b / a, n >= active.get(mech, 2))))
                print(section, rows[section][-1], file=sys.stderr, flush=True)
                write()
    write(final=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
