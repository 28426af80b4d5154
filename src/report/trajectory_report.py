#!/usr/bin/env python3
"""trajectory_report: q-values and figures for an annotated trajectory table.

Reads the output of trajectory_pvalue (a header line, then per record
`name|p`, a tab and the `alt,depth` fields) and writes, into one directory,
the Benjamini-Hochberg and Storey q-values of every record and three figures
for judging a scan by eye. See `trajectory_report --help` and the man page.

This file is the program's command line: its options, messages and exit
statuses, and the order of a run's steps. The work is done by the modules
of the package trajreport (reading the table, q-values, figures, the report
files, the VCF), which MODULES below locates.

The build copies this file with its first line naming the interpreter found
at configure time (one that can import numpy and matplotlib), VERSION set
to the project's version and MODULES to where the package is put, relative
to this file; the build tree lays the two out as an installation does.
"""

import errno
import importlib
import os
import re
import signal
import sys
import tempfile
import traceback

VERSION = "unconfigured"
# The directory that holds trajreport, relative to this file's real place
# (a symbolic link to the program is followed). "." is the source tree.
MODULES = "."

PROGRAM = "trajectory_report"
# Set to anything but "" or "0", an unexpected fault ends with its Python
# traceback, for a report of it, instead of one line.
DEBUG_VARIABLE = "TRAJECTORY_REPORT_DEBUG"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                MODULES))
try:
    from trajreport.figures import (BAR_COLOUR, CHROM_COLOURS, DEPTH_COLOUR,
                                    DPI, FIGURES, PI0_COLOUR,
                                    THRESHOLD_COLOUR, TRAJECTORY_COLOUR,
                                    Results, fit_text, genome_layout,
                                    one_per_cell, plot_histogram,
                                    plot_manhattan, plot_top, save_figure)
    from trajreport.output import (QVALUES_FILE, OutputError, ReportWriter,
                                   write_qvalues)
    from trajreport.qvalues import (SMALL_PI0, deciding_qvalues,
                                    discovery_mask, discovery_threshold,
                                    qvalues, storey_pi0, table_warnings)
    from trajreport.table import (InputError, Table, largest_change,
                                  largest_changes, parse_position,
                                  time_axis, trajectory_points)
    from trajreport.text import (count_of, display_name, parse_number,
                                 visible_units)
    from trajreport.floor import (LEAST_LIMIT, MOST_LIMIT, RefineError,
                                  find_floor, floor_note, merge_refined,
                                  table_floor, write_floor_records)
    from trajreport.vcf import (ANNOTATED_VCF, VcfError, VcfInput,
                                VcfReadError, open_vcf, write_annotated_vcf)
except ImportError as e:
    if not (e.name or "").startswith("trajreport"):
        raise
    sys.stderr.write("%s: error: cannot import its module %s from %s; "
                     "install the program with cmake --install rather than "
                     "by copying it.\n" % (
                         PROGRAM, e.name, sys.path[0]))
    sys.exit(2)

# What a program importing this one as a module (the tests, the benchmarks)
# may use besides the command line's own names.
__all__ = [
    "BAR_COLOUR", "CHROM_COLOURS", "DEPTH_COLOUR", "DPI", "FIGURES",
    "PI0_COLOUR", "THRESHOLD_COLOUR", "TRAJECTORY_COLOUR", "Results",
    "fit_text", "genome_layout", "one_per_cell", "plot_histogram",
    "plot_manhattan", "plot_top", "write_qvalues", "discovery_threshold",
    "qvalues", "Table", "largest_change", "largest_changes",
    "parse_position", "time_axis", "trajectory_points", "display_name",
    "visible_units", "main", "run", "DEFAULT_TOP", "DEFAULT_FDR",
]

# numpy and matplotlib are imported inside the functions that use them, not
# here: loading them takes a good part of a second, which --help, --version
# and a bad command line need not wait for, and run() checks that they can
# be imported, so that a machine without them gets a message naming the
# packages instead of a traceback.

EXIT_BAD_INPUT = 1
EXIT_IO_ERROR = 2

DEFAULT_OUT = "report"
DEFAULT_TOP = 12
DEFAULT_FDR = 0.05
# The panels of top.png are laid out on one figure: past this many the
# figure stops being readable, and Agg's limit on the image height nears.
MAX_TOP = 100


