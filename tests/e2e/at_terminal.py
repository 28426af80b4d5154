#!/usr/bin/env python3
"""Runs a program with a terminal (a pseudo-terminal) as its standard input.

Usage: at_terminal.py INPUT PROGRAM [ARG...]

The bytes of the file INPUT are typed at the terminal, then Ctrl-D ends the
input; the program's standard output and standard error are this script's,
and its exit status is this script's.
"""
import os
import subprocess
import sys


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: at_terminal.py INPUT PROGRAM [ARG...]")
    with open(sys.argv[1], "rb") as f:
        typed = f.read()
    controller, terminal = os.openpty()
    child = subprocess.Popen(sys.argv[2:], stdin=terminal)
    os.close(terminal)
    # The terminal's line discipline holds what is typed until the program
    # reads it; Ctrl-D at the start of a line is the end of the input.
    os.write(controller, typed)
    if typed and not typed.endswith(b"\n"):
        os.write(controller, b"\x04")
    os.write(controller, b"\x04")
    status = child.wait()
    os.close(controller)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
