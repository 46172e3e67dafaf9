#!/usr/bin/env python3
"""End-to-end cases for padgen, each run in a fresh temporary directory.

Usage: padgen_cli_test.py PADGEN SHIM [--sanitized]
SHIM is the library preloaded for the answers of other systems (padgen_shim.cpp).
"""
import os
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

import checklist

PADGEN = os.path.abspath(sys.argv[1])
SHIM = os.path.abspath(sys.argv[2])
SANITIZED = "--sanitized" in sys.argv[3:]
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
        for problem in (check_left(os.path.join(d, "pad.txt")), only_pad(d)):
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
    # Room for the program, not for the ring of buffers a large pad needs.
    resource.setrlimit(resource.RLIMIT_AS, (12 << 20, 12 << 20))


def limit_file_size(limit=1000, xfsz=signal.SIG_IGN):
    """A file-size limit, with SIGXFSZ ignored (the write then fails with
    EFBIG) or at its default (which would end the process)."""
    def limit_it():
        signal.signal(signal.SIGXFSZ, xfsz)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return limit_it


def only_pad(d):
    """What a run may leave in its directory: pad.txt and nothing else."""
    left = sorted(os.listdir(d))
    return None if left == ["pad.txt"] else f"left behind: {left}"


def failure_cases():
    f = []
    for args, n in ((["-5"], -5), (["&HFFFF"], -1), (["2147483648"], -2147483648)):
        f += refused(args, old_pad, out_of_range(n), untouched)
    if not SANITIZED:
        f += refused(["2000000000"], old_pad,
                     b"Cannot allocate 16777216 bytes for the buffers, nothing written\r\n", untouched,
                     preexec_fn=limit_memory)
    f += refused(["10"], lambda d: os.mkdir(os.path.join(d, "pad.txt")),
                 b"Cannot write pad.txt: Is a directory\r\n",
                 lambda p: None if os.path.isdir(p) else "directory gone")
    # A pad that cannot be written whole leaves the old one as it was, also
    # past several buffers, and is reported whether SIGXFSZ is ignored or not.
    for args, limit in ((["5000"], 1000), (["20000000"], 5 << 20)):
        for xfsz in (signal.SIG_IGN, signal.SIG_DFL):
            f += refused(args, old_pad, b"Cannot write pad.txt: File too large\r\n", untouched,
                         preexec_fn=limit_file_size(limit, xfsz))
    return f


