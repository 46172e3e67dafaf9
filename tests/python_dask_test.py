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
import pathlib
import random
import re
import signal
import subprocess
import threading

import dask
import dask.array as da
import dask.bytes
from dask.delayed import Delayed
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
    result = vux.dask._analyse(paths, blocksize=blocksize, bits=bits, fold=fold, in_pieces=in_pieces).compute()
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
    # A numpy array is taken as dask.array's reductions take it.
    assert vux.dask.analyse_array(data) == vux.analyse(data)
    assert vux.dask.analyse_array(np.arange(3)) == vux.analyse(np.arange(3))
    with pytest.raises(TypeError):
        vux.dask.analyse_array(np.array([object()], dtype=object))


@pytest.mark.parametrize("in_pieces", [True, False])
def test_a_worker_killed_while_reading_changes_nothing(client, files, tmp_path, in_pieces):
    paths, _ = files
    marker = tmp_path / "killed"
    fsspec.register_implementation("killonce", KillOnceFileSystem, clobber=True)
    urls = [f"killonce://{p}" for p in paths]
    result = vux.dask._analyse(urls, blocksize=4096, marker=str(marker), offset=16384,
                               in_pieces=in_pieces).compute()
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
        bounded(lambda: vux.dask._analyse(f"changeonce://{path}", blocksize=4096, marker=str(tmp_path / "once"),
                                          change=change, other=str(other), in_pieces=in_pieces).compute())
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
            bounded(lambda: vux.dask._analyse(paths[0], blocksize=4096, in_pieces=in_pieces).compute())
        assert f"{paths[0]}: block 2" in str(e.value)
    finally:
        client.run(dask_faults.restore_states)
    assert vux.dask.analyse(paths[0], blocksize=4096).files[0] == vux.analyse_file(paths[0])


@pytest.mark.parametrize("in_pieces", [True, False])
def test_a_task_that_fails_ends_the_analysis_naming_its_block(client, files, in_pieces):
    paths, _ = files
    fsspec.register_implementation("failat", FailAtFileSystem, clobber=True)
    with pytest.raises(OSError) as e:
        bounded(lambda: vux.dask._analyse(f"failat://{paths[0]}", blocksize=4096, offset=8192,
                                          in_pieces=in_pieces).compute())
    assert e.value.errno == errno.EIO and e.value.filename == paths[0] and "block 2" in str(e.value)


@pytest.mark.parametrize("delayed", [False, True])
def test_a_block_whose_workers_all_die_ends_the_analysis_naming_it(files, delayed):
    """A cluster of its own that gives a task up after one worker died
    running it: the block that kills every worker reading it; through
    analyse, and through client.compute of its Delayed, where the key
    of the task Dask names tells the file and block."""
    paths, _ = files
    fsspec.register_implementation("failat", FailAtFileSystem, clobber=True)
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = bounded(lambda: LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                               dashboard_address=None, silence_logs=50), START_TIMEOUT)
    try:
        with Client(cluster, timeout=START_TIMEOUT) as client:
            def run():
                if not delayed:
                    return vux.dask.analyse(f"failat://{paths[0]}", blocksize=4096, offset=12288, kill=True)
                later = vux.dask.analyse(f"failat://{paths[0]}", blocksize=4096, offset=12288, kill=True,
                                         compute=False)
                return client.compute(later).result(timeout=60)
            with pytest.raises(KilledWorker) as e:
                bounded(run)
            # The task named is one the lost worker ran or held: with no
            # failure allowed, that may be another than the block that kills.
            assert re.search(f"{re.escape(paths[0])}: blocks? \\d+", str(e.value))
    finally:
        cluster.close(timeout=30)


