from os import PathLike
from typing import Any, List, Sequence, Union

from . import Figures

UrlPath = Union[str, PathLike[str], Sequence[Union[str, PathLike[str]]]]

SPLIT_EVERY: int
PIECE_SIZE: int
READERS_PER_BLOCK: int
LEAST_PART: int

class Analysis:
    paths: List[str]
    files: List[Figures]
    total: Figures
    def __init__(self, paths: List[str], files: List[Figures], total: Figures) -> None: ...

def analyse(urlpath: UrlPath, blocksize: Union[int, str, None] = "256MiB", bits: bool = False,
            fold: bool = False, **storage_options: Any) -> Analysis: ...
def analyse_array(x: Any, bits: bool = False, fold: bool = False) -> Figures: ...
