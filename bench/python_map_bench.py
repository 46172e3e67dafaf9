#!/usr/bin/env python3
"""vux.map_file against vuxmap on the same page-cached random file, in one
run, taking turns: `vuxmap -s 64 --format=csv` into /dev/null,
map_file(..., as_array=True), and the iterator taken by a Python loop, bare
and reading every block's figures.entropy; at 64-byte blocks (4,194,304 of
them in 256 MiB) and at 4 KiB. Prints the median time of each, its ratio to
vuxmap's, and the peak resident memory of each run, each in a child of its
own (its rusage, as os.wait4 gives it). Python's children time the map
alone, without the interpreter's start.

Usage: python_map_bench.py BUILD-DIRECTORY WORK-DIRECTORY [MIB [RUNS]]
"""
import os
import statistics
import subprocess
import sys
import time

BUILD, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
MIB = int(sys.argv[3]) if len(sys.argv) > 3 else 256
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
VUXMAP = os.path.join(BUILD, "bin", "vuxmap")
ENV = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))


def make_input():
    path = os.path.join(WORK, "random_%dM.bin" % MIB)
    if not os.path.exists(path) or os.path.getsize(path) != MIB << 20:
        with open("/dev/urandom", "rb") as src, open(path, "wb") as f:
            for _ in range(MIB):
                f.write(src.read(1 << 20))
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
    return path


# The children time the map alone, without the interpreter's start and
# imports, and print the seconds.
ARRAY = ("import sys, time, vux\nt = time.perf_counter()\n"
         "a = vux.map_file(sys.argv[1], int(sys.argv[2]), as_array=True)\n"
         "print(time.perf_counter() - t)")
LOOP = ("import sys, time, vux\nt = time.perf_counter()\n"
        "for b in vux.map_file(sys.argv[1], int(sys.argv[2])):\n    pass\n"
        "print(time.perf_counter() - t)")
READ = ("import sys, time, vux\nt = time.perf_counter()\n"
        "for b in vux.map_file(sys.argv[1], int(sys.argv[2])):\n    b.figures.entropy\n"
        "print(time.perf_counter() - t)")


def timed(argv, python):
    """Seconds and peak RSS (MiB) of one child, started and waited for alone:
    the whole run of vuxmap, the map alone of Python."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE if python else subprocess.DEVNULL, env=ENV)
    out = child.stdout.read() if python else b""
    _, status, usage = os.wait4(child.pid, 0)
    seconds = float(out) if python else time.perf_counter() - start
    assert status == 0, argv
    return seconds, usage.ru_maxrss / 1024


def main():
    path = make_input()
    print("%d MiB, %d runs, median seconds, ratio to vuxmap, peak RSS" % (MIB, RUNS))
    for block in (64, 4096):
        ways = {
            "vuxmap -s %d --format=csv" % block: [VUXMAP, "-s", str(block), "--format=csv", path],
            "map_file as_array": [sys.executable, "-c", ARRAY, path, str(block)],
            "map_file iterator": [sys.executable, "-c", LOOP, path, str(block)],
            "iterator, figures.entropy": [sys.executable, "-c", READ, path, str(block)],
        }
        times = {name: [] for name in ways}
        peaks = {name: 0.0 for name in ways}
        for _ in range(RUNS):
            for name, argv in ways.items():  # taking turns, so noise falls on all
                seconds, peak = timed(argv, argv[0] == sys.executable)
                times[name].append(seconds)
                peaks[name] = max(peaks[name], peak)
        base = statistics.median(times[next(iter(ways))])
        rows = (block and MIB << 20) // block
        print("block %d (%d blocks, rows %.0f MiB):" % (block, rows, rows * 64 / 2**20))
        for name in ways:
            t = statistics.median(times[name])
            print("  %-28s %7.2f s  %5.2fx  %8.0f MiB" % (name, t, t / base, peaks[name]))


if __name__ == "__main__":
    main()
