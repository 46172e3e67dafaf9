#!/usr/bin/env python3
"""vux past its limits: inputs of more than 4 GiB and of 2^31 bits (sparse
files made on the fly), a FIFO, closed and empty standard input, and closed
standard output. The expected figures come from an independent rendering of
the accumulator's arithmetic in exact fractions, rounded step by step to the
80-bit extended and 64-bit double formats.

Usage: limits_test.py VUX PADGEN
"""
import decimal
import os
import subprocess
import sys
import tempfile
import threading
from fractions import Fraction

import checklist

VUX, PADGEN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def round_bits(x, bits):
    """x rounded to `bits` significant bits, half to even."""
    x = Fraction(x)
    if x == 0:
        return x
    sign, a = (-1 if x < 0 else 1), abs(x)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    scale = Fraction(2) ** (bits - 1 - e)
    m = a * scale
    n = m.numerator // m.denominator
    r = m - n
    if r > Fraction(1, 2) or (r == Fraction(1, 2) and n % 2 == 1):
        n += 1
    return sign * n / scale


def ext(x):
    return round_bits(x, 64)


def dbl(x):
    return round_bits(x, 53)


def log10_ext(q):
    decimal.getcontext().prec = 60
    d = decimal.Decimal(q.numerator) / decimal.Decimal(q.denominator)
    return ext(Fraction(d.log10()))


LOG2_10 = Fraction(3.321928094887362)


def figures(counts, products, points, inside, bit_mode):
    """The five figures, as terse record 1 prints them after the total."""
    values = 2 if bit_mode else 256
    total = sum(counts)
    n = dbl(total)
    s2 = sum(i * c for i, c in enumerate(counts))
    s3 = sum(i * i * c for i, c in enumerate(counts))
    a, b = ext(n * dbl(s3)), ext(dbl(s2) * dbl(s2))
    d = ext(a - b)
    serial = Fraction(-100000) if d == 0 else dbl(ext(ext(ext(n * dbl(products)) - dbl(b)) / dbl(d)))
    expected = n / (2 if bit_mode else 256)
    chi, entropy, probabilities = Fraction(0), Fraction(0), []
    for i in range(values):
        c = counts[i]
        probabilities.append(dbl(Fraction(c) / n))
        diff = ext(c - expected)
        chi = dbl(ext(ext(ext(diff * diff) / expected) + chi))
    for p in probabilities:
        if p > 0:
            q = dbl(ext(1 / p))
            bits = dbl(ext(log10_ext(q) * LOG2_10))
            entropy = dbl(ext(ext(bits * p) + entropy))
    mean = dbl(ext(Fraction(s2, total)))
    pi = dbl(ext(Fraction(inside, points)) * 4) if points else Fraction(-100000)
    return ",".join(f"{float(v):f}" for v in (entropy, chi, mean, pi, serial))


def point_inside(six):
    x = six[0] << 16 | six[1] << 8 | six[2]
    y = six[3] << 16 | six[4] << 8 | six[5]
    return x * x + y * y <= (2 ** 24 - 1) ** 2


def sparse_case(work, zero_bytes, tail, bit_mode):
    """A file of `zero_bytes` zeros (a hole) and then `tail`; the expected
    terse output with the occurrence table, and the file's path."""
    path = os.path.join(work, f"sparse-{zero_bytes}-{int(bit_mode)}")
    with open(path, "wb") as f:
        f.truncate(zero_bytes)
        f.seek(zero_bytes)
        f.write(tail)
    size = zero_bytes + len(tail)
    if bit_mode:
        bits = [(b >> (7 - j)) & 1 for b in tail for j in range(8)]
        ones = sum(bits)
        counts = [size * 8 - ones, ones]
        products = sum(bits[k] & bits[k + 1] for k in range(len(bits) - 1))
    else:
        counts = [0] * 256
        counts[0] = zero_bytes
        for b in tail:
            counts[b] += 1
        products = sum(tail[k] * tail[k + 1] for k in range(len(tail) - 1))
    # The wrap-around pair and the pair into the tail both hold a zero.
    points = size // 6
    first_touching = zero_bytes // 6
    inside = first_touching  # points of zeros alone lie at the origin
    for k in range(first_touching, points):
        six = [0 if i < zero_bytes else tail[i - zero_bytes] for i in range(6 * k, 6 * k + 6)]
        inside += point_inside(six)
    unit = "bit" if bit_mode else "byte"
    total = sum(counts)
    lines = [f"0,File-{unit}s,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation",
             f"1,{total},{figures(counts, products, points, inside, bit_mode)}",
             "2,Value,Occurrences,Fraction"]
    for v in range(2 if bit_mode else 256):
        lines.append(f"3,{v},{counts[v]},{float(dbl(ext(Fraction(counts[v], total)))):f}")
    return path, "\n".join(lines) + "\n"


