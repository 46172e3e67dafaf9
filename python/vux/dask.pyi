from os import PathLike
from typing import Any, Iterator, List, Literal, Mapping, Sequence, Union, overload

from dask.delayed import Delayed

from . import Figures

UrlPath = Union[str, PathLike[str], Sequence[Union[str, PathLike[str]]]]
BlockSize = Union[int, str, None]

SPLIT_EVERY: int
PIECE_SIZE: int
READERS_PER_BLOCK: int
LEAST_PART: int
AUTO_LEAST: int
AUTO_MOST: int
REPR_FILES: int

class Analysis(Mapping[str, Figures]):
    paths: List[str]
    files: List[Figures]
    total: Figures
    def __init__(self, paths: List[str], files: List[Figures], total: Figures) -> None: ...
    def __getitem__(self, path: Union[str, PathLike[str]]) -> Figures: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def __contains__(self, path: object) -> bool: ...
    # A pandas.DataFrame, a row per file; pandas has no types of its own.
    def to_pandas(self) -> Any: ...

@overload
def analyse(urlpath: UrlPath, blocksize: BlockSize = "auto", bits: bool = False, fold: bool = False,
            compute: Literal[True] = True, **storage_options: Any) -> Analysis: ...
@overload
def analyse(urlpath: UrlPath, blocksize: BlockSize = "auto", bits: bool = False, fold: bool = False, *,
            compute: Literal[False], **storage_options: Any) -> Delayed: ...
@overload
def analyse(urlpath: UrlPath, blocksize: BlockSize, bits: bool, fold: bool, compute: Literal[False],
            **storage_options: Any) -> Delayed: ...
@overload
def analyse_array(x: Any, bits: bool = False, fold: bool = False, compute: Literal[True] = True) -> Figures: ...
@overload
def analyse_array(x: Any, bits: bool = False, fold: bool = False, *, compute: Literal[False]) -> Delayed: ...
