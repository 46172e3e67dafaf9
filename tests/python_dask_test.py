"""vux.dask on a real distributed.LocalCluster of worker processes, so that
the states travel between processes as pickles: the figures of every file
and of the files joined equal vux -t's digit for digit and the module's
doubles exactly, for block sizes that do and do not divide the files, byte
and bit mode, fold, and a worker killed while it reads a block.

Run by ctest with PYTHONPATH at the built package and this directory, and
VUX naming the program:  python3 -m pytest tests/python_dask_test.py
"""
import errno
import faulthandler
import os
import random
import re
import signal
import subprocess
import threading

import dask
import dask.array as da
import dask.bytes
import fsspec
import numpy as np
import pytest
from distributed import Client, KilledWorker, LocalCluster

import vux
import vux.dask

import dask_faults
from dask_faults import ChangeOnceFileSystem, FailAtFileSystem, KillOnceFileSystem

VUX = os.environ["VUX"]
# A cluster that does not start, or a run that hangs, ends the whole run with
# its stack, well inside ctest's limit.
faulthandler.dump_traceback_later(400, exit=True)
START_TIMEOUT = 60
# Each test within a limit of its own, which ends a wait that would last for
# ever (on a Dask future, a queue, a reader) with an exception where it
# waits, so that the test fails and the others still run. A test takes two
# seconds or less; once one has hung the others get less time, so that
# all of them together stay within the limit above.
TEST_LIMIT = 30
LIMIT_AFTER_A_HANG = 5
hung = []


