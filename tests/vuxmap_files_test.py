#!/usr/bin/env python3
"""vuxmap never loses a record and never costs a file: the output under
threads that cannot start (a preloaded pthread_create that refuses, and a
process limit for an ordinary user) and under memory limits is the
unlimited run's, or a message and status 2; the picture refuses the inputs,
standard output and files that are not pictures, writes FIFOs and devices
as streams, and leaves nothing behind when a signal ends the run; closed
standard descriptors fail as they do without a picture; an output that is
an input is refused; a failing standard output stops the reading.

Usage: vuxmap_files_test.py VUXMAP SHIM [--sanitized]
(SHIM is the preload padgen's tests use: no O_TMPFILE, no exchange,
threads that do not start, a signal at the rename.)
"""
import array
import fcntl
import os
import random
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time

import checklist

VUXMAP = os.path.abspath(sys.argv[1])
SHIM = os.path.abspath(sys.argv[2])
SANITIZED = "--sanitized" in sys.argv[3:]
# Seconds for any one run. Only the four runs on /dev/zero could run for
# ever, so that even if each were cut off the test ends well within its
# limit in ctest.
LIMIT = 30
NOBODY = 65534


def run(args, env_extra=None, **kw):
    """vuxmap with these arguments: its standard input empty unless given
    (stdin, or input), its output captured unless given."""
    env = dict(os.environ, **(env_extra or {}))
    kw.setdefault("stdout", subprocess.PIPE)
    if "input" not in kw:
        kw.setdefault("stdin", subprocess.DEVNULL)
    try:
        return subprocess.run([VUXMAP] + args, stderr=subprocess.PIPE, env=env, timeout=LIMIT, **kw)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, "cut off", b"", f"still running after {LIMIT} s".encode())


def shim(**settings):
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return dict(LD_PRELOAD=SHIM, ASAN_OPTIONS=asan, **{f"PADGEN_SHIM_{k}": v for k, v in settings.items()})


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def lines(result):
    return result.stdout.count(b"\n")


def is_picture(data):
    return data.startswith(b"<?xml") and data.rstrip().endswith(b"</svg>") and data.count(b"<?xml") == 1


def mixed_input(size):
    """Random data, zeros and text: records of every kind of figure."""
    rng = random.Random(size)
    quarter = size // 4
    text = b"".join(b"%d\n" % n for n in range(quarter))[:quarter]
    return rng.randbytes(2 * quarter) + bytes(quarter) + text


# --- every record, or a message and status 2 --------------------------------

def check_threads_that_do_not_start(work):
    """The formatting threads and the reading threads, refused after the
    first k: the same bytes as one thread, status 0, nothing on stderr."""
    failures = []
    path = os.path.join(work, "records.bin")
    write(path, mixed_input(4 << 20))
    args = ["-s", "256", "--format=json", path]
    want = run(args, env_extra={"VUX_THREADS": "1"})
    if want.returncode != 0 or lines(want) != 16385:
        return [f"one thread: status {want.returncode}, {lines(want)} lines"]
    # At 40 threads eight format the records, whatever the machine: a pool
    # that starts none, some or all of them.
    for threads in ("2", "8", "40"):
        for started in ("0", "1", "2", "3", "6", "100"):
            got = run(args, env_extra=dict(shim(THREADS=started), VUX_THREADS=threads))
            if (got.returncode, got.stdout, got.stderr) != (0, want.stdout, b""):
                failures.append(f"VUX_THREADS={threads}, {started} threads started: status "
                                f"{got.returncode}, {lines(got)} lines, {got.stderr[:200]!r}")
    return failures


def check_process_limit(_work):
    """RLIMIT_NPROC, which the kernel applies to an ordinary user only: run
    as one (nobody, when the test runs as root)."""
    with tempfile.TemporaryDirectory() as place:
        os.chmod(place, 0o755)  # for nobody to read its input
        return process_limit_in(place)


