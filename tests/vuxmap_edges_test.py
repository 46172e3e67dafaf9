#!/usr/bin/env python3
"""The default thresholds follow random data at every block size from 64
bytes, in byte mode and in bit mode: random data starts high and makes no
edge, however many blocks it fills and whatever its short last block; zeros
then random data start low and make exactly one edge, rising where the
random data begins (in the block the step falls in, or the next one).

Usage: vuxmap_edges_test.py VUXMAP
"""
import json
import os
import random
import subprocess
import sys
import tempfile

import checklist

VUXMAP = os.path.abspath(sys.argv[1])
# Powers of two and awkward sizes between them; the inputs hold at least
# 2000 blocks, and end on a short block of a few bytes or of most of one.
SIZES = [64, 65, 100, 128, 200, 256, 333, 512, 1000, 1024, 4096, 12345, 65536]
MODES = [[], ["-b"]]


def edges(path, size, mode):
    r = subprocess.run([VUXMAP, "-e", "--format=json", "-s", str(size)] + mode + [path],
                       capture_output=True, timeout=120)
    if r.returncode != 0 or r.stderr:
        raise RuntimeError(f"status {r.returncode}, {r.stderr!r}")
    return [json.loads(line) for line in r.stdout.decode().splitlines() if '"edge"' in line]


def check(work):
    failures = []
    rng = random.Random(22)
    path = os.path.join(work, "input.bin")
    for size in SIZES:
        blocks = max(2000, (4 << 20) // size // 8)
        for tail in (7, size - 3):
            noise = rng.randbytes(blocks * size + tail)
            step = size * 3 + size // 2  # inside a block
            for mode in MODES:
                with open(path, "wb") as f:
                    f.write(noise)
                got = edges(path, size, mode)
                if [(e["edge"], e.get("level")) for e in got] != [("start", "high")]:
                    failures.append(f"random, -s {size} {mode}, last block {tail}: "
                                    f"{got[:3]} ({len(got)} records)")
                with open(path, "wb") as f:
                    f.write(bytes(step) + noise)
                got = edges(path, size, mode)
                kinds = [(e["edge"], e.get("level")) for e in got]
                if (kinds != [("start", "low"), ("rising", None)]
                        or got[1]["offset"] not in (size * 3, size * 4)):
                    failures.append(f"zeros then random, -s {size} {mode}, last block {tail}: "
                                    f"{got[:3]} ({len(got)} records)")
    return failures


def main():
    with tempfile.TemporaryDirectory() as work:
        return checklist.report([("random data against the default thresholds", check(work))])


if __name__ == "__main__":
    sys.exit(main())
