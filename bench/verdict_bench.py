#!/usr/bin/env python3
"""How well vuxmap --verdict tells compressed data from random and encrypted
data, and what it costs.

The corpus is made of files every Debian system has: programs (/usr/bin),
libraries (/usr/lib), locale catalogues (*.mo), headers (/usr/include) and
documents (/usr/share/doc, already compressed ones left out), an equal share
of each, taken in a fixed order. It is compressed as one stream by each
coder (gzip -1 and -6, bzip2, zstd -3 and -19, lz4, xz, lzip) and encrypted
by openssl enc with a fixed key and iv (AES-256-CTR, AES-128-CBC, ChaCha20);
pseudo-random bytes of a fixed seed stand beside them. The first 64 KiB of
every stream (its headers) are left out. For 1, 4, 8 and 64 KiB blocks it
prints the share of each stream's blocks not called random, the share of
the raw corpus called random, the balanced accuracy (the mean of the share
of random and encrypted blocks called random and the share of gzip, bzip2,
zstd and lz4 blocks not called random, each stream weighing the same), and
the share of gzip, bzip2 and zstd blocks called compressed rather than
structured. Then the cost: vuxmap -s 4K with and without --verdict on the
same page-cached file, on one thread and on all, the runs taking turns, and
the peak resident memory of each.

Usage: verdict_bench.py VUXMAP WORK-DIRECTORY [CORPUS-MIB] [RUNS]
"""
import collections
import glob
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

VUXMAP = os.path.abspath(sys.argv[1])
WORK = os.path.abspath(sys.argv[2])
CORPUS_MIB = int(sys.argv[3]) if len(sys.argv) > 3 else 32
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
SKIP = 64 << 10
SIZES = [1 << 10, 4 << 10, 8 << 10, 64 << 10]

CODERS = [
    ("gzip -1", ["gzip", "-1", "-c"]),
    ("gzip -6", ["gzip", "-6", "-c"]),
    ("bzip2", ["bzip2", "-9", "-c"]),
    ("zstd -3", ["zstd", "-3", "-c", "-q"]),
    ("zstd -19", ["zstd", "-19", "-c", "-q"]),
    ("lz4", ["lz4", "-c", "-q"]),
    ("xz", ["xz", "-6", "-c"]),
    ("lzip", ["lzip", "-6", "-c"]),
]
KEY = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
IV = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
CIPHERS = [
    ("AES-256-CTR", ["-aes-256-ctr", "-K", KEY, "-iv", IV]),
    ("AES-128-CBC", ["-aes-128-cbc", "-K", KEY[:32], "-iv", IV]),
    ("ChaCha20", ["-chacha20", "-K", KEY, "-iv", IV]),
]
# The coders the balanced accuracy weighs against random data; xz and lzip
# are reported apart.
JUDGED = ["gzip -1", "gzip -6", "bzip2", "zstd -3", "zstd -19", "lz4"]
COMPRESSED_GOAL = ["gzip -1", "gzip -6", "bzip2", "zstd -3", "zstd -19"]


def files_under(top, suffixes=None):
    """The regular files under `top` in a fixed order, lazily."""
    for root, dirs, names in os.walk(top):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            if name.endswith((".gz", ".xz", ".bz2", ".zst", ".lz", ".lz4", ".zip")):
                continue
            if suffixes is None or any(s in name for s in suffixes):
                yield path


def make_corpus(path):
    share = (CORPUS_MIB << 20) // 5
    libraries = "/usr/lib/" + os.uname().machine + "-linux-gnu"
    sources = [
        sorted(glob.glob("/usr/bin/*")),
        (f for f in sorted(glob.glob(libraries + "/*.so*")) if not os.path.islink(f)),
        sorted(glob.glob("/usr/share/locale/*/LC_MESSAGES/*.mo")),
        files_under("/usr/include", [".h"]),
        files_under("/usr/share/doc"),
    ]
    with open(path, "wb") as out:
        for files in sources:
            taken = 0
            for f in files:
                if not os.path.isfile(f):
                    continue
                try:
                    with open(f, "rb") as src:
                        data = src.read(share - taken)
                except OSError:
                    continue
                out.write(data)
                taken += len(data)
                if taken >= share:
                    break


