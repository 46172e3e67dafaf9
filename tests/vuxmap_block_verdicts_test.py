#!/usr/bin/env python3
"""vuxmap --verdict end to end: bad alphas refused; the verdict's column,
field and counts beside records that are otherwise the bytes they are
without it; the error on random and AES-CTR data within alpha, with enough
blocks that twice alpha fails; verdicts on data made by Python's zlib, bz2
and lzma; a fixture of each verdict; the same output at every thread count,
from a file and a pipe; and the Python module's verdicts against vuxmap's.

Usage: vuxmap_block_verdicts_test.py VUXMAP [PYTHON-MODULE-DIRECTORY]
"""
import bz2
import json
import lzma
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib

import checklist

VUXMAP = os.path.abspath(sys.argv[1])
# A build without the module passes an empty argument in its place.
MODULE = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
TIMEOUT = 240


def run(args, stdin=None, env=None, data=None):
    return subprocess.run([VUXMAP, *args], stdin=stdin, input=data, capture_output=True,
                          timeout=TIMEOUT, env=env)


def words(seed, n):
    rng = random.Random(seed)
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    vocabulary = ["".join(rng.choice(letters) for _ in range(rng.randint(1, 9))) for _ in range(5000)]
    out = bytearray()
    while len(out) < n:
        out += " ".join(rng.choice(vocabulary) for _ in range(1000)).encode() + b"\n"
    return bytes(out[:n])


def verdicts_of(path, size, extra=()):
    r = run(["--verdict", "--format=json", "-s", str(size), *extra, path])
    assert r.returncode == 0, r.stderr
    records = [json.loads(line) for line in r.stdout.decode().splitlines()]
    return [b["verdict"] for b in records[:-1] if b["length"] == size], records[-1]


def check_refused(work):
    failures = []
    path = os.path.join(work, "r")
    with open(path, "wb") as f:
        f.write(random.Random(1).randbytes(1000))
    for alpha in ["0", "1", "-0.01", "0.5", "0.7", "x", "nan", "inf", "1e-13", "", "0.01x"]:
        r = run([f"--alpha={alpha}", path])
        if r.returncode != 2 or r.stdout or b"invalid alpha" not in r.stderr:
            failures.append(f"--alpha={alpha!r}: status {r.returncode}, {r.stdout[:80]!r}, {r.stderr!r}")
    r = run(["--alpha", path])
    if r.returncode != 2 or r.stdout:
        failures.append(f"--alpha without a value: status {r.returncode}")
    return failures


