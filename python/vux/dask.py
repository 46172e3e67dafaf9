"""vux on Dask: the figures of files and arrays too large for one machine.

Every block is read and analysed on the worker that reads it, as a vux.State
begun at the block's offset; the states, a few KiB each, are merged in order
by a tree reduction, and the figures equal those of vux for the same bytes,
to the last digit. The work is one Dask graph, whose last task merges the
states of the whole files into that of all of them and gives the Analysis:
analyse computes it on Dask's current scheduler (a distributed.Client made
beforehand is used), or with compute=False hands it back as a Delayed.
"""
import concurrent.futures
import copy
import errno
import os
import re
import stat
from dataclasses import dataclass
from collections.abc import Mapping
from typing import List, Optional, Tuple

import dask
import dask.local
from dask.base import tokenize
from dask.bytes import read_bytes
from dask.bytes.core import read_block_from_file
from fsspec.core import OpenFile
from dask.utils import parse_bytes
import fsspec
from fsspec.implementations.local import LocalFileSystem

from . import Figures, InputChangedError, State, _vux

__all__ = ["Analysis", "analyse", "analyse_array"]

# States merged by one task of the reduction.
SPLIT_EVERY = 8


@dataclass(frozen=True)
class Analysis(Mapping):
    """The result of analyse: a mapping of each file's path to its Figures,
    in the order read, and total, the Figures of all of them joined in that
    order into one input. paths and files are the paths and the Figures as
    lists. A path given twice is read twice, and counted twice in total;
    it is then in paths, and in the iteration, as often."""
    paths: List[str]
    files: List[Figures]
    total: Figures

    def __post_init__(self):
        if len(self.paths) != len(self.files):
            raise ValueError(f"{len(self.paths)} paths and {len(self.files)} figures")

    def __getitem__(self, path):
        """The Figures of the file at path, as analyse listed it or as it
        was given (a relative local path, a URL)."""
        index = self._index()
        key = os.fspath(path) if isinstance(path, (str, os.PathLike)) else path
        if key not in index and isinstance(key, str):
            try:
                key = fsspec.core.strip_protocol(key)
            except Exception:
                pass
        try:
            return self.files[index[key]]
        except (KeyError, TypeError):
            raise KeyError(path) from None

    def _index(self):
        index = self.__dict__.get("_by_path")
        if index is None:
            index = {}
            for k, path in enumerate(self.paths):
                index.setdefault(path, k)
            object.__setattr__(self, "_by_path", index)
        return index

    def __iter__(self):
        return iter(self.paths)

    def __len__(self):
        return len(self.paths)

    def __contains__(self, path):
        try:
            self[path]
        except KeyError:
            return False
        return True

    def to_pandas(self):
        """A pandas DataFrame of a row per file, indexed by path, whose
        columns are the fields of Figures (counts a numpy array in each
        row). Needs pandas."""
        import pandas as pd
        rows = [f._asdict() for f in self.files]
        return pd.DataFrame(rows, index=pd.Index(self.paths, name="path"),
                            columns=list(Figures._fields) if not rows else None)

    def __repr__(self):
        lines = [f"vux.dask.Analysis of {len(self.paths)} file{'' if len(self.paths) == 1 else 's'}, "
                 f"total: {_brief(self.total)}"]
        lines += [f"  {path}: {_brief(f)}" for path, f in zip(self.paths[:REPR_FILES], self.files)]
        if len(self.paths) > REPR_FILES:
            lines.append(f"  ... {len(self.paths) - REPR_FILES} more")
        return "\n".join(lines)

    # The dataclass' own equality (paths, files and total), not Mapping's
    # (the pairs alone); unhashable, as its lists are.
    __hash__ = None  # type: ignore


# The files shown by repr(Analysis), before "... N more".
REPR_FILES = 5


def _brief(f):
    if not f.samples:
        return "0 samples"
    return (f"{f.samples} samples, entropy {f.entropy:.6f}, chi-square {f.chi_square:.2f}, "
            f"mean {f.mean:.4f}")