def tail_bytes(n):
    """Pseudo-random bytes, the Park-Miller states modulo 256."""
    s, out = 1, bytearray()
    for _ in range(n):
        s = s * 16807 % 2147483647
        out.append(s & 0xFF)
    return bytes(out)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, timeout=600, **kw)


def check_sparse(work):
    failures = []
    tail = tail_bytes(101)
    cases = [(5 * 2 ** 30, False), (2 ** 28 - 101, True)]  # 5 GiB + 101 bytes; 2^31 bits
    for zero_bytes, bit_mode in cases:
        path, expected = sparse_case(work, zero_bytes, tail, bit_mode)
        r = run([VUX, "-tc"] + (["-b"] if bit_mode else []) + [path])
        os.remove(path)
        if (r.returncode, r.stdout.decode()) != (0, expected):
            got = r.stdout.decode().splitlines()[:2]
            failures.append(f"{zero_bytes} zero bytes, bit mode {bit_mode}: status {r.returncode}, "
                            f"{got} expected {expected.splitlines()[:2]}")
    return failures


def check_fifo(work):
    # Over three blocks of the file path, arriving in short uneven reads: the
    # figures must not depend on where the reads end.
    data = bytes((i * 2654435761 >> 13) & 0xFF for i in range(3 * 2 ** 20 + 5))
    path = os.path.join(work, "fifo")
    plain = os.path.join(work, "plain")
    with open(plain, "wb") as f:
        f.write(data)
    os.mkfifo(path)

    def writer():
        try:
            with open(path, "wb") as f:
                for k in range(0, len(data), 777):
                    f.write(data[k:k + 777])
                    f.flush()
        except BrokenPipeError:
            pass  # vux is gone; the comparison below says so

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    from_fifo = run([VUX, "-tc", path])
    # Should vux have ended without reading it all, or without opening the
    # FIFO at all, a reader that comes and goes wakes the writer from its
    # open, and its next write fails instead of waiting for ever.
    os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
    t.join(timeout=60)
    from_file = run([VUX, "-tc", plain])
    failures = []
    if t.is_alive():
        failures.append("fifo: the writer is still waiting")
    if from_fifo.returncode != 0 or from_fifo.stdout != from_file.stdout:
        failures.append(f"fifo: {from_fifo.stdout[:200]!r} against {from_file.stdout[:200]!r}")
    # And in bit mode, from a pipe.
    bits_file = run([VUX, "-tb", plain])
    bits_pipe = run([VUX, "-tb"], input=data)
    if bits_pipe.returncode != 0 or bits_pipe.stdout != bits_file.stdout:
        failures.append(f"bit mode pipe: {bits_pipe.stdout!r} against {bits_file.stdout!r}")
    return failures


def check_standard_streams():
    failures = []
    read_end, write_end = os.pipe()
    os.close(write_end)  # the writer is gone before vux reads
    r = subprocess.run([VUX], stdin=read_end, capture_output=True, timeout=60)
    os.close(read_end)
    if (r.returncode, r.stdout) != (2, b"Input is empty: nothing to analyse.\n"):
        failures.append(f"closed pipe: {r.returncode} {r.stdout!r}")

    r = run([VUX], preexec_fn=lambda: os.close(0))
    if (r.returncode, r.stdout) != (2, b"Cannot read standard input: Bad file descriptor\n"):
        failures.append(f"closed standard input: {r.returncode} {r.stdout!r}")

    for argv in ([VUX, "-u"], [VUX, "/proc/self/exe"]):
        r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60,
                           preexec_fn=lambda: os.close(1))
        if r.returncode != 2 or r.stderr != b"vux: cannot write standard output: Bad file descriptor\n":
            failures.append(f"{argv[1:]} with standard output closed: {r.returncode} {r.stderr!r}")
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run([PADGEN, "10"], cwd=d, stderr=subprocess.PIPE, timeout=60,
                           preexec_fn=lambda: os.close(1))
        if r.returncode != 2:
            failures.append(f"padgen with standard output closed: {r.returncode}")
    return failures


def main():
    with tempfile.TemporaryDirectory() as work:
        return checklist.report([("sparse_files", check_sparse(work)), ("fifo", check_fifo(work)),
                                 ("standard_streams", check_standard_streams())])


if __name__ == "__main__":
    sys.exit(main())