def check_formats(work):
    """With --verdict each record is the one without it plus the verdict;
    edges stay as they are; the summary counts the blocks."""
    failures = []
    path = os.path.join(work, "mixed")
    data = bytes(3000) + words(2, 9000) + random.Random(3).randbytes(8192) + zlib.compress(words(4, 60000))[:5000]
    with open(path, "wb") as f:
        f.write(data)
    for fmt in ["table", "csv", "json"]:
        for extra in [[], ["-e"]]:
            plain = run([f"--format={fmt}", "-s", "1K", *extra, path])
            judged = run([f"--format={fmt}", "-s", "1K", "--verdict", *extra, path])
            if plain.returncode or judged.returncode:
                failures.append(f"{fmt} {extra}: status {plain.returncode}, {judged.returncode}")
                continue
            a, b = plain.stdout.decode().splitlines(), judged.stdout.decode().splitlines()
            if fmt == "table":
                if b[-1].split(":")[0] != "verdicts":
                    failures.append(f"table {extra}: no count of verdicts: {b[-1]!r}")
                b = b[:-1]
            if len(a) != len(b):
                failures.append(f"{fmt} {extra}: {len(a)} lines against {len(b)}")
                continue
            for x, y in zip(a, b):
                if fmt == "json":
                    rx, ry = json.loads(x), json.loads(y)
                    extra_keys = set(ry) - set(rx)
                    if "edge" in rx:
                        ok = rx == ry
                    elif rx.get("summary"):
                        ok = extra_keys == {"verdicts"} and sum(ry["verdicts"].values()) == -(-len(data) // 1024)
                    else:
                        ok = extra_keys == {"verdict"}
                    ok = ok and all(ry[k] == rx[k] for k in rx)
                elif fmt == "csv":
                    ok = y.startswith(x.rstrip("\r")) or y.rstrip("\r").startswith(x.rstrip("\r"))
                    ok = ok and y.count(",") == x.count(",") + 5
                else:
                    ok = y.startswith(x) and (x == y or y[len(x):].strip() in
                                              ("verdict", "-", "constant", "structured", "compressed", "random"))
                if not ok:
                    failures.append(f"{fmt} {extra}:\n{x!r}\n{y!r}")
                    break
    verdicts, summary = verdicts_of(path, 1024)
    expected_start = ["constant", "constant"]  # the zeros
    if verdicts[:2] != expected_start or verdicts[3:11] != ["structured"] * 8:
        failures.append(f"the fixture's verdicts: {verdicts}")
    if "random" not in verdicts[12:20] or summary["verdicts"]["random"] < 6:
        failures.append(f"the random part: {verdicts[12:20]}, {summary['verdicts']}")
    return failures


def error_share(path, size, alpha):
    verdicts, _ = verdicts_of(path, size, [f"--alpha={alpha}"])
    return sum(v != "random" for v in verdicts), len(verdicts)


def check_random(work):
    """Random and encrypted blocks called anything but random at most alpha,
    within three standard errors: twice alpha lies well beyond."""
    failures = []
    rnd = os.path.join(work, "random")
    with open(rnd, "wb") as f:
        f.write(random.Random(28).randbytes(5 << 20))
    streams = [("pseudo-random", rnd)]
    if shutil.which("openssl"):
        zeros = os.path.join(work, "zeros")
        with open(zeros, "wb") as f:
            f.write(bytes(5 << 20))
        enc = os.path.join(work, "aes")
        subprocess.run(["openssl", "enc", "-aes-256-ctr", "-nosalt", "-K", "00" * 32, "-iv", "01" * 16,
                        "-in", zeros, "-out", enc], check=True, timeout=TIMEOUT)
        streams.append(("AES-256-CTR of zeros", enc))
    else:
        print("openssl is not installed: the encrypted stream is left out")
    for name, path in streams:
        for size, alpha in [(64, 1e-3), (1024, 0.05), (4096, 0.05), (100, 0.01)]:
            wrong, blocks = error_share(path, size, alpha)
            allowed = alpha * blocks + 3 * math.sqrt(alpha * blocks)
            if wrong > allowed:
                failures.append(f"{name}, {size}-byte blocks at alpha {alpha}: {wrong} of {blocks} "
                                f"not random, more than {allowed:.0f}")
    return failures


def check_coders(work):
    """What Python's coders make of text: zlib and bz2 output is caught at
    large blocks and called compressed; lzma output at small blocks is
    high-entropy enough never to be called structured or constant."""
    failures = []
    text = words(9, 3 << 20)
    for name, coded, size, least_caught in [("zlib", zlib.compress(text, 6), 65536, 0.9),
                                             ("bz2", bz2.compress(text, 9), 65536, 0.9),
                                             ("zlib", zlib.compress(text, 6), 4096, 0.25),
                                             ("lzma", lzma.compress(text), 4096, 0.0)]:
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(coded)
        verdicts, _ = verdicts_of(path, size, ["--offset=4096"])
        caught = sum(v == "compressed" for v in verdicts) / len(verdicts)
        wrong = [v for v in verdicts if v in ("constant", "structured")]
        if caught < least_caught or wrong:
            failures.append(f"{name} at {size}: {caught:.3f} compressed, {len(wrong)} structured or constant")
    plain = os.path.join(work, "text")
    with open(plain, "wb") as f:
        f.write(text[:1 << 20])
    verdicts, _ = verdicts_of(plain, 4096)
    if set(verdicts) != {"structured"}:
        failures.append(f"text: {sorted(set(verdicts))}")
    return failures


def check_threads(work):
    """The same bytes at every thread count, blocks spanning the pieces a
    file is read in, from the file and from a pipe."""
    failures = []
    path = os.path.join(work, "big")
    rng = random.Random(5)
    with open(path, "wb") as f:
        for k in range(13):
            f.write(rng.randbytes(1 << 20) if k % 2 else zlib.compress(words(k, 3 << 20))[:1 << 20])
    outputs = {}
    for threads in ["1", "3", "16"]:
        env = dict(os.environ, VUX_THREADS=threads)
        for size in ["100000", "4K", "333", "-b"]:
            args = ["--verdict", "--format=json", "-s", size] if size != "-b" else ["--verdict", "-b", "-s", "5000"]
            outputs.setdefault(("file", size), {})[threads] = run([*args, path], env=env).stdout
            with open(path, "rb") as f:
                outputs.setdefault(("pipe", size), {})[threads] = run([*args, "-"], env=env,
                                                                        data=f.read()).stdout
    for key, by_threads in outputs.items():
        if len(set(by_threads.values())) != 1:
            failures.append(f"{key}: differs across thread counts {sorted(by_threads)}")
    if outputs[("file", "4K")]["1"] != outputs[("pipe", "4K")]["1"].replace(b'"-"', json.dumps(path).encode()):
        failures.append("the file and the pipe differ")
    return failures


def check_python(work):
    if MODULE is None:
        return []
    sys.path.insert(0, MODULE)
    import vux

    failures = []
    path = os.path.join(work, "mixed")
    size = 1024
    blocks = list(vux.map_file(path, size, verdict=True))
    expected, _ = verdicts_of(path, size)
    got = [b.verdict for b in blocks if b.length == size]
    if got != expected:
        failures.append(f"map_file's verdicts {got} against vuxmap's {expected}")
    with open(path, "rb") as f:
        data = f.read()
    alone = [vux.verdict(memoryview(data)[b.offset:b.offset + b.length]) for b in blocks if b.length == size]
    if alone != expected:
        failures.append(f"vux.verdict of each block {alone} against {expected}")
    # In bit mode the reading counts the bytes for the verdict itself.
    bit_blocks = [b.verdict for b in vux.map_file(path, size, bits=True, verdict=True) if b.length == size]
    if bit_blocks != expected:
        failures.append(f"map_file's verdicts in bit mode {bit_blocks} against {expected}")
    if any(b.verdict is not None for b in vux.map_file(path, size)):
        failures.append("a map without verdicts has some")
    shown = repr(blocks[0])
    if f"verdict='{blocks[0].verdict}'" not in shown or "verdict" in repr(next(iter(vux.map_file(path, size)))):
        failures.append(f"a block shows its verdict as {shown}")
    # A bad alpha is refused with or without verdicts; a text is no number.
    for bad, error in [(0.0, ValueError), (0.5, ValueError), (-1.0, ValueError), (float("nan"), ValueError),
                       (7, ValueError), ("0.01", TypeError), (True, TypeError)]:
        for call in [lambda: vux.verdict(b"abc", bad), lambda: list(vux.map_file(path, size, verdict=True, alpha=bad)),
                     lambda: vux.map_file(path, size, alpha=bad)]:
            try:
                call()
                failures.append(f"alpha {bad!r} taken")
            except error:
                pass
    return failures


def main():
    with tempfile.TemporaryDirectory() as work:
        return checklist.report([
            ("bad alphas are refused", check_refused(work)),
            ("the verdict beside records otherwise unchanged", check_formats(work)),
            ("random and encrypted data within alpha", check_random(work)),
            ("Python's coders", check_coders(work)),
            ("every thread count", check_threads(work)),
            ("the Python module", check_python(work)),
        ])


if __name__ == "__main__":
    sys.exit(main())
