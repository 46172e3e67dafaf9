#!/usr/bin/env python3
"""One answer on every core: the output of vuxmap, and its picture, are the
same bytes at VUX_THREADS 1, 2, 3, 40 (eight formatting threads at once,
whatever the machine) and the default, for a file named, given as a
redirect and through a pipe (the name normalised to "-").

Usage: vuxmap_identity_test.py VUXMAP
"""
import os
import random
import subprocess
import sys
import tempfile

import checklist

VUXMAP = os.path.abspath(sys.argv[1])
THREADS = ["1", "2", "3", "40", None]
# Option sets with an explicit block size, so that a pipe is cut as a file.
OPTION_SETS = [
    ["--format=json", "-s", "1M"],
    ["--format=csv", "-b", "-s", "4099"],
    ["-f", "-e", "-s", "64K"],
    ["-s", "4K", "--plot=map.svg"],
    # Ranges: sought in a file, read past in a pipe, cut on threads.
    ["--format=json", "-s", "1000", "--offset=3000001", "--length=15000000"],
    ["--format=csv", "-n", "7", "--offset=1M", "--length=13M", "-e"],
]


def run(work, options, source, threads):
    env = dict(os.environ)
    env.pop("VUX_THREADS", None)
    if threads is not None:
        env["VUX_THREADS"] = threads
    path = os.path.join(work, "input.bin")
    args = [VUXMAP] + options
    if source == "file":
        r = subprocess.run(args + [path], cwd=work, env=env, capture_output=True, timeout=120)
    elif source == "redirect":
        with open(path, "rb") as f:
            r = subprocess.run(args, stdin=f, cwd=work, env=env, capture_output=True, timeout=120)
    else:
        cat = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
        r = subprocess.run(args, stdin=cat.stdout, cwd=work, env=env, capture_output=True,
                           timeout=120)
        cat.stdout.close()
        cat.wait(timeout=60)
    out = r.stdout.replace(path.encode(), b"-")
    if "--plot=map.svg" in options:
        with open(os.path.join(work, "map.svg"), "rb") as f:
            out += f.read().replace(path.encode(), b"-")
    return r.returncode, out


def main():
    rng = random.Random(8)
    # 20 MiB and a bit: several pieces for the threads, random and plain
    # parts in turn, a ragged end.
    parts = []
    for k in range(21):
        parts.append(rng.randbytes(1 << 20) if k % 3 else bytes(range(256)) * 4096)
    data = b"".join(parts) + b"THE END, in Capitals.\n" * 333
    results = []
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "input.bin"), "wb") as f:
            f.write(data)
        for options in OPTION_SETS:
            failures = []
            outputs = {}
            for threads in THREADS:
                for source in ("file", "redirect", "pipe"):
                    outputs[(threads, source)] = run(work, options, source, threads)
            first_key = ("1", "file")
            status, reference = outputs[first_key]
            if status != 0 or not reference:
                failures.append(f"{options}: status {status}, {len(reference)} bytes")
            for key, (s, out) in outputs.items():
                if (s, out) != (status, reference):
                    failures.append(f"{options}: VUX_THREADS={key[0]} {key[1]} differs from "
                                    f"VUX_THREADS=1 file")
            results.append((f"{' '.join(options)}: identical at every thread count and source",
                            failures))
        # Without -s a redirected regular file is cut as the named file.
        named = run(work, ["--format=csv"], "file", None)
        redirected = run(work, ["--format=csv"], "redirect", None)
        results.append(("the default block size of a redirect is the file's",
                        [] if named == redirected else ["they differ"]))
    return checklist.report(results)


if __name__ == "__main__":
    sys.exit(main())
