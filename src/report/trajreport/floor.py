"""The simulation limit as the table shows it, and refining the records it
held.

trajectory_pvalue runs at most N simulations a record (N is
TRAJECTORY_PVALUE_MAX_SIMULATIONS, 10000 by default) and stops a record at
its 101st hit, so p = (hits + 1) / (simulations + 1) is never below the
floor 1 / (N + 1). A table does not say its N; the floor does: it is the
smallest p-value, shared by every record that had no hit in N simulations.
Among m tests a record at the floor cannot get a q-value below about
m / (k (N + 1)) when k records share the floor, so at genome scale the
limit, not the data, can decide the discoveries.

A record that stopped at its 101st hit before the limit keeps its p-value
at any larger limit; only the records that ran all N simulations (fewer
than 101 hits, p at most 101 / (N + 1)) change. In record-stream mode
(TRAJECTORY_PVALUE_STREAMS=record) a record's p-value depends on the record
alone, so running those records again at a larger limit and putting their
lines back in the table's order gives, byte for byte, the table one run at
that limit gives. In the shared mode it does not: there a larger limit
changes every record after the first that runs longer.
"""

import math
import shlex

from trajreport.table import InputError, parse_pvalue
from trajreport.text import count_of, printable, strip_line_end

# A record stops at this many hits (trajectory_pvalue's rule).
STOP_HITS = 101
# The limits trajectory_pvalue accepts.
LEAST_LIMIT = STOP_HITS
MOST_LIMIT = 1000000000
LIMIT_VARIABLE = "TRAJECTORY_PVALUE_MAX_SIMULATIONS"
# p-values are written with %g, six significant digits: a value read back
# from the table is within half a unit of the sixth digit of the true one.
RELATIVE_PRECISION = 5e-6


def written(p):
    """p as trajectory_pvalue writes it, read back: what a table holds."""
    return float("%g" % p)


def roundness(n):
    """How round a whole number is: its trailing zeros."""
    zeros = 0
    while n and n % 10 == 0:
        n //= 10
        zeros += 1
    return zeros


def limit_of_floor(p):
    """The limit N whose floor 1 / (N + 1) is written as p, or None. Six
    digits cannot tell neighbouring large limits apart (1 / (10^7 + 1) and
    1 / (10^7 + 2) are both written 1e-07), and a user sets a round limit:
    of the limits written as p, the roundest, then the nearest."""
    if not 0.0 < p < 1.0:
        return None
    estimate = 1.0 / p - 1.0
    if estimate > 2.0 * MOST_LIMIT:
        return None
    text = "%g" % p
    low = max(LEAST_LIMIT, math.floor(estimate * (1 - 2 * RELATIVE_PRECISION)))
    high = min(MOST_LIMIT, math.ceil(estimate * (1 + 2 * RELATIVE_PRECISION)))
    found = [n for n in range(low, high + 1) if "%g" % (1.0 / (n + 1)) == text]
    if not found:
        return None
    return max(found, key=lambda n: (roundness(n), -abs(n - estimate)))


class Floor:
    """The limit of a table: N, the floor as written, the records at it,
    and the largest p-value a record that ran all N simulations can have,
    as written."""

    def __init__(self, limit, at_floor):
        self.limit = limit
        self.p = written(1.0 / (limit + 1))
        self.at_floor = at_floor
        self.held = written(STOP_HITS / (limit + 1))

    def holds(self, p):
        """Whether a record of p-value p may have run all N simulations,
        and so may change at a larger limit. Rounding is monotonic, so
        every such record is held, and some that stopped at their 101st
        hit just before the limit are too, which run again the same."""
        return p <= self.held


def find_floor(p):
    """The Floor of a table's p-values (a numpy array), or None when its
    smallest p-value is not the floor of a limit: 1 / (N + 1) for a limit
    N that trajectory_pvalue accepts, shared by more than one record (one
    record alone could be one that stopped early at that value) unless N
    is round (no more than two digits before its zeros, as a limit is set)."""
    import numpy as np
    if len(p) == 0:
        return None
    smallest = float(p.min())
    limit = limit_of_floor(smallest)
    if limit is None:
        return None
    at_floor = int(np.count_nonzero(p == smallest))
    if at_floor < 2 and roundness(limit) < len(str(limit)) - 2:
        return None
    return Floor(limit, at_floor)


def next_limit(needed):
    """A limit to suggest: the power of ten from needed up, within the
    limits trajectory_pvalue accepts."""
    return min(MOST_LIMIT, 10 ** max(0, math.ceil(math.log10(max(needed,
                                                                  1)))))


