#!/usr/bin/env python3
"""The end of vuxmap and padgen where the C++ library cannot even make the
exception of a failed allocation and calls std::terminate with none: the
out-of-memory message and status 2, the run's new file gone from its hidden
name and an older file of that name as it was. Any other terminate, that
of an exception no one catches, aborts. The shim ends the program so where
it starts a thread, while the new file is written under a hidden name, and
at the rename of vuxmap's complete picture from its hidden name to a free
one. (From the exchange with an older file on, the hidden name may be the
old file's, which nothing on the way out removes.)

Usage: no_exception_test.py VUXMAP PADGEN SHIM
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

import checklist

VUXMAP = os.path.abspath(sys.argv[1])
PADGEN = os.path.abspath(sys.argv[2])
SHIM = os.path.abspath(sys.argv[3])
OLD = b"old"
# The whole script ends within 100 s, inside ctest's limit, however its runs
# hang.
DEADLINE = time.monotonic() + 100


def limit():
    return max(1.0, min(30.0, DEADLINE - time.monotonic()))


def shim_env(**settings):
    # A sanitizer's runtime would insist on coming first; the shim only
    # passes calls on, so it may.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return dict(os.environ, LD_PRELOAD=SHIM, ASAN_OPTIONS=asan,
                **{f"PADGEN_SHIM_{k}": v for k, v in settings.items()})


def vuxmap_run(d, where, how, older, tmpfile):
    """vuxmap drawing map.svg of in.bin; returns the result and the names
    the directory holds besides in.bin, with what map.svg holds."""
    with open(os.path.join(d, "in.bin"), "wb") as f:
        f.write(bytes(16 << 20))  # enough for the reading threads
    picture = os.path.join(d, "map.svg")
    if older:
        # An older picture, one vuxmap drew, which the new one would replace.
        r = subprocess.run([VUXMAP, "-s", "1M", "-p", picture, os.path.join(d, "in.bin")],
                           capture_output=True, timeout=limit())
        assert r.returncode == 0, r.stderr
    before = open(picture, "rb").read() if older else None
    settings = {where: how}
    if not tmpfile:
        settings["TMPFILE"] = "refuse"
    env = dict(shim_env(**settings), VUX_THREADS="4")
    r = subprocess.run([VUXMAP, "-s", "1M", "-p", picture, "in.bin"], cwd=d, capture_output=True,
                       timeout=limit(), env=env)
    left = sorted(n for n in os.listdir(d) if n != "in.bin")
    same = before is None or open(picture, "rb").read() == before
    return r, left, same


def padgen_run(d, where, how, older, tmpfile):
    if older:
        with open(os.path.join(d, "pad.txt"), "wb") as f:
            f.write(OLD)
    settings = {where: how}
    if not tmpfile:
        settings["TMPFILE"] = "refuse"
    r = subprocess.run([PADGEN, "100"], cwd=d, capture_output=True, timeout=limit(), env=shim_env(**settings))
    left = sorted(os.listdir(d))
    same = not older or open(os.path.join(d, "pad.txt"), "rb").read() == OLD
    return r, left, same


# program, how it runs, the message of the end without an exception, where
# it goes, the name of the file that an older one holds, and the places of
# the end: where the shim ends it, with an older file or not, and whether
# O_TMPFILE is there. An unnamed file gets its hidden name at the end, and
# where there is no older file, none.
PROGRAMS = [("vuxmap", vuxmap_run, b"vuxmap: Cannot allocate memory\n", "stderr", "map.svg",
             [("THREAD", False, False), ("THREAD", True, False), ("RENAME", False, False)]),
            ("padgen", padgen_run, b"Cannot allocate memory\r\n", "stdout", "pad.txt",
             [("THREAD", False, False), ("THREAD", True, False)])]


def check_terminate_without_exception():
    failures = []
    for name, runner, message, stream, target, places in PROGRAMS:
        for where, older, tmpfile in places:
            case = (f"{name}, at {where.lower()}, {'an older file' if older else 'no older file'}, "
                    f"{'O_TMPFILE' if tmpfile else 'a hidden name'}")
            with tempfile.TemporaryDirectory() as d:
                r, left, same = runner(d, where, "terminate", older, tmpfile)
            said = getattr(r, stream)
            want_left = [target] if older else []
            if r.returncode != 2 or not said.endswith(message) or left != want_left or not same:
                failures.append(f"{case}: status {r.returncode}, {stream} {said[-80:]!r}, "
                                f"left {left}, older file {'kept' if same else 'changed'}")
    return failures


def check_uncaught_exception_aborts():
    failures = []
    for name, runner, message, _, _, places in PROGRAMS:
        for where in sorted({where for where, _, _ in places}):
            with tempfile.TemporaryDirectory() as d:
                r, _, _ = runner(d, where, "throw", True, False)
            if r.returncode != -signal.SIGABRT or message in r.stdout + r.stderr:
                failures.append(f"{name} at {where.lower()}: status {r.returncode}, "
                                f"stdout {r.stdout[-80:]!r}, stderr {r.stderr[-80:]!r}")
    return failures


def main():
    return checklist.report([
        ("terminate without an exception", check_terminate_without_exception()),
        ("an uncaught exception aborts", check_uncaught_exception_aborts()),
    ])


if __name__ == "__main__":
    sys.exit(main())
