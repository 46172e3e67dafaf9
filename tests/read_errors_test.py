#!/usr/bin/env python3
"""One read of the input made to fail, or to come back short, by a
preloaded shim, at the start, in the middle and at the last byte: on a named
file, a file on standard input, a pipe and a socket of messages, at one and
at several threads. An interrupted or short read must give the exact
figures; any other failure must end the run with its message and status 2,
never with figures (a failure with EPERM, whose number is 1, included).
vux and vuxmap here; the Python module in python_module_test.py.

Usage: read_errors_test.py VUX VUXMAP FAIL_READ_SHIM
"""
import errno
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading

import checklist

VUX, VUXMAP, SHIM = (os.path.abspath(p) for p in sys.argv[1:4])
SIZE = 3 * (6 << 20) + 12345  # several pieces of a file at four threads
MESSAGE = 64 << 10
AT = [0, 9 * (1 << 20) + 77, SIZE - 1]
THREADS = ["1", "4"]
# (name, shim settings, fails with this errno or None for the exact figures)
FAULTS = [
    ("EPERM", {"FAIL_READ_ERRNO": str(errno.EPERM)}, errno.EPERM),
    ("EIO", {"FAIL_READ_ERRNO": str(errno.EIO)}, errno.EIO),
    ("EINTR", {"FAIL_READ_ERRNO": str(errno.EINTR)}, None),
    ("short", {"FAIL_READ_SHORT": "1"}, None),
]
PAYLOAD = random.Random(27).randbytes(SIZE)


def inode(fd):
    st = os.fstat(fd)
    return f"{st.st_dev}:{st.st_ino}"


def feed(write, chunks, close):
    """Writes from a thread; a reader that has gone ends the writing."""
    def run():
        try:
            for c in chunks:
                write(c)
        except OSError:
            pass
        finally:
            close()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def run(argv, threads, kind, path, fault=None):
    """Runs a program on the input of this kind; the fault's settings name
    the input the program reads."""
    env = dict(os.environ, VUX_THREADS=threads,
               ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                   "verify_asan_link_order=0"])))
    writer = None
    if kind == "file":
        stdin, target = subprocess.DEVNULL, os.open(path, os.O_RDONLY)
        argv = argv + [path]
    elif kind == "stdin":
        stdin = target = os.open(path, os.O_RDONLY)
    elif kind == "pipe":
        r, w = os.pipe()
        stdin = target = r
        chunks = [PAYLOAD[k:k + 100_000] for k in range(0, SIZE, 100_000)]
        writer = feed(lambda c: os.write(w, c), chunks, lambda: os.close(w))
    else:
        a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        stdin = target = b.fileno()
        chunks = [PAYLOAD[k:k + MESSAGE] for k in range(0, SIZE, MESSAGE)]
        writer = feed(a.sendall, chunks, a.close)
    if fault is not None:
        env.update(fault, LD_PRELOAD=SHIM, FAIL_READ_INPUT=inode(target))
    try:
        return subprocess.run(argv, stdin=stdin, env=env, capture_output=True, timeout=120)
    finally:
        if kind == "messages":
            b.close()
        elif isinstance(target, int):
            os.close(target)
        if writer is not None:
            writer.join(timeout=60)


def check_vux(path, kind, want):
    failures = []
    name = path if kind == "file" else None
    for fault_name, settings, error in FAULTS:
        if kind == "messages" and "FAIL_READ_SHORT" in settings:
            continue  # a message is delivered whole or not at all
        for at in AT:
            for threads in THREADS:
                fault = dict(settings, FAIL_READ_AT=str(at))
                got = run([VUX, "-t"], threads, kind, path, fault)
                if error is None:
                    expected, status = want, 0
                elif name is not None:
                    expected, status = f"Cannot read file {name}: {os.strerror(error)}\n".encode(), 2
                else:
                    expected, status = f"Cannot read standard input: {os.strerror(error)}\n".encode(), 2
                if (got.returncode, got.stdout) != (status, expected):
                    failures.append(f"vux, {kind}, {fault_name} at {at}, VUX_THREADS={threads}: "
                                    f"status {got.returncode}, stdout {got.stdout[:160]!r}, "
                                    f"stderr {got.stderr[:160]!r}")
    return failures


def check_vuxmap(path, kind, want):
    """A failed reading leaves the blocks printed before it, each as the
    whole run prints it, then the message and status 2, without the
    summary."""
    failures = []
    shown = path if kind == "file" else "standard input"
    rows = want.splitlines(keepends=True)
    for fault_name, settings, error in FAULTS:
        if kind == "messages" and "FAIL_READ_SHORT" in settings:
            continue
        for at in AT:
            for threads in THREADS:
                fault = dict(settings, FAIL_READ_AT=str(at))
                got = run([VUXMAP, "--format=csv", "-s", "1M"], threads, kind, path, fault)
                where = f"vuxmap, {kind}, {fault_name} at {at}, VUX_THREADS={threads}"
                if error is None:
                    if (got.returncode, got.stdout, got.stderr) != (0, want, b""):
                        failures.append(f"{where}: status {got.returncode}, "
                                        f"stderr {got.stderr[:160]!r}, rows differ: "
                                        f"{got.stdout != want}")
                    continue
                message = f"vuxmap: {shown}: cannot read: {os.strerror(error)}\n".encode()
                printed = got.stdout.splitlines(keepends=True)
                # The heading and at most the blocks before the one that failed.
                last_good = 1 + at // (1 << 20)
                if (got.returncode != 2 or got.stderr != message or printed != rows[:len(printed)]
                        or len(printed) > last_good):
                    failures.append(f"{where}: status {got.returncode}, stderr "
                                    f"{got.stderr[:160]!r}, {len(printed)} lines printed")
    return failures


def main():
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "input.bin")
        with open(path, "wb") as f:
            f.write(PAYLOAD)
        want_vux = run([VUX, "-t"], "1", "file", path).stdout
        want_map = run([VUXMAP, "--format=csv", "-s", "1M"], "1", "file", path).stdout
        results = []
        for kind in ["file", "stdin", "pipe", "messages"]:
            # Standard input's name in vuxmap's rows is its own.
            map_want = want_map if kind == "file" else \
                run([VUXMAP, "--format=csv", "-s", "1M"], "1", kind, path).stdout
            results.append((f"vux: a failed read of a {kind}", check_vux(path, kind, want_vux)))
            results.append((f"vuxmap: a failed read of a {kind}", check_vuxmap(path, kind, map_want)))
        return checklist.report(results)


if __name__ == "__main__":
    sys.exit(main())
