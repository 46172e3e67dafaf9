#!/usr/bin/env python3
"""vuxmap against vux on the same page-cached 1 GiB random file, in one run,
the programs taking turns: JSON at 1 MiB blocks (1024 records) and at 4 KiB
blocks with the picture (262,144 records), the edges alone at 4 KiB (the
same analysis with almost nothing printed), with and without the picture,
and at 64-byte blocks (16,777,216 of them), through a pipe, on 64 threads,
and on 64 threads under a long name that every record repeats; and the
peak resident memory and the picture's size of each run.

Usage: vuxmap_bench.py BUILD-DIRECTORY WORK-DIRECTORY [RUNS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

BUILD, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
VUX = os.path.join(BUILD, "bin", "vux")
VUXMAP = os.path.join(BUILD, "bin", "vuxmap")
PRINT = os.path.join(BUILD, "bench", "vuxmap_print")
GIB = 1 << 30


def make_input():
    path = os.path.join(WORK, "random.bin")
    if not os.path.exists(path) or os.path.getsize(path) != GIB:
        with open("/dev/urandom", "rb") as src, open(path, "wb") as f:
            for _ in range(GIB >> 24):
                f.write(src.read(1 << 24))
    # Into the page cache, so that every run reads memory, not the disk.
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
    return path


def long_name(path):
    """A link to `path` whose name is 15 directories of 250 control bytes
    deep: every JSON record repeats it, escaped, at 22 KB."""
    directory = os.path.join(WORK, *(["\x01" * 250] * 15))
    os.makedirs(directory, exist_ok=True)
    link = os.path.join(directory, "f")
    if not os.path.lexists(link):
        os.symlink(path, link)
    return "'" + link + "'"


def one_run(command, report):
    """Seconds and peak resident KiB of one shell command, output discarded.
    The peak comes from /usr/bin/time -v around the measured program."""
    start = time.perf_counter()
    subprocess.run(["bash", "-c", command], stdout=subprocess.DEVNULL, check=True, cwd=WORK)
    seconds = time.perf_counter() - start
    with open(report) as f:
        peak = next(int(line.split()[-1]) for line in f if "Maximum resident set size" in line)
    return seconds, peak


def main():
    path = make_input()
    picture = os.path.join(WORK, "map.svg")
    with tempfile.NamedTemporaryFile("r", dir=WORK) as report:
        timer = f"/usr/bin/time -v -o {report.name}"
        runs = [
            ("vux f", f"{timer} {VUX} {path}"),
            ("vuxmap --format=json -s 1M f", f"{timer} {VUXMAP} --format=json -s 1M {path}"),
            ("vuxmap --format=json -s 4K -p map.svg f",
             f"{timer} {VUXMAP} --format=json -s 4K -p {picture} {path}"),
            ("vuxmap -e -s 4K f (prints almost nothing)", f"{timer} {VUXMAP} -e -s 4K {path}"),
            ("vuxmap -e -s 4K -p map.svg f", f"{timer} {VUXMAP} -e -s 4K -p {picture} {path}"),
            ("vuxmap -e -s 64 -p map.svg f (16,777,216 blocks)",
             f"{timer} {VUXMAP} -e -s 64 -p {picture} {path}"),
            ("cat f | vuxmap --format=json -s 4K -p map.svg",
             f"cat {path} | {timer} {VUXMAP} --format=json -s 4K -p {picture}"),
            ("json -s 4K -p map.svg f, VUX_THREADS=64",
             f"VUX_THREADS=64 {timer} {VUXMAP} --format=json -s 4K -p {picture} {path}"),
            ("json -s 4K -p map.svg f, long name, 64 threads",
             f"VUX_THREADS=64 {timer} {VUXMAP} --format=json -s 4K -p {picture} {long_name(path)}"),
        ]
        times = {name: [] for name, _ in runs}
        peaks = {name: 0 for name, _ in runs}
        sizes = {}
        for _ in range(RUNS):  # taking turns, so that a busy moment hits all alike
            for name, command in runs:
                seconds, peak = one_run(command, report.name)
                times[name].append(seconds)
                peaks[name] = max(peaks[name], peak)
                if "-p " in command:
                    sizes[name] = os.path.getsize(picture)
    base = statistics.median(times["vux f"])
    print(f"{RUNS} runs each, medians, on {path} (1 GiB, page-cached)")
    print(f"{'run':48} {'time':>9} {'vs vux':>8} {'peak RSS':>10} {'picture':>10}")
    for name, _ in runs:
        median = statistics.median(times[name])
        picture_size = f"{sizes[name] / 1024:.0f} KiB" if name in sizes else ""
        print(f"{name:48} {median:8.3f}s {median / base:7.2f}x {peaks[name] / 1024:7.1f} MiB "
              f"{picture_size:>10}")
    if os.path.exists(PRINT):
        print("the printers alone, 262,144 records into /dev/null, best of five:")
        sys.stdout.flush()
        subprocess.run([PRINT], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
