#!/usr/bin/env python3
"""The programs of a build for another processor, or of one with the
software extended type forced on, print what those of a plain build for
this machine print, byte for byte: vux with every option, padgen's message
and pad for a table of size texts and tick counts (the clock read through
each build's preload), and vuxmap as a table, CSV and JSON Lines, over a
generated corpus of inputs whose figures take all kinds of values. The one
difference the manual pages allow is kept as a case of its own: the three
inputs on which the software base-10 logarithm and the x87 one differ,
where vuxmap's CSV entropy may differ in its last bit and in nothing else.
A target's programs run under the emulator registered with binfmt_misc.

Usage: host_identity_test.py TARGET_BIN_DIR HOST_BIN_DIR TARGET_SHIM HOST_SHIM
(the SHIMs: padgen's test preload of each build, whose PADGEN_SHIM_TICKS
sets the tick count)
"""
import math
import struct
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile

import checklist

TARGET = os.path.abspath(sys.argv[1])
HOST = os.path.abspath(sys.argv[2])
SHIMS = {TARGET: os.path.abspath(sys.argv[3]), HOST: os.path.abspath(sys.argv[4])}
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


def padgen_case(size, ticks):
    """padgen's status, message and pad, with the tick count set: the seed
    and so every byte are then the same for both builds."""
    results = []
    for binary_dir in (HOST, TARGET):
        with tempfile.TemporaryDirectory() as work:
            argv = [os.path.join(binary_dir, "padgen")] + ([size] if size else [])
            env = dict(os.environ, LD_PRELOAD=SHIMS[binary_dir], PADGEN_SHIM_TICKS=str(ticks))
            done = subprocess.run(argv, capture_output=True, timeout=TIMEOUT, cwd=work, env=env)
            pad = os.path.join(work, "pad.txt")
            data = open(pad, "rb").read() if os.path.exists(pad) else None
            results.append((done.returncode, done.stdout, done.stderr, data))
    if results[0] == results[1]:
        return None
    (hs, ho, he, hd), (ts, to, te, td) = results
    differs = f"pads of {len(hd) if hd is not None else None} and {len(td) if td is not None else None} bytes"
    return f"padgen {size!r} at {ticks} ms: target {ts} {to!r} {te!r}, host {hs} {ho!r} {he!r}, {differs}"


# Tick counts: ordinary ones, the wrap of the count, and the three whose
# seeds would give a constant pad (0x7FFFFFFF, 0x80000001 and 0), which are
# replaced.
PADGEN_TICKS = [0, 1, 1000, 123456789, 128, 4278190975, 4294967295]

# The three inputs on which the x87 base-10 logarithm and the software one
# differ in the last bit of the entropy.
LOG_INPUTS = [(82, 291), (340, 43), (72, 383)]


def last_bit_case(a_count, b_count):
    """vuxmap's CSV of a_count "A" then b_count "B": the same but for the
    entropy, which may differ by one unit in the last place; vux's digits
    are the same. Returns (failure text or None, whether the entropy
    differed)."""
    data = b"A" * a_count + b"B" * b_count
    label = f"{a_count} A then {b_count} B"
    if compare(label, ["vux"], data) is not None:
        return f"{label}: vux differs", False
    argv = ["vuxmap", "--format=csv"]
    want, got = run(HOST, argv, data), run(TARGET, argv, data)
    rows = [[line.split(b",") for line in r[1].splitlines()] for r in (want, got)]
    if want[0] != 0 or got[0] != 0 or len(rows[0]) != len(rows[1]):
        return f"{label}: target {got[:2]!r}, host {want[:2]!r}", False
    differed = False
    for host_row, target_row in zip(*rows):
        if host_row == target_row:
            continue
        if len(host_row) != len(target_row) or len(host_row) < 5 or \
                host_row[:4] + host_row[5:] != target_row[:4] + target_row[5:]:
            return f"{label}: {target_row!r} against {host_row!r}", differed
        host, target = float(host_row[4]), float(target_row[4])
        ulps = abs(struct.unpack("<q", struct.pack("<d", host))[0] - struct.unpack("<q", struct.pack("<d", target))[0])
        if ulps > 1 or not math.isfinite(target):
            return f"{label}: entropy {target!r} against {host!r}, {ulps} units apart", differed
        differed = True
    return None, differed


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
            jobs.append(("padgen", pool.submit(padgen_case, size, 1000)))
        for ticks in PADGEN_TICKS:
            for size in ("100", "4097", "3000000"):
                jobs.append(("padgen", pool.submit(padgen_case, size, ticks)))
        last_bit = [pool.submit(last_bit_case, a, b) for a, b in LOG_INPUTS]
        failures = {"vux": [], "vuxmap": [], "padgen": [], "last bit": []}
        for program, job in jobs:
            text = job.result()
            if text:
                failures[program].append(text)
        differed = 0
        for job in last_bit:
            text, changed = job.result()
            differed += changed
            if text:
                failures["last bit"].append(text)
    print(f"  (the entropy differed in its last bit on {differed} of the {len(LOG_INPUTS)} inputs)")
    return checklist.report([
        (f"vux prints the host's bytes for {len(inputs)} inputs and {len(VUX_OPTIONS)} option sets",
         failures["vux"][:5]),
        (f"vuxmap prints the host's bytes for {len(inputs)} inputs and {len(VUXMAP_OPTIONS)} option sets",
         failures["vuxmap"][:5]),
        (f"padgen gives the host's message and pad for {len(PADGEN_SIZES)} size texts and "
         f"{len(PADGEN_TICKS)} tick counts", failures["padgen"][:5]),
        ("the three inputs of the base-10 logarithm differ in the entropy's last bit at most",
         failures["last bit"]),
    ])


if __name__ == "__main__":
    sys.exit(main())
