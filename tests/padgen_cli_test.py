#!/usr/bin/env python3
"""End-to-end cases for padgen, each run in a fresh temporary directory.

Usage: padgen_cli_test.py PADGEN [--sanitized]
"""
import os
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time

import checklist

PADGEN = os.path.abspath(sys.argv[1])
SANITIZED = "--sanitized" in sys.argv[2:]
DEFAULT = 1048576
DEFAULT_LINE = b"No command line size specified, default 1 meg written\r\n"


def user_line(n):
    return f"User specified {n} bytes written\r\n".encode()


def out_of_range(n):
    return f"Size {n} is out of range (1 to 2147483647), nothing written\r\n".encode()


def pad(seed, n):
    """The generator written out plainly, independently of the program."""
    s, out = seed, bytearray(n)
    for i in range(n):
        if s & 0x80000000:
            s = (s + 0x7FFFFFFF) & 0xFFFFFFFF
        hi, lo = divmod(s, 127773)
        s = (16807 * lo - 2836 * hi) & 0xFFFFFFFF
        out[i] = s % 255
    return bytes(out)


def seed_of(ticks):
    return ~int.from_bytes(ticks.to_bytes(4, "little"), "big") & 0xFFFFFFFF


def ticks_now():
    return int(time.clock_gettime(CLOCK_BOOTTIME) * 1000) & 0xFFFFFFFF


CLOCK_BOOTTIME = getattr(time, "CLOCK_BOOTTIME", 7)


def run(args, cwd, **kw):
    return subprocess.run([PADGEN] + args, cwd=cwd, capture_output=True, timeout=120, **kw)


def check_block(data, before, after):
    """The block must be the pad of a tick count read during the run."""
    for t in range(before, after + 2):
        seed = seed_of(t & 0xFFFFFFFF)
        if pad(seed, min(16, len(data))) == data[:16]:
            return pad(seed, len(data)) == data
    return False


# tail arguments, expected file length, expected stdout
SIZE_CASES = [
    ([], DEFAULT, DEFAULT_LINE),
    (["0"], DEFAULT, DEFAULT_LINE),
    (["abc"], DEFAULT, DEFAULT_LINE),
    (["0.5"], DEFAULT, DEFAULT_LINE),
    (["-", "5"], DEFAULT, DEFAULT_LINE),
    (['"100"'], DEFAULT, DEFAULT_LINE),
    (["4294967296"], DEFAULT, DEFAULT_LINE),
    (["100"], 100, user_line(100)),
    (["100", "bytes"], 100, user_line(100)),
    (["&H64"], 100, user_line(100)),
    (["1e2"], 100, user_line(100)),
    (["\t100"], 100, user_line(100)),
    (["4294967396"], 100, user_line(100)),
    (["2.5"], 2, user_line(2)),
    (["3.5"], 4, user_line(4)),
    (["1"], 1, user_line(1)),
    (["&HFFFF&"], 65535, user_line(65535)),
]


def size_cases():
    failures = []
    for args, length, line in SIZE_CASES:
        with tempfile.TemporaryDirectory() as d:
            before = ticks_now()
            r = run(args, d)
            after = ticks_now()
            data = open(os.path.join(d, "pad.txt"), "rb").read()
            if (r.returncode, r.stdout, len(data)) != (0, line, length):
                failures.append(f"{args}: status {r.returncode}, {r.stdout!r}, {len(data)} bytes")
            elif 255 in data:
                failures.append(f"{args}: the byte 255")
            elif not check_block(data, before, after):
                failures.append(f"{args}: not the pad of a tick count during the run")
    return failures


def existing_file_resized():
    failures = []
    for old in (5000, 10):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "pad.txt"), "wb") as f:
                f.write(b"\xff" * old)
            r = run(["100"], d)
            size = os.path.getsize(os.path.join(d, "pad.txt"))
            if r.returncode != 0 or size != 100:
                failures.append(f"old file of {old}: status {r.returncode}, size {size}")
    return failures


def refused(args, setup, expected_line, check_left, **kw):
    """A run that must fail with status 2 and one line, leaving pad.txt as given."""
    with tempfile.TemporaryDirectory() as d:
        setup(d)
        r = run(args, d, **kw)
        failures = []
        if r.returncode != 2 or r.stdout != expected_line:
            failures.append(f"{args}: status {r.returncode}, {r.stdout!r}")
        problem = check_left(os.path.join(d, "pad.txt"))
        if problem:
            failures.append(f"{args}: {problem}")
        return failures


def old_pad(d):
    with open(os.path.join(d, "pad.txt"), "wb") as f:
        f.write(b"old")


def untouched(path):
    return None if open(path, "rb").read() == b"old" else "pad.txt was changed"


def absent(path):
    return "pad.txt left behind" if os.path.lexists(path) else None


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))


def limit_file_size():
    # The write then fails with EFBIG instead of the process being killed.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))


def failure_cases():
    f = []
    for args, n in ((["-5"], -5), (["&HFFFF"], -1), (["2147483648"], -2147483648)):
        f += refused(args, old_pad, out_of_range(n), untouched)
    if not SANITIZED:
        f += refused(["2000000000"], old_pad,
                     b"Cannot allocate 2000000000 bytes, nothing written\r\n", untouched,
                     preexec_fn=limit_memory)
    f += refused(["10"], lambda d: os.mkdir(os.path.join(d, "pad.txt")),
                 b"Cannot write pad.txt: Is a directory\r\n",
                 lambda p: None if os.path.isdir(p) else "directory gone")
    f += refused(["10"], lambda d: os.symlink("/dev/full", os.path.join(d, "pad.txt")),
                 b"Cannot write pad.txt: No space left on device\r\n",
                 lambda p: None if os.path.islink(p) else "link gone")
    # A regular file that cannot be written whole is removed.
    f += refused(["5000"], old_pad, b"Cannot write pad.txt: File too large\r\n", absent,
                 preexec_fn=limit_file_size)
    return f


def fifo_is_written():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "pad.txt")
        os.mkfifo(path)
        got = []
        reader = threading.Thread(target=lambda: got.append(open(path, "rb").read()))
        reader.start()
        r = run(["100"], d)
        reader.join(timeout=60)
        if r.returncode != 0 or not got or len(got[0]) != 100:
            return [f"fifo: status {r.returncode}, {len(got[0]) if got else None} bytes"]
        return []


def full_standard_output():
    with tempfile.TemporaryDirectory() as d, open("/dev/full", "wb") as full:
        r = subprocess.run([PADGEN, "10"], cwd=d, stdout=full, stderr=subprocess.PIPE, timeout=60)
        if r.returncode != 2 or b"cannot write standard output" not in r.stderr:
            return [f"/dev/full: status {r.returncode}, {r.stderr!r}"]
    return []


def main():
    checks = [size_cases, existing_file_resized, failure_cases, fifo_is_written,
              full_standard_output]
    return checklist.report([(check.__name__, check()) for check in checks])


if __name__ == "__main__":
    sys.exit(main())
