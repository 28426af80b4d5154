#!/usr/bin/env python3
"""Deterministic byte-level mutations of a table, for differential runs.

Usage: mutate.py SEED < table > mutated

Replaces, inserts or deletes a few bytes per line, drawing from the bytes
that matter to the parser (digits, separators, signs, letters of number
words, line ends) so that most records still parse and some do not.
"""
import random
import sys

ALPHABET = b"0123456789,\t.-+eExXpPinfaINFA \r\x00"


def main():
    rng = random.Random(int(sys.argv[1]))
    lines = sys.stdin.buffer.read().split(b"\n")
    out = [lines[0]]
    for line in lines[1:]:
        data = bytearray(line)
        for _ in range(rng.randrange(0, 3)):
            if not data:
                break
            at = rng.randrange(len(data))
            what = rng.random()
            byte = ALPHABET[rng.randrange(len(ALPHABET))]
            if what < 0.5:
                data[at] = byte
            elif what < 0.8:
                data.insert(at, byte)
            else:
                del data[at]
        out.append(bytes(data))
    sys.stdout.buffer.write(b"\n".join(out))


if __name__ == "__main__":
    main()
