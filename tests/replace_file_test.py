#!/usr/bin/env python3
"""One table of cases for the replacement of a file, run against both of
its policies: padgen's pad.txt and vuxmap's picture (named pad.txt too, so
that one scene serves both). Each case is what is at the name, how the
file system answers (no O_TMPFILE, no exchange: the preload), and what
another process does at the last step (a file planted at a free name, the
old file removed or swapped for another before the exchange, a signal
during the step). Afterwards the status and message are each program's,
the name holds the new file or what a refusal kept, a link's target is
never written, and no file of the run is left.

Usage: replace_file_test.py PADGEN VUXMAP SHIM
"""
import os
import random
import signal
import subprocess
import sys
import tempfile

import checklist

PADGEN = os.path.abspath(sys.argv[1])
VUXMAP = os.path.abspath(sys.argv[2])
SHIM = os.path.abspath(sys.argv[3])
LIMIT = 60
NAME = "pad.txt"
CAME = b"came\n"
OTHER = b"notes\n"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run(program, d, settings):
    env = dict(os.environ, LD_PRELOAD=SHIM, PADGEN_SHIM_RACE_NAME=NAME,
               ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])),
               **{f"PADGEN_SHIM_{k}": v for k, v in settings.items()})
    args = [PADGEN, "100"] if program == "padgen" else \
        [VUXMAP, "-s", "1K", "-p", os.path.join(d, NAME), os.path.join(d, "in.bin")]
    try:
        return subprocess.run(args, cwd=d, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, "cut off", b"", b"")


def is_new(program, data):
    if program == "padgen":
        return len(data) == 100 and max(data) < 255
    return data.startswith(b"<?xml") and data.rstrip().endswith(b"</svg>") and b"in.bin" in data


# An older picture, which either program may replace; made once.
PICTURE = None


def older_picture():
    global PICTURE
    if PICTURE is None:
        with tempfile.TemporaryDirectory() as d:
            write(os.path.join(d, "old.bin"), bytes(3000))
            r = subprocess.run([VUXMAP, "-s", "1K", "-p", os.path.join(d, "old.svg"), os.path.join(d, "old.bin")],
                               capture_output=True, timeout=LIMIT)
            assert r.returncode == 0, r.stderr
            PICTURE = read(os.path.join(d, "old.svg"))
    return PICTURE


# What is at the name: how it is made, whether it is an old file (which a
# swap or a removal can act on), and whether padgen and vuxmap replace it.
# A refusal keeps what was there; the refusing program's message has
# `word` in it.
SCENES = [
    # what, make(d), old file there, padgen replaces, vuxmap replaces, word of a refusal
    ("nothing", lambda d: None, False, True, True, None),
    ("an older picture", lambda d: write(os.path.join(d, NAME), older_picture()), True, True, True, None),
    ("an empty file", lambda d: write(os.path.join(d, NAME), b""), True, True, True, None),
    ("a file of other bytes", lambda d: write(os.path.join(d, NAME), OTHER), True, True, False,
     "is not a picture vuxmap drew"),
    ("a link to a file outside", lambda d: os.symlink(os.path.join(d, "outside", "victim"), os.path.join(d, NAME)),
     True, True, False, "symbolic link"),
    ("a dangling link", lambda d: os.symlink("nowhere", os.path.join(d, NAME)), True, True, False, "symbolic link"),
    ("a directory", lambda d: os.mkdir(os.path.join(d, NAME)), True, False, False, "Is a directory"),
]

# How the file system answers and what happens at the last step.
SETTINGS = [
    ("", {}),
    ("no O_TMPFILE", {"TMPFILE": "refuse"}),
    ("no exchange", {"EXCHANGE": "refuse"}),
    ("neither", {"TMPFILE": "refuse", "EXCHANGE": "refuse"}),
    ("a file planted at the free name", {"RACE": "plant"}),
    ("a file planted, no O_TMPFILE", {"RACE": "plant", "TMPFILE": "refuse"}),
    ("the old file removed before the exchange", {"RACE": "remove"}),
    ("the old file swapped before the exchange", {"RACE": "swap"}),
    ("the old file swapped, no O_TMPFILE", {"RACE": "swap", "TMPFILE": "refuse"}),
    ("a signal at the step", {"SIGNAL": str(int(signal.SIGTERM))}),
    ("a signal at the step, no exchange", {"SIGNAL": str(int(signal.SIGTERM)), "EXCHANGE": "refuse"}),
]


