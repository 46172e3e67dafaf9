"""vux on Dask: the figures of files and arrays too large for one machine.

Every block is read and analysed on the worker that reads it, as a vux.State
begun at the block's offset; the states, a few KiB each, are merged in order
by a tree reduction, and the figures equal those of vux for the same bytes,
to the last digit. The computation runs on Dask's current scheduler: a
distributed.Client made beforehand is used. The states of whole files are
merged into the state of all of them on the calling machine.
"""
import re
from dataclasses import dataclass
from typing import List

import dask
from dask.bytes import read_bytes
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


def analyse(urlpath, blocksize="256MiB", bits=False, fold=False, **storage_options):
    """The figures of the files at urlpath (a path, a glob or a list of
    them, on any file system fsspec reaches), each file cut into blocks of
    about blocksize bytes (an int or a string such as "64MiB") read with
    dask.bytes.read_bytes. Returns an Analysis: the Figures of each file in
    the order read, and those of all of them joined in that order.

    bits and fold are those of vux.State. storage_options go to the file
    system, as with read_bytes."""
    if isinstance(blocksize, str):
        blocksize = parse_bytes(blocksize)
    if not isinstance(blocksize, int) or blocksize < 1:
        raise ValueError("blocksize must be a positive number of bytes")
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
        pieces = [dask.delayed(_block_states, pure=True)(b, _offset_of(b), joined_at + _offset_of(b),
                                                         bits, fold)
                  for b in file_blocks]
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
