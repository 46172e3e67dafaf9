"""The module as a typed program uses it, checked by mypy --strict against
the package's stubs (the python_types test): it must pass as it stands, and
each "type: ignore" marks a mistake the stubs must catch, since --strict
fails on an ignore that is not needed. It is checked, never run.
"""
import pickle
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
from dask.delayed import Delayed
import numpy.typing as npt

import vux
import vux.dask
from vux.__main__ import main

version: str = vux.__version__

# Every kind of buffer an analysis takes.
buffers = [vux.State(bits=False, fold=True, offset=6) for _ in range(5)]
buffers[0].update(b"abc")
buffers[1].update(bytearray(b"abc"))
buffers[2].update(memoryview(b"abc"))
buffers[3].update(np.zeros(8, np.uint8))
buffers[4].update(np.arange(4.0))
joined: vux.State = vux.State.from_bytes(buffers[0].to_bytes()) + buffers[1]
joined.merge(buffers[2])
vux.analyse("text")  # type: ignore[arg-type]

figures: vux.Figures = vux.analyse_file("random.bin", bits=True, threads=4)
# A figure of a Figures is None without a sample: a float only once checked.
entropy: Optional[float] = figures.entropy
figures.entropy + 1.0  # type: ignore[operator]
if figures.entropy is not None:
    print(figures.entropy + 1.0)
row: Dict[str, Any] = figures._asdict()
row = figures.as_dict()
fields: Tuple[str, ...] = figures._fields
values: List[Any] = list(figures)
copied: vux.Figures = pickle.loads(pickle.dumps(figures))
counts: int = int(figures.counts[0])

# A block has at least one byte: its entropy, chi-square, p-value,
# probability and mean always exist.
for block in vux.map_file("random.bin", 4096):
    total_bits: float = block.figures.entropy * block.length + block.p_value
    sure: float = block.figures.chi_square + block.figures.mean + block.figures.probability
    maybe: Optional[float] = block.figures.monte_carlo_pi
    block.figures.serial_correlation + 1.0  # type: ignore[operator]
blocks = vux.map_file("random.bin", 4096)
whole: Optional[vux.Figures] = blocks.total
array: npt.NDArray[np.void] = vux.map_file("random.bin", 4096, as_array=True)
assert vux.BLOCK_DTYPE is not None and array.dtype == vux.BLOCK_DTYPE
# A range as vuxmap maps it, its length for a progress bar, and a callback.
done: List[int] = []
ranged = vux.map_file("random.bin", blocks=100, offset=4096, length=1 << 20, progress=done.append)
count: int = len(ranged)
frame = ranged.to_pandas()
found: List[vux.Edge] = vux.map_file("random.bin", 4096).edges(rise=7.0)
rises: List[int] = [e.offset for e in found if e.edge == "rising"]
picture: str = vux.map_file("random.bin", 4096).svg()
picture = ranged._repr_svg_()
picture.decode()  # type: ignore[attr-defined]
ranged_rows: npt.NDArray[np.void] = vux.map_file("random.bin", 64, offset=6, as_array=True)
vux.map_file("random.bin", 64, offset=None)  # type: ignore[call-overload]
vux.map_file("random.bin", 64, progress=3)  # type: ignore[call-overload]

analysis: vux.dask.Analysis = vux.dask.analyse(["a.bin", "b.bin"], blocksize="64MiB")
files: List[vux.Figures] = analysis.files
print(analysis.total.samples, vux.dask.analyse_array(np.zeros(10, np.uint8)).samples)
# An Analysis maps each path to its Figures.
by_path: vux.Figures = analysis["a.bin"]
for path, file_figures in analysis.items():
    print(path.upper(), file_figures.samples)
paths: List[str] = list(analysis)
print(len(analysis), "a.bin" in analysis, analysis.to_pandas(), vux.dask.analyse("a.bin")["a.bin"].samples)
analysis[3]  # type: ignore[index]
# compute=False: a Delayed of the Analysis, and of an array's Figures.
later: Delayed = vux.dask.analyse("s3://bucket/*.bin", compute=False, anon=True)
later = vux.dask.analyse("a.bin", "auto", False, False, False)
later = vux.dask.analyse_array(np.zeros(10, np.uint8), compute=False)
not_later: vux.dask.Analysis = vux.dask.analyse("a.bin", compute=False)  # type: ignore[assignment]
print(later.key, later.dask)

status: int = main(["--json", "random.bin"])