USAGE = """\
Usage: trajectory_report [--out DIR] [--top N] [--fdr Q] [--vcf VCF] FILE
       trajectory_report --floor-records [--limit N] FILE > floor.tsv
       trajectory_report --merge-refined REFINED FILE > merged.tsv

Reads an annotated trajectory table, the output of trajectory_pvalue, from
FILE (- for standard input): a header line, then one record per line: the
name, "|", the p-value, then tab-separated fields "alt,depth". Writes into
DIR:
  qvalues.tsv    name, p, q_bh (Benjamini-Hochberg adjusted p-value) and
                 q (pi0 * q_bh, pi0 Storey's estimate at lambda 0.5, or 1
                 when that estimate is 0) of every record, in input order
  pvalues.png    histogram of the p-values with the level pi0
  manhattan.png  -log10 p along the genome when every name begins with
                 CHROM:POS, else against the record number; a line at the
                 largest p of the records counted below
  top.png        the frequency alt/depth over time, and the depth, of the
                 N records with the smallest p-values (equal p-values: the
                 largest change in alt/depth first)
  annotated.vcf.gz  with --vcf: VCF with INFO/TP_P, TP_Q_BH and TP_Q for
                 every allele named CHROM:POS:REF>ALT in FILE, bgzipped
and prints one line: "M records, pi0 = X, K with q <= Q" ("1 record" for
one), where K counts the records with q and p at most Q; when pi0 is below
0.1, by q_bh instead of q: "K with q_bh <= Q (Benjamini-Hochberg, as pi0 <
0.1)". A table whose p-values are all 0 (trajectory_pvalue run with
arguments skips the calculation) is refused.

The floor: no p-value is below 1/(N + 1) for a limit of N simulations
(TRAJECTORY_PVALUE_MAX_SIMULATIONS, 10000 by default). The report finds the
floor from the table (its smallest p-value, of that form, shared by the
records with no hit) and marks it in the figures; when the floor keeps its
records from being discoveries, or decides which of the records the limit
held are, it says so on standard error: how many records are at the floor,
the smallest q the floor allows, the limit that would let a p-value of the
floor's order pass, and the commands that refine the records:
  --floor-records  write the records the limit held (those that may have
              run all N simulations: p <= 101/(N + 1)) to standard output,
              as trajectory_pvalue reads them
  --limit N   the table's limit, for a table whose floor does not show it
  --merge-refined REFINED  write FILE to standard output with the records
              of REFINED, the output of trajectory_pvalue on those records,
              in place of the same records of FILE
Run on a table made with TRAJECTORY_PVALUE_STREAMS=record, the merged table
is byte for byte the one a whole run at the larger limit gives; in the
shared mode it is not (a larger limit changes the p-values of the records
after one that runs longer).

Options:
  --out DIR   directory for the report, created when missing (report)
  --top N     number of trajectories in top.png, 1 to 100 (12)
  --fdr Q     false discovery rate for the count and the line, in [0, 1]
              (0.05)
  --vcf VCF   also write annotated.vcf.gz: VCF (plain, gzip or bgzip; -
              for standard input) with the values of its alleles; a VCF
              with the allele of no record of FILE is an error
  --version   print the version and exit (alone)
  -h, --help  print this text and exit (alone)

Exit status: 0 after a complete report (warnings allowed); 1 when the
command line or an input cannot be used (a bad option, an input file that
is missing or unreadable, bad data, p-values that are all 0), and then DIR
is left as it was; 2 when reading or writing fails otherwise (an I/O error,
standard output or DIR not writable) or numpy or matplotlib is missing, and
then the files of the run are removed.

A fault of the program's own ends with one line, "trajectory_report: error:
unexpected ...", asking for a report, and exit status 2 when a system call
failed, else 1; TRAJECTORY_REPORT_DEBUG=1 adds Python's traceback.
"""


class UsageError(Exception):
    pass


