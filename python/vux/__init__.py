"""vux: exact, mergeable randomness figures of bytes.

The figures are those the vux program prints (entropy, chi-square and its
probability, mean, Monte Carlo pi, serial correlation) and the exact
chi-square p-value vuxmap prints, from the same core, bit for bit.

- State: the mergeable state of a run of bytes; update(), merge(), a + b,
  figures(), to_bytes() and State.from_bytes(), pickle.
- Figures: the immutable figures of a state, a value: _asdict(), iteration
  over its fields as a named tuple has them.
- analyse(data): the figures of a buffer.
- analyse_file(path): the figures of a file, read on the core's threads.
- map_file(path, block=N): the figures block by block, as vuxmap gives them.
- verdict(data): the verdict on a buffer as one block, as vuxmap --verdict gives it.
- vux.dask: the same over files and arrays on a Dask cluster.

python -m vux FILE... prints the figures of files as vux -t does.
"""
import collections as _collections
import os as _os

from ._vux import STATE_BYTES_SIZE, STATE_BYTES_VERSION, Block, BlockMap, Figures, InputChangedError, State
from . import _vux
from ._version import __version__

# The classes are the package's, as help() and repr() name them.
for _class in (State, Figures, Block, BlockMap):
    _class.__module__ = "vux"

# A Figures as a value, field by field, in the order of a named tuple.
_FIGURES_FIELDS = ("bits", "fold", "samples", "entropy", "chi_square", "p_value", "probability",
                   "mean", "monte_carlo_pi", "serial_correlation", "counts")


def __iter__(self):
    """The values of the fields, in the order of _fields."""
    return (getattr(self, name) for name in _FIGURES_FIELDS)


def _asdict(self):
    """The fields as a dict, name to value in the order of _fields: a row of
    a pandas.DataFrame."""
    return {name: getattr(self, name) for name in _FIGURES_FIELDS}


def as_dict(self):
    """The fields as a dict, as _asdict() gives them."""
    return self._asdict()


Figures._fields = _FIGURES_FIELDS
for _method in (__iter__, _asdict, as_dict):
    _method.__qualname__ = "Figures." + _method.__name__
    setattr(Figures, _method.__name__, _method)
del __iter__, _asdict, as_dict

# The columns of BlockMap.to_pandas(): those of BLOCK_DTYPE, then the
# verdict.
_BLOCK_COLUMNS = ("offset", "length", "entropy", "chi_square", "p_value", "mean", "monte_carlo_pi",
                  "serial_correlation")


def to_pandas(self):
    """The blocks not yet taken, read to the end, as a pandas.DataFrame: a
    row a block, the columns of BLOCK_DTYPE (NaN where a figure is
    undefined) and the verdict (None unless map_file was asked for it).
    total is set after it, as after the last block. Needs pandas."""
    import pandas
    nan = float("nan")
    rows = []
    for b in self:
        f = b.figures
        rows.append((b.offset, b.length, f.entropy, f.chi_square, f.p_value, f.mean,
                     nan if f.monte_carlo_pi is None else f.monte_carlo_pi,
                     nan if f.serial_correlation is None else f.serial_correlation, b.verdict))
    frame = pandas.DataFrame.from_records(rows, columns=_BLOCK_COLUMNS + ("verdict",))
    return frame.astype({"offset": "uint64", "length": "uint64"})


# An edge of a map, as vuxmap --edges prints it.
Edge = _collections.namedtuple("Edge", "edge level offset length entropy p_value")
Edge.__module__ = "vux"
Edge.__doc__ = """Where entropy crosses a threshold: edge is "start" (the level of the
first block), "rising" or "falling"; level "low", "between" or "high" after
it; the block's offset, length, entropy and p_value."""


def edges(self, rise=None, fall=None):
    """The edges of the blocks not yet taken, read to the end, as vuxmap
    --edges finds them: a list of Edge, the first the level the blocks
    start at. rise and fall are thresholds in bits a sample (None: those of
    random data of the block's length, vuxmap's defaults; one given alone
    keeps the other on its side). A last block shorter than the others is
    judged by the thresholds of its length. total is set after it."""
    return [Edge(*e) for e in self._edges(rise, fall)]


for _method in (to_pandas, edges):
    _method.__qualname__ = "BlockMap." + _method.__name__
    setattr(BlockMap, _method.__name__, _method)
del to_pandas, edges

__all__ = ["State", "Figures", "Block", "BlockMap", "Edge", "InputChangedError", "analyse", "analyse_file",
           "map_file", "verdict", "BLOCK_DTYPE", "STATE_BYTES_SIZE", "STATE_BYTES_VERSION"]