def process_limit_in(place):
    failures = []
    # Large enough to be read in pieces on threads of its own, which take
    # the few processes the limit allows before the formatting asks.
    path = os.path.join(place, "records.bin")
    write(path, mixed_input(16 << 20))
    os.chmod(path, 0o644)
    args = ["-s", "1K", "--format=json", path]
    want = run(args, env_extra={"VUX_THREADS": "1"})

    def limited():
        if os.getuid() == 0:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        resource.setrlimit(resource.RLIMIT_NPROC, (4, 4))

    for threads in ("2", "4", "8"):
        try:
            got = run(args, env_extra={"VUX_THREADS": threads}, preexec_fn=limited)
        except (PermissionError, subprocess.SubprocessError) as e:
            print(f"  (skipped: cannot run as an ordinary user: {e})")
            return []
        if got.returncode == 126 or b"Permission denied" in got.stderr:
            print("  (skipped: the build is not readable by an ordinary user)")
            return []
        if (got.returncode, got.stdout, got.stderr) != (0, want.stdout, b""):
            failures.append(f"ulimit -u 4, VUX_THREADS={threads}: status {got.returncode}, "
                            f"{lines(got)} lines of {lines(want)}, {got.stderr[:200]!r}")
    return failures


def check_memory_limits(work):
    """Under a data or address-space limit: the unlimited run's records and
    picture, or "Cannot allocate memory", status 2 and no picture; never a
    signal, never a stray file."""
    failures = []
    place = os.path.join(work, "memory")
    os.mkdir(place)
    path = os.path.join(work, "memory.bin")
    write(path, mixed_input(4 << 20))
    plot = os.path.join(place, "map.svg")
    args = ["-s", "1K", "--format=json", "-p", plot, path]
    want = run(args, env_extra={"VUX_THREADS": "1"})
    picture = contents(plot)
    os.unlink(plot)
    worked = set()
    for which, name in ((resource.RLIMIT_DATA, "data"), (resource.RLIMIT_AS, "address space")):
        for kib in (1500, 4000, 6000, 6500, 7000, 7500, 8000, 9000, 12000, 20000, 40000):
            def limit(kib=kib, which=which):
                resource.setrlimit(which, (kib << 10, kib << 10))
            for threads in ("1", "2", "8"):
                got = run(args, env_extra={"VUX_THREADS": threads}, preexec_fn=limit)
                case = f"{name} limit {kib} KiB, VUX_THREADS={threads}"
                left = sorted(os.listdir(place))
                if got.returncode == 127 and not got.stdout and b"error while loading" in got.stderr:
                    continue  # too little for the loader to map the program at all
                if got.returncode == 0:
                    worked.add(threads)
                    if got.stdout != want.stdout or left != ["map.svg"] or contents(plot) != picture:
                        failures.append(f"{case}: status 0 but other records or picture ({left})")
                elif got.returncode == 2 and b"Cannot allocate memory" in got.stderr:
                    if left:
                        failures.append(f"{case}: failed, leaving {left}")
                    # What was printed before the failure is the unlimited
                    # run's, in order: no record left out on the way.
                    if not want.stdout.startswith(got.stdout):
                        failures.append(f"{case}: failed after records other than the unlimited run's")
                else:
                    failures.append(f"{case}: status {got.returncode}, {got.stderr[:200]!r}")
                if os.path.exists(plot):
                    os.unlink(plot)
    if worked != {"1", "2", "8"}:
        failures.append(f"no limit let every thread count run (only {sorted(worked)})")
    return failures


