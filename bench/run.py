#!/usr/bin/env python3
"""Whole-program speed, side by side in one run: vux against cat and against
the per-byte design in both modes, and padgen against dd, against one
Schrage step per byte and over thread counts. Prints medians of several runs
and peak memory.

Usage: run.py BUILD-DIRECTORY WORK-DIRECTORY
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

BUILD, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
VUX = os.path.join(BUILD, "vux", "vux")
PADGEN = os.path.join(BUILD, "padgen", "padgen")
PER_BYTE = os.path.join(BUILD, "bench", "vux_per_byte")
PER_STEP = os.path.join(BUILD, "bench", "padgen_per_step")
GIB = 1 << 30
RUNS = 5


def timed(argv, runs=RUNS, stdin=None, before=None, cwd=None, env=None):
    """Median seconds and peak resident KiB of a command, output discarded.

    The peak comes from /usr/bin/time: a child of this script would carry
    the interpreter's own peak through exec."""
    seconds, peak = [], 0
    with tempfile.NamedTemporaryFile("r") as report:
        for _ in range(runs):
            if before:
                before()
            with open(stdin, "rb") if stdin else open(os.devnull, "rb") as inp:
                start = time.perf_counter()
                subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, stdin=inp,
                               stdout=subprocess.DEVNULL, cwd=cwd, env=env, check=True)
                seconds.append(time.perf_counter() - start)
            report.seek(0)
            peak = max(peak, int(report.read().split()[-1]))
    return statistics.median(seconds), peak


def make_inputs():
    random_file = os.path.join(WORK, "random.bin")
    repeated_file = os.path.join(WORK, "repeated.bin")
    if not os.path.exists(random_file):
        with open("/dev/urandom", "rb") as src, open(random_file, "wb") as f:
            for _ in range(GIB >> 20):
                f.write(src.read(1 << 20))
    if not os.path.exists(repeated_file):
        with open(repeated_file, "wb") as f:
            block = b"A" * (1 << 20)
            for _ in range(GIB >> 20):
                f.write(block)
    return random_file, repeated_file


def terse_summary(argv):
    out = subprocess.run(argv, capture_output=True, check=True).stdout.decode()
    return [line for line in out.splitlines() if line.startswith("1,")][0]


def row(name, seconds, size, base=None, peak=None):
    rate = size / seconds / 1e9
    ratio = f"{base / seconds:7.1f}x" if base else " " * 8
    memory = f"{peak / 1024:7.1f} MiB" if peak else ""
    print(f"  {name:34s} {seconds:7.3f} s {rate:7.2f} GB/s {ratio} {memory}")


def vux_figures(random_file, repeated_file):
    print(f"vux on a page-cached 1 GiB file, median of {RUNS} runs")
    for path in (random_file, repeated_file):
        for mode in ([], ["-b"]):
            # The per-byte design must print the very same figures.
            if terse_summary([VUX, "-t"] + mode + [path]) != terse_summary([PER_BYTE] + mode + [path]):
                sys.exit("vux and the per-byte design disagree on " + path)
    cat, _ = timed(["cat", random_file])
    row("cat", cat, GIB)
    for label, path in (("random", random_file), ("one repeated byte", repeated_file)):
        for mode in ([], ["-b"]):
            name = f"{label}, {'bit' if mode else 'byte'} mode"
            slow, _ = timed([PER_BYTE] + mode + [path], runs=1)
            fast, peak = timed([VUX] + mode + [path])
            row(f"per-byte design, {name}", slow, GIB)
            row(f"vux, {name} (vs per-byte)", fast, GIB, base=slow, peak=peak)
    pipe, peak = timed([VUX], stdin=random_file)
    row("vux, standard input", pipe, GIB, peak=peak)


def padgen_figures():
    """padgen 10^9 against dd into the same directory, the thread scaling of
    padgen and of generation alone (into memory, bench/padgen_stream), and
    the peak memory up to the largest count."""
    n = 1000000000
    stream = os.path.join(BUILD, "bench", "padgen_stream")
    cpus = len(os.sched_getaffinity(0))
    print(f"\npadgen {n}, median of {RUNS} runs, each into a fresh file in {WORK}")
    target = os.path.join(WORK, "pad.txt")
    zeros = os.path.join(WORK, "zeros.bin")

    def clear():
        for path in (target, zeros):
            if os.path.exists(path):
                os.remove(path)

    def with_threads(t):
        return dict(os.environ, PADGEN_THREADS=str(t))

    # dd and padgen take turns, so that both meet the same load and the same
    # state of the page cache's write-back.
    dd_runs, padgen_runs, peak = [], [], 0
    for _ in range(RUNS):
        dd_runs.append(timed(["dd", "if=/dev/zero", f"of={zeros}", "bs=1M", "count=954",
                              "status=none"], runs=1, before=clear)[0])
        seconds, run_peak = timed([PADGEN, str(n)], runs=1, before=clear, cwd=WORK)
        padgen_runs.append(seconds)
        peak = max(peak, run_peak)
    dd, fast = statistics.median(dd_runs), statistics.median(padgen_runs)
    slow, _ = timed([PER_STEP, str(n)], runs=3, before=clear, cwd=WORK)
    row("dd of 954 MiB of zeros", dd, n)
    row("one Schrage step per byte, whole block", slow, n)
    row(f"padgen, {cpus} CPUs (vs one step per byte)", fast, n, base=slow, peak=peak)
    print(f"  padgen takes {fast / dd:.2f} times as long as dd "
          f"(run by run: {', '.join(f'{p / d:.2f}' for p, d in zip(padgen_runs, dd_runs))})")

    print(f"\nthread scaling: padgen into the file, and generation alone into memory")
    counts = sorted({1, 2, 4, 8, cpus})
    generation = {}
    for t in counts:
        lines = subprocess.run([stream, str(n)] + [str(t)] * RUNS, capture_output=True, text=True,
                               check=True).stdout.splitlines()
        generation[t] = statistics.median(float(line.split()[1]) for line in lines)
    for t in counts:
        seconds, peak = timed([PADGEN, str(n)], before=clear, cwd=WORK, env=with_threads(t))
        row(f"padgen, PADGEN_THREADS={t} (dd / this)", seconds, n, base=dd, peak=peak)
        row(f"generation alone, {t} threads", generation[t], n)
    print(f"  one generator thread makes {n / generation[1] / 1e9:.2f} GB/s; "
          f"generation alone on {cpus} CPUs is {dd / generation[cpus]:.1f} times as fast as dd writes "
          f"and {fast / generation[cpus]:.1f} times as fast as padgen writes")

    print("\npeak resident memory of padgen")
    for size in (1, 1 << 20, 100000000, 2147483647):
        seconds, peak = timed([PADGEN, str(size)], runs=1, before=clear, cwd=WORK)
        print(f"  {size:>10d} bytes {peak / 1024:7.1f} MiB {seconds:7.3f} s")
    clear()


def main():
    random_file, repeated_file = make_inputs()
    vux_figures(random_file, repeated_file)
    padgen_figures()


if __name__ == "__main__":
    main()