@pytest.fixture(autouse=True)
def time_limit(request):
    limit = LIMIT_AFTER_A_HANG if hung else TEST_LIMIT

    def expire(signum, frame):
        hung.append(request.node.name)
        raise TimeoutError(f"{request.node.name} still waiting after {limit} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(limit)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def bounded(call, timeout=120):
    """call() on a thread of its own: what it returns, or what it raises,
    within the timeout; a call that waits longer fails the test."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except BaseException as e:  # handed to the test's thread
            out["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout)
    if thread.is_alive():
        pytest.fail(f"still waiting after {timeout} s")
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.fixture(scope="module")
def client():
    """Two worker processes of one thread each, started within the timeout."""
    made = {}

    def start():
        made["cluster"] = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
        made["client"] = Client(made["cluster"], timeout=START_TIMEOUT)

    starter = threading.Thread(target=start, daemon=True)
    starter.start()
    starter.join(START_TIMEOUT)
    if "client" not in made:
        pytest.fail(f"the LocalCluster did not start within {START_TIMEOUT} s")
    made["client"].wait_for_workers(2, timeout=START_TIMEOUT)
    yield made["client"]
    made["client"].close(timeout=30)
    made["cluster"].close(timeout=30)


def vux_terse(path, bits=False, fold=False):
    flags = "-" + ("b" if bits else "") + ("f" if fold else "") + "t"
    r = subprocess.run([VUX, flags, path], capture_output=True, timeout=60, check=True)
    return r.stdout.decode().splitlines()[1]


def terse_line(f):
    def text(v):
        return "%f" % (-100000.0 if v is None else v)
    return ",".join(["1", str(f.samples)] + [text(v) for v in (
        f.entropy, f.chi_square, f.mean, f.monte_carlo_pi, f.serial_correlation)])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Files of sizes that are and are not multiples of the Monte Carlo
    point, one empty, one of text with capitals for fold; and all of them
    joined in order."""
    folder = tmp_path_factory.mktemp("dask")
    rng = random.Random(20)
    contents = [rng.randbytes(65536), b"", rng.randbytes(100003),
                b"".join(b"Line %d of The Text\n" % k for k in range(4001))]
    paths = []
    for k, data in enumerate(contents):
        path = folder / f"part{k}.bin"
        path.write_bytes(data)
        paths.append(str(path))
    joined = folder / "joined"
    joined.write_bytes(b"".join(contents))
    return paths, str(joined)


# blocksize, bits, fold: 4096 divides the first file, the others do not.
CASES = [(4096, False, False), (10007, False, False), (1001, True, False), (33333, False, True),
         ("1MiB", True, True)]


# Each block read by the task that counts it, and from read_bytes' own tasks.
@pytest.mark.parametrize("in_pieces", [True, False])
@pytest.mark.parametrize("blocksize,bits,fold", CASES)
def test_files_and_their_join_are_vuxs_figures(client, files, blocksize, bits, fold, in_pieces):
    paths, joined = files
    result = vux.dask.analyse(paths, blocksize=blocksize, bits=bits, fold=fold, _in_pieces=in_pieces)
    assert result.paths == paths and len(result.files) == len(paths)
    for path, figures in zip(paths, result.files):
        assert figures == vux.analyse_file(path, bits=bits, fold=fold)
        if os.path.getsize(path):
            assert terse_line(figures) == vux_terse(path, bits, fold)
        else:
            assert figures.samples == 0 and figures.entropy is None
    assert result.total == vux.analyse_file(joined, bits=bits, fold=fold)
    assert terse_line(result.total) == vux_terse(joined, bits, fold)


@pytest.mark.parametrize("blocksize", [10007, None])
def test_blocks_read_in_pieces_of_any_size(client, files, monkeypatch, blocksize):
    paths, joined = files
    monkeypatch.setattr(vux.dask, "PIECE_SIZE", 1001)  # the tasks take it as they are made
    result = vux.dask.analyse(paths, blocksize=blocksize)
    assert result.files == [vux.analyse_file(p) for p in paths]
    assert result.total == vux.analyse_file(joined)


@pytest.mark.parametrize("blocksize,bits", [(10007, False), (33333, True), (65536, False)])
def test_blocks_read_in_parts_side_by_side(client, files, monkeypatch, blocksize, bits):
    paths, joined = files
    # Parts of a few thousand bytes, pieces that cut across them; the tasks
    # take the settings as they are made.
    monkeypatch.setattr(vux.dask, "READERS_PER_BLOCK", 3)
    monkeypatch.setattr(vux.dask, "LEAST_PART", 1000)
    monkeypatch.setattr(vux.dask, "PIECE_SIZE", 777)
    _, blocks = dask.bytes.read_bytes(paths[0], blocksize=blocksize, sample=False)
    task = vux.dask._block_task(blocks[0][0], 0, bits, False, True)
    assert dict(task.dask)[task.key][-3:] == (777, 3, 1000)
    result = vux.dask.analyse(paths, blocksize=blocksize, bits=bits)
    assert result.files == [vux.analyse_file(p, bits=bits) for p in paths]
    assert result.total == vux.analyse_file(joined, bits=bits)


def test_a_block_is_read_in_the_parts_asked_for(files, monkeypatch):
    paths, _ = files
    path = paths[2]
    size = os.path.getsize(path)
    seen = []
    real = vux.dask._part_states

    def counted(lazy_file, offset, length, *rest):
        seen.append((offset, length))
        return real(lazy_file, offset, length, *rest)

    monkeypatch.setattr(vux.dask, "_part_states", counted)
    opened = fsspec.core.OpenFile(fsspec.filesystem("file"), path)
    for readers, least, parts in [(3, 1000, 3), (4, size // 2, 2), (4, size + 1, 1), (1, 1000, 1)]:
        seen.clear()
        own, _ = vux.dask._block_states_read(opened, 0, size, 0, False, False, 4096,
                                             readers=readers, least_part=least)
        assert len(seen) == parts, (readers, least)
        assert [o for o, _ in seen] == sorted(o for o, _ in seen) and seen[0][0] == 0
        assert all(a + n == b for (a, n), (b, _) in zip(seen, seen[1:])) and sum(n for _, n in seen) == size
        assert own.figures() == vux.analyse_file(path)


class ShortFirstPart:
    """An OpenFile whose reading from offset 0 ends after `cut` bytes,
    where a later part still reads on: a file that changed under the
    reading. The states must stop where the first part stopped."""

    def __init__(self, data, cut):
        self.data, self.cut = data, cut

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def seek(self, offset):
        self.start = self.at = offset

    def read(self, n):
        end = min(len(self.data), self.at + n)
        if self.start == 0:
            end = min(end, self.cut)
        piece = self.data[self.at:end]
        self.at += len(piece)
        return piece


def test_a_block_cut_short_ends_with_the_part_that_ends_early(files):
    """A file that shrank after read_bytes planned its blocks: the parts
    after the end read nothing and the states stop where the bytes do, so
    that analyse's check of the length finds them short."""
    paths, _ = files
    path = paths[2]
    size = os.path.getsize(path)
    opened = fsspec.core.OpenFile(fsspec.filesystem("file"), path)
    for planned in [size + 1, size + 5000, 3 * size]:
        own, joined = vux.dask._block_states_read(opened, 0, planned, 0, False, False, 4096,
                                                   readers=4, least_part=1000)
        assert own.length == size and joined.length == size
        assert own.figures() == vux.analyse_file(path)
    # A first part that ends early, before parts that read on: the states
    # are those of the bytes up to where it ended.
    data = open(path, "rb").read()
    own, joined = vux.dask._block_states_read(ShortFirstPart(data, 700), 0, size, 0, False, False, 256,
                                              readers=4, least_part=1000)
    expected = vux.State()
    expected.update(data[:700])
    assert own == expected and joined.length == 700
    # A block begun inside the file, in parts, is the state of its bytes.
    own, _ = vux.dask._block_states_read(opened, 1001, size - 1001, 1001, False, False, 4096,
                                         readers=4, least_part=1000)
    expected = vux.State(offset=1001)
    with open(path, "rb") as f:
        expected.update(f.read()[1001:])
    assert own == expected


def test_a_glob_reads_the_files_in_order(client, files):
    paths, _ = files
    folder = os.path.dirname(paths[0])
    result = vux.dask.analyse(os.path.join(folder, "part*.bin"), blocksize=50000)
    assert result.paths == sorted(paths)
    assert result.files == [vux.analyse_file(p) for p in sorted(paths)]


def test_an_array_is_its_flattened_bytes(client):
    data = np.frombuffer(random.Random(4).randbytes(300 * 1001), np.uint8).reshape(300, 1001)
    for chunks in [(300, 1001), (37, 1001), (41, 200), (150, 77)]:
        x = da.from_array(data, chunks=chunks)
        assert vux.dask.analyse_array(x) == vux.analyse(data), chunks
        assert vux.dask.analyse_array(x, bits=True) == vux.analyse(data, bits=True)
    wide = da.from_array(data.view(np.uint8).reshape(-1)[:300000].view(np.uint32), chunks=4999)
    assert vux.dask.analyse_array(wide) == vux.analyse(data.reshape(-1)[:300000])


@pytest.mark.parametrize("in_pieces", [True, False])
def test_a_worker_killed_while_reading_changes_nothing(client, files, tmp_path, in_pieces):
    paths, _ = files
    marker = tmp_path / "killed"
    fsspec.register_implementation("killonce", KillOnceFileSystem, clobber=True)
    urls = [f"killonce://{p}" for p in paths]
    result = vux.dask.analyse(urls, blocksize=4096, marker=str(marker), offset=16384,
                              _in_pieces=in_pieces)
    assert marker.exists(), "no worker read the block that kills"
    assert result.files == [vux.analyse_file(p) for p in paths]
    client.wait_for_workers(2, timeout=START_TIMEOUT)


@pytest.mark.parametrize("in_pieces", [True, False])
@pytest.mark.parametrize("change,size", [("grow", 20011), ("grow", 0), ("shrink", 20011), ("rewrite", 20011),
                                         ("replace", 20011)])
def test_a_file_changed_under_the_reading_raises_naming_it(client, tmp_path, change, size, in_pieces):
    """The first task to open the file changes it first, so that at least
    that task reads a file other than the one listed: one that grew,
    shrank, was rewritten or is another file renamed over it (of the same
    size, so only its inode tells)."""
    path = tmp_path / "changing.bin"
    path.write_bytes(random.Random(size).randbytes(size))
    other = tmp_path / "other.bin"
    other.write_bytes(random.Random(1).randbytes(size))
    fsspec.register_implementation("changeonce", ChangeOnceFileSystem, clobber=True)
    with pytest.raises(vux.InputChangedError) as e:
        bounded(lambda: vux.dask.analyse(f"changeonce://{path}", blocksize=4096, marker=str(tmp_path / "once"),
                                         change=change, other=str(other), _in_pieces=in_pieces))
    assert e.value.filename == str(path) and "block" in str(e.value)


def test_files_without_a_size_in_advance(client, tmp_path):
    """/proc reads whole, by one task, in its place among other files; a
    FIFO and a device, which no task could read again, are refused."""
    data = random.Random(3).randbytes(10007)
    path = tmp_path / "after"
    path.write_bytes(data)
    with open("/proc/version", "rb") as f:
        version = f.read()
    result = bounded(lambda: vux.dask.analyse(["/proc/version", str(path), "/proc/version"], blocksize=1000))
    assert result.files[0] == vux.analyse(version) and result.files[1] == vux.analyse(data)
    assert result.total == vux.analyse(version + data + version)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for refused, kind in [(fifo, "FIFO"), ("/dev/zero", "character device")]:
        with pytest.raises(ValueError, match=kind):
            vux.dask.analyse(str(refused))
    with pytest.raises(IsADirectoryError):
        vux.dask.analyse(str(tmp_path))


def test_options_that_cut_or_change_the_bytes_are_refused(files):
    paths, _ = files
    for option in [{"delimiter": b"\n"}, {"not_zero": True}, {"compression": "gzip"},
                   {"compression": "infer"}]:
        with pytest.raises(ValueError, match=next(iter(option))):
            vux.dask.analyse(paths[0], blocksize=4096, **option)
    assert vux.dask.analyse(paths[0], blocksize=None, compression=None, delimiter=None).files[0] == \
        vux.analyse_file(paths[0])


def test_a_file_of_another_file_system_is_known_by_its_info(tmp_path):
    """What fsspec's info() gives of a file elsewhere (here its size and
    when it was made) marks the file that was listed."""
    fs = fsspec.filesystem("memory")
    fs.pipe("/vux/piece", b"abc" * 1000)
    listed = vux.dask._list(fs, "/vux/piece")
    assert dict(listed.identity)["size"] == 3000
    listed.check()
    with dask.config.set(scheduler="sync"):
        assert vux.dask.analyse("memory:///vux/piece", blocksize=1000).total == vux.analyse(b"abc" * 1000)
    fs.pipe("/vux/piece", b"abc" * 1001)
    with pytest.raises(vux.InputChangedError, match="size"):
        listed.check()


@pytest.mark.parametrize("in_pieces", [True, False])
def test_a_state_that_cannot_be_read_back_ends_the_analysis(client, files, in_pieces):
    """A worker that gives a block's state whose bytes fail their checksum:
    the analysis raises, naming the file and the block, where it had waited
    for ever on a state that failed to unpickle."""
    paths, _ = files
    client.run(dask_faults.corrupt_states_at, 8192)
    try:
        with pytest.raises(ValueError, match="cannot be read back") as e:
            bounded(lambda: vux.dask.analyse(paths[0], blocksize=4096, _in_pieces=in_pieces))
        assert f"{paths[0]}: block 2" in str(e.value)
    finally:
        client.run(dask_faults.restore_states)
    assert vux.dask.analyse(paths[0], blocksize=4096).files[0] == vux.analyse_file(paths[0])


@pytest.mark.parametrize("in_pieces", [True, False])
def test_a_task_that_fails_ends_the_analysis_naming_its_block(client, files, in_pieces):
    paths, _ = files
    fsspec.register_implementation("failat", FailAtFileSystem, clobber=True)
    with pytest.raises(OSError) as e:
        bounded(lambda: vux.dask.analyse(f"failat://{paths[0]}", blocksize=4096, offset=8192,
                                         _in_pieces=in_pieces))
    assert e.value.errno == errno.EIO and e.value.filename == paths[0] and "block 2" in str(e.value)


def test_a_block_whose_workers_all_die_ends_the_analysis_naming_it(files):
    """A cluster of its own that gives a task up after one worker died
    running it: the block that kills every worker reading it."""
    paths, _ = files
    fsspec.register_implementation("failat", FailAtFileSystem, clobber=True)
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = bounded(lambda: LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                               dashboard_address=None, silence_logs=50), START_TIMEOUT)
    try:
        with Client(cluster, timeout=START_TIMEOUT):
            with pytest.raises(KilledWorker) as e:
                bounded(lambda: vux.dask.analyse(f"failat://{paths[0]}", blocksize=4096, offset=12288,
                                                 kill=True))
            # The task named is one the lost worker ran or held: with no
            # failure allowed, that may be another than the block that kills.
            assert re.search(f"{re.escape(paths[0])}: blocks? \\d+", str(e.value))
    finally:
        cluster.close(timeout=30)
