#!/usr/bin/env python3
"""vux's input on the paths where bytes could be lost or a run could die:
a packet-mode pipe and a sequenced-packet socket, whose reads drop what does
not fit; standard input opened for direct I/O; a file that ends before the
size it had when the reading began; and memory limits under which threads
cannot have what they need. At every thread count the verdict must be the
one a single thread gives, and never a signal.

Usage: read_faults_test.py VUX FAKE_SIZE_SHIM [--sanitized]
"""
import os
import random
import resource
import socket
import subprocess
import sys
import tempfile
import threading

import checklist

VUX, SHIM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
SANITIZED = "--sanitized" in sys.argv[3:]
PIECE = 6 << 20  # files of two pieces or more are read on several threads
THREADS = ["1", "2", "4"]


def data(size, seed=None):
    return random.Random(size if seed is None else seed).randbytes(size)


def run(argv, threads, env_extra=None, **kw):
    env = dict(os.environ)
    env["VUX_THREADS"] = threads
    env.update(env_extra or {})
    return subprocess.run(argv, env=env, capture_output=True, timeout=300, **kw)


def expect(name, got, stdout, status=0):
    if got.returncode == status and got.stdout == stdout:
        return []
    return [f"{name}: status {got.returncode}, stdout {got.stdout[:200]!r}, stderr "
            f"{got.stderr[:200]!r}; expected status {status}, {stdout[:200]!r}"]


def of_file(work, payload, options=("-t",)):
    """What vux prints for these bytes as a named file."""
    path = os.path.join(work, "whole")
    with open(path, "wb") as f:
        f.write(payload)
    return run([VUX, *options, path], "1").stdout


def feeding(writer_end, chunks):
    """Writes the chunks from a thread, then closes; a reader that has gone
    ends the writing instead of blocking it."""
    def write_all():
        try:
            for chunk in chunks:
                os.write(writer_end, chunk)
        except (BrokenPipeError, OSError):
            pass
        finally:
            os.close(writer_end)
    t = threading.Thread(target=write_all, daemon=True)
    t.start()
    return t


def check_packet_pipe(work):
    """Each write to a packet-mode pipe is a packet; a read with less room
    than a packet loses the rest of it."""
    failures = []
    chunks = [data(1000, k) for k in range(3000)]
    want = of_file(work, b"".join(chunks))
    for threads in THREADS:
        r, w = os.pipe2(os.O_DIRECT)
        t = feeding(w, chunks)
        got = run([VUX, "-t"], threads, stdin=r)
        os.close(r)
        t.join(timeout=60)
        failures += expect(f"packet pipe, VUX_THREADS={threads}", got, want)
    return failures


def seqpacket_pair(send_buffer):
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        a.setsockopt(socket.SOL_SOCKET, 32, send_buffer)  # SO_SNDBUFFORCE, for root
    except OSError:
        a.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, send_buffer)
    return a, b


def check_seqpacket(work):
    """Messages are read whole or the run fails: one longer than a buffer
    of the reader cannot be, and must not pass as a shorter input."""
    failures = []
    messages = [data(200_000, k) for k in range(40)]
    want = of_file(work, b"".join(messages))
    for threads in THREADS:
        a, b = seqpacket_pair(1 << 21)
        t = threading.Thread(target=lambda: ([a.sendall(m) for m in messages], a.close()),
                             daemon=True)
        t.start()
        got = run([VUX, "-t"], threads, stdin=b.fileno())
        b.close()
        t.join(timeout=60)
        failures += expect(f"seqpacket, VUX_THREADS={threads}", got, want)

    a, b = seqpacket_pair(4 << 20)
    if a.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) < (2 << 20):
        return failures  # no room for a message longer than a buffer here
    big = [data(1000, 1), data(1 << 20, 2)]
    t = threading.Thread(target=lambda: ([a.send(m) for m in big], a.close()), daemon=True)
    t.start()
    for threads in THREADS[:2]:
        got = run([VUX, "-t"], threads, stdin=b.fileno())
        failures += expect(f"a message of 1 MiB, VUX_THREADS={threads}", got,
                           b"Cannot read standard input: Message too long\n", 2)
    b.close()
    t.join(timeout=60)
    return failures


def check_direct_io(work):
    """A file opened with O_DIRECT as standard input: every read must suit
    direct I/O, whatever the thread count."""
    payload = data(12_582_917)
    want = of_file(work, payload)
    path = os.path.join(work, "direct")
    with open(path, "wb") as f:
        f.write(payload)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    except OSError:
        return []  # this file system has no direct I/O
    failures = []
    for threads in THREADS:
        os.lseek(fd, 0, os.SEEK_SET)
        failures += expect(f"O_DIRECT stdin, VUX_THREADS={threads}",
                           run([VUX, "-t"], threads, stdin=fd), want)
    os.close(fd)
    return failures