def floor_note(floor, p, deciding, q_name, discoveries, fdr, table_path):
    """The lines to print when the limit decides discoveries, else []:
    when no record at the floor can be one, or when the floor's records
    pass but others the limit held do not. They say how many records are
    at the floor, the smallest q-value it allows, the limit that would let
    a p-value of its order pass, and the commands that refine the records."""
    import numpy as np
    at_floor = p == floor.p
    floor_q = float(np.min(deciding[at_floor]))
    held = p <= floor.held
    held_count = int(np.count_nonzero(held))
    passing = int(np.count_nonzero(held & discoveries))
    head = ("%d of %s %s at the floor of %d simulations, p = %g = 1/%d" % (
        floor.at_floor, count_of(len(p), "record"),
        "is" if floor.at_floor == 1 else "are",
        floor.limit, floor.p, floor.limit + 1))
    if floor_q > fdr:
        # q of the floor's records scales with the floor while their ranks
        # hold: the limit that brings it to fdr.
        needed = math.ceil((floor.limit + 1) * floor_q / fdr) - 1
        suggested = max(next_limit(needed), min(MOST_LIMIT,
                                                 10 * floor.limit))
        lines = [
            "%s; the smallest %s the floor allows is %g, above %g: none of "
            "them can be a discovery, however extreme its counts, the limit "
            "decides" % (head, q_name, floor_q, fdr)]
        if needed > MOST_LIMIT:
            lines.append(
                "a p-value of the floor's order would pass only from a limit "
                "of %d simulations, more than the largest, %d; refining at "
                "that makes the p-values finer all the same" % (
                    needed, MOST_LIMIT))
        else:
            lines.append(
                "a limit of at least %d simulations would let a p-value of "
                "the floor's order pass (%s=%d, say)" % (
                    needed, LIMIT_VARIABLE, suggested))
    elif passing < held_count and passing > 0:
        suggested = min(MOST_LIMIT, 100 * floor.limit)
        lines = [
            "%s and pass (%s = %g), but %d of the %d records that may have "
            "run all %d simulations (p <= %g) do not: the limit set their "
            "p-values coarsely, and decides which of them are discoveries" % (
                head, q_name, floor_q, held_count - passing, held_count,
                floor.limit, floor.held)]
    else:
        return []
    if suggested <= floor.limit:
        lines.append("the table's limit is the largest trajectory_pvalue "
                     "runs; nothing refines it")
        return lines
    table = "TABLE" if table_path == "-" else shlex.quote(table_path)
    lines.append(
        "to refine the %d records the limit held, exact for a table made "
        "with TRAJECTORY_PVALUE_STREAMS=record:" % held_count)
    lines += ["  " + command for command in refine_commands(table, suggested)]
    return lines


def refine_commands(table, limit):
    """The three commands that refine a finished table at a larger limit."""
    return [
        "trajectory_report --floor-records %s > floor.tsv" % table,
        "TRAJECTORY_PVALUE_STREAMS=record %s=%d trajectory_pvalue "
        "< floor.tsv > refined.tsv" % (LIMIT_VARIABLE, limit),
        "trajectory_report --merge-refined refined.tsv %s > merged.tsv" %
        table,
    ]


class RefineError(Exception):
    """A table or refined table that cannot be used: the file, its line
    (0 when none applies) and why."""

    def __init__(self, source, line_number, message):
        super().__init__(message)
        self.source = source
        self.line_number = line_number
        self.message = message


def _record(line, line_number, source):
    """(key, p) of a record line: the key the record's text, its name and
    fields as trajectory_pvalue reads them back, the p-value taken out."""
    body = strip_line_end(line)
    tab = body.find(b"\t")
    head = body if tab < 0 else body[:tab]
    bar = head.rfind(b"|")
    if bar < 0:
        raise RefineError(source, line_number,
                          'the name has no "|" followed by a p-value')
    try:
        p = parse_pvalue(head[bar + 1:], line_number)
    except InputError as e:
        raise RefineError(source, line_number, e.message) from None
    return head[:bar] + (b"" if tab < 0 else body[tab:]), p


def _header(stream, source):
    header = stream.readline()
    if not header:
        raise RefineError(source, 1, "no header line (the input is empty)")
    return header if header.endswith(b"\n") else header + b"\n"


def table_floor(stream, source, limit=None):
    """The Floor of the table on a binary stream, read to its end (of the
    limit given, or found from the p-values), and the number of its
    records. Raises RefineError."""
    import numpy as np
    _header(stream, source)
    values = []
    line_number = 1
    for line in stream:
        line_number += 1
        values.append(_record(line, line_number, source)[1])
    p = np.asarray(values, dtype=np.float64)
    if limit is not None:
        return Floor(limit, int(np.count_nonzero(p == written(
            1.0 / (limit + 1))))), len(values)
    floor = find_floor(p)
    if floor is None:
        smallest = "no records" if not values else \
            "the smallest p-value, %g, is not 1/(N + 1) for a limit N " \
            "shared by several records" % float(p.min())
        raise RefineError(source, 0, "cannot tell the simulation limit "
                          "the table was made with (%s); give it with "
                          "--limit N" % smallest)
    return floor, len(values)


def write_floor_records(stream, floor, out, source):
    """Writes the table's header and the records the floor's limit held,
    in order, as trajectory_pvalue reads them (the p-value taken out of
    the name); returns their number."""
    out.write(_header(stream, source))
    written_records = 0
    line_number = 1
    for line in stream:
        line_number += 1
        key, p = _record(line, line_number, source)
        if floor.holds(p):
            out.write(key + b"\n")
            written_records += 1
    return written_records


def merge_refined(stream, refined, out, source, refined_source):
    """Writes the table with each record of the refined table in place of
    the table's record of the same text (name and fields), in the table's
    order; returns the number replaced and the number of records. Every refined record must find
    its record, in order: a refined table of another table, or of records
    in another order, is refused."""
    out.write(_header(stream, source))
    _header(refined, refined_source)
    refined_number = 1

    def next_refined():
        nonlocal refined_number
        line = refined.readline()
        if not line:
            return None, None
        refined_number += 1
        return (_record(line, refined_number, refined_source)[0],
                line if line.endswith(b"\n") else line + b"\n")

    wanted, replacement = next_refined()
    replaced = 0
    line_number = 1
    for line in stream:
        line_number += 1
        key, _ = _record(line, line_number, source)
        if wanted is not None and key == wanted:
            out.write(replacement)
            replaced += 1
            wanted, replacement = next_refined()
        else:
            out.write(line if line.endswith(b"\n") else line + b"\n")
    if wanted is not None:
        raise RefineError(refined_source, refined_number,
                          'the record "%s" is not in %s after the ones '
                          "before it: not a refined table of its records, "
                          "in its order" % (printable(wanted.split(b"\t")[0],
                                                      60), source))
    return replaced, line_number - 1