class Terminated(BaseException):
    """A SIGTERM or SIGHUP, raised so that the files of the run are removed
    on the way out."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# The signal a handler raised for (Terminated, or KeyboardInterrupt for
# SIGINT). The raise alone can be lost:
# a handler runs wherever the interpreter next checks for signals, and
# code that clears any error it meets there (in the imports of numpy and
# matplotlib, say) swallows it. So the run looks here again before its
# report goes into place, and main() before it returns.
_signalled = 0


def _terminate(signum, _frame):
    global _signalled
    _signalled = signum
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise Terminated(signum)


def end_if_signalled():
    """Raises again for a SIGINT, SIGTERM or SIGHUP that came, even one
    whose first raise was lost."""
    if _signalled == signal.SIGINT:
        raise KeyboardInterrupt
    if _signalled:
        raise Terminated(_signalled)


class Prepared:
    """A report whose files are complete under their temporary names: the
    summary line, the warnings of the run, and the writer to commit or
    discard them."""

    def __init__(self, writer, summary, warnings, floor_lines=()):
        self.writer = writer
        self.summary = summary
        self.warnings = warnings
        self.floor_lines = list(floor_lines)


def prepare_report(table, out_dir, fdr, vcf=None, path="-"):
    """Computes the q-values and writes every file of the report under a
    temporary name; returns a Prepared. On failure nothing of the run
    stays. path is the table's, for the commands that refine it."""
    import numpy as np
    p = np.frombuffer(table.pvalues, dtype=np.float64)
    q_bh, pi0, q = qvalues(p)
    notes = table_warnings(p, storey_pi0(p))
    deciding, q_name = deciding_qvalues(q_bh, q, pi0)
    found = discovery_mask(p, deciding, fdr)
    discoveries = int(np.count_nonzero(found))
    top = table.top_records()
    floor = find_floor(p)
    floor_lines = [] if floor is None else floor_note(
        floor, p, deciding, q_name, found, fdr, path)

    results = Results(table, p, deciding, q_name, pi0, fdr, top, floor)
    # FIGURES is read here, at the run, so that the one list says what is
    # drawn, what is checked before anything is written, and what is
    # renamed into place.
    names = [QVALUES_FILE] + [name for name, _ in FIGURES] + (
        [ANNOTATED_VCF] if vcf is not None else [])
    writer = ReportWriter(out_dir, names)
    done = False
    try:
        writer.prepare()
        try:
            with writer.open(QVALUES_FILE) as out:
                write_qvalues(out, table.spool, q_bh, q)
        except OSError as e:
            raise writer.error(QVALUES_FILE, e) from None
        # The VCF before the figures: a VCF that is not the table's ends
        # the run before the figures take their time.
        if vcf is not None:
            try:
                used = write_annotated_vcf(writer, vcf, table, q_bh, q)
            except OSError as e:
                raise writer.error(ANNOTATED_VCF, e) from None
            if used < len(p):
                notes.append("%s of %d found no allele in %s; the VCF "
                             "does not carry %s" % (
                                 count_of(len(p) - used, "record"), len(p),
                                 vcf.source, "it" if len(p) - used == 1
                                 else "them"))
        for name, draw in FIGURES:
            try:
                save_figure(writer, name, draw, results,
                            "%s %s" % (PROGRAM, VERSION))
            except OSError as e:
                raise writer.error(name, e) from None
        done = True
    finally:
        if not done:
            writer.discard()
    summary = "%s, pi0 = %g, %d with %s <= %g%s\n" % (
        count_of(len(p), "record"), pi0, discoveries, q_name, fdr,
        " (Benjamini-Hochberg, as pi0 < %g)" % SMALL_PI0
        if q_name == "q_bh" else "")
    return Prepared(writer, summary, notes, floor_lines)


# Written by hand rather than with argparse, which ends a bad command line
# with exit status 2 and words of its own: here every bad command line exits
# with 1, as bad input does, with one message line naming the program, and
# --version and --help count only alone.
class Options:
    """A command line: what to do ("report", "floor" for --floor-records,
    "merge" for --merge-refined) and on what."""

    def __init__(self):
        self.mode = "report"
        self.out_dir, self.top, self.fdr = DEFAULT_OUT, DEFAULT_TOP, DEFAULT_FDR
        self.vcf = self.refined = self.limit = None
        self.file = None
        self.given = []