def check_barely_started(work):
    """Limits a little above what the loader needs, where the C++ library
    cannot even make the exception that reports a failed allocation: the
    message and status 2, or the loader's own failure, never a signal."""
    failures = []
    empty = os.path.join(work, "barely.bin")
    write(empty, b"")
    for which, name, low, high in ((resource.RLIMIT_AS, "address space", 4000, 9000),
                                   (resource.RLIMIT_DATA, "data", 100, 600)):
        for kib in range(low, high, (high - low) // 160):
            def limit(kib=kib, which=which):
                resource.setrlimit(which, (kib << 10, kib << 10))
            got = run([empty], preexec_fn=limit)
            if got.returncode == 127 or got.returncode == 0:
                continue  # the loader could not start it, or it ran
            if got.returncode != 2 or b"Cannot allocate memory" not in got.stderr:
                failures.append(f"{name} limit {kib} KiB: status {got.returncode}, {got.stderr[:120]!r}")
    return failures


# --- the picture never costs a file -------------------------------------------

DATA = random.Random(3).randbytes(3000)


def in_bin(d):
    write(os.path.join(d, "in.bin"), DATA)


def older_picture(d, name="map.svg"):
    """in.bin and a picture of it that vuxmap drew, which may be replaced."""
    in_bin(d)
    r = run(["-s", "64", "-p", os.path.join(d, "map.svg"), os.path.join(d, "in.bin")])
    assert r.returncode == 0, r.stderr
    os.rename(os.path.join(d, "map.svg"), os.path.join(d, name))


def plus(*steps):
    def make(d):
        for step in steps:
            step(d)
    return make


def plant(name, data):
    return lambda d: write(os.path.join(d, name), data)


def symlink(target, name="map.svg"):
    return lambda d: os.symlink(target, os.path.join(d, name))


def node(kind, device, name="map.svg"):
    return lambda d: os.mknod(os.path.join(d, name), 0o600 | kind, device)


def holds(name, data):
    def check(d):
        p = os.path.join(d, name)
        got = contents(p) if os.path.isfile(p) else None
        return [] if got == data else [f"{name} changed: {got[:40] if got else got!r}"]
    return check


def new_picture(name="map.svg"):
    def check(d):
        p = os.path.join(d, name)
        if os.path.islink(p) or not os.path.isfile(p) or not is_picture(contents(p)):
            return [f"{name} is not a picture"]
        if b'height="' not in contents(p) or contents(p).count(b"<g>") != 1:
            return [f"{name} is not this run's picture"]
        return []
    return check


def kind_kept(name, test):
    def check(d):
        p = os.path.join(d, name) if not name.startswith("/") else name
        return [] if os.path.lexists(p) and test(os.lstat(p).st_mode) else [f"{name} was replaced"]
    return check


def both(*checks):
    return lambda d: sum((c(d) for c in checks), [])


def plot_args(plot="map.svg", *extra):
    """The arguments of a run that maps in.bin with a picture."""
    return lambda d: ["-s", "1K", "-p", os.path.join(d, plot), *extra, os.path.join(d, "in.bin")]


REPLACED_OLDER = lambda d: ([] if contents(os.path.join(d, "map.svg")).count(b"<g>") == 1 and
                            b"64 B" not in contents(os.path.join(d, "map.svg")) else ["older picture kept"])

# what, the scene, the arguments, standard input and output (None: none,
# a name in the scene, "append:" a name), extra environment, status, a word
# of the message (None: no message), the check of the scene afterwards.
PICTURE_CASES = [
    ("a new picture", in_bin, plot_args(), None, None, None, 0, None, new_picture()),
    ("over an older picture", older_picture, plot_args(), None, None, None, 0, None,
     both(new_picture(), REPLACED_OLDER)),
    ("over an empty file", plus(in_bin, plant("map.svg", b"")), plot_args(), None, None, None, 0, None,
     new_picture()),
    ("over a file that is no picture", plus(in_bin, plant("map.svg", b"notes\n")), plot_args(),
     None, None, None, 2, "is not a picture vuxmap drew", holds("map.svg", b"notes\n")),
    ("--force over a file that is no picture", plus(in_bin, plant("map.svg", b"notes\n")),
     plot_args("map.svg", "--force"), None, None, None, 0, None, new_picture()),
    ("a forgotten picture name", plant("victim.img", DATA),
     lambda d: ["-s", "4K", "-p", os.path.join(d, "victim.img")], "/dev/null", None, None, 2,
     "is not a picture vuxmap drew", holds("victim.img", DATA)),
    ("a symbolic link", plus(in_bin, plant("target.svg", b"kept\n"), symlink("target.svg")),
     plot_args(), None, None, None, 2, "symbolic link", holds("target.svg", b"kept\n")),
    ("--force over a symbolic link: the link replaced",
     plus(in_bin, plant("target.svg", b"kept\n"), symlink("target.svg")),
     plot_args("map.svg", "--force"), None, None, None, 0, None,
     both(holds("target.svg", b"kept\n"), new_picture())),
    ("--force over a dangling link", plus(in_bin, symlink("nowhere")), plot_args("map.svg", "--force"),
     None, None, None, 0, None,
     both(new_picture(), lambda d: ["its target was made"] if os.path.exists(os.path.join(d, "nowhere"))
          else [])),
    # The picture that is an input is refused, --force or not.
    ("the input itself", in_bin, plot_args("in.bin", "--force"), None, None, None, 2,
     "it is the input", holds("in.bin", DATA)),
    ("a hard link to the input",
     plus(in_bin, lambda d: os.link(os.path.join(d, "in.bin"), os.path.join(d, "map.svg"))),
     plot_args("map.svg", "--force"), None, None, None, 2, "it is the input", holds("in.bin", DATA)),
    ("a symbolic link to the input", plus(in_bin, symlink("in.bin")), plot_args("map.svg", "--force"),
     None, None, None, 2, "it is the input", holds("in.bin", DATA)),
    ("the input on standard input", in_bin,
     lambda d: ["-s", "1K", "--force", "-p", os.path.join(d, "in.bin")], "in.bin", None, None, 2,
     "it is standard input", holds("in.bin", DATA)),
    ("standard output", in_bin, plot_args(), None, "map.svg", None, 2, "it is standard output",
     lambda d: [] if os.path.getsize(os.path.join(d, "map.svg")) == 0 else ["something was printed"]),
    ("a link to standard output", plus(in_bin, symlink("/proc/self/fd/1")),
     plot_args("map.svg", "--force"), None, "out.txt", None, 2, "it is standard output",
     kind_kept("map.svg", stat.S_ISLNK)),
    ("a directory", plus(in_bin, lambda d: os.mkdir(os.path.join(d, "map.svg"))), plot_args(),
     None, None, None, 2, "Is a directory", kind_kept("map.svg", stat.S_ISDIR)),
    # The output appended to an input.
    ("output appended to the input", in_bin,
     lambda d: ["-s", "64", "--format=json", os.path.join(d, "in.bin")], None, "append:in.bin", None,
     2, "it is standard output too", holds("in.bin", DATA)),
    ("output appended to standard input", in_bin, lambda d: ["-s", "64", "--format=json"],
     "in.bin", "append:in.bin", None, 2, "it is standard output too", holds("in.bin", DATA)),
]
# Devices: written as streams, never replaced. As root a faulty vuxmap could
# replace the machine's own /dev/null, so root's runs get nodes of their own
# in the scratch folder; anyone else cannot write /dev and is given the real
# devices.
if os.getuid() == 0:
    PICTURE_CASES += [
        ("a null-device node", plus(in_bin, node(stat.S_IFCHR, os.makedev(1, 3))), plot_args(),
         None, None, None, 0, None, kind_kept("map.svg", stat.S_ISCHR)),
        ("a full-device node", plus(in_bin, node(stat.S_IFCHR, os.makedev(1, 7))), plot_args(),
         None, None, None, 2, "No space left on device", kind_kept("map.svg", stat.S_ISCHR)),
        ("a block-device node, --force or not", plus(in_bin, node(stat.S_IFBLK, os.makedev(7, 0))),
         plot_args("map.svg", "--force"), None, None, None, 2, "neither a regular file",
         kind_kept("map.svg", stat.S_ISBLK)),
    ]
else:
    PICTURE_CASES += [
        ("the null device", in_bin, plot_args("/dev/null"), None, None, None, 0, None,
         kind_kept("/dev/null", stat.S_ISCHR)),
        ("a full device", in_bin, plot_args("/dev/full"), None, None, None, 2, "No space left on device",
         kind_kept("/dev/full", stat.S_ISCHR)),
    ]
# Long names: the hidden name and the unnamed file's name stay within
# NAME_MAX, whether the picture is new or replaces one.
for length in (248, 251, 255):
    long_name = "n" * (length - 4) + ".svg"
    for how, extra in (("unnamed", None), ("hidden", "refuse")):
        PICTURE_CASES += [
            (f"a new {length}-byte name, {how} file", in_bin, plot_args(long_name), None, None, extra,
             0, None, new_picture(long_name)),
            (f"a {length}-byte name replaced, {how} file",
             lambda d, n=long_name: older_picture(d, n), plot_args(long_name), None, None, extra,
             0, None, new_picture(long_name)),
        ]


def check_picture_targets(work):
    if os.getuid() != 0:
        print("  (device nodes skipped: making them needs root)")
    failures = []
    for n, (what, scene, args, stdin, stdout, tmpfile, status, word, after) in enumerate(PICTURE_CASES):
        d = os.path.join(work, f"scene{n}")
        os.mkdir(d)
        scene(d)

        def opened(name, mode):
            if name.startswith("append:"):
                return open(os.path.join(d, name[len("append:"):]), "ab")
            return open(name if name.startswith("/") else os.path.join(d, name), mode)
        with open(os.devnull, "rb") as nothing:
            fin = opened(stdin, "rb") if stdin else nothing
            fout = opened(stdout, "wb") if stdout else subprocess.PIPE
            try:
                r = run(args(d), stdin=fin, stdout=fout,
                        env_extra=shim(TMPFILE=tmpfile) if tmpfile else None)
            finally:
                for f in (fin, fout):
                    if f not in (nothing, subprocess.PIPE):
                        f.close()
        err = r.stderr.decode(errors="replace")
        if r.returncode != status or (word is not None and word not in err) or (word is None and err):
            failures.append(f"{what}: status {r.returncode}, stderr {err!r}")
        failures += [f"{what}: {text}" for text in after(d)]
        strays = [e for e in os.listdir(d) if e.startswith(".")]
        if strays:
            failures.append(f"{what}: left {strays}")
    return failures


def check_append_only(work):
    """In an append-only directory (chattr +a), where a second name could
    never be removed, a new picture is made but an older one is not
    replaced: "Operation not permitted" before anything is read, the older
    one kept and nothing left; with no O_TMPFILE not even a new one."""
    d = os.path.join(work, "append-only")
    os.mkdir(d)
    older_picture(d)
    older = contents(os.path.join(d, "map.svg"))
    if subprocess.run(["chattr", "+a", d], capture_output=True, timeout=60).returncode != 0:
        print("  (append-only directory skipped: chattr +a needs root and a file system that has it)")
        return []
    failures = []
    try:
        for what, args, extra, status in (
                ("a new picture", plot_args("new.svg")(d), None, 0),
                ("an older one replaced", plot_args()(d), None, 2),
                ("a new one without O_TMPFILE", plot_args("hidden.svg")(d), shim(TMPFILE="refuse"), 2)):
            r = run(args, env_extra=extra)
            if r.returncode != status or (status != 0 and b"Operation not permitted" not in r.stderr) \
                    or (status != 0 and r.stdout):
                failures.append(f"{what}: status {r.returncode}, {r.stderr!r}")
        if contents(os.path.join(d, "map.svg")) != older:
            failures.append("the older picture was replaced")
        if sorted(os.listdir(d)) != ["in.bin", "map.svg", "new.svg"]:
            failures.append(f"left {sorted(os.listdir(d))}")
    finally:
        subprocess.run(["chattr", "-a", d], check=True, timeout=60)
    return failures


def check_fifo_stream(work):
    """A FIFO named as the picture gets the picture as a stream, and stays."""
    fifo = os.path.join(work, "picture.fifo")
    os.mkfifo(fifo)
    got = []
    # A daemon, so that a run that never opens the FIFO cannot hold the test.
    reader = threading.Thread(target=lambda: got.append(contents(fifo)), daemon=True)
    reader.start()
    r = run(["-s", "1K", "-p", fifo, "-"], input=random.Random(1).randbytes(5000))
    reader.join(LIMIT)
    failures = []
    if r.returncode != 0 or r.stderr:
        failures.append(f"status {r.returncode}, {r.stderr!r}")
    if not got or not is_picture(got[0]):
        failures.append("the reader got no whole picture")
    if not stat.S_ISFIFO(os.lstat(fifo).st_mode):
        failures.append("the FIFO is gone")
    return failures


# --- signals during a run with a picture --------------------------------------

def pipe_drained(fd):
    """Whether the pipe whose write end is fd holds no byte any more."""
    waiting = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, waiting)
    return waiting[0] == 0


