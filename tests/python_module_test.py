"""The Python module vux against the programs: every figure the same double
as vuxmap prints in JSON (its shortest text reads back as the very double)
and the same digits as vux prints, for buffers, states merged from pieces cut
anywhere, states carried through bytes and pickles, files and maps.

Run by ctest with PYTHONPATH at the built package and VUX and VUXMAP naming
the programs:  python3 -m pytest tests/python_module_test.py
"""
import ast
import faulthandler
import importlib.metadata
import json
import math
import mmap
import os
import pickle
import pydoc
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import zlib
from fractions import Fraction
from xml.etree import ElementTree

import numpy as np
import pytest

import vux

VUX = os.environ["VUX"]
VUXMAP = os.environ["VUXMAP"]
# A test that hangs ends the whole run with its stack, well inside ctest's limit.
faulthandler.dump_traceback_later(240, exit=True)


def run(argv, data=None):
    r = subprocess.run(argv, input=data, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def seeded(n, seed=7):
    return random.Random(seed).randbytes(n)


TEXT = b"".join(b"%d The Quick Brown Fox \xc0\xde\xd7 %d\n" % (k, k * k) for k in range(3000))
# name, bytes: the cases vux's figures take different turns on.
INPUTS = {
    "random": seeded(100003),
    "text": TEXT,
    "zeros": bytes(1000),
    "five bytes": b"\x01\x02\x03\x04\x05",
    "one byte": b"A",
    "one value": b"\xff" * 77,
}
MODES = [("bytes", False, False), ("bits", True, False), ("fold", False, True),
         ("bits fold", True, True)]


def vux_flags(bits, fold, terse=True):
    return "-" + ("b" if bits else "") + ("f" if fold else "") + ("t" if terse else "")


def terse_line(f):
    """The record vux -t prints, from the Figures' doubles."""
    def text(v):
        return "%f" % (-100000.0 if v is None else v)
    return ",".join(["1", str(f.samples)] + [text(v) for v in (
        f.entropy, f.chi_square, f.mean, f.monte_carlo_pi, f.serial_correlation)])


def vuxmap_summary(path, bits, fold, block=None):
    args = [VUXMAP, "--format=json"] + (["-b"] if bits else []) + (["-f"] if fold else [])
    args += ["-s", str(block)] if block else []
    records = [json.loads(l) for l in run(args + [path]).splitlines()]
    return records[:-1], records[-1]


FIELDS = ["entropy", "chi_square", "p_value", "mean", "monte_carlo_pi", "serial_correlation"]


def same_doubles(figures, record):
    for name in FIELDS:
        assert getattr(figures, name) == record[name], name


@pytest.mark.parametrize("mode,bits,fold", MODES)
@pytest.mark.parametrize("name", INPUTS)
def test_figures_are_the_programs_doubles_and_digits(tmp_path, name, mode, bits, fold):
    data = INPUTS[name]
    path = tmp_path / "data"
    path.write_bytes(data)
    f = vux.analyse(data, bits=bits, fold=fold)
    assert f.samples == len(data) * (8 if bits else 1) and f.bits == bits and f.fold == fold
    assert terse_line(f) == run([VUX, vux_flags(bits, fold), str(path)]).splitlines()[1]
    _, summary = vuxmap_summary(str(path), bits, fold)
    same_doubles(f, summary)
    flags = vux_flags(bits, fold, terse=False)
    prose = run([VUX] + ([flags] if flags != "-" else []) + [str(path)])
    assert "would exceed this value %1.2f percent" % f.probability in prose
    counts = run([VUX, vux_flags(bits, fold) + "c", str(path)]).splitlines()[3:]
    assert [int(l.split(",")[2]) for l in counts] == list(f.counts)
    assert f.counts.dtype == np.int64 and not f.counts.flags.writeable
    assert vux.analyse_file(path, bits=bits, fold=fold) == f


def test_an_empty_input_has_no_figures():
    f = vux.analyse(b"")
    assert f.samples == 0 and list(f.counts) == [0] * 256
    assert all(getattr(f, name) is None for name in FIELDS + ["probability"])


def test_figures_are_a_value_field_by_field():
    properties = {name for name, v in vars(vux.Figures).items() if isinstance(v, property)}
    for data, bits in [(seeded(1000), False), (b"\x07" * 5, True), (b"", False)]:
        f = vux.analyse(data, bits=bits)
        assert set(f._fields) == properties and len(f._fields) == len(properties)
        values = list(f)
        assert values[:-1] == [getattr(f, name) for name in f._fields[:-1]]
        assert f._fields[-1] == "counts" and np.array_equal(values[-1], f.counts)
        for row in [f._asdict(), f.as_dict()]:
            assert list(row) == list(f._fields)
            assert np.array_equal(row.pop("counts"), f.counts)
            assert list(row.values()) == values[:-1]
            assert json.loads(json.dumps(row)) == row
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame([vux.analyse(seeded(n))._asdict() for n in (10, 20)])
    assert list(frame.columns) == list(f._fields) and list(frame["samples"]) == [10, 20]


def test_the_version_is_the_projects():
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        line = next(l for l in f if l.startswith("project(vux VERSION "))
    assert vux.__version__ == importlib.metadata.version("vux") == line.split()[2]


def test_every_buffer_is_read_as_its_raw_bytes(tmp_path):
    data = seeded(4096 * 3, seed=3)
    expected = vux.analyse(data)
    path = tmp_path / "m"
    path.write_bytes(data)
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        buffers = [bytearray(data), memoryview(data), mapped, np.frombuffer(data, np.uint8),
                   np.frombuffer(data, np.uint32), np.frombuffer(data, np.float64).reshape(24, 64),
                   memoryview(data).cast("I")]
        for buffer in buffers:
            assert vux.analyse(buffer) == expected, type(buffer)
    # A view of every other column: not contiguous.
    for bad in [np.zeros((8, 8), np.uint8)[:, ::2], memoryview(data)[::2], np.zeros((4, 4)).T]:
        with pytest.raises(ValueError, match="C-contiguous"):
            vux.State().update(bad)
    for wrong in ["text", 12, None]:
        with pytest.raises(TypeError):
            vux.State().update(wrong)


@pytest.mark.parametrize("bits", [False, True])
def test_pieces_cut_anywhere_merge_to_the_whole(bits):
    data = seeded(31, seed=5)
    for start in range(8):
        whole = vux.State(bits=bits, offset=start)
        whole.update(data[start:])
        for a in range(start, 32):
            for b in range(a, 32):
                pieces = []
                for lo, hi in [(start, a), (a, b), (b, 31)]:
                    s = vux.State(bits=bits, offset=lo)
                    s.update(data[lo:hi])
                    pieces.append(s)
                left = pieces[0] + pieces[1] + pieces[2]
                right = pieces[0] + (pieces[1] + pieces[2])
                assert left == whole and right == whole, (start, a, b)
                pieces[0].merge(pieces[1])
                pieces[0].merge(pieces[2])
                assert pieces[0] == whole and pieces[0].figures() == whole.figures()


def test_states_that_do_not_meet_are_refused_and_kept():
    a = vux.State()
    a.update(b"abcdef")
    before = a.to_bytes()
    refused = [vux.State(offset=7), vux.State(offset=5), vux.State(bits=True, offset=6),
               vux.State(fold=True, offset=6)]
    for other in refused:
        with pytest.raises(ValueError, match="cannot merge"):
            a.merge(other)
        with pytest.raises(ValueError, match="cannot merge"):
            a + other
    with pytest.raises(ValueError, match="cannot merge"):
        a.merge(a)  # a's bytes cannot follow themselves
    assert a.to_bytes() == before
    empty = vux.State()
    empty.merge(empty)  # nothing follows nothing
    assert empty == vux.State()
    with pytest.raises(TypeError):
        a + b"more"


def test_a_state_travels_as_bytes_and_pickles():
    s = vux.State(bits=True, fold=True, offset=10**12 + 3)
    s.update(TEXT)
    raw = s.to_bytes()
    assert len(raw) == vux.STATE_BYTES_SIZE == 2156 and raw[:6] == b"VUXS\x02\x00"
    back = vux.State.from_bytes(raw)
    assert back == s and back.figures() == s.figures()
    assert (back.offset, back.length, back.end, back.bits, back.fold) == \
        (10**12 + 3, len(TEXT), 10**12 + 3 + len(TEXT), True, True)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        pickled = pickle.dumps(s, protocol)
        assert pickle.loads(pickled) == s
        # Protocols before 3 have no bytes: they carry them as escaped text.
        assert protocol < 3 or len(pickled) <= 4096
    assert pickle.loads(pickle.dumps(s.figures())) == s.figures()
    assert hash(s.figures()) == hash(back.figures()) and len({s.figures(), back.figures()}) == 1
    with pytest.raises(AttributeError):
        s.figures().entropy = 8.0
    with pytest.raises(TypeError):
        hash(s)  # a state changes: it has no hash
    assert s != vux.State() and s.copy() == s and s.copy() is not s


def test_damaged_bytes_raise_value_error():
    raw = bytearray(vux.State(offset=4).to_bytes())
    newer = bytearray(raw)
    newer[4] = 3
    flipped = bytearray(raw)
    flipped[100] ^= 1
    cases = [(b"", "truncated"), (raw[:-1], "truncated"), (raw + b"\0", "truncated"),
             (b"PK\3\4" + raw[4:], "not a state"), (newer, "newer version"),
             (flipped, "checksum"), (bytes(raw).replace(b"VUXS", b"VUXT"), "not a state"),
             # A newer version is told by its header alone, the magic and the
             # two bytes of the version, whatever follows.
             (newer[:6], "newer version"), (newer + b"\0", "newer version"), (newer[:5], "truncated"),
             (raw[:6], "truncated")]
    for data, reason in cases:
        with pytest.raises(ValueError, match=reason):
            vux.State.from_bytes(bytes(data))
    with pytest.raises(ValueError):
        pickle.loads(pickle.dumps(vux.State()).replace(b"VUXS", b"VUXZ"))


def test_one_state_updated_from_threads_counts_every_byte():
    s = vux.State()
    chunk = seeded(1 << 16, seed=9)
    threads = [threading.Thread(target=lambda: [s.update(chunk) for _ in range(20)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert s.length == 80 * len(chunk)
    assert list(s.figures().counts) == list(vux.analyse(chunk * 80).counts)


@pytest.mark.parametrize("mode,bits,fold", MODES[:3])
@pytest.mark.parametrize("block", [1, 7, 4096, 10**6])
def test_map_file_gives_vuxmaps_blocks(tmp_path, block, mode, bits, fold):
    path = tmp_path / "map"
    path.write_bytes(TEXT[:20000] + seeded(20001))
    records, summary = vuxmap_summary(str(path), bits, fold, block)
    blocks = vux.map_file(path, block=block, bits=bits, fold=fold)
    got = list(blocks)
    assert [(b.offset, b.length) for b in got] == [(r["offset"], r["length"]) for r in records]
    for b, r in zip(got, records):
        same_doubles(b.figures, r)
        assert b.p_value == r["p_value"]
    same_doubles(blocks.total, summary)
    rows = vux.map_file(str(path), block=np.uint32(block), bits=bits, fold=fold, as_array=True)
    assert rows.dtype == vux.BLOCK_DTYPE and len(rows) == len(records)
    for name in ["offset", "length"] + FIELDS:
        expected = [np.nan if r[name] is None else r[name] for r in records]
        assert np.array_equal(rows[name], expected, equal_nan=True), name


def test_threads_do_not_change_a_figure(tmp_path):
    path = tmp_path / "big"
    path.write_bytes(seeded(13 << 20, seed=11))  # enough for the reader's pieces
    one = vux.analyse_file(path, threads=1)
    for threads in [2, 3, 8, 64, None]:
        assert vux.analyse_file(path, threads=threads) == one
    assert vux.analyse(path.read_bytes()) == one
    assert vux.analyse_file(path, threads=np.int64(2)) == one
    with pytest.raises(ValueError):
        vux.analyse_file(path, threads=0)
    with pytest.raises(TypeError):
        vux.analyse_file(path, threads="4")


@pytest.mark.parametrize("bits,fold", [(False, False), (True, False), (False, True)])
def test_a_pieces_joined_state_is_the_state_at_its_place_in_the_join(bits, fold):
    # What vux.dask keeps of a piece of one file among files joined one
    # after another: its own state at its offset in the file, and the state
    # at its offset in the join, whose Monte Carlo points may begin at
    # another phase. Each is the state made at that offset from the same
    # bytes, at every pair of phases, for pieces shorter than a point and
    # pieces long enough for the kernel's loop of whole points.
    data = seeded(1037, seed=12)
    for offset in (0, 1, 5, 6, 2**40 + 3):
        for joined_offset in [offset + d for d in range(12)] + [2**41 + 1]:
            for n in (0, 1, 5, 6, 7, 100, 1037):
                own, joined = vux._vux._piece_states(data[:n], offset, joined_offset, bits, fold)
                for got, at in ((own, offset), (joined, joined_offset)):
                    want = vux.State(bits=bits, fold=fold, offset=at)
                    want.update(data[:n])
                    assert got == want, (offset, joined_offset, n, at)


def test_offsets_beyond_what_a_state_can_count_are_refused():
    # Below 2^64 bytes, offset and length together: the bytes of every state
    # read back, and no end wraps round to meet another state's offset.
    for offset in (2**64, 2**70, -1):
        with pytest.raises(ValueError, match="offset"):
            vux.State(offset=offset)
    # The last offset of the range is taken: a state there holds nothing.
    edge = vux.State(offset=2**64 - 1)
    assert edge.offset == edge.end == 2**64 - 1
    with pytest.raises(ValueError, match="more bytes"):
        edge.update(b"a")
    assert vux.State.from_bytes(edge.to_bytes()) == edge
    near = vux.State(offset=2**64 - 3)
    with pytest.raises(ValueError, match="more bytes"):
        near.update(b"abcde")
    near.update(b"ab")
    assert near.end == 2**64 - 1
    assert vux.State.from_bytes(near.to_bytes()) == near
    bits = vux.State(bits=True, offset=2**64 - 3)
    bits.update(b"\xff\x01")
    assert bits.samples == 16 and vux.State.from_bytes(bits.to_bytes()) == bits


def test_a_path_with_a_null_byte_is_refused():
    for call in (lambda: vux.analyse_file("/etc/hostname\0rest"),
                 lambda: vux.map_file(b"/etc/hostname\0rest", block=10)):
        with pytest.raises(ValueError, match="null byte"):
            call()


def test_a_map_without_a_thread_of_its_own_reads_every_block(tmp_path):
    # Where no thread can be started, the map is read on the thread that
    # takes its blocks, so a bounded queue would never be emptied: more
    # blocks than it holds must come through all the same.
    shim = os.environ.get("PADGEN_SHIM")
    if not shim:
        pytest.skip("the thread-refusing shim is not built")
    path = tmp_path / "many.bin"
    path.write_bytes(random.Random(4).randbytes(1000 * 64))
    script = ("import vux, sys; blocks = list(vux.map_file(sys.argv[1], block=64)); "
              "print(len(blocks), blocks[-1].offset)")
    env = dict(os.environ, LD_PRELOAD=shim, PADGEN_SHIM_THREADS="0", VUX_THREADS="4")
    r = subprocess.run([sys.executable, "-c", script, str(path)], env=env, capture_output=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [b"1000", b"63936"]


def test_file_errors_are_those_of_open(tmp_path):
    missing = tmp_path / "missing"
    for call in [lambda p: vux.analyse_file(p), lambda p: list(vux.map_file(p, block=10)),
                 lambda p: vux.map_file(p, block=10, as_array=True)]:
        with pytest.raises(FileNotFoundError) as e:
            call(missing)
        assert e.value.errno == 2 and e.value.filename == str(missing)
        with pytest.raises(IsADirectoryError) as e:
            call(tmp_path)
        assert e.value.filename == str(tmp_path)
    with pytest.raises(ValueError):
        vux.map_file(missing, block=0)
    with pytest.raises(TypeError):
        vux.map_file(missing, block=1.5)


def test_an_abandoned_map_ends_its_reading(tmp_path):
    path = tmp_path / "many"
    path.write_bytes(seeded(1 << 20))
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        blocks = vux.map_file(path, block=64)  # 16384 blocks, far more than are queued
        next(blocks)
        del blocks
    # Each map's reading ends and closes its file, soon if not at once.
    deadline = time.monotonic() + 10
    while len(os.listdir("/proc/self/fd")) > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(os.listdir("/proc/self/fd")) <= before


# A child that reads a FIFO whose writer never writes, then is sent SIGINT:
# the reading must end in KeyboardInterrupt. The parent's open of the FIFO
# returns only once the child's reading thread has opened it.
CHILD = textwrap.dedent("""
    import sys, vux
    call = sys.argv[2]
    print("ready", flush=True)
    try:
        if call == "analyse_file":
            vux.analyse_file(sys.argv[1])
        elif call == "map_file":
            list(vux.map_file(sys.argv[1], block=4096))
        else:
            vux.map_file(sys.argv[1], block=4096, as_array=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
""")


@pytest.mark.parametrize("call", ["analyse_file", "map_file", "as_array"])
def test_ctrl_c_stops_a_reading(tmp_path, call):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(fifo), call], stdout=subprocess.PIPE,
                             env=os.environ)
    try:
        assert child.stdout.readline() == b"ready\n"
        with open(fifo, "wb") as writer:
            writer.write(b"x" * 10)
            writer.flush()
            child.send_signal(signal.SIGINT)
            assert child.wait(timeout=30) == 3
        assert child.stdout.read() == b"interrupted\n"
    finally:
        child.kill()
        child.wait(timeout=30)


# A child that starts one reading and is sent SIGINT once the reading's
# thread is running: the call must end in KeyboardInterrupt, and every thread
# the reading started must end after it, a thread opening a FIFO that no
# writer will ever open too. The blocks of /dev/zero come faster than they
# are taken, so no wait for one ever runs out of time; deque(maxlen=0)
# takes them in a loop of C that never runs Python's own look for signals.
INTERRUPTED = textwrap.dedent("""
    import collections, os, resource, sys, time, vux
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))  # a map that runs on is bounded
    path, call = sys.argv[1], sys.argv[2]
    def tasks():
        return len(os.listdir("/proc/self/task"))
    before = tasks()
    print(before, flush=True)
    try:
        if call == "analyse_file":
            vux.analyse_file(path, threads=2)
        elif call == "map_file":
            collections.deque(vux.map_file(path, block=4096, threads=2), maxlen=0)
        else:
            vux.map_file(path, block=4096, threads=2, as_array=True)
    except KeyboardInterrupt:
        deadline = time.monotonic() + 20
        while tasks() > before and time.monotonic() < deadline:
            time.sleep(0.01)
        print("interrupted", tasks() - before, flush=True)
        sys.exit(3)
""")


@pytest.mark.parametrize("call", ["analyse_file", "map_file", "as_array"])
@pytest.mark.parametrize("source", ["zeros", "fifo without a writer"])
def test_ctrl_c_ends_a_reading_and_its_threads(tmp_path, source, call):
    if source == "zeros":
        path = "/dev/zero"
        if call == "analyse_file":
            pytest.skip("/dev/zero has no end to read the whole of")
    else:
        path = tmp_path / "fifo"
        os.mkfifo(path)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, str(path), call],
                             stdout=subprocess.PIPE, env=env)
    try:
        before = int(child.stdout.readline())
        deadline = time.monotonic() + 30
        while len(os.listdir(f"/proc/{child.pid}/task")) <= before:
            assert time.monotonic() < deadline, "the reading never started its thread"
            time.sleep(0.005)
        child.send_signal(signal.SIGINT)
        assert child.wait(timeout=30) == 3
        assert child.stdout.read() == b"interrupted 0\n"
    finally:
        child.kill()
        child.wait()


def test_one_map_shared_by_threads_gives_each_block_once(tmp_path):
    path = tmp_path / "shared"
    path.write_bytes(seeded(1 << 20, seed=12))
    whole = vux.analyse_file(path)
    for block in [64, 1000]:
        blocks = vux.map_file(path, block=block, threads=2)
        taken = [[] for _ in range(4)]
        totals = []

        def take(mine):
            for b in blocks:
                mine.append(b.offset)
            totals.append(blocks.total)  # a caller that saw the end sees the total

        threads = [threading.Thread(target=take, args=(mine,)) for mine in taken]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in threads)
        assert all(mine == sorted(mine) for mine in taken)
        assert sorted(sum(taken, [])) == list(range(0, 1 << 20, block))
        assert blocks.total == whole and totals == [whole] * 4
        with pytest.raises(StopIteration):
            next(blocks)