def test_a_delayed_analysis_is_computed_as_dask_users_do(client, files, capsys):
    """compute=False gives a Delayed of tasks named vux-read and vux-merge,
    whose compute(), client.compute and dask.persist give the Analysis of
    analyse, and whose progress distributed shows."""
    from dask.utils import key_split
    from distributed import progress, wait
    paths, joined = files
    expected = vux.dask.analyse(paths, blocksize=10007)
    delayed = vux.dask.analyse(paths, blocksize=10007, compute=False)
    assert isinstance(delayed, Delayed)
    # vux-place: the place in the join of the files after the empty one,
    # which may be a file of /proc and is read to its end.
    assert {key_split(k) for k in delayed.dask} == {"vux-read", "vux-merge", "vux-place"}
    reads = [k for k in delayed.dask if key_split(k) == "vux-read"]
    assert f"{paths[2]}: block 8" in {k[1] for k in reads}  # read_bytes cuts 100003 bytes in 9
    assert len(reads) == sum(max(1, os.path.getsize(p) // 10007) for p in paths)
    assert bounded(delayed.compute) == expected
    future = client.compute(delayed)
    assert bounded(lambda: future.result(timeout=60)) == expected
    (persisted,) = dask.persist(delayed)
    wait(persisted, timeout=60)
    assert bounded(persisted.compute) == expected
    # The same work planned again has the same keys: Dask shares it.
    assert vux.dask.analyse(paths, blocksize=10007, compute=False).key == delayed.key
    capsys.readouterr()
    future = client.compute(vux.dask.analyse(paths, blocksize=4096, bits=True, compute=False))
    bounded(lambda: progress(future, interval="10ms"))
    assert "100% Completed" in capsys.readouterr().out
    # The scheduler groups the tasks, for its dashboard and progress, by
    # these prefixes.
    prefixes = client.run_on_scheduler(lambda dask_scheduler: sorted(dask_scheduler.task_prefixes))
    assert {"vux-read", "vux-merge"} <= set(prefixes)
    assert future.result(timeout=60).total == vux.analyse_file(joined, bits=True)
    figures = vux.dask.analyse_array(da.from_array(np.arange(1000, dtype=np.uint16), chunks=99), compute=False)
    assert bounded(figures.compute) == vux.analyse(np.arange(1000, dtype=np.uint16))
    import inspect
    for function in [vux.dask.analyse, vux.dask.analyse_array]:
        assert not [p for p in inspect.signature(function).parameters if p.startswith("_")]


@pytest.mark.parametrize("via", ["dask.compute", "client.compute"])
def test_the_errors_of_a_delayed_analysis_name_the_file_and_block(client, files, tmp_path, via):
    """A task that fails, a state that cannot be read back and a file
    changed under the reading raise through compute=False as through
    analyse."""
    paths, _ = files
    fsspec.register_implementation("failat", FailAtFileSystem, clobber=True)
    fsspec.register_implementation("changeonce", ChangeOnceFileSystem, clobber=True)

    def run(delayed):
        if via == "dask.compute":
            return bounded(lambda: dask.compute(delayed)[0])
        future = client.compute(delayed)
        return bounded(lambda: future.result(timeout=60))

    with pytest.raises(OSError) as e:
        run(vux.dask.analyse(f"failat://{paths[0]}", blocksize=4096, offset=8192, compute=False))
    assert e.value.filename == paths[0] and "block 2" in str(e.value)
    client.run(dask_faults.corrupt_states_at, 8192)
    try:
        with pytest.raises(ValueError, match=f"{re.escape(paths[0])}: block 2.*cannot be read back"):
            run(vux.dask.analyse(paths[0], blocksize=4096, compute=False))
    finally:
        client.run(dask_faults.restore_states)
    path = tmp_path / "changing.bin"
    path.write_bytes(random.Random(5).randbytes(20011))
    with pytest.raises(vux.InputChangedError) as e:
        run(vux.dask.analyse(f"changeonce://{path}", blocksize=4096, marker=str(tmp_path / "once"),
                             change="grow", other=str(path), compute=False))
    assert e.value.filename == str(path) and "block" in str(e.value)


def test_an_analysis_maps_each_path_to_its_figures(client, files, monkeypatch):
    paths, joined = files
    result = vux.dask.analyse(paths, blocksize=33333)
    assert len(result) == len(paths) and list(result) == paths and list(result.keys()) == paths
    assert list(result.items()) == list(zip(paths, result.files))
    for path in paths:
        assert result[path] == vux.analyse_file(path) and path in result
    # A path as it was given: relative, or a PathLike.
    monkeypatch.chdir(os.path.dirname(paths[0]))
    assert result[os.path.basename(paths[2])] == result[paths[2]] == result[pathlib.Path(paths[2])]
    for missing in ["nope.bin", 3, None]:
        assert missing not in result
        with pytest.raises(KeyError):
            result[missing]
    assert result == vux.dask.Analysis(list(paths), list(result.files), result.total)
    assert result != vux.dask.Analysis(paths[::-1], result.files[::-1], result.total)
    with pytest.raises(ValueError):
        vux.dask.Analysis(paths, result.files[1:], result.total)
    # A path given twice is there twice.
    twice = vux.dask.analyse([paths[0], paths[0]], blocksize=None)
    assert list(twice) == [paths[0]] * 2 and len(twice) == 2 and twice.total.samples == 2 * 65536


def test_an_analysis_is_a_short_repr_and_a_data_frame(files):
    paths, _ = files
    figures = [vux.analyse_file(p) for p in paths]
    many = vux.dask.Analysis([f"/data/capture-{k:04d}.bin" for k in range(200)], figures[2:3] * 200, figures[0])
    text = repr(many)
    assert len(text) < 1000 and "200 files" in text and text.endswith("... 195 more")
    assert "/data/capture-0004.bin" in text and "/data/capture-0005.bin" not in text
    one = repr(vux.dask.Analysis(paths[1:2], figures[1:2], figures[1]))
    assert "1 file," in one and "more" not in one and "0 samples" in one
    pd = pytest.importorskip("pandas")
    frame = vux.dask.Analysis(paths, figures, figures[0]).to_pandas()
    assert isinstance(frame, pd.DataFrame) and list(frame.index) == paths and frame.index.name == "path"
    assert list(frame.columns) == list(vux.Figures._fields)
    for path, f in zip(paths, figures):
        row = frame.loc[path]
        for field, value in f._asdict().items():
            if field == "counts":
                assert list(row[field]) == list(value)
            elif value is None:
                assert row[field] is None or pd.isna(row[field])
            else:
                assert row[field] == value, field
    assert list(vux.dask.Analysis([], [], figures[1]).to_pandas().columns) == list(vux.Figures._fields)


class SizedFileSystem(fsspec.AbstractFileSystem):
    """Files of any size, none read: sized:///NAME/SIZE, for read_bytes to
    plan its blocks of."""
    protocol = "sized"

    def info(self, path, **kwargs):
        return {"name": path, "size": int(path.rsplit("/", 1)[-1]), "type": "file"}


# (bytes of the file, threads): blocksize="auto" gives one block a thread,
# or as many rounds of one a thread as blocks of AUTO_MOST take, as
# read_bytes cuts the file.
AUTO_CASES = [(4 << 30, 15), (8 << 30, 15), ((4 << 30) + 12345, 15), (8 << 30, 4), (100 << 30, 15),
              (1 << 40, 64), (64 << 20, 15), (100, 15), (3 << 30, 1), ((15 << 30) + 1, 15)]


@pytest.mark.parametrize("total,threads", AUTO_CASES)
def test_the_auto_block_size_gives_each_thread_a_block(total, threads):
    size = vux.dask._auto_blocksize(total, threads)
    assert vux.dask.AUTO_LEAST <= size <= vux.dask.AUTO_MOST and size % 4096 == 0
    fsspec.register_implementation("sized", SizedFileSystem, clobber=True)
    _, blocks = dask.bytes.read_bytes(f"sized:///file/{total}", blocksize=size, sample=False)
    count = len(blocks[0])
    if total >= threads * vux.dask.AUTO_LEAST:
        assert count % threads == 0 and total / count <= vux.dask.AUTO_MOST
        assert count // threads == -(-total // (threads * vux.dask.AUTO_MOST))
    else:
        assert size == vux.dask.AUTO_LEAST and count == max(1, total // size)


def test_the_auto_block_size_follows_the_cluster(client, files, monkeypatch):
    from dask.utils import key_split
    paths, joined = files
    monkeypatch.setattr(vux.dask, "AUTO_LEAST", 4096)
    delayed = vux.dask.analyse(joined, compute=False)
    assert len([k for k in delayed.dask if key_split(k) == "vux-read"]) == 2  # two workers of a thread
    assert bounded(delayed.compute).files[0] == vux.analyse_file(joined)
    with dask.config.set(scheduler="sync"):
        assert len([k for k in vux.dask.analyse(joined, compute=False).dask if key_split(k) == "vux-read"]) == 1


NGINX = "/usr/sbin/nginx"


@pytest.fixture(scope="module")
def web(tmp_path_factory):
    """nginx serving a folder of its own on a free loopback port, in one
    process (no master, so no user to switch to), every path of it in a
    folder of the test's: (folder, base URL, its log of each request's
    status and range). Stopped at the end."""
    if not os.path.exists(NGINX):
        pytest.skip("no nginx (nginx-light)")
    pytest.importorskip("aiohttp")
    pytest.importorskip("fsspec.implementations.http")
    import socket
    import time
    prefix = tmp_path_factory.mktemp("nginx")
    www = prefix / "www"
    www.mkdir()
    for attempt in range(5):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        temp = "".join(f"{kind}_temp_path {prefix / kind};\n"
                       for kind in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])
        (prefix / "nginx.conf").write_text(f"""
daemon off;
master_process off;
worker_processes 1;
pid {prefix / "nginx.pid"};
error_log {prefix / "error.log"} warn;
events {{ worker_connections 64; }}
http {{
    log_format ranges "$status $http_range";
    access_log {prefix / "access.log"} ranges;
    {temp}
    server {{
        listen 127.0.0.1:{port};
        root {www};
    }}
}}
""")
        server = subprocess.Popen([NGINX, "-p", str(prefix), "-c", str(prefix / "nginx.conf"),
                                   "-e", str(prefix / "error.log")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        up = False
        while time.monotonic() < deadline and server.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                up = True
                break
            except OSError:
                time.sleep(0.05)
        if up:
            break
        server.kill()
        server.wait(timeout=10)
        # Another process took the port in between: try another.
    else:
        pytest.fail(f"nginx did not start: {(prefix / 'error.log').read_text()}")
    try:
        yield www, f"http://127.0.0.1:{port}", prefix / "access.log"
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=10)


@pytest.mark.parametrize("blocksize", [10007, "auto", None])
def test_files_over_http_are_vuxs_figures(client, files, web, blocksize):
    """Files served by a web server that serves ranges, read through
    fsspec's http file system by the cluster's workers."""
    paths, joined = files
    www, base, log = web
    served = []
    for k, path in enumerate(paths + [joined]):
        if os.path.getsize(path):
            (www / f"f{k}.bin").write_bytes(open(path, "rb").read())
            served.append((f"{base}/f{k}.bin", path))
    urls = [url for url, _ in served[:-1]]
    result = bounded(lambda: vux.dask.analyse(urls, blocksize=blocksize))
    assert list(result) == urls
    for url, path in served[:-1]:
        assert result[url] == vux.analyse_file(path)
        assert terse_line(result[url]) == vux_terse(path)
    assert result.total == vux.analyse_file(served[-1][1])
    assert terse_line(result.total) == vux_terse(served[-1][1])
    if blocksize == 10007:
        assert re.search(r"^206 bytes=[1-9]\d*-", log.read_text(), re.M), "no block read by a range"


def test_a_file_changed_on_the_web_server_raises_naming_it(client, web):
    """A file rewritten on the server between the planning and the reading,
    of the same size: its ETag tells."""
    www, base, _ = web
    page = www / "changing.bin"
    page.write_bytes(random.Random(8).randbytes(30011))
    os.utime(page, (1_000_000_000, 1_000_000_000))
    delayed = vux.dask.analyse(f"{base}/changing.bin", blocksize=4096, compute=False)
    page.write_bytes(random.Random(9).randbytes(30011))
    with pytest.raises(vux.InputChangedError) as e:
        bounded(delayed.compute)
    assert e.value.filename == f"{base}/changing.bin" and "ETag" in str(e.value)
