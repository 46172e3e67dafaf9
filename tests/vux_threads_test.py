#!/usr/bin/env python3
"""vux on every number of threads prints exactly what the straightforward
one-byte-at-a-time design prints, a program written from the documented
formulas that shares no code with vux: files whose sizes sit just around the
pieces a file is cut into, the same data through a pipe and from a
standard input that is a file, a non-blocking standard input, and
VUX_THREADS values that are not positive integers, and address-space
limits under which some threads cannot have their buffers.

Usage: vux_threads_test.py VUX VUX_ORACLE [--sanitized]
"""
import fcntl
import os
import random
import resource
import subprocess
import sys
import tempfile
import threading
import time

import checklist

VUX, ORACLE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
# A sanitizer reserves its shadow memory first: no address-space limit fits.
SANITIZED = "--sanitized" in sys.argv[3:]
# The smallest piece of a file that gets a thread (min_piece_size); files
# below two pieces are read on one thread.
PIECE = 6 << 20
# The buffers of the ring that a pipe is read into (stream_buffer_size).
STREAM_BUFFER = 6 << 17
SETTINGS = ["1", "2", "3", None]  # None: the default, the CPUs available


def data(size):
    return random.Random(size).randbytes(size)


def run(argv, threads=None, **kw):
    env = dict(os.environ)
    env.pop("VUX_THREADS", None)
    if threads is not None:
        env["VUX_THREADS"] = threads
    return subprocess.run(argv, env=env, capture_output=True, timeout=120, **kw)


def compare(name, got, want):
    if got.returncode == want.returncode == 0 and got.stdout == want.stdout and not got.stderr:
        return []
    return [f"{name}: status {got.returncode}, stdout {got.stdout[:300]!r}, stderr "
            f"{got.stderr[:200]!r}; the oracle: {want.stdout[:300]!r}"]


def check_files(work):
    """Every setting on files around two and three pieces, in several modes."""
    failures = []
    cases = [(size, ["-tc"]) for size in (2 * PIECE - 1, 2 * PIECE, 2 * PIECE + 1, 3 * PIECE + 7)]
    cases += [(2 * PIECE + 1, mode) for mode in ([], ["-b"], ["-f", "-c"], ["-bt"])]
    for size, mode in cases:
        path = os.path.join(work, f"file{size}")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(data(size))
        want = run([ORACLE] + mode + [path])
        for threads in SETTINGS:
            failures += compare(f"{size} bytes {mode} VUX_THREADS={threads}",
                                run([VUX] + mode + [path], threads), want)
    return failures


def check_streams(work):
    """A pipe, and a standard input that is a file read from where it stands."""
    failures = []
    size = 2 * PIECE + 5 * STREAM_BUFFER + 3
    path = os.path.join(work, "stream")
    with open(path, "wb") as f:
        f.write(data(size))
    for mode in (["-tc"], ["-bt"]):
        want = run([ORACLE] + mode + [path])
        for threads in SETTINGS:
            with subprocess.Popen(["cat", path], stdout=subprocess.PIPE) as cat:
                got = run([VUX] + mode, threads, stdin=cat.stdout)
            failures += compare(f"pipe {mode} VUX_THREADS={threads}", got, want)
        with open(path, "rb") as f:
            f.seek(7)
            want_rest = run([ORACLE] + mode, stdin=f)
        for threads in SETTINGS:
            with open(path, "rb") as f:
                f.seek(7)
                got = run([VUX] + mode, threads, stdin=f)
            failures += compare(f"file on standard input from byte 7 {mode} "
                                f"VUX_THREADS={threads}", got, want_rest)
    return failures


def check_nonblocking(work):
    """Standard input that is non-blocking and slow to fill is waited on."""
    failures = []
    payload = data(3 * STREAM_BUFFER + 11)
    path = os.path.join(work, "slow")
    with open(path, "wb") as f:
        f.write(payload)
    want = run([ORACLE, "-t", path])
    for threads in ("1", "4"):
        read_end, write_end = os.pipe()
        fcntl.fcntl(read_end, fcntl.F_SETFL, fcntl.fcntl(read_end, fcntl.F_GETFL) | os.O_NONBLOCK)

        def writer():
            with os.fdopen(write_end, "wb", buffering=0) as w:
                try:
                    for at in range(0, len(payload), 100000):
                        time.sleep(0.02)
                        w.write(payload[at:at + 100000])
                except BrokenPipeError:
                    pass  # vux is gone; the comparison below says so

        feeding = threading.Thread(target=writer, daemon=True)
        feeding.start()
        got = run([VUX, "-t"], threads, stdin=read_end)
        # Once vux has ended this is the pipe's last reader: closing it turns
        # a write still waiting for room into an error, not a hang.
        os.close(read_end)
        feeding.join(timeout=60)
        if feeding.is_alive():
            failures.append(f"non-blocking VUX_THREADS={threads}: the writer is still waiting")
        failures += compare(f"non-blocking VUX_THREADS={threads}", got, want)
    return failures


def check_settings(work):
    """A VUX_THREADS that is not a positive integer leaves the default."""
    failures = []
    path = os.path.join(work, "settings")
    with open(path, "wb") as f:
        f.write(data(2 * PIECE + 99))
    want = run([ORACLE, "-t", path])
    for threads in ("0", "-2", "abc", "", "1.5", "4x", "99999999999999999999"):
        failures += compare(f"VUX_THREADS={threads!r}", run([VUX, "-t", path], threads), want)
    return failures


def check_memory_limits(work):
    """Under an address-space limit that one thread runs within, every
    thread count prints the same: a thread that cannot have its buffer is
    one thread fewer, not a failure."""
    failures = []
    path = os.path.join(work, "limits")
    with open(path, "wb") as f:
        f.write(data(2 * PIECE + 3))
    ran = 0
    for kib in range(4000, 40001, 1500):
        def limit(kib=kib):
            resource.setrlimit(resource.RLIMIT_AS, (kib << 10, kib << 10))

        for source in ("file", "pipe"):
            outputs = {}
            for threads in ("1", "2", "4", "64"):
                with open(path, "rb") as f:
                    if source == "file":
                        argv, stdin = [VUX, "-t", path], None
                    else:
                        argv, stdin = [VUX, "-t"], subprocess.Popen(
                            ["cat", path], stdout=subprocess.PIPE).stdout
                    outputs[threads] = run(argv, threads, stdin=stdin, preexec_fn=limit)
                    if stdin:
                        stdin.close()
            one = outputs["1"]
            if one.returncode != 0:
                continue  # too little even for one thread
            ran += 1
            for threads, got in outputs.items():
                failures += compare(f"{source} under {kib} KiB, VUX_THREADS={threads}", got, one)
    if ran == 0:
        failures.append("no limit between 4000 and 40000 KiB let one thread run")
    return failures


def main():
    with tempfile.TemporaryDirectory() as work:
        return checklist.report([
            ("files", check_files(work)),
            ("streams", check_streams(work)),
            ("nonblocking", check_nonblocking(work)),
            ("settings", check_settings(work)),
        ] + ([] if SANITIZED else [("memory_limits", check_memory_limits(work))]))


if __name__ == "__main__":
    sys.exit(main())