def test_help_reads_as_a_reference():
    for thing, words in [(vux.State, ["offset", "merge", "from_bytes", "C-contiguous", "pickle"]),
                         (vux.Figures, ["p_value", "probability", "None"]),
                         (vux.analyse_file, ["KeyboardInterrupt", "OSError"]),
                         (vux.map_file, ["BLOCK_DTYPE", "total"])]:
        text = pydoc.render_doc(thing, renderer=pydoc.plaintext)
        for word in words:
            assert word in text, (thing, word)


def test_the_stubs_name_what_the_module_has():
    """Every public name and member of the module in its stubs, and back."""
    folder = os.path.dirname(vux.__file__)
    with open(os.path.join(folder, "__init__.pyi")) as f:
        stub = ast.parse(f.read())
    classes = {n.name: {m.name for m in n.body if isinstance(m, ast.FunctionDef)}
               for n in stub.body if isinstance(n, ast.ClassDef)}
    names = set(classes) | {n.name for n in stub.body if isinstance(n, ast.FunctionDef)} | \
        {t.id for n in stub.body if isinstance(n, ast.AnnAssign) for t in [n.target]}
    assert set(vux.__all__) <= names
    for name in ["State", "Figures", "Block", "BlockMap"]:
        members = {m for m in dir(getattr(vux, name)) if not m.startswith("_")}
        assert members == classes[name] - {m for m in classes[name] if m.startswith("_")}, name
    with open(os.path.join(folder, "dask.pyi")) as f:
        dask_stub = {n.name for n in ast.parse(f.read()).body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert {"analyse", "analyse_array", "Analysis"} <= dask_stub


# ---- sums past 2^48 bytes, forged states and figures, buffers of objects

def big_state_bytes(block, times, bits=False, offset=0):
    """The version 2 bytes of `block` repeated `times` times from `offset`
    (both multiples of 6, so every copy begins on a Monte Carlo point),
    computed here with Python's integers from the block alone."""
    assert len(block) % 6 == 0 and offset % 6 == 0
    samples = [b >> (7 - j) & 1 for b in block for j in range(8)] if bits else list(block)
    counts = [0] * 256
    for v in samples:
        counts[v] += times
    products = times * sum(a * b for a, b in zip(samples, samples[1:])) + \
        (times - 1) * samples[-1] * samples[0]
    inside = 0
    for at in range(0, len(block), 6):
        x = int.from_bytes(block[at:at + 3], "big")
        y = int.from_bytes(block[at + 3:at + 6], "big")
        inside += x * x + y * y <= (2**24 - 1) ** 2
    n = times * len(samples)
    head = b"VUXS" + (2).to_bytes(2, "little") + bytes([bits, 0]) + offset.to_bytes(8, "little")
    head += n.to_bytes(16, "little") + (times * len(block) // 6).to_bytes(8, "little")
    head += (times * inside).to_bytes(8, "little") + products.to_bytes(16, "little")
    head += bytes([0, samples[0], samples[-1], 0, 0, 0]) + bytes(18)
    head += b"".join((c >> 64).to_bytes(8, "little") for c in counts[:2])
    body = head + b"".join((c & (2**64 - 1)).to_bytes(8, "little") for c in counts)
    return body + zlib.crc32(body).to_bytes(4, "little"), samples, counts, products


@pytest.mark.parametrize("bits", [False, True])
def test_states_of_up_to_2_to_63_bytes_give_exact_sums(bits):
    blocks = [b"\xff" * 48, bytes(range(0, 256, 16)) * 3, b"\x00\xff" * 24, seeded(48, seed=12)]
    for block in blocks:
        for times in (2**43, 2**52, 2**58 - 1):  # about 1.5 times 2^48, 2^57 and 2^63 bytes
            raw, samples, counts, products = big_state_bytes(block, times, bits)
            state = vux.State.from_bytes(raw)
            assert state.to_bytes() == raw and state.length == times * len(block)
            # The two halves, merged, are the whole.
            half = times // 2
            first = vux.State.from_bytes(big_state_bytes(block, half, bits)[0])
            second = vux.State.from_bytes(big_state_bytes(block, times - half, bits, half * len(block))[0])
            assert (first + second).to_bytes() == raw
            f = state.figures()
            n = times * len(samples)
            total = sum(v * c for v, c in enumerate(counts))
            squares = sum(v * v * c for v, c in enumerate(counts))
            assert f.samples == n and list(f.counts) == counts[:2 if bits else 256]
            assert math.isclose(f.mean, Fraction(total, n), rel_tol=1e-15)
            circular = products + samples[-1] * samples[0]
            spread = n * squares - total * total
            if spread == 0:
                assert f.serial_correlation is None
            else:
                exact = Fraction(n * circular - total * total, spread)
                assert math.isclose(f.serial_correlation, exact, rel_tol=1e-9, abs_tol=1e-12), block


def forged(raw, at, value, size):
    """State bytes with one field replaced and the checksum made right."""
    data = bytearray(raw)
    data[at:at + size] = value.to_bytes(size, "little")
    data[-4:] = zlib.crc32(data[:-4]).to_bytes(4, "little")
    return bytes(data)


def test_forged_sums_and_figures_raise_value_error():
    s = vux.State()
    s.update(seeded(1000, seed=13))
    raw = s.to_bytes()
    n = 1000
    for at, value, size in [(48, 65025 * n, 16), (48, 0, 16), (88, 1, 8), (104 + 8 * 7, 10**6, 8)]:
        bad = forged(raw, at, value, size)
        with pytest.raises(ValueError, match="contradict"):
            vux.State.from_bytes(bad)
        # A Figures' pickle is its state's bytes: the same checks refuse it.
        with pytest.raises(ValueError, match="Figures"):
            vux._figures_from_bytes(bad)
        with pytest.raises(ValueError):
            pickle.loads(pickle.dumps(s.figures()).replace(raw, bad))
    # Figures travel as their state, and come back the same.
    f = s.figures()
    assert pickle.loads(pickle.dumps(f)) == f
    assert vux._figures_from_bytes(raw) == f
    with pytest.raises(ValueError):
        vux._figures_from_bytes(b"\0" * 2144)  # the raw struct the old pickles held
    block = next(iter(vux.map_file(__file__, block=100)))
    assert pickle.loads(pickle.dumps(block.figures)) == block.figures


def test_the_first_version_of_the_bytes_is_still_read():
    s = vux.State(offset=6)
    s.update(seeded(100, seed=14))
    raw = s.to_bytes()
    # Version 1: 8-byte sums, the one-byte fields at 48, the counts at 68.
    old = b"VUXS" + (1).to_bytes(2, "little") + raw[6:16] + raw[16:24] + raw[32:40] + \
        raw[40:48] + raw[48:56] + raw[64:82] + bytes(2) + raw[104:2152]
    old += zlib.crc32(old).to_bytes(4, "little")
    assert len(old) == 2120
    assert vux.State.from_bytes(old) == s


def test_buffers_of_objects_or_pointers_are_refused():
    refused = [np.array([object(), 3], dtype=object), memoryview(bytes(16)).cast("P"),
               np.zeros(2, dtype=[("a", "u1"), ("b", "O")])]
    for data in refused:
        for call in (vux.analyse, vux.State().update, vux.State.from_bytes,
                     lambda d: vux._vux._piece_states(d, 0, 0, False, False)):
            with pytest.raises(TypeError, match="objects or pointers"):
                call(data)
    # A field whose name holds the letters is data all the same.
    named = np.zeros(4, dtype=[("Offset", "<u4"), ("Pointer", "<f8")])
    assert vux.analyse(named) == vux.analyse(named.tobytes())


# ---- errors as Python has them

MISSING = "/nonexistent/vux/file"
# call, exception type, fragment of its message: one rule for every argument
# (flags are bool, sizes int but not bool, a value outside its range a
# ValueError), and never an overload list or an internal function's name.
ERRORS = [
    (lambda: vux.State(offset=-1), ValueError, "offset must lie between 0 and 2^64 - 1, not -1"),
    (lambda: vux.State(offset=2**64), ValueError, "offset must lie between 0 and 2^64 - 1"),
    (lambda: vux.State(offset=True), TypeError, "offset must be an int, not bool"),
    (lambda: vux.State(offset=1.0), TypeError, "offset must be an int, not float"),
    (lambda: vux.State(bits=0.5), TypeError, "bits must be a bool, not float"),
    (lambda: vux.State(bits=2), TypeError, "bits must be a bool, not int"),
    (lambda: vux.State(fold=None), TypeError, "fold must be a bool, not NoneType"),
    (lambda: vux.analyse(b"x", bits=1), TypeError, "bits must be a bool, not int"),
    (lambda: vux.State().update(3), TypeError, "bytes-like"),
    (lambda: vux.State().merge(b"x"), TypeError, "other must be a vux.State, not bytes"),
    (lambda: vux.State() + 1, TypeError, "unsupported operand"),
    (lambda: vux.analyse_file("/etc/hostname", threads=10**20), ValueError,
     "threads must lie between 1 and 2^64 - 1"),
    (lambda: vux.analyse_file("/etc/hostname", threads=0), ValueError, "threads must lie"),
    (lambda: vux.analyse_file("/etc/hostname", threads=0.5), TypeError,
     "threads must be an int, not float"),
    (lambda: vux.analyse_file("/etc/hostname", threads=True), TypeError, "threads must be an int"),
    (lambda: vux.analyse_file("/etc/hostname", fold="yes"), TypeError, "fold must be a bool"),
    (lambda: vux.map_file("/etc/hostname", 2**64), ValueError, "block must lie between 1 and"),
    (lambda: vux.map_file("/etc/hostname", 0), ValueError, "block must lie between 1 and"),
    (lambda: vux.map_file("/etc/hostname", True), TypeError, "block must be an int, not bool"),
    (lambda: vux.map_file("/etc/hostname", 1.5), TypeError, "block must be an int, not float"),
    (lambda: vux.map_file("/etc/hostname", 10, threads=10**20), ValueError, "threads must lie"),
    (lambda: vux.map_file("/etc/hostname", 10, bits=0.5), TypeError, "bits must be a bool"),
    (lambda: vux.map_file("/etc/hostname", 10, as_array=1), TypeError, "as_array must be a bool"),
    (lambda: vux.map_file("/etc/hostname", 10, offset=-1), ValueError, "offset must lie"),
    (lambda: vux.map_file("/etc/hostname", 10, offset=2**62 + 1), ValueError,
     "offset must be at most 2^62"),
    (lambda: vux.map_file("/etc/hostname", 10, length=True), TypeError, "length must be an int"),
    (lambda: vux.map_file("/etc/hostname", blocks=0), ValueError, "blocks must lie between 1"),
    (lambda: vux.map_file("/etc/hostname"), TypeError, "needs block, blocks or both"),
    (lambda: vux.map_file("/etc/hostname", 10, progress=3), TypeError, "progress must be callable"),
    (lambda: vux.map_file(MISSING, 10), FileNotFoundError, MISSING),
    (lambda: vux.map_file(MISSING, 10, as_array=True), FileNotFoundError, MISSING),
    (lambda: vux.map_file("/", 10), IsADirectoryError, "'/'"),
    (lambda: vux.map_file(3, 10), TypeError, "int"),
]


@pytest.mark.parametrize("call,kind,fragment", ERRORS)
def test_wrong_arguments_raise_what_python_raises(call, kind, fragment):
    with pytest.raises(kind) as e:
        call()
    text = str(e.value)
    assert fragment in text
    assert "incompatible function arguments" not in text and "_map_blocks" not in text
    assert "Unable to cast" not in text


def test_state_add_leaves_other_types_to_them():
    assert vux.State().__add__(1) is NotImplemented

    class Adds:
        def __radd__(self, other):
            return "theirs"
    assert vux.State() + Adds() == "theirs"


def test_signatures_name_the_package_and_buffers():
    for method in (vux.State.__init__, vux.State.update, vux.State.merge, vux.State.from_bytes,
                   vux.State.figures):
        doc = method.__doc__
        assert "_vux" not in doc and "handle" not in doc, doc
    assert "data: Buffer" in vux.State.update.__doc__
    assert "other: vux.State" in vux.State.merge.__doc__
    assert "offset: int = 0" in vux.State.__init__.__doc__


# ---- maps of ranges, their length and their progress

def vuxmap_records(path, *args):
    records = [json.loads(l) for l in run([VUXMAP, "--format=json"] + list(args) + [path]).splitlines()]
    return records[:-1], records[-1]


# map_file's arguments, vuxmap's: the same blocks, offsets and summary.
RANGES = [
    (dict(block=1000), ["-s", "1000"]),
    (dict(block=1000, offset=12345), ["-s", "1000", "--offset=12345"]),
    (dict(block=999, offset=7, length=20000), ["-s", "999", "--offset=7", "--length=20000"]),
    (dict(blocks=7), ["-n", "7"]),
    (dict(blocks=7, offset=100, length=10001), ["-n", "7", "--offset=100", "--length=10001"]),
    (dict(block=500, blocks=9), ["-s", "500", "-n", "9"]),
    (dict(block=64, offset=10**9), ["-s", "64", "--offset=1000000000"]),
    (dict(blocks=1000000), ["-n", "1000000"]),
]


@pytest.mark.parametrize("kwargs,args", RANGES)
def test_a_range_maps_as_vuxmap_maps_it(tmp_path, kwargs, args):
    path = tmp_path / "range"
    path.write_bytes(TEXT[:30000] + seeded(30001, seed=5))
    records, summary = vuxmap_records(str(path), *args)
    blocks = vux.map_file(path, **kwargs)
    assert len(blocks) == len(records)
    got = list(blocks)
    assert [(b.offset, b.length) for b in got] == [(r["offset"], r["length"]) for r in records]
    for b, r in zip(got, records):
        same_doubles(b.figures, r)
    if records:
        same_doubles(blocks.total, summary)
    rows = vux.map_file(path, as_array=True, **kwargs)
    assert list(rows["offset"]) == [r["offset"] for r in records]
    assert np.array_equal(rows["entropy"], [r["entropy"] for r in records])


def test_progress_is_told_the_bytes_done(tmp_path):
    path = tmp_path / "progress"
    path.write_bytes(seeded(1 << 20, seed=3))
    for as_array in (False, True):
        seen = []
        got = vux.map_file(path, 4096, as_array=as_array, offset=1000, progress=seen.append)
        if not as_array:
            assert len(got) == len(list(got))
        assert seen and seen[-1] == (1 << 20) - 1000
        assert seen == sorted(seen)

    def fails(done):
        raise RuntimeError("stop")
    for as_array in (False, True):
        with pytest.raises(RuntimeError, match="stop"):
            list(vux.map_file(path, 4096, as_array=as_array, progress=fails))


def test_a_stream_has_no_length_and_its_rows_grow(tmp_path):
    path = tmp_path / "fifo"
    data = seeded(3 << 20, seed=9)
    expected = vux.map_file(_write(tmp_path / "same", data), 64, as_array=True)
    for as_array in (False, True):
        os.mkfifo(path)
        writer = threading.Thread(target=lambda: path.write_bytes(data))
        writer.start()
        try:
            got = vux.map_file(path, 64, as_array=as_array)
            if not as_array:
                with pytest.raises(TypeError, match="stream"):
                    len(got)
                got = [b.offset for b in got]
                assert got == list(expected["offset"])
            else:
                assert got.dtype == expected.dtype and got.tobytes() == expected.tobytes()
        finally:
            writer.join(timeout=60)
            os.unlink(path)
    with pytest.raises(ValueError, match="length of a stream"):
        vux.map_file("/dev/zero", blocks=4)
    rows = vux.map_file("/dev/zero", blocks=4, length=1000, as_array=True)
    assert list(rows["length"]) == [250] * 4


def _write(path, data):
    path.write_bytes(data)
    return path


def test_blocks_outlive_their_map_and_batch(tmp_path):
    # A block kept after its map is gone keeps its figures, and the blocks
    # of later batches are not written over it.
    path = tmp_path / "kept"
    path.write_bytes(seeded(200000, seed=2))
    whole = list(vux.map_file(path, 64))
    kept = whole[::97]
    figures = [b.figures for b in kept]
    del whole
    again = {b.offset: b for b in vux.map_file(path, 64)}
    for b, f in zip(kept, figures):
        assert b.figures == f == again[b.offset].figures
        assert vux.analyse(path.read_bytes()[b.offset:b.offset + b.length]) == f


def test_a_map_becomes_a_data_frame_of_its_rows(tmp_path):
    pandas = pytest.importorskip("pandas")
    path = tmp_path / "frame"
    path.write_bytes(TEXT[:5000] + bytes(700))
    rows = vux.map_file(path, 600, as_array=True)
    blocks = vux.map_file(path, 600)
    first = next(blocks)
    frame = blocks.to_pandas()
    assert isinstance(frame, pandas.DataFrame) and len(frame) == len(rows) - 1
    assert first.offset == 0 and blocks.total == vux.analyse_file(path)
    for name in vux.BLOCK_DTYPE.names:
        assert np.array_equal(frame[name].to_numpy(), rows[name][1:], equal_nan=True), name
    assert list(frame["verdict"]) == [None] * len(frame)
    judged = vux.map_file(path, 600, verdict=True).to_pandas()
    assert set(judged["verdict"]) <= {"constant", "structured", "compressed", "random"}


# map_file's edges against vuxmap --edges: block, rise, fall.
EDGE_CASES = [(500, None, None), (512, 7.0, None), (333, None, 2.0), (1000, 6.0, 1.0), (64, None, None),
              (100, 8.0, 0.0)]


@pytest.mark.parametrize("block,rise,fall", EDGE_CASES)
def test_edges_are_those_vuxmap_finds(tmp_path, block, rise, fall):
    path = tmp_path / "edges"
    # Levels that stand, waver between the thresholds and end in a short block.
    path.write_bytes(bytes(3000) + seeded(5000) + TEXT[:4000] + bytes(2000) + seeded(4040, seed=4))
    args = ["-e", "-s", str(block)] + (["--rise=%r" % rise] if rise is not None else []) + \
        (["--fall=%r" % fall] if fall is not None else [])
    records, _ = vuxmap_records(str(path), *args)
    blocks = vux.map_file(path, block)
    found = blocks.edges(rise=rise, fall=fall)
    assert [(e.edge, e.offset, e.entropy, e.p_value) for e in found] == \
        [(r["edge"], r["offset"], r["entropy"], r["p_value"]) for r in records]
    assert found[0].level == records[0]["level"]
    assert blocks.total == vux.analyse_file(path)
    for call, kind in [(lambda: blocks.edges(rise=9.0), ValueError), (lambda: blocks.edges(rise=True), TypeError),
                       (lambda: blocks.edges(rise=1.0, fall=2.0), ValueError)]:
        with pytest.raises(kind):
            call()


# ---- the picture: map_file's arguments, vuxmap's, and the blocks taken first.
PICTURES = [
    (dict(block=1000), ["-s", "1000"], 0),
    (dict(block=1000), ["-s", "1000"], 5),
    (dict(block=64), ["-s", "64"], 2000),
    (dict(block=333, bits=True), ["-s", "333", "-b"], 1),
    (dict(block=512, verdict=True), ["-s", "512", "--verdict"], 2),
    (dict(blocks=7, offset=100, length=10001), ["-n", "7", "--offset=100", "--length=10001"], 0),
    (dict(block=100, offset=10**9), ["-s", "100", "--offset=1000000000"], 0),
]


@pytest.mark.parametrize("kwargs,args,taken", PICTURES)
def test_the_picture_is_vuxmaps(tmp_path, kwargs, args, taken):
    # Levels that rise and fall, so that the edges show; the name needs
    # escaping as XML.
    path = tmp_path / "a&b <map>.bin"
    path.write_bytes(bytes(30000) + seeded(50000) + TEXT[:40000] + bytes(20000) + seeded(4040, seed=4))
    picture = tmp_path / "out.svg"
    run([VUXMAP, "-p", str(picture)] + args + [str(path)])
    expected = picture.read_text(encoding="utf-8")
    blocks = vux.map_file(str(path), **kwargs)
    for _ in range(taken):
        next(blocks)
    svg = blocks.svg()
    assert svg == expected
    # The rest was read: the map is at its end, and draws the same again.
    assert blocks.total is not None and list(blocks) == []
    assert blocks._repr_svg_() == svg
    root = ElementTree.fromstring(svg.encode("utf-8"))
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