def parse_arguments(argv):
    """Options, or a text to print for --help/--version; raises
    UsageError."""
    options = Options()
    files = []
    i = 0
    options_done = False
    while i < len(argv):
        arg = argv[i]
        i += 1
        if options_done or arg == "-" or not arg.startswith("-"):
            files.append(arg)
            continue
        if arg == "--":
            options_done = True
            continue
        if arg in ("-h", "--help", "--version"):
            if len(argv) != 1:
                raise UsageError("%s takes no other arguments" % arg)
            if arg == "--version":
                return "trajectory_report %s\n" % VERSION
            return USAGE
        option, has_value, value = arg.partition("=")
        if option not in ("--out", "--top", "--fdr", "--vcf", "--floor-records",
                          "--merge-refined", "--limit"):
            raise UsageError('unknown option "%s"; see trajectory_report --help'
                             % arg)
        options.given.append(option)
        if option == "--floor-records":
            if has_value:
                raise UsageError("--floor-records takes no value")
            options.mode = "floor"
            continue
        if not has_value:
            if i == len(argv):
                raise UsageError("%s needs a value" % option)
            value = argv[i]
            i += 1
        if option == "--out":
            if not value:
                raise UsageError("--out needs a directory name")
            options.out_dir = value
        elif option == "--vcf":
            if not value:
                raise UsageError("--vcf needs a file name (- for standard "
                                 "input)")
            options.vcf = value
        elif option == "--merge-refined":
            if not value:
                raise UsageError("--merge-refined needs a file name (- for "
                                 "standard input)")
            options.mode = "merge"
            options.refined = value
        elif option == "--limit":
            if not re.fullmatch(r"[0-9]{1,10}", value) or \
                    not LEAST_LIMIT <= int(value) <= MOST_LIMIT:
                raise UsageError('--limit needs a whole number from %d to %d, '
                                 'not "%s"' % (LEAST_LIMIT, MOST_LIMIT, value))
            options.limit = int(value)
        elif option == "--top":
            if not re.fullmatch(r"[0-9]{1,6}", value) or \
                    not 1 <= int(value) <= MAX_TOP:
                raise UsageError('--top needs a whole number from 1 to %d, '
                                 'not "%s"' % (MAX_TOP, value))
            options.top = int(value)
        else:
            options.fdr = parse_number(value.encode("utf-8",
                                                    "surrogateescape"))
            if options.fdr is None or not 0.0 <= options.fdr <= 1.0:
                raise UsageError('--fdr needs a number in [0, 1], not "%s"'
                                 % value)
    if not files:
        raise UsageError("no input FILE given (- reads standard input); "
                         "see trajectory_report --help")
    if len(files) > 1:
        raise UsageError("one input FILE expected, got %d: %s" %
                         (len(files), " ".join('"%s"' % f for f in files)))
    options.file = files[0]
    if options.file == "-" and options.vcf == "-":
        raise UsageError("the table and the VCF cannot both come from "
                         "standard input")
    check_mode(options)
    return options


# What each way of running takes besides its FILE.
MODE_OPTIONS = {
    "report": ("--out", "--top", "--fdr", "--vcf"),
    "floor": ("--floor-records", "--limit"),
    "merge": ("--merge-refined",),
}


def check_mode(options):
    if "--floor-records" in options.given and \
            "--merge-refined" in options.given:
        raise UsageError("--floor-records and --merge-refined are two "
                         "steps; give one")
    for option in options.given:
        if option not in MODE_OPTIONS[options.mode]:
            raise UsageError(
                "%s does not go with %s" % (option, {
                    "report": "a report; it goes with --floor-records",
                    "floor": "--floor-records",
                    "merge": "--merge-refined"}[options.mode]))
    if options.mode == "merge" and options.file == "-" and \
            options.refined == "-":
        raise UsageError("the table and the refined table cannot both come "
                         "from standard input")


def write_fd(fd, text):
    data = text.encode("utf-8", "surrogateescape")
    while data:
        data = data[os.write(fd, data):]


def message(text):
    # Best effort: there is nowhere left to report a failure to write it.
    try:
        write_fd(2, text)
    except OSError:
        pass


def error(text):
    """An error message, named so that in a pipeline it says where it came
    from; text carries its final point."""
    message("%s: error: %s\n" % (PROGRAM, text))


def warning(text):
    message("%s: warning: %s.\n" % (PROGRAM, text))


