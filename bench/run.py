#!/usr/bin/env python3
"""Whole-program speed, side by side in one run: vux against cat and against
the per-byte design in both modes, through a pipe, and on 1 to all threads;
padgen against dd, against one Schrage step per byte and over thread
counts. Prints medians of several runs and peak memory.

Usage: run.py BUILD-DIRECTORY WORK-DIRECTORY
Set VUX_BASELINE to an earlier vux binary to compare one thread with it.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

BUILD, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
VUX = os.path.join(BUILD, "bin", "vux")
PADGEN = os.path.join(BUILD, "bin", "padgen")
PER_BYTE = os.path.join(BUILD, "bench", "vux_oracle")
# An earlier build of vux to hold the single-threaded figures against.
BASELINE = os.environ.get("VUX_BASELINE")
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


def threads_env(threads):
    env = dict(os.environ)
    env.pop("VUX_THREADS", None)
    if threads is not None:
        env["VUX_THREADS"] = str(threads)
    return env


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


def row(name, seconds, size, base=None, peak=None, base_name="cat"):
    """One line: time, rate, the time as a multiple of the base's, memory."""
    rate = size / seconds / 1e9
    ratio = f"{seconds / base:6.2f}x {base_name}" if base else " " * 12
    memory = f"{peak / 1024:7.1f} MiB" if peak else ""
    print(f"  {name:40s} {seconds:7.3f} s {rate:6.2f} GB/s {ratio:14s} {memory}")


def vux_figures(random_file, repeated_file):
    print(f"vux on a page-cached 1 GiB file, median of {RUNS} runs; "
          f"ratios are times against the line named")
    for path in (random_file, repeated_file):
        for mode in ([], ["-b"]):
            # Every thread count must print exactly what the per-byte design prints.
            want = subprocess.run([PER_BYTE, "-tc"] + mode + [path], capture_output=True,
                                  check=True).stdout
            for threads in (1, 3, None):
                got = subprocess.run([VUX, "-tc"] + mode + [path], capture_output=True,
                                     env=threads_env(threads), check=True).stdout
                if got != want:
                    sys.exit(f"vux with {threads} threads and the per-byte design disagree on {path}")
    cat, _ = timed(["cat", random_file])
    row("cat f > /dev/null", cat, GIB)
    for label, path in (("random", random_file), ("one repeated byte", repeated_file)):
        for mode in ([], ["-b"]):
            fast, peak = timed([VUX] + mode + [path])
            row(f"vux {' '.join(mode + [''])}f, {label}", fast, GIB, base=cat, peak=peak)
    print("  the straightforward design (one getc and one step of the documented formulas a byte), one run:")
    slow, _ = timed([PER_BYTE] + [random_file], runs=1)
    row("per-byte design, random", slow, GIB, base=cat)

    print("\n  through a pipe")
    pipe_cat, _ = timed(["sh", "-c", f"cat '{random_file}' | cat > /dev/null"])
    row("cat f | cat > /dev/null", pipe_cat, GIB)
    for mode in ("", "-b "):
        piped, peak = timed(["sh", "-c", f"cat '{random_file}' | '{VUX}' {mode}> /dev/null"])
        row(f"cat f | vux {mode}", piped, GIB, base=pipe_cat, peak=peak, base_name="cat|cat")

    print("\n  thread scaling (VUX_THREADS), random file; ratios against one thread")
    for mode in ([], ["-b"]):
        one = None
        for threads in (1, 2, 4, 8, None):
            t, peak = timed([VUX] + mode + [random_file], env=threads_env(threads))
            one = one or t
            name = f"vux {' '.join(mode + [''])}f, {threads or 'default'} threads"
            row(name, t, GIB, base=one if threads != 1 else None, peak=peak, base_name="1 thr")
    if BASELINE:
        print(f"\n  one thread against the program in {BASELINE}")
        for mode in ([], ["-b"]):
            old, _ = timed([BASELINE] + mode + [random_file])
            new, _ = timed([VUX] + mode + [random_file], env=threads_env(1))
            row(f"baseline {' '.join(mode + [''])}f", old, GIB)
            row(f"VUX_THREADS=1 vux {' '.join(mode + [''])}f", new, GIB, base=old,
                base_name="baseline")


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
    row(f"padgen, {cpus} CPUs", fast, n, base=slow, peak=peak, base_name="per step")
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
        row(f"padgen, PADGEN_THREADS={t}", seconds, n, base=dd, peak=peak, base_name="dd")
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
