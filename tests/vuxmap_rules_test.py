#!/usr/bin/env python3
"""vuxmap's rules for the edges of a map, end to end: the rise of a block
past 2^24 samples, the thresholds one given alone leaves the other at, a
short last block judged by those of its own length, a count of blocks that
stays within --length, and the progress line that a fast run never shows.
A table of arguments, input, exact standard output and standard error, and
status.

Usage: vuxmap_rules_test.py VUXMAP
"""
import os
import random
import subprocess
import sys
import tempfile
import time

import checklist

VUXMAP = os.path.abspath(sys.argv[1])
# The whole script ends within 100 s, inside ctest's limit, however its runs
# hang.
DEADLINE = time.monotonic() + 100


def limit():
    return max(1.0, min(30.0, DEADLINE - time.monotonic()))


def seeded(n, seed):
    return random.Random(seed).randbytes(n)


# Random data of 4 KiB has 7.95459 bits a byte on average and of 100 bytes
# 6.28571 (summed over SciPy's binomial distribution): the default
# thresholds lie 1.1 times the shortfall below 7.6 and 6.8, at 7.55 and
# 6.75 for 4 KiB and at 5.714 and 4.914 for 100 bytes. A random block of
# 100 bytes lies below the falling threshold of a whole block.
RANDOM_TAIL = seeded(8192, 1) + seeded(100, 2)
ZERO_TAIL = seeded(4096, 1) + bytes(100)
SHORT_ZERO_TAIL = seeded(4096, 1) + bytes(10)
HUNDRED = bytes(range(100))
# Past 2^24 samples the shortfall of random data is (m - 1)/(2 n ln 2)
# bits: for blocks of 32 MiB the rise lies at 7.6 - 6.03e-6 =
# 7.59999397 (7.59999582 with the shortfall taken in nats as bits). A block
# of 32 MiB with byte values 0-17 601622 times each, 18-61 95485 times and
# 62-255 95484 times has 7.59999490 bits a byte, between the two: after 32
# MiB of zeros it rises.
BETWEEN = bytes(1 << 25) + b"".join(bytes([v]) * (601622 if v < 18 else 95485 if v < 62 else 95484)
                                     for v in range(256))

CSV_HEAD = ("file,kind,offset,length,entropy,chi_square,p_value,mean,monte_carlo_pi,"
            "serial_correlation,level\r\n")
HEADING_4K = "-: blocks of 4 KiB, edges rising to {} and falling below {} bits per byte (random data: 7.955)\n"
EDGE_COLUMNS = "      offset    position  edge        entropy     p-value  level\n"
START_HIGH = "  0x00000000         0 B  start      7.958611      0.8764  high\n"
SUMMARY_COLUMNS = ("      offset    position      length   entropy   chi-square     p-value      mean"
                   "  monte-carlo      serial\n")
RANDOM_TAIL_SUMMARY = ("     summary                    8292  7.978424       243.06      0.6941  127.4133"
                       "     3.186686    0.021684\n")
SHORT_SUMMARY = ('"-",summary,0,4106,7.957794697929484,234.77739892839708,0.813421874142,'
                 '126.48416950803701,3.1637426900584797,0.03379400783457054,\r\n')
FALL_AT_4K = '"-",falling,4096,,0,,0,,,,low\r\n'