def check_shrinking_file(work):
    """A regular file that is smaller at the end of the reading than at its
    start has changed: status 2 and the message, on every path, for small
    files and for files read in pieces."""
    failures = []
    shim = {"LD_PRELOAD": SHIM, "FAKE_SIZE_EXTRA": "4096",
            "ASAN_OPTIONS": "verify_asan_link_order=0"}
    for size in (1000, 2 * PIECE + 3):
        path = os.path.join(work, f"shrinking{size}")
        with open(path, "wb") as f:
            f.write(data(size))
        for threads in THREADS:
            got = run([VUX, "-t", path], threads, shim)
            failures += expect(f"{size} bytes named, VUX_THREADS={threads}", got,
                               f"Cannot read file {path}: File shrank while it was read\n".encode(), 2)
            with open(path, "rb") as stdin:
                got = run([VUX, "-t"], threads, shim, stdin=stdin)
            failures += expect(f"{size} bytes on stdin, VUX_THREADS={threads}", got,
                               b"Cannot read standard input: File shrank while it was read\n", 2)
    return failures


def check_shrinking_during_the_read(work):
    """A file cut short while it is read, after some of its reads: at every
    thread count the same verdict, though with several threads the pieces
    past the cut may have been read before it."""
    failures = []
    for size, after in ((1000, 1), (2 * PIECE + 5, 4)):
        for threads in THREADS + ["7"]:
            path = os.path.join(work, f"cut{size}")
            with open(path, "wb") as f:
                f.write(data(size))
            shim = {"LD_PRELOAD": SHIM, "SHRINK_AFTER_READS": str(after),
                    "SHRINK_TO": str(size - 5), "ASAN_OPTIONS": "verify_asan_link_order=0"}
            got = run([VUX, "-t", path], threads, shim)
            failures += expect(f"{size} bytes cut at read {after}, VUX_THREADS={threads}", got,
                               f"Cannot read file {path}: File shrank while it was read\n".encode(), 2)
    return failures


def check_cut_and_restored(work):
    """A file cut to nothing just before one read of its pieces and made
    whole again right after it: its size at the end is the size it had at
    the start, so only that read's early end can tell, and it must. Every
    path reports the file shrank; none prints figures of what was left."""
    failures = []
    size = 2 * PIECE + PIECE // 6  # 13 MiB: pieces on two threads and more
    path = os.path.join(work, "cut-and-restored")
    with open(path, "wb") as f:
        f.write(data(size))
    for threads in ["2", "4"]:
        for after in (1, 10):
            shim = {"LD_PRELOAD": SHIM, "SHRINK_AFTER_READS": str(after), "SHRINK_TO": "0",
                    "SHRINK_RESTORE": "1", "ASAN_OPTIONS": "verify_asan_link_order=0"}
            got = run([VUX, "-t", path], threads, shim)
            failures += expect(f"cut before read {after} and restored, VUX_THREADS={threads}", got,
                               f"Cannot read file {path}: File shrank while it was read\n".encode(), 2)
            if os.path.getsize(path) != size:
                failures.append(f"the shim left {os.path.getsize(path)} bytes of {size}")
    return failures


def check_size_that_is_not_the_content(work):
    """A sysfs attribute says 4096 bytes and holds a few: it is read as it
    is, as a pipe of the same bytes is."""
    path = "/sys/kernel/mm/transparent_hugepage/enabled"
    if not os.path.exists(path) or os.stat(path).st_size <= len(open(path, "rb").read()):
        return []
    want = of_file(work, open(path, "rb").read())
    return sum((expect(f"{path}, VUX_THREADS={threads}", run([VUX, "-t", path], threads), want)
                for threads in THREADS), [])


def check_memory_limits(work):
    """Under a data or address-space limit, every thread count gives what
    one thread gives: the figures, or "Cannot allocate memory" and status 2;
    never a signal."""
    failures = []
    path = os.path.join(work, "limits")
    with open(path, "wb") as f:
        f.write(data(2 * PIECE + 3))
    outcomes = set()
    for which, name in ((resource.RLIMIT_DATA, "data"), (resource.RLIMIT_AS, "address space")):
        for kib in (220, 1000, 3000, 6000, 9000, 12000, 20000, 40000):
            def limit(kib=kib, which=which):
                resource.setrlimit(which, (kib << 10, kib << 10))
            results = {t: run([VUX, "-t", path], t, preexec_fn=limit) for t in ["1", "2", "64"]}
            one = results["1"]
            outcomes.add(one.returncode)
            if one.returncode < 0 and not one.stdout and not one.stderr:
                continue  # too little for the loader to map the program at all
            for threads, got in results.items():
                if got.returncode < 0:
                    failures.append(f"{name} limit {kib} KiB, VUX_THREADS={threads}: "
                                    f"signal {-got.returncode}, stderr {got.stderr[:200]!r}")
                elif one.returncode == 2 and b"Cannot allocate memory" not in one.stdout + one.stderr:
                    continue  # the loader or the C library gave up before vux began
                else:
                    failures += expect(f"{name} limit {kib} KiB, VUX_THREADS={threads}",
                                       got, one.stdout, one.returncode)
    if 0 not in outcomes:
        failures.append("no limit let one thread run")
    return failures


def main():
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as work:
        checks = [("packet pipe", check_packet_pipe(work)),
                  ("seqpacket socket", check_seqpacket(work)),
                  ("direct I/O", check_direct_io(work)),
                  ("shrinking file", check_shrinking_file(work)),
                  ("shrinking during the read", check_shrinking_during_the_read(work)),
                  ("cut and restored during the read", check_cut_and_restored(work)),
                  ("a size that is not the content", check_size_that_is_not_the_content(work))]
        if not SANITIZED:
            checks.append(("memory limits", check_memory_limits(work)))
        return checklist.report(checks)


if __name__ == "__main__":
    sys.exit(main())
