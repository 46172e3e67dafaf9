#!/usr/bin/env python3
"""Every block's figures are those of the block alone: each block is cut out
into a file of its own and given to vux -t, and the two must agree digit for
digit at six decimals; the summary must agree with vux -t of the whole
input. Block sizes are awkward on purpose: 1 and 7 bytes, and a few bytes
either side of 256 KiB (the reader's buffers), 768 KiB (a stream's buffer)
and 6 MiB (a thread's piece), always with a short last block; in byte mode,
bit mode and with folding.

Usage: vuxmap_blocks_test.py VUXMAP VUX
"""
import json
import os
import random
import subprocess
import sys
import tempfile

import checklist

VUXMAP, VUX = (os.path.abspath(a) for a in sys.argv[1:3])
UNDEFINED = -100000.0
MODES = [[], ["-b"], ["-f"]]
SIZES = [1, 7, 262141, 262144, 262147, 786435, 6291453, 6291456, 6291459]


def mixed_data(length):
    """Random bytes, zeros, text with capitals and a counter in turns of
    100 kB, so that blocks differ and folding matters."""
    rng = random.Random(16)
    text = b"The Quick Brown FOX jumps over the LAZY dog, \xc0\xc9\xde ALL CAPS. "
    parts, size = [], 0
    kinds = [lambda n: rng.randbytes(n), lambda n: bytes(n),
             lambda n: (text * (n // len(text) + 1))[:n],
             lambda n: bytes(i & 255 for i in range(n))]
    k = 0
    while size < length:
        n = min(100_003 if k >= 4 else 11, length - size)  # short first parts for tiny blocks
        parts.append(kinds[k % 4](n))
        size += n
        k += 1
    return b"".join(parts)


def vux_figures(path, mode):
    r = subprocess.run([VUX, "-t"] + mode + [path], capture_output=True, timeout=60, check=True)
    return r.stdout.decode().splitlines()[1].split(",")[2:]


def printed(record):
    keys = ["entropy", "chi_square", "mean", "monte_carlo_pi", "serial_correlation"]
    return ["%f" % (UNDEFINED if record[k] is None else record[k]) for k in keys]


def check_size(work, data, size, mode):
    """Failures of one block size in one mode."""
    path = os.path.join(work, "input.bin")
    with open(path, "wb") as f:
        f.write(data)
    r = subprocess.run([VUXMAP, "--format=json", "-s", str(size)] + mode + [path],
                       capture_output=True, timeout=120)
    if r.returncode != 0:
        return [f"-s {size} {mode}: status {r.returncode}, {r.stderr!r}"]
    records = [json.loads(line) for line in r.stdout.decode().splitlines()]
    blocks, summary = records[:-1], records[-1]
    failures = []
    expected_offsets = list(range(0, len(data), size))
    if [b["offset"] for b in blocks] != expected_offsets:
        failures.append(f"-s {size} {mode}: offsets {[b['offset'] for b in blocks][:5]}...")
    piece = os.path.join(work, "block.bin")
    for b in blocks:
        with open(piece, "wb") as f:
            f.write(data[b["offset"]:b["offset"] + b["length"]])
        if b["length"] != min(size, len(data) - b["offset"]):
            failures.append(f"-s {size} {mode}: block at {b['offset']} is {b['length']} long")
        want = vux_figures(piece, mode)
        if printed(b) != want:
            failures.append(f"-s {size} {mode}: block at {b['offset']}: {printed(b)} against "
                            f"vux {want}")
    if not summary.get("summary") or summary["length"] != len(data) or summary["offset"] != 0:
        failures.append(f"-s {size} {mode}: summary {summary}")
    elif printed(summary) != vux_figures(path, mode):
        failures.append(f"-s {size} {mode}: summary {printed(summary)} against vux "
                        f"{vux_figures(path, mode)}")
    return failures


def check_ranges(work, base):
    """--offset and --length: the blocks and the summary are those of the
    bytes cut out, at the offsets of the file, from a file (sought, and on
    threads where the range is long) and from a pipe (read past)."""
    failures = []
    path = os.path.join(work, "whole.bin")
    with open(path, "wb") as f:
        f.write(base)
    cut = os.path.join(work, "range.bin")
    for offset, length, size in ((0, 1000, 300), (12345, 262147, 65536),
                                 (1000003, 13 << 20, 1 << 20), (len(base) - 10, 100, 4)):
        want_bytes = base[offset:offset + length]
        with open(cut, "wb") as f:
            f.write(want_bytes)
        args = [VUXMAP, "--format=json", "-s", str(size), f"--offset={offset}", f"--length={length}"]
        for how in ("file", "pipe"):
            if how == "file":
                r = subprocess.run(args + [path], capture_output=True, timeout=120)
            else:
                with open(path, "rb") as f:
                    cat = subprocess.Popen(["cat"], stdin=f, stdout=subprocess.PIPE)
                    r = subprocess.run(args, stdin=cat.stdout, capture_output=True, timeout=120)
                    cat.stdout.close()
                    cat.wait(timeout=60)
            records = [json.loads(line) for line in r.stdout.decode().splitlines()]
            what = f"{how} --offset={offset} --length={length} -s {size}"
            if r.returncode != 0 or not records:
                failures.append(f"{what}: status {r.returncode}, {r.stderr!r}")
                continue
            blocks, summary = records[:-1], records[-1]
            want_offsets = list(range(offset, offset + len(want_bytes), size))
            if [b["offset"] for b in blocks] != want_offsets:
                failures.append(f"{what}: offsets {[b['offset'] for b in blocks][:4]}")
            if (summary["offset"], summary["length"]) != (offset, len(want_bytes)):
                failures.append(f"{what}: summary at {summary['offset']}, {summary['length']} long")
            if printed(summary) != vux_figures(cut, []):
                failures.append(f"{what}: summary {printed(summary)} against vux")
            piece = os.path.join(work, "block.bin")
            for b in blocks[:3] + blocks[-1:]:
                with open(piece, "wb") as f:
                    f.write(base[b["offset"]:b["offset"] + b["length"]])
                if printed(b) != vux_figures(piece, []):
                    failures.append(f"{what}: block at {b['offset']} against vux")
    return failures


def main():
    longest = max(2 * s + s // 2 + 5 for s in SIZES)
    base = mixed_data(longest)
    results = []
    with tempfile.TemporaryDirectory() as work:
        for size in SIZES:
            # Two whole blocks and a short one; at least 45 bytes, so that
            # tiny blocks come in every kind.
            data = base[:max(2 * size + size // 2 + 5, 45)]
            failures = []
            for mode in MODES:
                failures += check_size(work, data, size, mode)
            results.append((f"blocks of {size} bytes against vux -t", failures))
        results.append(("ranges against vux -t of the bytes cut out",
                        check_ranges(work, mixed_data(15 << 20))))
    return checklist.report(results)


if __name__ == "__main__":
    sys.exit(main())
