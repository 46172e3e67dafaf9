#!/usr/bin/env python3
"""The programs of a build for another processor, or of one with the
software extended type forced on, print what those of a plain build for
this machine print, byte for byte: vux with every option, padgen for a
table of size texts, and vuxmap as a table, CSV and JSON Lines, over a
generated corpus of inputs whose figures take all kinds of values. A
target's programs run under the emulator registered with binfmt_misc.

Usage: host_identity_test.py TARGET_BIN_DIR HOST_BIN_DIR
"""
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile

import checklist

TARGET = os.path.abspath(sys.argv[1])
HOST = os.path.abspath(sys.argv[2])
TIMEOUT = 120


def corpus():
    """(name, bytes) pairs: random bytes of awkward lengths, skewed and
    sparse distributions, runs, text and the short inputs whose figures
    are undefined."""
    rng = random.Random(23)
    inputs = [("empty", b""), ("one byte", b"\x07"), ("five bytes", b"abcde"),
              ("six bytes", b"abcdef"), ("all values", bytes(range(256))),
              ("zeros", bytes(5000)), ("ones", b"\xff" * 4097)]
    for n in (7, 100, 1000, 4095, 4096, 4097, 65537, 300000):
        inputs.append((f"random {n}", rng.randbytes(n)))
    for k in range(40):
        # Skewed counts: a few values common, most rare or absent, so that
        # the terms of the entropy and chi-square take many different values.
        n = rng.randrange(1, 20000)
        weights = [rng.random() ** rng.randrange(1, 12) for _ in range(256)]
        inputs.append((f"skewed {k}", bytes(rng.choices(range(256), weights, k=n))))
    for k in range(10):
        n = rng.randrange(2, 3000)
        inputs.append((f"two values {k}", bytes(rng.choice((0x41, 0x61)) for _ in range(n))))
    text = b"".join(rng.choice((b"The ", b"quick ", b"BROWN ", b"fox\n", b"Jumps ", b"\xc9t\xe9 "))
                    for _ in range(6000))
    inputs.append(("text", text))
    return inputs


VUX_OPTIONS = [[], ["-b"], ["-c"], ["-f"], ["-t"], ["-b", "-t"], ["-c", "-t"], ["-b", "-c", "-t"],
               ["-f", "-c"]]
VUXMAP_OPTIONS = [[], ["-s", "1000"], ["-s", "4K", "--format=csv"], ["-b", "-s", "333", "--format=json"],
                  ["--format=json"], ["-f", "-s", "97", "--format=csv"], ["-e", "-s", "512"],
                  ["--verdict", "-s", "200", "--format=json"], ["--alpha=0.05", "-s", "4K", "--format=csv"]]
PADGEN_SIZES = ["", "0", "1", "100", "4097", "1e3", "2.5", "3.5", "-1", "&H10", "&HFFFF", "1e30",
                "123456789012345678901", "0.5e1", "1e-3", "65536.4999", "&B1010&", "abc"]


def run(binary_dir, argv, stdin, cwd=None):
    done = subprocess.run([os.path.join(binary_dir, argv[0])] + argv[1:], input=stdin,
                          capture_output=True, timeout=TIMEOUT, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


def compare(label, argv, stdin=b""):
    """The failure text, or None where both builds print the same."""
    want = run(HOST, argv, stdin)
    got = run(TARGET, argv, stdin)
    if got == want:
        return None
    return f"{label}: {argv}: target {got[0]} {got[1][:300]!r}, host {want[0]} {want[1][:300]!r}"


def padgen_case(size):
    """padgen's message and the size it writes; the bytes themselves come
    from the clock."""
    results = []
    for binary_dir in (HOST, TARGET):
        with tempfile.TemporaryDirectory() as work:
            argv = [os.path.join(binary_dir, "padgen")] + ([size] if size else [])
            done = subprocess.run(argv, capture_output=True, timeout=TIMEOUT, cwd=work)
            pad = os.path.join(work, "pad.txt")
            results.append((done.returncode, done.stdout, done.stderr,
                            os.path.getsize(pad) if os.path.exists(pad) else None))
    return None if results[0] == results[1] else f"padgen {size!r}: target {results[1]}, host {results[0]}"


def main():
    inputs = corpus()
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for name, data in inputs:
            for options in VUX_OPTIONS:
                jobs.append(("vux", pool.submit(compare, name, ["vux"] + options, data)))
            for options in VUXMAP_OPTIONS:
                jobs.append(("vuxmap", pool.submit(compare, name, ["vuxmap"] + options, data)))
        for size in PADGEN_SIZES:
            jobs.append(("padgen", pool.submit(padgen_case, size)))
        failures = {"vux": [], "vuxmap": [], "padgen": []}
        for program, job in jobs:
            text = job.result()
            if text:
                failures[program].append(text)
    return checklist.report([
        (f"vux prints the host's bytes for {len(inputs)} inputs and {len(VUX_OPTIONS)} option sets",
         failures["vux"][:5]),
        (f"vuxmap prints the host's bytes for {len(inputs)} inputs and {len(VUXMAP_OPTIONS)} option sets",
         failures["vuxmap"][:5]),
        (f"padgen gives the host's message and size for {len(PADGEN_SIZES)} size texts",
         failures["padgen"][:5]),
    ])


if __name__ == "__main__":
    sys.exit(main())