def expected(program, old_there, replaces, settings):
    """The status and what the name holds afterwards: "new", "old" (what
    the scene made), CAME (a planted file), or None (nothing)."""
    if not replaces:
        return 2, "old"
    race = settings.get("RACE")
    exchange = settings.get("EXCHANGE") != "refuse"
    if race == "plant" and not old_there:
        # A file came at the free name: judged as one there from the start.
        return (0, "new") if program == "padgen" else (2, CAME)
    if race == "swap" and old_there and exchange:
        # Only the judged file is ever removed; the other is judged in turn.
        return (0, "new") if program == "padgen" else (2, CAME)
    if "SIGNAL" in settings and old_there and exchange:
        # The exchange is undone: the signal ends the run with the old file.
        return -signal.SIGTERM, "old"
    return 0, "new"


def check(program, scene, setting):
    what, make, old_there, pad_replaces, map_replaces, word = scene
    how, settings = setting
    replaces = pad_replaces if program == "padgen" else map_replaces
    status, holds = expected(program, old_there, replaces, settings)
    with tempfile.TemporaryDirectory() as d:
        os.mkdir(os.path.join(d, "outside"))
        write(os.path.join(d, "outside", "victim"), b"victim\n")
        write(os.path.join(d, "in.bin"), random.Random(1).randbytes(5000))
        make(d)
        path = os.path.join(d, NAME)
        before = read(path) if os.path.isfile(path) and not os.path.islink(path) else None
        link_before = os.readlink(path) if os.path.islink(path) else None
        r = run(program, d, settings)
        name = f"{program}, {what}{', ' + how if how else ''}"
        failures = []
        if program == "padgen":
            line = {0: b"User specified 100 bytes written\r\n",
                    2: f"Cannot write {NAME}: {word or 'File exists'}\r\n".encode()}.get(status, b"")
            if (r.returncode, r.stdout, r.stderr) != (status, line, b""):
                failures.append(f"{name}: status {r.returncode}, {r.stdout!r}, {r.stderr!r}")
        else:
            err = r.stderr.decode(errors="replace")
            want_word = word if holds == "old" else "a file came at its name"
            if r.returncode != status or (status == 0 and err) or (status == 2 and want_word not in err):
                failures.append(f"{name}: status {r.returncode}, {err!r}")
        if holds == "new":
            if os.path.islink(path) or not os.path.isfile(path) or not is_new(program, read(path)):
                failures.append(f"{name}: {NAME} is not the new file")
        elif holds == "old":
            if link_before is not None:
                if not os.path.islink(path) or os.readlink(path) != link_before:
                    failures.append(f"{name}: the link was not kept")
            elif before is not None and (not os.path.isfile(path) or read(path) != before):
                failures.append(f"{name}: the old file was not kept")
            elif before is None and link_before is None and not os.path.isdir(path) and os.path.lexists(path):
                failures.append(f"{name}: a file was made")
        elif not os.path.isfile(path) or read(path) != holds:
            failures.append(f"{name}: the file that came was not kept")
        if read(os.path.join(d, "outside", "victim")) != b"victim\n":
            failures.append(f"{name}: a link's target was written")
        strays = sorted(e for e in os.listdir(d) if e.startswith("."))
        if strays:
            failures.append(f"{name}: left {strays}")
        return failures


def main():
    results = []
    for program in ("padgen", "vuxmap"):
        for scene in SCENES:
            failures = []
            for setting in SETTINGS:
                failures += check(program, scene, setting)
            results.append((f"{program}: {scene[0]}", failures))
    return checklist.report(results)


if __name__ == "__main__":
    sys.exit(main())