def barely_started():
    """Limits a little above what the loader needs, where the C++ library
    cannot even make the exception that reports a failed allocation: the
    pad written, or a message and status 2 with the old pad as it was, or
    the loader's own failure; never a signal, nothing left behind."""
    if SANITIZED:
        return []
    failures = []
    for which, name, low, high in ((resource.RLIMIT_AS, "address space", 4000, 9000),
                                   (resource.RLIMIT_DATA, "data", 100, 600)):
        for kib in range(low, high, (high - low) // 160):
            def limit(kib=kib, which=which):
                resource.setrlimit(which, (kib << 10, kib << 10))
            with tempfile.TemporaryDirectory() as d:
                old_pad(d)
                r = run(["3000"], d, preexec_fn=limit)
                pad = os.path.join(d, "pad.txt")
                left = only_pad(d)
                if r.returncode == 0 and os.path.getsize(pad) == 3000 and left is None:
                    continue
                if r.returncode in (2, 127) and untouched(pad) is None and left is None:
                    continue
                failures.append(f"{name} limit {kib} KiB: status {r.returncode}, {r.stderr[:120]!r}, "
                                f"{untouched(pad) or left}")
    return failures


def small_memory_is_enough():
    """A pad that fits the memory is written even where a large one is refused."""
    if SANITIZED:
        return []
    with tempfile.TemporaryDirectory() as d:
        r = run(["100"], d, preexec_fn=limit_memory)
        if (r.returncode, r.stdout) != (0, user_line(100)):
            return [f"100 bytes in 12 MiB: status {r.returncode}, {r.stdout!r}"]
    return []


def outside_target(d):
    """A link pad.txt to a file outside the directory; returns the file."""
    outside = os.path.join(d, "outside")
    os.mkdir(outside)
    os.mkdir(os.path.join(d, "run"))
    victim = os.path.join(outside, "victim")
    with open(victim, "wb") as f:
        f.write(b"victim")
    os.chmod(victim, 0o600)
    os.symlink(victim, os.path.join(d, "run", "pad.txt"))
    return victim


def link_targets(d):
    """What a link pad.txt may point at, each made in d: (name, target,
    check that it is as it was)."""
    os.mkdir(os.path.join(d, "adir"))
    os.mkfifo(os.path.join(d, "afifo"))
    return [
        ("a directory", "adir", lambda: None if os.listdir(os.path.join(d, "adir")) == [] else "written into"),
        ("/dev/null", "/dev/null", lambda: None),
        ("/dev/full", "/dev/full", lambda: None),
        ("a FIFO", "afifo", lambda: None),  # opened, it would wait for a reader
        ("nothing", "missing", lambda: None if not os.path.lexists(os.path.join(d, "missing")) else "made"),
        ("itself", "pad.txt", lambda: None),
    ]


def symbolic_links():
    """A link is replaced by the pad, whatever it points at, and never
    written through; a failing run keeps it."""
    failures = []
    with tempfile.TemporaryDirectory() as d:
        victim = outside_target(d)
        r = run(["100"], os.path.join(d, "run"))
        path = os.path.join(d, "run", "pad.txt")
        if r.returncode != 0 or os.path.islink(path) or os.path.getsize(path) != 100:
            failures.append(f"link replaced: status {r.returncode}, link {os.path.islink(path)}")
        if open(victim, "rb").read() != b"victim":
            failures.append("the link's target was written")
    with tempfile.TemporaryDirectory() as d:
        victim = outside_target(d)
        r = run(["5000"], os.path.join(d, "run"), preexec_fn=limit_file_size())
        path = os.path.join(d, "run", "pad.txt")
        if r.returncode != 2 or not os.path.islink(path) or open(victim, "rb").read() != b"victim":
            failures.append(f"failing run through a link: status {r.returncode}")
        problem = only_pad(os.path.join(d, "run"))
        if problem:
            failures.append(f"failing run through a link: {problem}")
    with tempfile.TemporaryDirectory() as top:
        for name, target, as_it_was in link_targets(top):
            with tempfile.TemporaryDirectory(dir=top) as d:
                path = os.path.join(d, "pad.txt")
                os.symlink(target if target.startswith("/") or target == "pad.txt"
                           else os.path.join(top, target), path)
                r = run(["100"], d)
                if (r.returncode, r.stdout) != (0, user_line(100)):
                    failures.append(f"link to {name}: status {r.returncode}, {r.stdout!r}")
                elif os.path.islink(path) or not os.path.isfile(path) or os.path.getsize(path) != 100:
                    failures.append(f"link to {name}: not replaced by the pad")
                for problem in (as_it_was(), only_pad(d)):
                    if problem:
                        failures.append(f"link to {name}: {problem}")
    return failures


def streams_in_place():
    """A FIFO or character device that is itself pad.txt is written into and
    stays (the FIFO's case is fifo_is_written)."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "pad.txt")
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # /dev/null's numbers
        except PermissionError:
            return []  # not allowed to make devices here
        r = run(["100"], d)
        if (r.returncode, r.stdout) != (0, user_line(100)) or not stat.S_ISCHR(os.lstat(path).st_mode):
            return [f"character device: status {r.returncode}, {r.stdout!r}"]
    return []


def append_only_directory():
    """In a directory whose names cannot be removed (chattr +a) a run leaves
    nothing of its own: without pad.txt the unnamed file becomes pad.txt,
    with one the run fails and keeps it. On the hidden-name path even the
    first cannot be done without leaving a name, so it fails too."""
    failures = []
    refused_line = b"Cannot write pad.txt: Operation not permitted\r\n"
    cases = [  # pad.txt there before, O_TMPFILE refused, status, line
        (True, False, 2, refused_line),
        (False, False, 0, user_line(100)),
        (True, True, 2, refused_line),
        (False, True, 2, refused_line),
    ]
    for existing, no_tmpfile, status, line in cases:
        with tempfile.TemporaryDirectory() as top:
            d = os.path.join(top, "d")
            os.mkdir(d)
            if existing:
                old_pad(d)
            if subprocess.run(["chattr", "+a", d], capture_output=True, timeout=60).returncode != 0:
                return []  # no right to set the flag here
            try:
                r = run(["100"], d, env=shim_env(PADGEN_SHIM_TMPFILE="refuse") if no_tmpfile else None)
                left = sorted(os.listdir(d))
            finally:
                subprocess.run(["chattr", "-a", d], check=True, timeout=60)
            name = f"pad.txt {'there' if existing else 'absent'}{', no O_TMPFILE' if no_tmpfile else ''}"
            if (r.returncode, r.stdout) != (status, line):
                failures.append(f"{name}: status {r.returncode}, {r.stdout!r}")
            if left != (["pad.txt"] if existing or status == 0 else []):
                failures.append(f"{name}: left {left}")
            elif existing and untouched(os.path.join(d, "pad.txt")):
                failures.append(f"{name}: pad.txt was changed")
            elif status == 0 and os.path.getsize(os.path.join(d, "pad.txt")) != 100:
                failures.append(f"{name}: pad.txt is not the new pad")
    return failures


def shim_env(**settings):
    """The environment of a run with the shim preloaded and set up. A
    sanitizer's runtime would insist on coming first in the list of
    libraries; the shim only passes calls on, so it may come before."""
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return dict(os.environ, LD_PRELOAD=SHIM, ASAN_OPTIONS=asan, **settings)


def new_file_mode():
    """The new pad gets 0666 less the umask, whatever the old one had, on
    both paths: the unnamed file and, where O_TMPFILE is refused, the hidden
    name."""
    failures = []
    paths = [("O_TMPFILE", None), ("hidden name", shim_env(PADGEN_SHIM_TMPFILE="refuse"))]
    for path_name, env in paths:
        for mask, mode in ((0o022, 0o644), (0o077, 0o600), (0o002, 0o664)):
            with tempfile.TemporaryDirectory() as d:
                old_pad(d)
                os.chmod(os.path.join(d, "pad.txt"), 0o400)
                before = ticks_now()
                r = run(["1000"], d, env=env, preexec_fn=lambda m=mask: os.umask(m))
                after = ticks_now()
                name = f"{path_name}, umask {mask:03o}"
                got = os.stat(os.path.join(d, "pad.txt")).st_mode & 0o777
                data = open(os.path.join(d, "pad.txt"), "rb").read()
                if (r.returncode, r.stdout) != (0, user_line(1000)) or got != mode:
                    failures.append(f"{name}: status {r.returncode}, {r.stdout!r}, mode {got:o}, expected {mode:o}")
                elif not check_block(data, before, after):
                    failures.append(f"{name}: not the pad of a tick count during the run")
                problem = only_pad(d)
                if problem:
                    failures.append(f"{name}: {problem}")
    return failures


def no_thread_starts():
    """Where threads cannot start (as under a process limit), none or only
    some, the pad is still the reference's, byte for byte, across several
    buffers."""
    failures = []
    n = 3 * (1 << 19) + 5
    for started in ("0", "1"):
        with tempfile.TemporaryDirectory() as d:
            before = ticks_now()
            r = run([str(n)], d, env=shim_env(PADGEN_SHIM_THREADS=started, PADGEN_THREADS="8"))
            after = ticks_now()
            data = open(os.path.join(d, "pad.txt"), "rb").read()
            if (r.returncode, r.stdout, len(data)) != (0, user_line(n), n):
                failures.append(f"{started} threads started: status {r.returncode}, {r.stdout!r}, {len(data)} bytes")
            elif not check_block(data, before, after):
                failures.append(f"{started} threads started: not the reference's pad")
    return failures


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def fault_signals_on_the_hidden_name():
    """Where O_TMPFILE is refused, a fault signal sent with kill during the
    write removes the partial hidden file and still ends the run by that
    signal, with the old pad kept."""
    failures = []
    n = 1000000000
    for sig in (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT,
                signal.SIGTRAP, signal.SIGSYS):
        with tempfile.TemporaryDirectory() as d:
            old_pad(d)
            p = subprocess.Popen([PADGEN, str(n)], cwd=d, stdout=subprocess.PIPE, preexec_fn=no_core,
                                 env=shim_env(PADGEN_SHIM_TMPFILE="refuse"))
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and p.poll() is None and not writing(p.pid, 8 << 20):
                time.sleep(0.01)
            hidden = [f for f in os.listdir(d) if f.startswith(".pad.txt.")]
            p.send_signal(sig)
            out, _ = p.communicate(timeout=120)
            if not hidden:
                failures.append(f"{sig.name}: no hidden file while writing")
            if (p.returncode, out) != (-sig, b""):
                failures.append(f"{sig.name}: status {p.returncode}, {out!r}")
            for problem in (untouched(os.path.join(d, "pad.txt")), only_pad(d)):
                if problem:
                    failures.append(f"{sig.name}: {problem}")
    return failures


def signal_during_the_rename():
    """A signal that comes while the new pad is put in place: the status
    agrees with pad.txt. With the exchange the old pad goes back and the
    signal ends the run; where the file system has no exchange the rename
    is the one step, and a run that made it ends with its message."""
    failures = []
    n = 100000
    cases = [  # shim settings, signal, whether pad.txt was there, the status
        ({}, signal.SIGTERM, True, -signal.SIGTERM),
        ({}, signal.SIGINT, True, -signal.SIGINT),
        ({"PADGEN_SHIM_TMPFILE": "refuse"}, signal.SIGTERM, True, -signal.SIGTERM),
        ({"PADGEN_SHIM_EXCHANGE": "refuse"}, signal.SIGTERM, True, 0),
        ({"PADGEN_SHIM_TMPFILE": "refuse", "PADGEN_SHIM_EXCHANGE": "refuse"}, signal.SIGHUP, True, 0),
        ({"PADGEN_SHIM_TMPFILE": "refuse"}, signal.SIGTERM, False, 0),
    ]
    for settings, sig, existing, status in cases:
        with tempfile.TemporaryDirectory() as d:
            if existing:
                old_pad(d)
            r = run([str(n)], d, env=shim_env(PADGEN_SHIM_SIGNAL=str(int(sig)), **settings))
            name = f"{sig.name}, {settings or 'exchange'}{'' if existing else ', no pad.txt'}"
            path = os.path.join(d, "pad.txt")
            if (r.returncode, r.stdout) != (status, user_line(n) if status == 0 else b""):
                failures.append(f"{name}: status {r.returncode}, {r.stdout!r}")
            elif status == 0 and os.path.getsize(path) != n:
                failures.append(f"{name}: status 0 but pad.txt is not the new pad")
            elif status != 0 and untouched(path):
                failures.append(f"{name}: ended by the signal but pad.txt was replaced")
            problem = only_pad(d)
            if problem:
                failures.append(f"{name}: {problem}")
    return failures


def ignoring(*signals):
    def ignore():
        for sig in signals:
            signal.signal(sig, signal.SIG_IGN)
    return ignore


def interrupted():
    """A signal during a large write leaves the old pad and nothing else; a
    signal that the caller ignores changes nothing."""
    failures = []
    n = 1000000000
    ignored = (signal.SIGHUP, signal.SIGINT, signal.SIGUSR1)
    cases = [(sig, None, -sig) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL)]
    cases += [(sig, ignoring(*ignored), 0) for sig in ignored]
    for sig, setup, status in cases:
        with tempfile.TemporaryDirectory() as d:
            old_pad(d)
            p = subprocess.Popen([PADGEN, str(n)], cwd=d, stdout=subprocess.PIPE, preexec_fn=setup)
            # Until the new file has grown past a few buffers.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and p.poll() is None and not writing(p.pid, 8 << 20):
                time.sleep(0.01)
            p.send_signal(sig)
            out, _ = p.communicate(timeout=120)
            name = f"{sig.name}{' ignored' if status == 0 else ''}"
            if p.returncode != status or out != (user_line(n) if status == 0 else b""):
                failures.append(f"{name}: status {p.returncode}, {out!r}")
            if status == 0 and os.path.getsize(os.path.join(d, "pad.txt")) != n:
                failures.append(f"{name}: pad.txt is not the new pad")
            for problem in ([] if status == 0 else [untouched(os.path.join(d, "pad.txt"))]) + [only_pad(d)]:
                if problem:
                    failures.append(f"{name}: {problem}")
    return failures


def signal_waiting_at_start():
    """A signal that the caller blocked, and that waits already, does not
    stop the run."""
    def block_and_send():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGTERM})
        os.kill(os.getpid(), signal.SIGUSR1)
        os.kill(os.getpid(), signal.SIGTERM)
    with tempfile.TemporaryDirectory() as d:
        old_pad(d)
        r = run(["10"], d, preexec_fn=block_and_send)
        if (r.returncode, r.stdout) != (0, user_line(10)) or os.path.getsize(os.path.join(d, "pad.txt")) != 10:
            return [f"status {r.returncode}, {r.stdout!r}"]
    return []


def writing(pid, at_least):
    """Whether the process has a file open for writing past `at_least` bytes."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.stat(f"/proc/{pid}/fd/{fd}").st_size >= at_least:
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def concurrent_runs():
    """A run that fails does not remove the pad another run has finished."""
    with tempfile.TemporaryDirectory() as d:
        old_pad(d)
        failing = subprocess.Popen([PADGEN, "2000000000"], cwd=d, stdout=subprocess.PIPE,
                                   preexec_fn=limit_file_size(400 << 20))
        time.sleep(0.05)
        before = ticks_now()
        r = run(["1000"], d)
        after = ticks_now()
        out, _ = failing.communicate(timeout=120)
        failures = []
        if (r.returncode, r.stdout) != (0, user_line(1000)):
            failures.append(f"the finishing run: status {r.returncode}, {r.stdout!r}")
        if (failing.returncode, out) != (2, b"Cannot write pad.txt: File too large\r\n"):
            failures.append(f"the failing run: status {failing.returncode}, {out!r}")
        data = open(os.path.join(d, "pad.txt"), "rb").read()
        if len(data) != 1000 or not check_block(data, before, after):
            failures.append(f"pad.txt is not the finished run's pad: {len(data)} bytes")
        problem = only_pad(d)
        if problem:
            failures.append(problem)
        return failures


def sampled_pad_matches(data, before, after):
    """For a pad too long for the plain loop here: the first bytes, and the
    bytes around every buffer boundary and at the end, from the jump ahead."""
    m = 2 ** 31 - 1
    for t in range(before, after + 2):
        seed = seed_of(t & 0xFFFFFFFF)
        if pad(seed, 64) != data[:64]:
            continue
        c = ((seed + 0x7FFFFFFF) & 0xFFFFFFFF if seed & 0x80000000 else seed) % m
        positions = [k for b in range(1 << 20, len(data), 1 << 20)
                     for k in range(b - 20, min(b + 20, len(data)))]
        positions += range(len(data) - 20, len(data))
        for k in positions:
            if pad(c * pow(16807, k, m) % m, 1)[0] != data[k]:
                return False
        return True
    return False


def thread_counts():
    """The bytes are those of the tick count for any PADGEN_THREADS, a
    setting that is not a positive integer included."""
    failures = []
    n = 3 * (1 << 20) + 5
    for setting in ("1", "2", "7", "64", "0", "abc", "-3", ""):
        with tempfile.TemporaryDirectory() as d:
            before = ticks_now()
            r = run([str(n)], d, env=dict(os.environ, PADGEN_THREADS=setting))
            after = ticks_now()
            data = open(os.path.join(d, "pad.txt"), "rb").read()
            if (r.returncode, r.stdout, len(data)) != (0, user_line(n), n):
                failures.append(f"PADGEN_THREADS={setting!r}: status {r.returncode}, {r.stdout!r}")
            elif not sampled_pad_matches(data, before, after):
                failures.append(f"PADGEN_THREADS={setting!r}: not the pad of the tick count")
    return failures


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
    checks = [size_cases, existing_file_resized, failure_cases, small_memory_is_enough, barely_started,
              symbolic_links, streams_in_place, append_only_directory, new_file_mode,
              no_thread_starts, interrupted, fault_signals_on_the_hidden_name,
              signal_during_the_rename, signal_waiting_at_start,
              concurrent_runs, thread_counts,
              fifo_is_written, full_standard_output]
    return checklist.report([(check.__name__, check()) for check in checks])


if __name__ == "__main__":
    sys.exit(main())
