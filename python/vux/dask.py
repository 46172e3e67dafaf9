"""vux on Dask: the figures of files and arrays too large for one machine.

Every block is read and analysed on the worker that reads it, as a vux.State
begun at the block's offset; the states, a few KiB each, are merged in order
by a tree reduction, and the figures equal those of vux for the same bytes,
to the last digit. The computation runs on Dask's current scheduler: a
distributed.Client made beforehand is used. The states of whole files are
merged into the state of all of them on the calling machine.
"""
import concurrent.futures
import copy
import re
from dataclasses import dataclass
from typing import List

import dask
from dask.bytes import read_bytes
from dask.bytes.core import read_block_from_file
from fsspec.core import OpenFile
from dask.utils import parse_bytes
import fsspec

from . import Figures, State, _vux

__all__ = ["Analysis", "analyse", "analyse_array"]

# States merged by one task of the reduction.
SPLIT_EVERY = 8


@dataclass(frozen=True)
class Analysis:
    """The result of analyse: the Figures of each file in the order read
    (paths gives their names), and total, the Figures of all of them joined
    in that order into one input."""
    paths: List[str]
    files: List[Figures]
    total: Figures


def _merged(*pieces):
    """The pairs (state in its file, state in the join) of consecutive
    pieces, merged pair by pair."""
    own, joined = pieces[0]
    for next_own, next_joined in pieces[1:]:
        own, joined = own + next_own, joined + next_joined
    return own, joined


def _reduce(pieces):
    """The pieces merged in order, a task for every SPLIT_EVERY of them."""
    while len(pieces) > 1:
        pieces = [dask.delayed(_merged, pure=True)(*pieces[k:k + SPLIT_EVERY])
                  if len(pieces[k:k + SPLIT_EVERY]) > 1 else pieces[k]
                  for k in range(0, len(pieces), SPLIT_EVERY)]
    return pieces[0]


def _block_states(data, offset, joined_offset, bits, fold):
    return _vux._piece_states(data, offset, joined_offset, bits, fold)


# A block is read in pieces of this size into one buffer, rather than into
# a bytes object of the whole block: a fresh block-sized buffer costs more
# to fill than the counting of it (on the development machine, 4 GiB in
# 256 MiB blocks on 15 workers took 0.56 s so, against 0.26 s in pieces of
# 1 MiB, 0.28 s of 4 MiB and 0.37 s of 256 KiB, where Python's share per
# piece grows).
PIECE_SIZE = 1 << 20


# A block is read by up to this many threads of its task at once, each a
# part of at least LEAST_PART bytes through a file object of its own. The
# counting gives the GIL back, so the parts run side by side; a block that
# a worker reads while the others have finished (16 blocks on 15 workers,
# say) then takes a fraction of the time, where the whole run would wait on
# it. While every worker is busy the threads only take turns.
READERS_PER_BLOCK = 4
LEAST_PART = 16 << 20


def _part_states(lazy_file, offset, length, joined_offset, bits, fold, piece_size):
    """The states of length bytes at offset (to the end where length is
    None), read as read_bytes' own task would read them (a copy of its
    OpenFile, a seek, then the bytes), a piece at a time. A file that ends
    early gives a shorter state."""
    own = State(bits=bits, fold=fold, offset=offset)
    joined = State(bits=bits, fold=fold, offset=joined_offset)
    buffer = memoryview(bytearray(piece_size if length is None else min(piece_size, max(length, 1))))
    at = 0
    with copy.copy(lazy_file) as f:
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
    return own, joined


