#!/usr/bin/env python3
"""Monte Carlo points exactly on the circle, such as FF FF FF 00 00 00, count
as inside on every way vux reads: a small file; a file large enough to be
read in pieces, on one thread and on several; a pipe; and a standard input
that is a file read from where it stands. The data holds runs of such points
and one point across each read block. The Monte Carlo figure is checked
against the points counted here in exact integers, and the whole report
against the oracle written from the documented formulas.

Usage: vux_circle_test.py VUX VUX_ORACLE
"""
import os
import random
import subprocess
import sys
import tempfile
from fractions import Fraction

import checklist

VUX, ORACLE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
# The reads of one thread; 2^18 is not a multiple of six, so points straddle them.
BLOCK = 256 << 10
# The smallest piece of a file that gets a thread; two are needed for pieces.
PIECE = 6 << 20
# The buffers of the ring that a pipe is read into.
STREAM_BUFFER = 768 << 10

RADIUS = (1 << 24) - 1
FIFTH = RADIUS // 5  # (3/5 r, 4/5 r) lies on the circle as well
assert (3 * FIFTH) ** 2 + (4 * FIFTH) ** 2 == RADIUS ** 2
ON_CIRCLE = [(RADIUS, 0), (0, RADIUS), (3 * FIFTH, 4 * FIFTH), (4 * FIFTH, 3 * FIFTH)]
BESIDE = [(RADIUS, 1), (1, RADIUS), (3 * FIFTH, 4 * FIFTH + 1), (3 * FIFTH, 4 * FIFTH - 1)]


def point(x, y):
    return x.to_bytes(3, "big") + y.to_bytes(3, "big")


def circle_run(count):
    return b"".join(point(*ON_CIRCLE[k % len(ON_CIRCLE)]) for k in range(count))


def large_input():
    """Random bytes past two pieces and a few ring buffers, with runs of
    on-circle points at the start, at the pieces' and buffers' edges and near
    the end, and one on-circle point across every read block."""
    size = 2 * PIECE + 3 * STREAM_BUFFER + 1001
    data = bytearray(random.Random(17).randbytes(size))

    def put(at, points):
        at -= at % 6  # where a point starts
        data[at:at + len(points)] = points

    for at in (0, PIECE, 2 * PIECE, STREAM_BUFFER, 2 * STREAM_BUFFER, size - 1001 - 600):
        put(at, circle_run(50))
    for edge in range(BLOCK, size, BLOCK):
        if edge % 6:
            put(edge, point(*ON_CIRCLE[edge // BLOCK % 4]))
    return bytes(data)


def to_bits(value, bits):
    """A positive Fraction rounded to `bits` significant bits, ties to even."""
    if value == 0:
        return value
    shift = bits - value.numerator.bit_length() + value.denominator.bit_length()
    while value * Fraction(2) ** shift >= 2 ** bits:
        shift -= 1
    while value * Fraction(2) ** shift < 2 ** (bits - 1):
        shift += 1
    return Fraction(round(value * Fraction(2) ** shift)) / Fraction(2) ** shift


def monte_carlo_shown(data):
    """The Monte Carlo value as the prose report prints it, from points
    counted here: the quotient in the 64-bit significand, times 4, as a double."""
    points = len(data) // 6
    inside = 0
    for at in range(0, 6 * points, 6):
        x = int.from_bytes(data[at:at + 3], "big")
        y = int.from_bytes(data[at + 3:at + 6], "big")
        inside += x * x + y * y <= RADIUS * RADIUS
    return "%1.9f" % float(4 * to_bits(Fraction(inside, points), 64))


def run(argv, threads, stdin):
    env = dict(os.environ)
    env.pop("VUX_THREADS", None)
    if threads is not None:
        env["VUX_THREADS"] = threads
    return subprocess.run(argv, env=env, stdin=stdin, capture_output=True, timeout=120)


def check(name, argv, threads, source, shown, offset=0):
    """vux on the file that ends `argv`, handed over as `source` says: its
    Monte Carlo value must read `shown`, and its report the oracle's."""
    failures = []
    path, mode = argv[-1], argv[:-1]
    if source == "file":
        got = run([VUX] + argv, threads, subprocess.DEVNULL)
    elif source == "pipe":
        with subprocess.Popen(["cat", path], stdout=subprocess.PIPE) as cat:
            got = run([VUX] + mode, threads, cat.stdout)
    else:  # standard input that is the file itself, read on from `offset`
        with open(path, "rb") as f:
            f.seek(offset)
            got = run([VUX] + mode, threads, f)
    with open(path, "rb") as f:
        f.seek(offset)
        want = run([ORACLE] + mode, None, f)
    label = f"{name} {' '.join(mode)} from {source}, VUX_THREADS={threads}".replace("  ", " ")
    line = f"Monte Carlo value for Pi is {shown} "
    printed = [t for t in got.stdout.decode("latin-1").splitlines() if t.startswith(line[:20])]
    if not printed or not printed[0].startswith(line):
        failures.append(f"{label}: {printed}, not {line!r}")
    if got.returncode != 0 or got.stderr:
        failures.append(f"{label}: status {got.returncode}, stderr {got.stderr!r}")
    elif got.stdout != want.stdout:
        wrong = [(a, b) for a, b in zip(got.stdout.splitlines(), want.stdout.splitlines()) if a != b]
        failures.append(f"{label}: {wrong[:2]} against the oracle")
    return failures


def main():
    with tempfile.TemporaryDirectory() as work:
        failures = {"small": [], "large": []}
        small = {
            # FF FF FF 00 00 00 over and over: every point inside.
            "repeated": point(RADIUS, 0) * 1000,
            "on_the_circle": circle_run(20),
            "beside_it": b"".join(point(*p) for p in ON_CIRCLE + BESIDE) * 12 + b"\xff\xff",
        }
        for name, data in small.items():
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(data)
            shown = monte_carlo_shown(data)
            for source in ("file", "pipe", "stdin"):
                for threads in ("1", "4"):
                    failures["small"] += check(name, [path], threads, source, shown)
        assert monte_carlo_shown(small["repeated"]) == "4.000000000"

        data = large_input()
        path = os.path.join(work, "large")
        with open(path, "wb") as f:
            f.write(b"\x00" * 7 + data)  # read from byte 7 on as standard input
        plain = os.path.join(work, "plain")
        with open(plain, "wb") as f:
            f.write(data)
        shown = monte_carlo_shown(data)
        for mode in ([], ["-b"]):
            for threads in ("1", "2", "4"):
                failures["large"] += check("large", mode + [plain], threads, "file", shown)
                failures["large"] += check("large", mode + [plain], threads, "pipe", shown)
                failures["large"] += check("large", mode + [path], threads, "stdin", shown, 7)
        return checklist.report(list(failures.items()))


if __name__ == "__main__":
    sys.exit(main())
