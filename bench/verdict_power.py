#!/usr/bin/env python3
"""What tests other than the verdict's battery find in compressed blocks.

Any probability Q over the blocks of n bits gives a test whose error on
random data is known exactly, at every length: a block whose code length
-log2 Q(x) is at least t bits under n has probability at most 2^-t when the
bits are fair coins, since Q sums to at most one (Kraft's inequality). So
these need no distribution and no calibration, and several of them at once
cost only the logarithm of their number. Measured here, each at its share
of alpha = 0.001 against the battery (vuxmap --verdict at the other half):

- adaptive: every bit coded by the Krichevsky-Trofimov estimate of the bits
  that followed the same k bits before it in the block, for k from 1 to 8,
  most significant bit of each byte first and least significant first (the
  order deflate packs its codes in); the code length depends on the counts
  of the (k+1)-bit windows alone;
- from before: every bit coded by a fixed estimate made from the 32 KiB
  just before the block (a valid Q given those bytes, whatever they are),
  k = 4, 8 and 12, both orders, read forwards and backwards (zstd reads its
  streams from the end);
- the union of the battery and the adaptive models.

It prints the share of each stream's blocks each finds. The streams are
those bench/verdict_bench.py makes in the same work directory; the first
64 KiB of each are left out and the next 4 MiB taken.

Usage: verdict_power.py VUXMAP WORK-DIRECTORY [BLOCK-SIZE ...]
"""
import os
import subprocess
import sys

import numpy as np
from scipy.special import gammaln

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.argv, ARGS = sys.argv[:3], sys.argv[3:]
import verdict_bench  # noqa: E402  (reads VUXMAP and WORK from sys.argv)

ALPHA = 1e-3
SKIP = 64 << 10
TAKEN = 4 << 20
BEFORE = 32 << 10
STREAMS = ["gzip -1", "gzip -6", "bzip2", "zstd -3", "zstd -19", "lz4", "xz", "AES-256-CTR", "random"]


def windows(blocks, k, order, backwards=False):
    """The (k+1)-bit windows of every block's bit stream, a row a block."""
    bits = np.unpackbits(blocks, axis=1, bitorder=order).astype(np.int64)
    if backwards:
        bits = bits[:, ::-1]
    n = bits.shape[1]
    v = np.zeros((bits.shape[0], n - k), dtype=np.int64)
    for i in range(k + 1):
        v = (v << 1) | bits[:, i:n - k + i]
    return v


def window_counts(blocks, k, order, backwards=False):
    v = windows(blocks, k, order, backwards)
    rows = v.shape[0]
    index = (np.arange(rows)[:, None] << (k + 1)) + v
    return np.bincount(index.ravel(), minlength=rows << (k + 1)).reshape(rows, 1 << k, 2).astype(float)


def adaptive_savings(blocks, k, order):
    """n minus the code length: the first k bits at one bit each, then KT."""
    c = window_counts(blocks, k, order)
    a, b = c[:, :, 0], c[:, :, 1]
    kt = -(gammaln(a + 0.5) + gammaln(b + 0.5) - gammaln(a + b + 1) - np.log(np.pi)) / np.log(2)
    return 8 * blocks.shape[1] - (k + kt.sum(axis=1))


def savings_from_before(blocks, k, order, backwards):
    """Bits saved coding each block by the windows of the blocks before it."""
    c = window_counts(blocks, k, order, backwards)
    before = max(1, BEFORE // blocks.shape[1])
    total = np.concatenate([np.zeros_like(c[:1]), np.cumsum(c, axis=0)])
    out = np.full(len(c), -np.inf)
    for i in range(before, len(c)):
        m = total[i] - total[i - before]
        p = (m + 0.5) / (m.sum(axis=1, keepdims=True) + 1)
        # The first k bits of the block cost a bit each: left out of c.
        out[i] = (c[i] * (1 + np.log2(p))).sum()
    return out[before:], before


def battery(path, size, alpha):
    r = subprocess.run([verdict_bench.VUXMAP, "--verdict", f"--alpha={alpha}", "--format=csv", "-s", str(size),
                        path], capture_output=True, check=True, text=True)
    rows = [line.split(",") for line in r.stdout.splitlines()[1:]]
    return np.array([row[11] != "random" for row in rows if row[1] == "block" and int(row[3]) == size])


def main():
    sizes = [int(a) for a in ARGS] or [1024, 4096]
    streams = dict(verdict_bench.make_streams())
    adaptive = [(k, order) for k in range(1, 9) for order in ("big", "little")]
    before = [(k, order, back) for k in (4, 8, 12) for order in ("big", "little") for back in (False, True)]
    part = os.path.join(verdict_bench.WORK, "power.part")
    for size in sizes:
        print(f"\n{size} B blocks: the share of blocks found (alpha {ALPHA} in all; the battery at half)")
        print(f"{'stream':>12} {'battery':>8} {'adaptive':>9} {'before':>8} {'union':>8}")
        for name in STREAMS:
            if name not in streams:  # its coder is not installed
                continue
            with open(streams[name], "rb") as f:
                f.seek(SKIP)
                data = f.read(TAKEN)
            count = len(data) // size
            with open(part, "wb") as f:
                f.write(data[:count * size])
            blocks = np.frombuffer(data[:count * size], dtype=np.uint8).reshape(count, size)
            found = battery(part, size, ALPHA / 2)[:count]
            threshold = np.log2(len(adaptive) / (ALPHA / 2))
            chunks = []
            for at in range(0, count, 256):  # bounded memory
                s = np.array([adaptive_savings(blocks[at:at + 256], k, o) for k, o in adaptive])
                chunks.append((s >= threshold).any(axis=0))
            by_context = np.concatenate(chunks)
            threshold = np.log2(len(before) / ALPHA)
            from_before = None
            for k, o, back in before:
                s, _ = savings_from_before(blocks, k, o, back)
                hit = s >= threshold
                from_before = hit if from_before is None else from_before | hit
            print(f"{name:>12} {found.mean():>8.3f} {by_context.mean():>9.3f} {from_before.mean():>8.3f} "
                  f"{(found | by_context).mean():>8.3f}", flush=True)
    os.remove(part)


if __name__ == "__main__":
    main()