# The fields of map_file(..., as_array=True); an undefined figure is NaN.
_BLOCK_FIELDS = [("offset", "=u8"), ("length", "=u8"), ("entropy", "=f8"), ("chi_square", "=f8"),
                 ("p_value", "=f8"), ("mean", "=f8"), ("monte_carlo_pi", "=f8"),
                 ("serial_correlation", "=f8")]
try:
    import numpy as _np
    BLOCK_DTYPE = _np.dtype(_BLOCK_FIELDS)
except ImportError:  # numpy is optional
    _np = None
    BLOCK_DTYPE = None


def analyse(data, bits=False, fold=False):
    """The Figures of data, any C-contiguous object with the buffer protocol
    (bytes, bytearray, memoryview, mmap, a numpy array as its raw bytes).

    bits analyses bits, as vux -b; fold folds upper-case Latin-1 letters to
    lower case first, as vux -f."""
    state = State(bits=bits, fold=fold)
    state.update(data)
    return state.figures()


def _path_bytes(path):
    """The path as the bytes the system takes: one with a NUL byte in it
    would name another file, and is refused as open() refuses it."""
    name = _os.fsencode(path)
    if b"\0" in name:
        raise ValueError("embedded null byte")
    return name


def analyse_file(path, bits=False, fold=False, threads=None):
    """The Figures of the file at path, read to its end on the core's
    threaded reader as vux reads it, without holding the GIL.

    threads: at most this many threads (None: the VUX_THREADS rule of vux,
    else the CPUs the process may run on). Ctrl-C stops the reading with
    KeyboardInterrupt. A file that cannot be opened or read raises OSError
    with its errno and file name, as open() does; a regular file that
    shrinks while it is read raises InputChangedError, an OSError."""
    return _vux._file_figures(_path_bytes(path), bits, fold, threads)


def map_file(path, block=None, bits=False, fold=False, threads=None, as_array=False,
             verdict=False, alpha=0.001, *, offset=0, length=None, blocks=None, progress=None):
    """The blocks of the file at path, each block bytes long (the last may
    be shorter), with the figures of each as if it were a file of its own,
    as vuxmap gives them.

    The range mapped is vuxmap's: from offset bytes into the file, at most
    length bytes (None: to the end), cut into blocks of block bytes; blocks
    cuts the range into that many blocks of one size instead (a stream needs
    length for it), and with block too maps at most blocks of block bytes.
    Every block's offset is where it lies in the file.

    Returns a BlockMap, an iterator of Block (offset, length, figures,
    p_value) whose total, once the last block is taken, holds the Figures of
    the range; len() of it is its number of blocks, for a regular file (a
    stream raises TypeError), so that a progress bar knows its end. With
    as_array=True returns instead a numpy structured array of BLOCK_DTYPE,
    one row a block, NaN where a figure is undefined, written once into its
    final place by the reading thread. progress, if given, is called with the
    bytes of the range done so far, a few times a second and once at the end.

    The blocks are read on the core's threads without holding the GIL and
    handed over in order, a few thousand at a time at the most. A file that
    cannot be opened raises OSError here; the other errors are those of
    analyse_file. Flags must be bool and sizes int (not bool): TypeError
    otherwise, ValueError for one out of range.

    verdict=True gives every Block its verdict, as vuxmap --verdict at the
    given alpha; the structured array carries none."""
    if verdict is not True and verdict is not False:
        raise TypeError("verdict must be a bool, not " + type(verdict).__name__)
    if as_array is True and _np is None:
        raise ImportError("map_file(..., as_array=True) needs numpy")
    alpha = _alpha_of(alpha)
    if verdict and as_array is True:
        raise ValueError("map_file(..., as_array=True) carries no verdict: iterate the blocks")
    blocks_ = _vux._map_blocks(_path_bytes(path), block, bits, fold, threads, offset, length,
                               blocks, as_array, progress, alpha if verdict else 0.0)
    if as_array is not True:
        return blocks_
    return _np.frombuffer(blocks_._rows(), dtype=BLOCK_DTYPE)


def _alpha_of(alpha):
    """alpha as a float within the range the core's bounds are made for, a
    number given as one."""
    if isinstance(alpha, (str, bytes, bytearray, bool)):
        raise TypeError("alpha must be a number, not " + type(alpha).__name__)
    return _vux._checked_alpha(float(alpha))


def verdict(data, alpha=0.001):
    """The verdict on the bytes of data (any C-contiguous buffer) as one
    block, as vuxmap --verdict gives it: "constant", "structured",
    "compressed" or "random" (consistent with random or encrypted data,
    which a block of random data fails to be with probability at most
    alpha). An empty buffer is "constant"."""
    return _vux._verdict(data, _alpha_of(alpha))


# What pickles call to make a State or a Figures again: functions of this
# package, which pickle finds by name (those of the extension it cannot).
def _state_from_bytes(data):
    return _vux._state_from_bytes(data)


def _figures_from_bytes(data):
    return _vux._figures_from_bytes(data)