def finish(prepared):
    """Writes the summary line, then moves the report into place; a summary
    that cannot be written leaves the report directory as it was, so that
    a failed run never looks like a finished one."""
    done = False
    previous = signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        try:
            end_if_signalled()
            write_fd(1, prepared.summary)
        except OSError as e:
            prepared.writer.discard()
            if e.errno == errno.EPIPE and previous == signal.SIG_DFL:
                # The reader is gone: end by SIGPIPE, as any filter does,
                # now that the temporary files are removed.
                signal.signal(signal.SIGPIPE, signal.SIG_DFL)
                os.kill(os.getpid(), signal.SIGPIPE)
            error("cannot write the output: %s." % e.strerror)
            return EXIT_IO_ERROR
        finally:
            signal.signal(signal.SIGPIPE, previous)
        try:
            prepared.writer.commit()
        except OutputError as e:
            error(str(e))
            return EXIT_IO_ERROR
        done = True
        return 0
    finally:
        # Also on a signal that ends the run before the files are in place.
        if not done:
            prepared.writer.discard()


def open_input(path):
    if path == "-":
        return open(0, "rb", buffering=1 << 20, closefd=False)
    return open(path, "rb", buffering=1 << 20)


def run(argv):
    try:
        parsed = parse_arguments(argv)
    except UsageError as e:
        error("%s." % e)
        return EXIT_BAD_INPUT
    if isinstance(parsed, str):
        try:
            write_fd(1, parsed)
        except OSError as e:
            error("cannot write the output: %s." % e.strerror)
            return EXIT_IO_ERROR
        return 0
    if parsed.mode != "report":
        return refine(parsed)
    out_dir, top, fdr, path, vcf_path = (parsed.out_dir, parsed.top,
                                         parsed.fdr, parsed.file, parsed.vcf)

    try:
        for package in ("matplotlib", "numpy"):
            importlib.import_module(package)
    except ImportError as e:
        error("%s cannot import %s; on Debian: apt-get install "
              "python3-numpy python3-matplotlib." % (sys.executable, e.name))
        return EXIT_IO_ERROR

    source = "standard input" if path == "-" else path
    vcf_source = "standard input" if vcf_path == "-" else vcf_path
    # Both inputs are opened before anything is read, so that a name that
    # is wrong is found at once.
    try:
        stream = open_input(path)
    except OSError as e:
        error("cannot read %s: %s." % (source, e.strerror))
        return EXIT_BAD_INPUT
    vcf = None
    with stream:
        if vcf_path is not None:
            try:
                vcf_stream, vcf_raw = open_vcf(vcf_path)
            except OSError as e:
                error("cannot read %s: %s." % (vcf_source, e.strerror))
                return EXIT_BAD_INPUT
            except VcfError as e:
                error("%s: %s." % (vcf_source, e.message))
                return EXIT_BAD_INPUT
            vcf = VcfInput(vcf_stream, vcf_raw, vcf_source)
        try:
            return read_and_report(stream, source, vcf, out_dir, top, fdr,
                                   path)
        finally:
            if vcf is not None:
                vcf.raw.close()


def read_and_report(stream, source, vcf, out_dir, top, fdr, path="-"):
    table = Table(top)
    try:
        # The spool holds each record's name and p-value text for
        # qvalues.tsv, so that no record line stays in memory.
        with tempfile.TemporaryFile(prefix="trajectory_report.") as spool:
            try:
                table.read(stream, spool)
            except InputError as e:
                error("line %d: %s." % (e.line_number, e.message))
                return EXIT_BAD_INPUT
            except OSError as e:
                error("cannot read %s: %s." % (source, e.strerror))
                return EXIT_IO_ERROR
            if table.pvalues and not any(table.pvalues):
                # p = 0 comes only from trajectory_pvalue's skip mode: a
                # report of such a table would call every record a
                # discovery.
                error("every p-value is 0: trajectory_pvalue skipped the "
                      "calculation (it was run with arguments); run it "
                      "without arguments for p-values.")
                return EXIT_BAD_INPUT
            try:
                prepared = prepare_report(table, out_dir, fdr, vcf, path)
            except VcfError as e:
                where = vcf.source if e.line_number == 0 else \
                    "%s, line %d" % (vcf.source, e.line_number)
                error("%s: %s." % (where, e.message))
                return EXIT_BAD_INPUT
            except VcfReadError as e:
                error("cannot read %s: %s." % (vcf.source, e.reason))
                return EXIT_IO_ERROR
    except OutputError as e:
        error(str(e))
        return EXIT_IO_ERROR
    except OSError as e:
        error("cannot write a temporary file: %s." % e.strerror)
        return EXIT_IO_ERROR
    try:
        for note in prepared.warnings:
            warning(note)
        if prepared.floor_lines:
            warning(prepared.floor_lines[0])
            for line in prepared.floor_lines[1:]:
                message("%s: %s\n" % (PROGRAM, line))
    except BaseException:
        prepared.writer.discard()
        raise
    return finish(prepared)


