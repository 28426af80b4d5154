"""Text for messages and figure labels from the bytes of a table, and the
numbers of a table read as trajectory_pvalue writes them."""

import re


def printable(raw, limit=40):
    """Bytes as text safe for a message: non-printable ASCII as \\xHH, cut."""
    cut = len(raw) > limit
    text = "".join(chr(b) if 0x20 <= b < 0x7F else "\\x%02X" % b
                   for b in raw[:limit])
    return text + "..." if cut else text


def count_of(n, noun):
    """"1 record", "2 records": n and the noun, plural unless n is 1."""
    return "%d %s%s" % (n, noun, "" if n == 1 else "s")


def visible_units(raw):
    """Bytes as the pieces of the text to show: decoded leniently (invalid
    UTF-8 as U+FFFD), each character one piece, a control character the
    escape that makes it visible (\\xHH, \\uHHHH). A cut between pieces
    never leaves half an escape, which would read as other text."""
    text = raw.decode("utf-8", errors="replace")
    return [c if c.isprintable() else "\\x%02X" % ord(c)
            if ord(c) < 0x100 else "\\u%04X" % ord(c) for c in text]


def visible_text(raw):
    """Bytes as text to show: the visible_units joined."""
    return "".join(visible_units(raw))


def plain_text(text):
    # Dollar signs escaped, so that matplotlib never reads a name as
    # mathematics.
    return text.replace("$", r"\$")


def display_name(raw, limit=48):
    """A name as a figure label, plain_text of its visible_units: all of
    them when they take at most limit characters, else as many whole ones
    from the start as leave room for an ellipsis within limit, and the
    ellipsis. Characters are counted as shown: an escaped dollar sign is
    one."""
    units = visible_units(raw)
    if sum(len(unit) for unit in units) > limit:
        kept, length = [], 0
        for unit in units:
            if length + len(unit) > limit - 1:
                break
            kept.append(unit)
            length += len(unit)
        units = kept + ["\u2026"]
    return plain_text("".join(units))


# A plain decimal number: Python's float() also takes "nan", "inf", "1_0"
# and surrounding white space, none of which is a p-value in a table.
_NUMBER = re.compile(rb"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")


def parse_number(raw):
    """The value of a strictly decimal number, or None."""
    if _NUMBER.match(raw) is None:
        return None
    return float(raw)


def strip_line_end(raw):
    if raw.endswith(b"\n"):
        raw = raw[:-1]
    if raw.endswith(b"\r"):
        raw = raw[:-1]
    return raw
