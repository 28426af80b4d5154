"""The q-values of a table's p-values: Benjamini-Hochberg (as R's p.adjust),
Storey's pi0 and q = pi0 q_bh, which of them decides the discoveries, and
what a user should be told about them."""

from trajreport.text import count_of


# Storey's tuning value: p-values above it are taken to come from the null.
PI0_LAMBDA = 0.5


def qvalues(p):
    """Benjamini-Hochberg adjusted p-values (as R's p.adjust(p, "BH")),
    Storey's pi0 at lambda 0.5, and the q-values pi0 * q_bh."""
    import numpy as np
    p = np.asarray(p, dtype=np.float64)
    m = p.size
    if m == 0:
        return np.empty(0), 1.0, np.empty(0)
    # From the largest p down, the running minimum of m p(k) / k; equal
    # p-values meet the same minimum, so ties share one value.
    order = np.argsort(p, kind="stable")[::-1]
    adjusted = (m / np.arange(m, 0, -1, dtype=np.float64)) * p[order]
    np.minimum.accumulate(adjusted, out=adjusted)
    np.minimum(adjusted, 1.0, out=adjusted)
    q_bh = np.empty(m)
    q_bh[order] = adjusted
    pi0 = usable_pi0(storey_pi0(p))
    return q_bh, pi0, pi0 * q_bh


def storey_pi0(p):
    """Storey's estimate of the share of records that follow the null model,
    min(1, #{p > lambda} / ((1 - lambda) m)); 1 for no records."""
    import numpy as np
    m = len(p)
    if m == 0:
        return 1.0
    return min(1.0, np.count_nonzero(np.asarray(p) > PI0_LAMBDA) /
               ((1.0 - PI0_LAMBDA) * m))


def usable_pi0(estimate):
    # An estimate of 0 (no p-value above lambda) would make every q-value 0
    # and every record a discovery; the Benjamini-Hochberg values (pi0 = 1)
    # are what is left that still bounds the false discovery rate.
    return 1.0 if estimate == 0.0 else estimate


# Below this pi0 the discoveries are counted by q_bh. Storey's q = pi0 q_bh
# rests on the p-values of the records that follow the null model being
# uniform; a pi0 this small says that most records depart from it (as
# germline calls do from a low constant background), and then q falls far
# below q_bh: a record with p = 1 gets q = pi0, a discovery at pi0 <= Q.
# The Benjamini-Hochberg values bound the false discovery rate without an
# estimate of pi0.
SMALL_PI0 = 0.1


def deciding_qvalues(q_bh, q, pi0):
    """The q-values by which discoveries are counted, and their column's
    name: Storey's q, or q_bh when pi0 is below SMALL_PI0."""
    return (q_bh, "q_bh") if pi0 < SMALL_PI0 else (q, "q")


def discovery_mask(p, q, fdr):
    """Which records are discoveries: q at most fdr, and p at most fdr too,
    since a record that alone is no surprise at that level is not one among
    many (q = pi0 q_bh can fall below p)."""
    import numpy as np
    return (np.asarray(q) <= fdr) & (np.asarray(p) <= fdr)


def discovery_threshold(p, q, fdr):
    """The largest p-value of the discoveries (discovery_mask), or None."""
    import numpy as np
    hits = discovery_mask(p, q, fdr)
    return float(np.asarray(p)[hits].max()) if hits.any() else None


def table_warnings(p, estimate):
    """What a user should know about q-values computed from p."""
    import numpy as np
    notes = []
    zeros = int(np.count_nonzero(p == 0.0))
    if zeros:
        notes.append(
            "%s of %d %s p = 0, which trajectory_pvalue writes only when it "
            "skips the calculation (when run with arguments); they count as "
            "discoveries whatever their counts" %
            (count_of(zeros, "record"), len(p), "has" if zeros == 1 else
             "have"))
    if len(p) and estimate == 0.0:
        notes.append(
            "no p-value is above %g, so Storey's estimate of pi0 is 0, which "
            "would make every record a discovery; pi0 = 1 is used, and q is "
            "the Benjamini-Hochberg q_bh" % PI0_LAMBDA)
    elif estimate < SMALL_PI0:
        notes.append(
            "pi0 = %g: most records depart from a low constant background, "
            "as a population's standing variation does, and q = pi0 q_bh "
            "is far below q_bh; discoveries are counted by q_bh, which does "
            "not rest on pi0" % estimate)
    return notes
