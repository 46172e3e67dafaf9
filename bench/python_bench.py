#!/usr/bin/python3
"""The Python module against vux in one run, as ratios:

- State.update on a 1 GiB numpy array against VUX_THREADS=1 vux on the same
  bytes as a page-cached file (the module counts as fast as one thread of
  vux when its rate is at least 0.9x);
- vux.analyse_file against vux -t on that file, on every CPU;
- vux.dask.analyse on a LocalCluster of one single-threaded worker process
  per CPU over page-cached files of 4 and 8 GiB (or the sizes given),
  against vux -t on the same file, as the ratio of the times: with the
  default block size ("auto", one block a worker), 256 MiB blocks, and
  twice as many blocks as workers; the runs of each size interleaved, so
  that the machine's noise falls on all alike, and the cluster started
  before the clock. Each file is removed after its rows (they hold the
  page cache);
- the size of a pickled state;
- how long after SIGINT a child reading /dev/zero in 64-byte blocks ends
  with KeyboardInterrupt, blocks taken by a loop of C (collections.deque)
  and as an array, process exit included.

Each figure is checked first: the module's record must be vux's. Times are
medians of five runs.
Usage: bench/python_bench.py BUILD-DIRECTORY WORK-DIRECTORY [GiB,...-for-the-cluster] [--cluster-only]
"""
import os
import pickle
import signal
import statistics
import subprocess
import sys
import time

import numpy as np

ARGS = [a for a in sys.argv[1:] if a != "--cluster-only"]
CLUSTER_ONLY = "--cluster-only" in sys.argv[1:]
BUILD, WORK = ARGS[0], ARGS[1]
CLUSTER_GIB = [int(g) for g in ARGS[2].split(",")] if len(ARGS) > 2 else [4, 8]
sys.path.insert(0, os.path.join(BUILD, "python"))
import vux  # noqa: E402
import vux.dask  # noqa: E402

VUX = os.path.join(BUILD, "bin", "vux")
GIB = 1 << 30


def random_file(path, gib):
    if os.path.exists(path) and os.path.getsize(path) == gib * GIB:
        return
    rng = np.random.default_rng(20)
    with open(path, "wb") as f:
        for _ in range(gib * 4):
            f.write(rng.integers(0, 256, GIB // 4, dtype=np.uint8).tobytes())


def median_time(run, times=5):
    spent = []
    for _ in range(times):
        start = time.perf_counter()
        run()
        spent.append(time.perf_counter() - start)
    return statistics.median(spent)


def vux_run(path, threads=None):
    env = dict(os.environ)
    if threads:
        env["VUX_THREADS"] = str(threads)
    r = subprocess.run([VUX, "-t", path], capture_output=True, env=env, check=True, timeout=600)
    return r.stdout.decode().splitlines()[1]


def terse(f):
    return "1,%d,%f,%f,%f,%f,%f" % (f.samples, f.entropy, f.chi_square, f.mean, f.monte_carlo_pi,
                                    f.serial_correlation)


def row(name, seconds, size, against=None, base=None):
    rate = size / seconds / 1e9
    ratio = f"{base / seconds:.2f}x {against}'s rate" if against else ""
    print(f"| {name} | {seconds:.3f} s | {rate:.2f} GB/s | {ratio} |")


INTERRUPTED = """
import collections, sys, vux
print("reading", flush=True)
try:
    if sys.argv[1] == "deque":
        collections.deque(vux.map_file("/dev/zero", block=64), maxlen=0)
    else:
        vux.map_file("/dev/zero", block=64, as_array=True)
except KeyboardInterrupt:
    sys.exit(3)
"""


def interrupt_time(kind):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, kind], stdout=subprocess.PIPE, env=env)
    try:
        child.stdout.readline()
        time.sleep(0.5)  # well into the reading
        start = time.perf_counter()
        child.send_signal(signal.SIGINT)
        assert child.wait(timeout=60) == 3
        return time.perf_counter() - start
    finally:
        child.kill()
        child.wait()


def module_rows():
    one = os.path.join(WORK, "python-1g.bin")
    random_file(one, 1)
    data = np.fromfile(one, dtype=np.uint8)
    vux_run(one)  # into the page cache
    state = vux.State()
    state.update(data)
    assert terse(state.figures()) == vux_run(one) == terse(vux.analyse_file(one))

    print("| run | time | rate | against |")
    print("|---|---|---|---|")
    single = median_time(lambda: vux_run(one, threads=1))
    row("`VUX_THREADS=1 vux -t f`", single, GIB)
    update = median_time(lambda: vux.State().update(data))
    row("`State().update(a)`, a 1 GiB numpy array", update, GIB, "one thread of vux", single)
    default = median_time(lambda: vux_run(one))
    row("`vux -t f`, every CPU", default, GIB)
    module = median_time(lambda: vux.analyse_file(one))
    row("`vux.analyse_file(f)`", module, GIB, "`vux -t f`", default)
    return state


def cluster_rows(client, cpus, gib):
    big = os.path.join(WORK, f"python-{gib}g.bin")
    random_file(big, gib)
    try:
        vux_run(big)
        result = vux.dask.analyse(big)
        assert terse(result.total) == vux_run(big)

        def fresh_run(blocksize):
            # A run's tasks stay on the cluster a moment after it, and a
            # run of the same keys would find their results there.
            while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
                time.sleep(0.01)
            start = time.perf_counter()
            vux.dask.analyse(big, blocksize=blocksize)
            return time.perf_counter() - start

        def vux_time():
            start = time.perf_counter()
            vux_run(big)
            return time.perf_counter() - start

        runs = {"vux": vux_time}
        for blocksize, name in [("auto", "the default block size (auto)"), ("256MiB", "256 MiB blocks"),
                                (gib * GIB // (2 * cpus), f"{2 * cpus} blocks")]:
            runs[name] = lambda blocksize=blocksize: fresh_run(blocksize)
        spent = {name: [] for name in runs}
        for _ in range(5):
            for name, run in runs.items():
                spent[name].append(run())
        whole = statistics.median(spent.pop("vux"))
        row(f"`vux -t f`, {gib} GiB", whole, gib * GIB)
        for name, times in spent.items():
            seconds = statistics.median(times)
            print(f"| `vux.dask.analyse(f)`, {gib} GiB, {cpus} worker processes, {name} | {seconds:.3f} s | "
                  f"{gib * GIB / seconds / 1e9:.2f} GB/s | {seconds / whole:.2f}x the time of `vux -t f` "
                  f"(runs {min(times) / whole:.2f}x to {max(times) / whole:.2f}x) |")
    finally:
        os.remove(big)


def main():
    os.makedirs(WORK, exist_ok=True)
    state = None if CLUSTER_ONLY else module_rows()
    from distributed import Client, LocalCluster
    cpus = len(os.sched_getaffinity(0))
    with LocalCluster(n_workers=cpus, threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=40) as cluster, Client(cluster) as client:
        client.wait_for_workers(cpus, timeout=120)
        for gib in CLUSTER_GIB:
            cluster_rows(client, cpus, gib)
    if CLUSTER_ONLY:
        return
    print(f"\npickled state: {len(pickle.dumps(state))} bytes "
          f"(to_bytes: {len(state.to_bytes())})")
    for kind in ["deque", "array"]:
        spent = statistics.median(interrupt_time(kind) for _ in range(5))
        print(f"SIGINT to KeyboardInterrupt, map_file of /dev/zero taken by {kind}: {spent:.3f} s")


if __name__ == "__main__":
    main()