# A piece of the work travels between workers, and back to the caller, as a
# tuple (label, state in its file, state in the join) whose states are the
# bytes of State.to_bytes: bytes unpickle whatever they hold, and the task
# that merges them reads them back itself, so that a state that cannot be
# read back fails that task, naming the blocks, where a pickle that fails to
# load on the worker that fetches it would leave the computation waiting
# for it for ever. A label is (name, first block, last block), the blocks
# counted from 0 in their file.


def _label_text(label):
    name, first, last = label
    return f"{name}: block {first}" if first == last else f"{name}: blocks {first} to {last}"


def _piece(label, own, joined):
    return label, own.to_bytes(), joined.to_bytes()


def _failed(label, e):
    """e again, its text naming the blocks of label; of the same type where
    that type takes a text alone, else a RuntimeError."""
    where = _label_text(label)
    if isinstance(e, OSError):
        text = f"{e.strerror or e} ({where})"
        if isinstance(e, InputChangedError):
            return InputChangedError(e.errno, text, e.filename if e.filename is not None else label[0])
        return OSError(e.errno, text, e.filename if e.filename is not None else label[0])
    text = f"{where}: {type(e).__name__}: {e}"
    try:
        again = type(e)(text)
        if str(again) == text:
            return again
    except Exception:
        pass
    return RuntimeError(text)


def _states_of(piece):
    label, own, joined = piece
    try:
        return State.from_bytes(own), State.from_bytes(joined)
    except ValueError as e:
        raise ValueError(f"{_label_text(label)}: the state its task gave cannot be read back ({e})") from None


def _merged(*pieces):
    """Consecutive pieces of one file, merged in order into one piece."""
    own, joined = _states_of(pieces[0])
    label = pieces[0][0]
    for piece in pieces[1:]:
        next_own, next_joined = _states_of(piece)
        try:
            own, joined = own + next_own, joined + next_joined
        except ValueError as e:
            raise _failed((label[0], label[1], piece[0][2]), e) from None
    return _piece((label[0], label[1], pieces[-1][0][2]), own, joined)


def _key(kind, label, *parts):
    """The key of a task: (vux-KIND-token, the file and blocks it does), so
    that Dask shows the tasks as vux-read, vux-merge, ... and an error Dask
    raises of a task (a worker lost) names the file and blocks."""
    return (f"vux-{kind}-{tokenize(kind, label, *parts)}", _label_text(label))


def _reduce(pieces, labels):
    """The pieces merged in order, a task for every SPLIT_EVERY of them;
    labels are those of the pieces."""
    while len(pieces) > 1:
        merged, merged_labels = [], []
        for k in range(0, len(pieces), SPLIT_EVERY):
            group, group_labels = pieces[k:k + SPLIT_EVERY], labels[k:k + SPLIT_EVERY]
            if len(group) == 1:
                merged.append(group[0])
                merged_labels.append(group_labels[0])
                continue
            label = (group_labels[0][0], group_labels[0][1], group_labels[-1][2])
            merged.append(dask.delayed(_merged, pure=True)(
                *group, dask_key_name=_key("merge", label, *(t.key for t in group))))
            merged_labels.append(label)
        pieces, labels = merged, merged_labels
    return pieces[0]


# ---------------------------------------------------------------- the files as listed

# What fsspec's info() may tell of a file on a file system other than the
# local one that changes when its bytes do: each is compared where present.
_REMOTE_IDENTITY = ("size", "mtime", "modified", "updated", "modificationTime", "LastModified",
                    "last_modified", "created", "ETag", "etag", "VersionId", "version_id", "generation",
                    "md5Hash", "crc32c", "checksum", "Content-MD5", "Digest")


def _local_identity(st):
    return (("dev", st.st_dev), ("ino", st.st_ino), ("size", st.st_size), ("mtime_ns", st.st_mtime_ns))


def _describe(then, now):
    then, now = dict(then), dict(now)
    changed = [f"{k} {then.get(k)!r} then {now.get(k)!r}" for k in then if then.get(k) != now.get(k)]
    return ", ".join(changed)


