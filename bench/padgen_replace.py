#!/usr/bin/env python3
"""What replacing a pad costs: padgen N over an existing pad of N bytes
against dd overwriting a file of N bytes (opened with O_TRUNC, as dd does
without conv=notrunc), and the same two into a fresh file, side by side in
one run. Prints the medians and the ratio padgen / dd of each case, and of what the
old file adds to each (overwriting less fresh).

Before every timed run the old file (where there is one) is made and synced,
so that both programs meet a file on the disk, and the page cache's dirty
pages are written back, so that no run pays for the one before.
padgen drops the old pad's clean pages from the page cache before it writes
the new one; one measurement on the development machine, without that, took
three times as long to write a gigabyte beside a cached old gigabyte.

The machine should be otherwise idle: on a shared one the medians move by
tenths of a second from run to run.

Usage: padgen_replace.py BUILD-DIRECTORY WORK-DIRECTORY [N]
"""
import os
import statistics
import subprocess
import sys
import time

BUILD, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
N = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000000
PADGEN = os.path.join(BUILD, "bin", "padgen")
RUNS = 5
PAD = os.path.join(WORK, "pad.txt")
OTHER = os.path.join(WORK, "dd.bin")


def dd(path):
    return ["dd", "if=/dev/zero", f"of={path}", "bs=1M", f"count={N}", "iflag=count_bytes", "status=none"]


def prepare(path, existing):
    """Leaves `path` absent, or holding N bytes on the disk."""
    if os.path.lexists(path):
        os.remove(path)
    if existing:
        subprocess.run(dd(path), check=True)
    subprocess.run(["sync"], check=True)
    # The discards and journal commits that follow a sync on some disks
    # would otherwise fall into the timed run.
    time.sleep(1)


def seconds(argv):
    start = time.perf_counter()
    subprocess.run(argv, cwd=WORK, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    os.makedirs(WORK, exist_ok=True)
    print(f"padgen {N} against dd of {N} bytes in {WORK}, median of {RUNS} runs, taking turns")
    print(f"{'case':<24}{'padgen s':>10}{'dd s':>10}{'padgen/dd':>11}")
    medians = {}
    for name, existing in (("fresh", False), ("overwriting", True)):
        padgen_runs, dd_runs = [], []
        for _ in range(RUNS):
            prepare(OTHER, existing)
            dd_runs.append(seconds(dd(OTHER)))
            prepare(PAD, existing)
            padgen_runs.append(seconds([PADGEN, str(N)]))
        p, d = statistics.median(padgen_runs), statistics.median(dd_runs)
        medians[name] = (p, d)
        print(f"{name:<24}{p:>10.3f}{d:>10.3f}{p / d:>11.2f}")
    # What the old file adds: for padgen the exchange and the old pad's
    # removal, for dd the truncation and the write-back that ext4 starts when
    # a truncated file is closed. The generation is not part of it.
    p = medians["overwriting"][0] - medians["fresh"][0]
    d = medians["overwriting"][1] - medians["fresh"][1]
    print(f"{'added by the old file':<24}{p:>10.3f}{d:>10.3f}{p / d if d > 0 else float('nan'):>11.2f}")
    for path in (PAD, OTHER):
        if os.path.lexists(path):
            os.remove(path)


if __name__ == "__main__":
    main()