def make_streams():
    os.makedirs(WORK, exist_ok=True)
    raw = os.path.join(WORK, "corpus.raw")
    if not os.path.exists(raw):
        make_corpus(raw)
    streams = [("raw", raw)]
    for name, command in CODERS:
        out = os.path.join(WORK, "corpus." + name.replace(" ", ""))
        if not os.path.exists(out):
            if shutil.which(command[0]) is None:
                print(f"{command[0]} is not installed: {name} left out", file=sys.stderr)
                continue
            with open(raw, "rb") as src, open(out, "wb") as dst:
                subprocess.run(command, stdin=src, stdout=dst, check=True)
        streams.append((name, out))
    for name, flags in CIPHERS:
        out = os.path.join(WORK, "corpus." + name)
        if not os.path.exists(out):
            subprocess.run(["openssl", "enc", *flags, "-nosalt", "-in", raw, "-out", out], check=True)
        streams.append((name, out))
    rnd = os.path.join(WORK, "random.bin")
    if not os.path.exists(rnd):
        with open(rnd + ".part", "wb") as f:
            f.write(random.Random(28).randbytes(os.path.getsize(raw)))
        os.rename(rnd + ".part", rnd)
    streams.append(("random", rnd))
    return streams


def verdicts(path, size):
    """The verdict of every whole block past the first 64 KiB."""
    r = subprocess.run([VUXMAP, "--verdict", "--format=csv", "-s", str(size), f"--offset={SKIP}", path],
                       capture_output=True, check=True, text=True)
    counts = collections.Counter()
    for line in r.stdout.splitlines()[1:]:
        row = line.split(",")  # the work directory's names hold no comma
        if row[1] == "block" and int(row[3]) == size:
            counts[row[11]] += 1
    return counts


def not_random(c):
    total = sum(c.values())
    return (total - c["random"]) / total if total else float("nan")


def accuracy_table(streams):
    rows = {}
    for size in SIZES:
        rows[size] = {name: verdicts(path, size) for name, path in streams}
    names = [n for n, _ in streams]
    print("share of blocks not called random (blocks of each stream at 64 KiB in brackets)")
    print(f"{'stream':>12}" + "".join(f"{s >> 10:>9} KiB" for s in SIZES))
    for n in names:
        print(f"{n:>12}" + "".join(f"{not_random(rows[s][n]):>13.4f}" for s in SIZES)
              + f"  ({sum(rows[SIZES[-1]][n].values())})")
    randoms = [n for n, _ in CIPHERS] + ["random"]
    print(f"{'balanced':>12}", end="")
    for s in SIZES:
        hit = statistics.mean(1 - not_random(rows[s][n]) for n in randoms)
        caught = statistics.mean(not_random(rows[s][n]) for n in JUDGED if n in rows[s])
        print(f"{(hit + caught) / 2:>13.4f}", end="")
    print()
    print(f"{'compressed':>12}", end="")
    for s in SIZES:
        shares = []
        for n in COMPRESSED_GOAL:
            c = rows[s].get(n)
            if c:
                shares.append(c["compressed"] / sum(c.values()))
        print(f"{min(shares):>13.4f}", end="")
    print("   (the least share of gzip, bzip2, zstd blocks called compressed)")
    print(f"{'raw random':>12}" + "".join(f"{rows[s]['raw']['random'] / sum(rows[s]['raw'].values()):>13.4f}"
                                          for s in SIZES) + "   (raw blocks called random)")
    print("verdicts of raw blocks at 4 KiB:", dict(rows[4 << 10]["raw"]))


def timed(args, env):
    start = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", *args], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, env=env, check=True, text=True)
    return time.perf_counter() - start, int(r.stderr.strip().splitlines()[-1])


def cost():
    path = os.path.join(WORK, "cost.bin")
    if not os.path.exists(path):
        rng = random.Random(5)
        with open(path + ".part", "wb") as f:
            for _ in range(32):
                f.write(rng.randbytes(16 << 20))
        os.rename(path + ".part", path)
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
    print(f"\ncost on 512 MiB of random data, -s 4K, the median of {RUNS} runs taking turns")
    for threads in ["1", str(os.cpu_count())]:
        env = dict(os.environ, VUX_THREADS=threads)
        plain, verdict = [], []
        memory = [0, 0]
        for _ in range(RUNS):
            t, m = timed([VUXMAP, "-s", "4K", path], env)
            plain.append(t)
            memory[0] = max(memory[0], m)
            t, m = timed([VUXMAP, "--verdict", "-s", "4K", path], env)
            verdict.append(t)
            memory[1] = max(memory[1], m)
        p, v = statistics.median(plain), statistics.median(verdict)
        print(f"  {threads:>3} threads: {p:.3f} s plain, {v:.3f} s with --verdict, ratio {v / p:.2f}; "
              f"peak memory {memory[0] >> 10} MiB and {memory[1] >> 10} MiB")


def main():
    streams = make_streams()
    accuracy_table(streams)
    cost()


if __name__ == "__main__":
    main()