def check_signals(work):
    """A signal that ends the run while it reads (known to be reading: it
    has taken all the bytes written so far) leaves the older picture and
    nothing of its own, whether the new file is unnamed or, with no
    O_TMPFILE, hidden; an ignored one changes nothing. At the last step
    (a signal sent as the rename succeeds) the older picture stays too."""
    failures = []
    d = os.path.join(work, "signals")
    os.mkdir(d)
    plot = os.path.join(d, "map.svg")
    r = run(["-s", "64", "-p", plot, "-"], input=bytes(100))
    assert r.returncode == 0, r.stderr
    older = contents(plot)
    cases = [(how, s, False) for how in ("unnamed", "hidden")
             for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE)]
    cases.append(("unnamed", signal.SIGHUP, True))
    for how, s, ignored in cases:
        what = f"{how} file, {signal.Signals(s).name}{' ignored' if ignored else ''}"
        env = dict(os.environ, **(shim(TMPFILE="refuse") if how == "hidden" else {}))
        pre = (lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)) if ignored else None
        p = subprocess.Popen([VUXMAP, "-s", "1K", "-p", plot, "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, preexec_fn=pre)
        p.stdin.write(random.Random(s).randbytes(64 << 10))
        p.stdin.flush()
        deadline = time.monotonic() + LIMIT
        while not pipe_drained(p.stdin.fileno()) and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.01)
        hidden = [e for e in os.listdir(d) if e.startswith(".")]
        if (how == "hidden") != bool(hidden):
            failures.append(f"{what}: while reading, hidden files {hidden}")
        p.send_signal(s)
        if ignored:
            p.stdin.write(bytes(10))
        p.stdin.close()
        try:
            p.wait(LIMIT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(LIMIT)
        p.stderr.close()
        if ignored:
            if p.returncode != 0 or not is_picture(contents(plot)) or contents(plot) == older:
                failures.append(f"{what}: status {p.returncode}, the picture not replaced")
            write(plot, older)
        elif p.returncode != -s or contents(plot) != older:
            failures.append(f"{what}: status {p.returncode}, older picture kept: {contents(plot) == older}")
        if sorted(os.listdir(d)) != ["map.svg"]:
            failures.append(f"{what}: left {sorted(os.listdir(d))}")

    # At the last step. With the exchange the older picture is put back; a
    # plain rename is the one step, after which a signal is too late.
    for settings, status in (({}, -signal.SIGTERM), ({"TMPFILE": "refuse"}, -signal.SIGTERM),
                             ({"EXCHANGE": "refuse"}, 0)):
        r = run(["-s", "1K", "-p", plot, "-"], input=bytes(3000),
                stdout=subprocess.DEVNULL, env_extra=shim(SIGNAL=str(int(signal.SIGTERM)), **settings))
        kept = contents(plot) == older
        if r.returncode != status or kept != (status != 0):
            failures.append(f"signal at the rename, {settings}: status {r.returncode}, older kept: {kept}")
        if sorted(os.listdir(d)) != ["map.svg"]:
            failures.append(f"signal at the rename, {settings}: left {sorted(os.listdir(d))}")
        write(plot, older)
    return failures


# --- standard descriptors and a failing standard output -----------------------

def closing(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


def check_closed_descriptors(work):
    """A closed standard input or output fails as it does without a
    picture, and the picture is not written; a closed standard error
    takes nothing of the run's."""
    failures = []
    d = os.path.join(work, "closed")
    os.mkdir(d)
    path = os.path.join(d, "in.bin")
    write(path, random.Random(2).randbytes(3000))
    plot = os.path.join(d, "map.svg")
    # Several closed at once too: the lowest free number is then one of
    # them whichever of vuxmap's own descriptors is opened first.
    for what, args, fds, message in (
            ("stdout", ["-s", "1K", path], (1,), b"vuxmap: cannot write standard output: Bad file descriptor"),
            ("stdin", ["--format=csv"], (0,), b"vuxmap: standard input: Bad file descriptor\n"),
            ("stdin and stdout", ["-s", "1K", path], (0, 1),
             b"vuxmap: cannot write standard output: Bad file descriptor"),
            ("stdin, stdout and stderr", ["-s", "1K", path], (0, 1, 2), b"")):
        for with_plot in (False, True):
            r = run((["-p", plot] if with_plot else []) + args, preexec_fn=closing(*fds))
            if r.returncode != 2 or not r.stderr.startswith(message):
                failures.append(f"{what} closed, picture {with_plot}: status {r.returncode}, {r.stderr!r}")
            if os.listdir(d) != ["in.bin"]:
                failures.append(f"{what} closed, picture {with_plot}: left {os.listdir(d)}")
    r = run(["-s", "1K", "-p", plot, path], preexec_fn=closing(2))
    if r.returncode != 0 or not is_picture(contents(plot)) or not r.stdout.startswith(path.encode()):
        failures.append(f"stderr closed: status {r.returncode}")
    return failures


def check_failing_output(work):
    """Standard output that fails (a full device; a pipe whose reader has
    gone, SIGPIPE ignored) stops the endless reading of /dev/zero: status
    2, the reason, and no picture."""
    failures = []
    d = os.path.join(work, "failing")
    os.mkdir(d)
    plot = os.path.join(d, "map.svg")
    # The first write comes once 64 KiB of records are made: after 20 MiB
    # of /dev/zero at 64 KiB blocks, which even a sanitized build reads
    # within the limit.
    for blocks in ("64K", "64"):
        with open("/dev/full", "wb") as full:
            r = run(["--format=json", "-s", blocks, "-p", plot, "/dev/zero"], stdout=full)
        if r.returncode != 2 or b"cannot write standard output: No space left on device" not in r.stderr:
            failures.append(f"/dev/full, -s {blocks}: status {r.returncode}, {r.stderr!r}")
        p = subprocess.Popen([VUXMAP, "--format=json", "-s", blocks, "-p", plot, "/dev/zero"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        p.stdout.readline()
        p.stdout.close()
        try:
            err = p.communicate(timeout=LIMIT)[1]
        except subprocess.TimeoutExpired:
            p.kill()
            err = p.communicate(timeout=LIMIT)[1]
            failures.append(f"closed pipe, -s {blocks}: still reading after {LIMIT} s")
        if p.returncode != 2 or b"cannot write standard output: Broken pipe" not in err:
            failures.append(f"closed pipe, -s {blocks}: status {p.returncode}, {err!r}")
        if os.listdir(d):
            failures.append(f"-s {blocks}: left {os.listdir(d)}")
    return failures


def check_failing_picture(work):
    """A picture that cannot be written fails the run, but every input's
    table is still printed. A full-device node of its own stands for the
    picture, so this runs as root only."""
    if os.getuid() != 0:
        return []
    d = os.path.join(work, "failing-picture")
    os.mkdir(d)
    inputs = [os.path.join(d, name) for name in ("a.bin", "b.bin")]
    # Enough blocks that the first panel fills the picture's buffer and its
    # write fails before the second input is read.
    for k, path in enumerate(inputs):
        write(path, random.Random(k).randbytes(1 << 19))
    full = os.path.join(d, "full.svg")
    os.mknod(full, 0o600 | stat.S_IFCHR, os.makedev(1, 7))
    r = run(["-s", "256", "--format=csv", "-p", full] + inputs)
    summaries = [line for line in r.stdout.split(b"\r\n") if b",summary," in line]
    if r.returncode != 2 or b"No space left on device" not in r.stderr or len(summaries) != 2:
        return [f"status {r.returncode}, {len(summaries)} summaries, {r.stderr!r}"]
    return []


def main():
    with tempfile.TemporaryDirectory() as work:
        checks = [("threads that do not start", check_threads_that_do_not_start(work)),
                  ("a process limit", check_process_limit(work)),
                  ("what is at the picture's name", check_picture_targets(work)),
                  ("an append-only directory", check_append_only(work)),
                  ("a FIFO as the picture", check_fifo_stream(work)),
                  ("signals during a run", check_signals(work)),
                  ("closed standard descriptors", check_closed_descriptors(work)),
                  ("a failing standard output", check_failing_output(work)),
                  ("a picture that cannot be written", check_failing_picture(work))]
        if not SANITIZED:
            # A sanitizer reserves its shadow memory first: a memory limit
            # cannot stand in for a failed allocation there.
            checks.append(("memory limits", check_memory_limits(work)))
            checks.append(("memory for little more than the loader", check_barely_started(work)))
        return checklist.report(checks)


if __name__ == "__main__":
    sys.exit(main())