@dataclass(frozen=True)
class _Listed:
    """A file as analyse listed it: its file system, path and what made it
    that file then (device, inode, size and modification time of a local
    file; what info() gives of any other). Every task that reads the file
    checks that the file it reads is still that one."""
    fs: object
    path: str
    identity: Tuple[Tuple[str, object], ...]
    size: Optional[int]  # None: not known before the file is read

    def now(self, f=None):
        """What makes the file what it is now: that of the file open as f
        where a local f has a descriptor, else that of the path."""
        if isinstance(self.fs, LocalFileSystem):
            if f is not None:
                try:
                    return _local_identity(os.fstat(f.fileno()))
                except (AttributeError, OSError, ValueError):
                    pass
            return _local_identity(os.stat(self.path))
        if hasattr(self.fs, "invalidate_cache"):
            self.fs.invalidate_cache(self.path)
        info = self.fs.info(self.path)
        return tuple((k, info[k]) for k in _REMOTE_IDENTITY if k in info)

    def check(self, f=None):
        now = self.now(f)
        if now != self.identity:
            raise InputChangedError(errno.EIO, "the file is not the one listed when the work was planned: it "
                                    f"changed, grew, shrank or was replaced ({_describe(self.identity, now)})",
                                    self.path)


_KINDS = [(stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
          (stat.S_ISSOCK, "a socket")]


def _list(fs, path):
    """The _Listed of path; a directory raises IsADirectoryError, and a
    file that is not a regular file (a FIFO, a device) ValueError: it has
    no size to cut into blocks, and could not be read again by a task run
    once more. A regular file of size 0 may be a file whose size is not
    known in advance (those of /proc): it is read whole by one task."""
    if isinstance(fs, LocalFileSystem):
        st = os.stat(path)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(st.st_mode):
            kind = next((name for test, name in _KINDS if test(st.st_mode)), "not a regular file")
            raise ValueError(f"{path} is {kind}, which vux.dask cannot cut into blocks "
                             "(vux.analyse_file reads it)")
        return _Listed(fs, path, _local_identity(st), st.st_size or None)
    info = fs.info(path)
    if info.get("type") == "directory":
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if info.get("type") not in (None, "file"):
        raise ValueError(f"{path} is not a regular file ({info.get('type')}), which vux.dask cannot cut "
                         "into blocks")
    return _Listed(fs, path, tuple((k, info[k]) for k in _REMOTE_IDENTITY if k in info), info.get("size") or None)


def _block_states(data, offset, joined_offset, bits, fold):
    return _vux._piece_states(data, offset, joined_offset, bits, fold)


# A block is read in pieces of this size into one buffer, rather than into
# a bytes object of the whole block: a fresh block-sized buffer costs more
# to fill than the counting of it, and smaller pieces give Python a larger
# share (bench/measurements.md).
PIECE_SIZE = 1 << 20


# A block is read by up to this many threads of its task at once, each a
# part of at least LEAST_PART bytes through a file object of its own. The
# counting gives the GIL back, so the parts run side by side; a block that
# a worker reads while the others have finished (16 blocks on 15 workers,
# say) then takes a fraction of the time, where the whole run would wait on
# it. While every worker is busy the threads only take turns.
READERS_PER_BLOCK = 4
LEAST_PART = 16 << 20


def _part_states(lazy_file, offset, length, joined_offset, bits, fold, piece_size, listed=None):
    """The states of length bytes at offset (to the end where length is
    None), read as read_bytes' own task would read them (a copy of its
    OpenFile, a seek, then the bytes), a piece at a time. A file that ends
    early gives a shorter state. With listed, the file open is checked to
    be the one listed before the first byte is read and after the last."""
    own = State(bits=bits, fold=fold, offset=offset)
    joined = State(bits=bits, fold=fold, offset=joined_offset)
    buffer = memoryview(bytearray(piece_size if length is None else min(piece_size, max(length, 1))))
    at = 0
    with copy.copy(lazy_file) as f:
        if listed is not None:
            listed.check(f)
        f.seek(offset)
        while length is None or at < length:
            want = len(buffer) if length is None else min(len(buffer), length - at)
            if hasattr(f, "readinto"):
                n = f.readinto(buffer[:want])
                piece = buffer[:n]
            else:
                piece = f.read(want)
                n = len(piece)
            if not n:
                break
            a, b = _vux._piece_states(piece, offset + at, joined_offset + at, bits, fold)
            own.merge(a)
            joined.merge(b)
            at += n
        if listed is not None:
            listed.check(f)
    return own, joined


def _block_states_read(lazy_file, offset, length, joined_offset, bits, fold, piece_size,
                       readers=READERS_PER_BLOCK, least_part=LEAST_PART, listed=None):
    """The states of a block, read in up to `readers` parts side by side
    and merged in order. Where a part ends early, the file has shrunk: the
    states end with that part, and the check of each file's length finds
    them short. With listed, every part checks that it reads the file
    listed."""
    parts = 1 if length is None else max(1, min(readers, length // max(least_part, 1)))
    if parts == 1:
        return _part_states(lazy_file, offset, length, joined_offset, bits, fold, piece_size, listed)
    cuts = [offset + length * k // parts for k in range(parts + 1)]

    def read_part(k):
        return _part_states(lazy_file, cuts[k], cuts[k + 1] - cuts[k], joined_offset + cuts[k] - offset,
                            bits, fold, piece_size, listed)

    with concurrent.futures.ThreadPoolExecutor(max_workers=parts) as pool:
        states = list(pool.map(read_part, range(parts)))
    own, joined = states[0]
    for k in range(1, parts):
        if own.length < cuts[k] - offset:
            break
        own, joined = own + states[k][0], joined + states[k][1]
    return own, joined


def _read_task(label, listed, lazy_file, offset, length, joined_offset, bits, fold, piece_size, readers,
               least_part):
    """The piece of a block read by its own task, checked to be of the
    file listed and of the length planned."""
    try:
        own, joined = _block_states_read(lazy_file, offset, length, joined_offset, bits, fold, piece_size,
                                         readers, least_part, listed)
        if length is not None and own.length != length:
            raise InputChangedError(errno.EIO, f"{own.length} bytes read of the {length} planned: the file "
                                    "changed while it was read", listed.path)
        return _piece(label, own, joined)
    except Exception as e:
        raise _failed(label, e) from None


class _BlockRead:
    """read_bytes' own task of a block, to be run inside the task that
    counts the block: its failure is then that task's, which names the
    block, and the file is checked before and after it. Dask sees an
    opaque value, named by the block's key, not a graph to run itself."""

    def __init__(self, block):
        self.graph = dict(block.__dask_graph__())
        self.key = block.key

    def __dask_tokenize__(self):
        return self.key

    def read(self):
        return dask.local.get_sync(self.graph, self.key)


def _bytes_task(label, listed, block, offset, length, joined_offset, bits, fold):
    """The piece of a block whose bytes read_bytes' own task reads, run
    here: the file is checked by its path before and after, and the bytes'
    length against the plan."""
    try:
        if listed is not None:
            listed.check()
        data = block.read()
        if listed is not None:
            listed.check()
        if length is not None and len(data) != length:
            raise InputChangedError(errno.EIO, f"{len(data)} bytes read of the {length} planned: the file "
                                    "changed while it was read", listed.path)
        return _piece(label, *_block_states(data, offset, joined_offset, bits, fold))
    except Exception as e:
        raise _failed(label, e) from None


def _read_plan(block):
    """(OpenFile, offset, length) of a block as read_bytes plans to read it,
    or None when its task is not the one this Dask makes (then the block's
    bytes are taken as read_bytes reads them)."""
    try:
        task = dict(block.dask)[block.key]
    except (KeyError, TypeError):
        return None
    if (isinstance(task, tuple) and len(task) == 5 and task[0] is read_block_from_file
            and isinstance(task[1], OpenFile) and task[4] is None):
        return task[1], task[2], task[3]
    return None


# read_bytes names each block's task after the block's offset. The offsets
# must be the ones read_bytes chose: should a later Dask name its tasks
# otherwise, this fails loudly, and should the offsets be wrong, the merge
# refuses the states, since they would not meet.
_OFFSET_IN_KEY = re.compile(r"^read-block-(\d+)-")


def _offset_of(block):
    found = _OFFSET_IN_KEY.match(str(block.key))
    if found is None:
        raise RuntimeError(f"cannot tell the offset of the block {block.key!r} that Dask reads")
    return int(found.group(1))


def _block_task(block, joined_at, bits, fold, in_pieces, listed=None, index=0, length=None, unknown=()):
    """The task of one block of a file planned at joined_at in the join,
    after the files of the tasks unknown, whose size was not known in
    advance: the block's index in its file and, where known, the length it
    must have."""
    name = listed.path if listed is not None else str(block.key)
    label = (name, index, index)
    plan = _read_plan(block) if in_pieces else None
    at = (joined_at, tuple(t.key for t in unknown))
    identity = listed.identity if listed is not None else None
    if plan is None:
        offset = _offset_of(block)
        key = _key("read", label, block.key, identity, offset, length, at, bits, fold, "whole")
        return dask.delayed(_bytes_task, pure=True)(label, listed, _BlockRead(block), offset, length,
                                                    _joined_offset(joined_at, offset, unknown, label), bits, fold,
                                                    dask_key_name=key)
    lazy_file, offset, planned = plan
    length = planned if length is None else length
    key = _key("read", label, block.key, identity, offset, length, at, bits, fold, PIECE_SIZE,
               READERS_PER_BLOCK, LEAST_PART)
    return dask.delayed(_read_task, pure=True)(label, listed, lazy_file, offset, length,
                                               _joined_offset(joined_at, offset, unknown, label), bits, fold,
                                               PIECE_SIZE, READERS_PER_BLOCK, LEAST_PART, dask_key_name=key)


def _joined_offset(joined_at, offset, unknown, label):
    """The place in the join of the byte at offset of a file planned at
    joined_at: an int, or after files whose size was not known in advance
    (the tasks unknown), a task that adds their lengths."""
    if not unknown:
        return joined_at + offset
    return dask.delayed(_place, pure=True)(joined_at + offset, *unknown, dask_key_name=_key(
        "place", label, joined_at + offset, *(t.key for t in unknown)))


def _place(planned, *pieces):
    """The place in the join of a file after files of a size not known in
    advance: planned, the sizes of those known before it, and the lengths
    of the pieces of those not known."""
    return planned + sum(_states_of(piece)[0].length for piece in pieces)


# Options of read_bytes that would cut the files' bytes or change them, and
# the values that leave them as they are.
_CUTTING = {"delimiter": None, "not_zero": False, "compression": None}


class _WholeFile:
    """A file to be read to its end: opened through its file system, or
    as open() opens it where the local file system's own opening fails by
    seeking to the end first, which the files of /proc refuse."""

    def __init__(self, fs, path):
        self.fs, self.path = fs, path

    def __enter__(self):
        try:
            self.file = self.fs.open(self.path, "rb")
        except OSError as e:
            if not (isinstance(self.fs, LocalFileSystem) and e.errno in (errno.EINVAL, errno.ESPIPE)):
                raise
            self.file = open(self.path, "rb", buffering=0)
        return self.file

    def __exit__(self, *exc):
        self.file.close()
        return False

    def __dask_tokenize__(self):
        return ("vux-whole-file", self.path)


def _file_task(listed, file_blocks, joined_at, bits, fold, in_pieces, unknown):
    """The task of the piece of a whole file: its blocks' tasks merged, or
    one task that reads a file whose size is not known in advance to its
    end."""
    if listed.size is None:
        label = (listed.path, 0, 0)
        at = (joined_at, tuple(t.key for t in unknown))
        key = _key("read", label, listed.identity, at, bits, fold, PIECE_SIZE, "to end")
        return dask.delayed(_read_task, pure=True)(
            label, listed, _WholeFile(listed.fs, listed.path), 0, None,
            _joined_offset(joined_at, 0, unknown, label), bits, fold, PIECE_SIZE, 1, LEAST_PART,
            dask_key_name=key)
    offsets = [_offset_of(b) for b in file_blocks]
    if not offsets or offsets[0] != 0 or offsets != sorted(set(offsets)) or offsets[-1] >= listed.size:
        raise InputChangedError(errno.EIO, "the file changed while its blocks were planned", listed.path)
    ends = offsets[1:] + [listed.size]
    tasks = [_block_task(block, joined_at, bits, fold, in_pieces, listed, k, end - offset, unknown)
             for k, (block, offset, end) in enumerate(zip(file_blocks, offsets, ends))]
    return _reduce(tasks, [(listed.path, k, k) for k in range(len(tasks))])


def _analysis(paths, sizes, *pieces):
    """The Analysis of the files' pieces: each file checked to be of the
    size listed, and the files' states in the join merged in order."""
    pairs = []
    for path, size, piece in zip(paths, sizes, pieces):
        own, joined = _states_of(piece)
        if size is not None and own.length != size:
            raise InputChangedError(errno.EIO, f"{own.length} bytes read of its {size}: it changed while it "
                                    "was read", path)
        pairs.append((own, joined))
    total = pairs[0][1].copy()
    for _, joined in pairs[1:]:
        total.merge(joined)
    return Analysis(list(paths), [own.figures() for own, _ in pairs], total.figures())


# blocksize="auto": the bytes of all the files split evenly over the
# threads of the scheduler, so that every thread reads one block (a second
# round of a few blocks would leave the others waiting on it); blocks of
# at least AUTO_LEAST bytes, and of at most AUTO_MOST, where the files are
# split into as many rounds of one block a thread as that takes.
AUTO_LEAST = 8 << 20
AUTO_MOST = 1 << 30
_PAGE = 4096


def _threads():
    """The threads of the scheduler that dask.compute would use now."""
    get = dask.base.get_scheduler()
    client = getattr(get, "__self__", None)
    if client is not None and hasattr(client, "nthreads"):
        return max(1, sum(client.nthreads().values()))
    if get is dask.local.get_sync:
        return 1
    return max(1, int(dask.config.get("num_workers", None) or os.cpu_count() or 1))


def _auto_blocksize(total, threads):
    """The block size of blocksize="auto" for files of total bytes read by
    threads, a multiple of a page."""
    rounds = max(1, -(-total // (threads * AUTO_MOST)))
    size = total // (threads * rounds) // _PAGE * _PAGE
    return min(AUTO_MOST, max(AUTO_LEAST, size))


def _analyse(urlpath, blocksize="auto", bits=False, fold=False, in_pieces=True, **storage_options):
    """The Delayed of analyse. in_pieces=False runs read_bytes' own task of
    each block inside the task that counts it instead of reading the block
    with its file object, as with a Dask whose tasks this does not
    recognise, checking the file by its path before and after."""
    for name, plain in _CUTTING.items():
        if name in storage_options:
            if storage_options[name] is not plain:
                raise ValueError(f"vux.dask.analyse reads every byte of the files as it is: "
                                 f"{name}={storage_options[name]!r} would cut or change them")
            del storage_options[name]
    if isinstance(blocksize, str) and blocksize != "auto":
        blocksize = parse_bytes(blocksize)
    if blocksize != "auto" and blocksize is not None and (
            isinstance(blocksize, bool) or not isinstance(blocksize, int) or blocksize < 1):
        raise ValueError('blocksize must be a positive number of bytes, "auto", or None for one block a file')
    fs, _, paths = fsspec.core.get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise FileNotFoundError(f"{urlpath} names no file")
    listed = [_list(fs, p) for p in paths]
    if blocksize == "auto":
        blocksize = _auto_blocksize(sum(item.size or 0 for item in listed), _threads())
    _, blocks, read_paths = read_bytes(urlpath, blocksize=blocksize, sample=False, include_path=True,
                                       **storage_options)
    if list(read_paths) != list(paths):
        raise InputChangedError(errno.EIO, "the files it names changed while they were listed", str(urlpath))
    # Each block gives two states: one begun at its offset in its file, and
    # one at its offset in all the files joined, which differ only in the
    # Monte Carlo points (counted once more where the phases differ). The
    # place in the join of a file after one whose size is not known in
    # advance is a task that waits for that file's reading.
    tasks, planned, unknown = [], 0, []
    for item, file_blocks in zip(listed, blocks):
        task = _file_task(item, file_blocks, planned, bits, fold, in_pieces, list(unknown))
        tasks.append(task)
        if item.size is None:
            unknown.append(task)
        planned += item.size or 0
    paths = [item.path for item in listed]
    sizes = [item.size for item in listed]
    return dask.delayed(_analysis, pure=True)(paths, sizes, *tasks, dask_key_name=(
        f"vux-merge-{tokenize('analysis', paths, [t.key for t in tasks])}", "the files joined"))


def analyse(urlpath, blocksize="auto", bits=False, fold=False, compute=True, **storage_options):
    """The figures of the files at urlpath (a path, a glob or a list of
    them, on any file system fsspec reaches, an http:// URL among them),
    each file cut into blocks of about blocksize bytes read with
    dask.bytes.read_bytes. Returns an Analysis: the Figures of each file
    in the order read, by path, and those of all of them joined in that
    order. With compute=False, returns a dask Delayed whose compute() gives
    the Analysis (for client.compute, dask.persist, distributed.progress).

    blocksize is an int, a string such as "64MiB", None for one block a
    file, or "auto": the bytes of all the files split evenly over the
    threads of the scheduler in use (a distributed.Client's workers, made
    beforehand), so that each thread reads one block, in blocks of
    AUTO_LEAST to AUTO_MOST bytes.

    bits and fold are those of vux.State. storage_options go to the file
    system, as with read_bytes; those of read_bytes that would cut or change
    the bytes (delimiter, not_zero, compression) raise ValueError.

    Each file is listed before its blocks are planned: a local file by its
    device, inode, size and modification time, another by what fsspec's
    info() gives of it (its size, and a modification time, ETag or version
    where the file system gives one). Every task checks that the file it
    reads is still that one, before and after reading: a file that changed,
    grew, shrank or was replaced by another of its name raises
    InputChangedError, an OSError, naming it. A regular file of size 0 is
    read whole by one task (those of /proc have no size in advance); a
    FIFO or a device raises ValueError, a directory IsADirectoryError. A
    task that fails, a state that cannot be read back, or a task whose
    workers all died end the computation with an exception naming the file
    and block: the tasks' keys are (vux-read-..., "FILE: block N") and
    (vux-merge-..., "FILE: blocks N to M").

    Each block is read by the task that counts it, with the file object
    read_bytes made for it, PIECE_SIZE bytes at a time, so that a worker
    holds no block whole, in up to READERS_PER_BLOCK parts of at least
    LEAST_PART bytes side by side."""
    task = _analyse(urlpath, blocksize, bits, fold, **storage_options)
    return task.compute() if compute else task


def _chunk_states(chunk, offset, bits, fold, index):
    import numpy as np
    label = ("the array", index, index)
    try:
        state = State(bits=bits, fold=fold, offset=offset)
        state.update(np.ascontiguousarray(chunk))
        return _piece(label, state, state)
    except Exception as e:
        raise _failed(label, e) from None


def _array_figures(piece):
    return _states_of(piece)[0].figures()


def analyse_array(x, bits=False, fold=False, compute=True):
    """The Figures of the bytes of a dask.array (or of an array dask.array
    takes, as a numpy array), in the C order of the flattened array (its elements' raw bytes, as State.update reads a numpy
    array). Each chunk becomes a State where it lies, and the states are
    merged in order by a tree reduction. With compute=False, a Delayed
    whose compute() gives the Figures."""
    import numpy as np
    import dask.array as da
    if not isinstance(x, da.Array):
        # A numpy array, or anything numpy takes for one, as dask.array's
        # own reductions take it: one chunk. Python objects have no bytes
        # of their own, as State.update says too.
        a = np.asarray(x)
        if a.dtype.hasobject:
            raise TypeError("an array of Python objects has no bytes to analyse")
        x = da.from_array(a, chunks=-1)
    flat = x.reshape(-1) if x.ndim != 1 else x
    sizes = flat.chunks[0]
    if any(np.isnan(c) for c in sizes):
        raise ValueError("the array's chunk sizes must be known (x.compute_chunk_sizes())")
    item = flat.dtype.itemsize
    pieces, labels, at = [], [], 0
    for k, (chunk, size) in enumerate(zip(flat.to_delayed().ravel(), sizes)):
        label = ("the array", k, k)
        pieces.append(dask.delayed(_chunk_states, pure=True)(
            chunk, at, bits, fold, k, dask_key_name=_key("chunk", label, chunk.key, at, bits, fold)))
        labels.append(label)
        at += int(size) * item
    if not pieces:
        task = dask.delayed(State(bits=bits, fold=fold).figures())
    else:
        last = _reduce(pieces, labels)
        task = dask.delayed(_array_figures, pure=True)(last, dask_key_name=(
            f"vux-merge-{tokenize('array', last.key)}", "the array's figures"))
    return task.compute() if compute else task
