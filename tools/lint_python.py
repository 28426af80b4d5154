#!/usr/bin/env python3
"""pyflakes over every piece of Python in the tree.

That is the .py files, the scripts whose first line names python, and the
Python that shell scripts hand to python3 literally: a here-document with a
quoted delimiter (python3 - ... <<'PY'), and a single-quoted python3 -c
program. Neither of those two can hold shell expansions, so each is exactly
the Python that runs. Double-quoted -c programs can, and are left out.

Usage: python3 tools/lint_python.py [FILE...]
  FILE  files to look at; by default every file git knows of

Prints what pyflakes finds, as FILE:LINE:COLUMN: MESSAGE with the line of
the file the Python stands in, and a summary line; exits 1 if it found
anything, 2 when pyflakes is missing.
"""

import os
import re
import subprocess
import sys

try:
    import pyflakes.api
    import pyflakes.reporter
except ImportError:
    sys.stderr.write("lint: pyflakes is missing; on Debian: apt-get install "
                     "python3-pyflakes\n")
    sys.exit(2)

# python3 (or python) reading its program from a here-document whose
# delimiter is quoted, the delimiter captured.
_HEREDOC = re.compile(r"\bpython3?\s+-(?:\s[^\n]*?)?<<-?\s*(['\"])(\w+)\1")
# python3 -c 'PROGRAM': a single-quoted word holds no quote of its own.
_SINGLE_QUOTED = re.compile(r"\bpython3?\s+-c\s+'([^']*)'")


def tracked_files(root):
    done = subprocess.run(["git", "ls-files", "-z"], cwd=root,
                          capture_output=True, check=True)
    return [name for name in done.stdout.decode().split("\0") if name]


def read_text(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if b"\0" in data:
        return None
    return data.decode("utf-8", errors="replace")


def python_pieces(path, text):
    """(line offset, program) of each piece of Python in one file: the whole
    file for Python sources, else what a shell script hands to python3."""
    first = text.split("\n", 1)[0]
    if path.endswith(".py") or (first.startswith("#!") and "python" in first):
        return [(0, text)]
    # Shell scripts: by name, by their first line, and the test cases'
    # command files, which bash runs.
    shell = (path.endswith(".sh") or os.path.basename(path) == "command" or
             (first.startswith("#!") and re.search(r"\b(ba)?sh\b", first)))
    if not shell:
        return []
    pieces = []
    lines = text.split("\n")
    number = 0
    while number < len(lines):
        # A command continued with backslashes is one line to the shell.
        command = lines[number]
        while command.endswith("\\") and number + 1 < len(lines):
            number += 1
            command = command[:-1] + lines[number]
        number += 1
        m = _HEREDOC.search(command)
        if m is None:
            continue
        body = []
        for later in lines[number:]:
            if later.strip() == m.group(2):
                break
            body.append(later)
        pieces.append((number, "\n".join(body) + "\n"))
    for m in _SINGLE_QUOTED.finditer(text):
        # The program starts on the line of its opening quote.
        offset = text.count("\n", 0, m.start(1))
        pieces.append((offset, m.group(1) + "\n"))
    return pieces


class Collector(pyflakes.reporter.Reporter):
    """Gathers pyflakes' findings with lines of the file they stand in."""

    def __init__(self, path, offset, found):
        super().__init__(None, None)
        self.path, self.offset, self.found = path, offset, found

    def _add(self, line, column, text):
        self.found.append("%s:%d:%d: %s" % (self.path, line + self.offset,
                                            column, text))

    def unexpectedError(self, filename, msg):
        self._add(0, 0, "cannot check: %s" % msg)

    def syntaxError(self, filename, msg, lineno, offset, text):
        self._add(lineno or 0, offset or 0, "syntax error: %s" % msg)

    def flake(self, message):
        self._add(message.lineno, message.col + 1,
                  message.message % message.message_args)


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = argv or tracked_files(root)
    found = []
    checked = 0
    for path in paths:
        text = read_text(os.path.join(root, path))
        if text is None:
            continue
        for offset, program in python_pieces(path, text):
            checked += 1
            pyflakes.api.check(program, path, Collector(path, offset, found))
    for line in found:
        print(line)
    print("lint: %d pieces of Python checked, %d findings" % (checked,
                                                             len(found)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