class StandardOutput:
    """Standard output for a table, buffered; a failed write raises
    OutputError."""

    def __init__(self):
        self.out = open(1, "wb", buffering=1 << 20, closefd=False)

    def write(self, data):
        try:
            self.out.write(data)
        except OSError as e:
            raise OutputError("cannot write the output: %s." %
                              e.strerror) from None

    def flush(self):
        try:
            self.out.flush()
        except OSError as e:
            raise OutputError("cannot write the output: %s." %
                              e.strerror) from None


def refine(options):
    """--floor-records and --merge-refined: a table in, a table out on
    standard output, one line on standard error saying what was done."""
    source = "standard input" if options.file == "-" else options.file
    try:
        stream = open_input(options.file)
    except OSError as e:
        error("cannot read %s: %s." % (source, e.strerror))
        return EXIT_BAD_INPUT
    with stream:
        refined = None
        if options.mode == "merge":
            refined_source = "standard input" if options.refined == "-" \
                else options.refined
            try:
                refined = open_input(options.refined)
            except OSError as e:
                error("cannot read %s: %s." % (refined_source, e.strerror))
                return EXIT_BAD_INPUT
        try:
            out = StandardOutput()
            if options.mode == "floor":
                return write_floor(stream, source, options.limit, out)
            with refined:
                replaced, records = merge_refined(stream, refined, out,
                                                  source, refined_source)
                out.flush()
            message("%s: %s of %s replaced by their refined lines\n" % (
                PROGRAM, count_of(replaced, "record"), records))
            return 0
        except RefineError as e:
            error("%s%s: %s." % (e.source, ", line %d" % e.line_number
                                 if e.line_number else "", e.message))
            return EXIT_BAD_INPUT
        except OutputError as e:
            error(str(e))
            return EXIT_IO_ERROR
        except OSError as e:
            error("cannot read %s: %s." % (
                source if refined is None else "%s or %s" % (
                    source, refined_source), e.strerror))
            return EXIT_IO_ERROR


def write_floor(stream, source, limit, out):
    """--floor-records: the table is read twice, from a temporary copy
    when it comes from a pipe."""
    with tempfile.TemporaryFile(prefix="trajectory_report.") as copy:
        if not stream.seekable():
            while True:
                block = stream.read(1 << 20)
                if not block:
                    break
                copy.write(block)
            stream = copy
        stream.seek(0)
        floor, records = table_floor(stream, source, limit)
        stream.seek(0)
        written = write_floor_records(stream, floor, out, source)
        out.flush()
    message("%s: %s of %d written, those that may have run all %d "
            "simulations (p <= %g); %d at the floor p = %g\n" % (
                PROGRAM, count_of(written, "record"), records, floor.limit,
                floor.held, floor.at_floor, floor.p))
    return 0


def main(argv=None) -> int:
    """Runs the program on argv (by default the command line's arguments)
    and returns its exit status."""
    if argv is None:
        argv = sys.argv[1:]
    # A closed pipe ends the program quietly, as it ends any filter.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _terminate)
    try:
        status = run(argv)
        end_if_signalled()
        return status
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except Terminated as e:
        return 128 + e.signum
    except Exception as e:
        return unexpected(e)


def unexpected(exc):
    """The end of a run that met a fault of the program's own (every fault
    of the input or the system it expects has its message): one line that
    names it, or its traceback when DEBUG_VARIABLE asks for it. Exit status
    2 for a failed system call, which the environment may have caused, 1
    for anything else."""
    detail = str(exc)
    error("unexpected %s%s; this is a fault of trajectory_report %s: "
          "please report it, with what the run prints with %s=1." % (
              type(exc).__name__, ": " + detail if detail else "", VERSION,
              DEBUG_VARIABLE))
    if os.environ.get(DEBUG_VARIABLE, "") not in ("", "0"):
        message("".join(traceback.format_exception(exc)))
    return EXIT_IO_ERROR if isinstance(exc, OSError) else EXIT_BAD_INPUT


if __name__ == "__main__":
    sys.exit(main())