# arguments, standard input, exact standard output, status
CASES = [
    # One threshold given alone moves the default other one to its side.
    (["-e", "-s", "4K", "--rise=6"], RANDOM_TAIL,
     HEADING_4K.format("6", "6") + EDGE_COLUMNS + START_HIGH + SUMMARY_COLUMNS + RANDOM_TAIL_SUMMARY, 0),
    # A fall alone above the default rise lifts the rise to it; a threshold
    # of one's own holds for the short last block as for the others.
    (["-e", "-s", "4K", "--fall=7.9"], RANDOM_TAIL,
     HEADING_4K.format("7.9", "7.9") + EDGE_COLUMNS + START_HIGH
     + "  0x00002000       8 KiB  falling    6.316307      0.6944  low\n" + SUMMARY_COLUMNS
     + RANDOM_TAIL_SUMMARY, 0),
    (["-e", "-s", "4K", "--rise=7.7"], RANDOM_TAIL,
     HEADING_4K.format("7.7", "6.75") + EDGE_COLUMNS + START_HIGH + SUMMARY_COLUMNS
     + RANDOM_TAIL_SUMMARY, 0),
    # The short last block under the thresholds of its own length: random
    # bytes stay high, zeros fall, and one shorter than 64 bytes, which
    # cannot tell the two apart, makes no edge.
    (["-e", "-s", "4K"], RANDOM_TAIL,
     HEADING_4K.format("7.55", "6.75") + EDGE_COLUMNS + START_HIGH + SUMMARY_COLUMNS
     + RANDOM_TAIL_SUMMARY, 0),
    (["-e", "-s", "4K", "--format=csv"], ZERO_TAIL,
     CSV_HEAD + '"-",start,0,,7.958611307434596,,0.876405414838,,,,high\r\n' + FALL_AT_4K
     + '"-",summary,0,4196,7.915386693706309,831.3860819828406,2.96396889865e-62,123.77121067683508,'
       '3.1816881258941345,0.09050965798754887,\r\n', 0),
    (["-e", "-s", "4K", "--format=csv"], SHORT_ZERO_TAIL,
     CSV_HEAD + '"-",start,0,,7.958611307434596,,0.876405414838,,,,high\r\n'
     + SHORT_SUMMARY, 0),
    # Thresholds of one's own hold the short block to them whatever its
    # length.
    (["-e", "-s", "4K", "--rise=7", "--fall=6", "--format=csv"], SHORT_ZERO_TAIL,
     CSV_HEAD + '"-",start,0,,7.958611307434596,,0.876405414838,,,,high\r\n'
     + FALL_AT_4K
     + SHORT_SUMMARY, 0),
    (["-e", "-s", "32M", "--format=csv"], BETWEEN,
     CSV_HEAD + '"-",start,0,,0,,0,,,,low\r\n"-",rising,33554432,,7.5999949009135,,0,,,,high\r\n'
     '"-",summary,0,67108864,4.7349389291185355,4415004245.632523,0,47.59488421678543,'
     '3.5731535895558353,0.9999999140473852,\r\n', 0),
    # A count of blocks over a length: 10 bytes in blocks of 4, 4 and 2,
    # from a pipe as from a file (below), never a byte past the length.
    (["-n", "3", "--length=10", "--format=csv"], HUNDRED,
     CSV_HEAD + '"-",block,0,4,2,252,0.541340615323,1.5,,-0.2,\r\n'
     '"-",block,4,4,2,252,0.541340615323,5.5,,-0.2,\r\n'
     '"-",block,8,2,1,254,0.505905350964,8.5,,-1,\r\n'
     '"-",summary,0,10,3.321928094887362,245.99999999999997,0.645686402904,4.5,4,0.45454545454545453,'
     '\r\n', 0),
]


def run(args, stdin=b"", **kwargs):
    return subprocess.run([VUXMAP] + args, input=stdin, capture_output=True, timeout=limit(), **kwargs)


def check_cases():
    return checklist.exact_outputs("vuxmap", run, CASES)


def check_count_within_length_of_a_file():
    """-n with --length on a regular file longer than the length: the
    blocks cover the length and end there, as on the pipe above."""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "hundred.bin")
        with open(path, "wb") as f:
            f.write(HUNDRED)
        for blocks, length, lengths in ((3, 10, [4, 4, 2]), (4, 10, [3, 3, 3, 1]), (7, 50, [8] * 6 + [2])):
            r = run(["-n", str(blocks), f"--length={length}", "--format=csv", path])
            rows = [line.split(",") for line in r.stdout.decode().splitlines()[1:]]
            got = [int(row[3]) for row in rows]
            if r.returncode != 0 or r.stderr or got != lengths + [length]:
                failures.append(f"-n {blocks} --length={length}: status {r.returncode}, lengths {got}, "
                                f"{r.stderr!r}")
    return failures


def check_fast_run_shows_no_progress():
    """A run that ends inside the quiet second writes nothing to standard
    error, even with --progress, on a file and on a pipe. Its 4 MiB pass
    the mebibytes where the clock is read."""
    failures = []
    data = bytes(4 << 20)
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "fast.bin")
        with open(path, "wb") as f:
            f.write(data)
        for args, stdin in ((["--progress", "-s", "4K", path], b""), (["--progress", "-s", "4K", "-e"], data)):
            r = run(args, stdin)
            if r.returncode != 0 or r.stderr or not r.stdout:
                failures.append(f"{args}: status {r.returncode}, stderr {r.stderr[:120]!r}")
    return failures


def main():
    return checklist.report([
        ("exact outputs", check_cases()),
        ("a count of blocks within the length of a file", check_count_within_length_of_a_file()),
        ("a fast run shows no progress line", check_fast_run_shows_no_progress()),
    ])


if __name__ == "__main__":
    sys.exit(main())
