#!/usr/bin/env python3
"""What the chi-square probability does and does not tell, on generated
data: text of random words fails it at every block size; the same text
compressed by a good coder (Python's lzma) passes it nearly everywhere,
like random data, however high the entropy; compressed by deflate (zlib)
it passes at small blocks and fails at large ones. So a failing p marks
non-uniform bytes, and a passing one proves nothing, as the documents say.

Usage: vuxmap_verdicts_test.py VUXMAP
"""
import json
import lzma
import os
import random
import subprocess
import sys
import tempfile
import zlib

import checklist

VUXMAP = os.path.abspath(sys.argv[1])


def text():
    rng = random.Random(22)
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(1, 9))) for _ in range(5000)]
    return " ".join(rng.choice(words) for _ in range(500_000)).encode()


def passing(path, size):
    """The share of whole blocks with 0.01 <= p <= 0.99, their least
    entropy, and the summary's p."""
    r = subprocess.run([VUXMAP, "--format=json", "-s", size, path], capture_output=True, timeout=120)
    records = [json.loads(line) for line in r.stdout.decode().splitlines()]
    blocks = [b for b in records[:-1] if b["length"] == records[0]["length"]]
    share = sum(0.01 <= b["p_value"] <= 0.99 for b in blocks) / len(blocks)
    return share, min(b["entropy"] for b in blocks), records[-1]["p_value"]


# The coder, the block size, the least and the most share of blocks that
# pass, the least entropy a block may have.
CASES = [
    ("text", "1K", 0.0, 0.0, 3.0),
    ("text", "64K", 0.0, 0.0, 3.0),
    ("lzma", "1K", 0.9, 1.0, 7.7),
    ("lzma", "4K", 0.9, 1.0, 7.9),
    ("lzma", "64K", 0.9, 1.0, 7.99),
    ("zlib", "1K", 0.8, 1.0, 7.6),
    ("zlib", "64K", 0.0, 0.05, 7.98),
    ("zlib", "256K", 0.0, 0.0, 7.98),
]


def main():
    plain = text()
    data = {"text": plain, "lzma": lzma.compress(plain, preset=6), "zlib": zlib.compress(plain, 9)}
    failures = []
    with tempfile.TemporaryDirectory() as work:
        paths = {}
        for name, content in data.items():
            paths[name] = os.path.join(work, name + ".bin")
            with open(paths[name], "wb") as f:
                f.write(content)
        for name, size, least, most, entropy in CASES:
            share, lowest, summary_p = passing(paths[name], size)
            if not least <= share <= most or lowest < entropy:
                failures.append(f"{name} at {size}: {share:.3f} of the blocks pass (expected "
                                f"{least} to {most}), least entropy {lowest:.4f}")
        # The whole of the lzma output passes too; the whole of the deflate
        # output and of the text fail.
        for name, passes in (("lzma", True), ("zlib", False), ("text", False)):
            _, _, p = passing(paths[name], "1M")
            if (0.01 <= p <= 0.99) != passes:
                failures.append(f"{name}: summary p {p}")
    return checklist.report([("chi-square verdicts of text, lzma and deflate output", failures)])


if __name__ == "__main__":
    sys.exit(main())