def _block_states_read(lazy_file, offset, length, joined_offset, bits, fold, piece_size,
                       readers=READERS_PER_BLOCK, least_part=LEAST_PART):
    """The states of a block, read in up to `readers` parts side by side
    and merged in order. Where a part ends early, the file has shrunk: the
    states end with that part, and the check of each file's length finds
    them short."""
    parts = 1 if length is None else max(1, min(readers, length // max(least_part, 1)))
    if parts == 1:
        return _part_states(lazy_file, offset, length, joined_offset, bits, fold, piece_size)
    cuts = [offset + length * k // parts for k in range(parts + 1)]

    def read_part(k):
        return _part_states(lazy_file, cuts[k], cuts[k + 1] - cuts[k], joined_offset + cuts[k] - offset,
                            bits, fold, piece_size)

    with concurrent.futures.ThreadPoolExecutor(max_workers=parts) as pool:
        states = list(pool.map(read_part, range(parts)))
    own, joined = states[0]
    for k in range(1, parts):
        if own.length < cuts[k] - offset:
            break
        own, joined = own + states[k][0], joined + states[k][1]
    return own, joined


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


def _block_task(block, joined_at, bits, fold, in_pieces):
    plan = _read_plan(block) if in_pieces else None
    if plan is None:
        offset = _offset_of(block)
        return dask.delayed(_block_states, pure=True)(block, offset, joined_at + offset, bits, fold)
    lazy_file, offset, length = plan
    return dask.delayed(_block_states_read, pure=True)(lazy_file, offset, length, joined_at + offset,
                                                       bits, fold, PIECE_SIZE, READERS_PER_BLOCK,
                                                       LEAST_PART)


def analyse(urlpath, blocksize="256MiB", bits=False, fold=False, _in_pieces=True, **storage_options):
    """The figures of the files at urlpath (a path, a glob or a list of
    them, on any file system fsspec reaches), each file cut into blocks of
    about blocksize bytes (an int, a string such as "64MiB", or None for
    one block a file) read with
    dask.bytes.read_bytes. Returns an Analysis: the Figures of each file in
    the order read, and those of all of them joined in that order.

    bits and fold are those of vux.State. storage_options go to the file
    system, as with read_bytes.

    Each block is read by the task that counts it, with the file object
    read_bytes made for it, PIECE_SIZE bytes at a time, so that a worker
    holds no block whole, in up to READERS_PER_BLOCK parts of at least
    LEAST_PART bytes side by side. (_in_pieces=False takes the blocks' bytes from
    read_bytes' own tasks instead, as with a Dask whose tasks this does not
    recognise; the tests compare the two.)"""
    if isinstance(blocksize, str):
        blocksize = parse_bytes(blocksize)
    if blocksize is not None and (not isinstance(blocksize, int) or blocksize < 1):
        raise ValueError("blocksize must be a positive number of bytes, or None for one block a file")
    fs, _, paths = fsspec.core.get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise FileNotFoundError(f"{urlpath} names no file")
    _, blocks, read_paths = read_bytes(urlpath, blocksize=blocksize, sample=False, include_path=True,
                                       **storage_options)
    sizes = [fs.info(p)["size"] for p in read_paths]
    # Each block gives two states: one begun at its offset in its file, and
    # one at its offset in all the files joined, which differ only in the
    # Monte Carlo points (counted once more where the phases differ).
    files, joined_at = [], 0
    for size, file_blocks in zip(sizes, blocks):
        empty = (State(bits=bits, fold=fold), State(bits=bits, fold=fold, offset=joined_at))
        pieces = [_block_task(b, joined_at, bits, fold, _in_pieces) for b in file_blocks]
        files.append(_reduce(pieces) if pieces else empty)
        joined_at += size
    pairs = dask.compute(*files)
    for path, size, (own, _) in zip(read_paths, sizes, pairs):
        if own.length != size:
            raise OSError(f"{path}: {own.length} bytes read of its {size}: it changed while it was read")
    # The files' states in the join, one for each file, merged in order here.
    total = pairs[0][1].copy()
    for _, joined in pairs[1:]:
        total.merge(joined)
    return Analysis(list(read_paths), [own.figures() for own, _ in pairs], total.figures())


def _chunk_states(chunk, offset, bits, fold):
    import numpy as np
    state = State(bits=bits, fold=fold, offset=offset)
    state.update(np.ascontiguousarray(chunk))
    return state, state


def analyse_array(x, bits=False, fold=False):
    """The Figures of the bytes of a dask.array, in the C order of the
    flattened array (its elements' raw bytes, as State.update reads a numpy
    array). Each chunk becomes a State where it lies, and the states are
    merged in order by a tree reduction."""
    import numpy as np
    flat = x.reshape(-1) if x.ndim != 1 else x
    sizes = flat.chunks[0]
    if any(np.isnan(c) for c in sizes):
        raise ValueError("the array's chunk sizes must be known (x.compute_chunk_sizes())")
    item = flat.dtype.itemsize
    pieces, at = [], 0
    for chunk, size in zip(flat.to_delayed().ravel(), sizes):
        pieces.append(dask.delayed(_chunk_states, pure=True)(chunk, at, bits, fold))
        at += int(size) * item
    if not pieces:
        return State(bits=bits, fold=fold).figures()
    return dask.compute(_reduce(pieces))[0][0].figures()
