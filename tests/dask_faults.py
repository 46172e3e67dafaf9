"""File systems and worker hooks for the cluster tests, each injecting one
fault where a block is read, not timed: a worker process killed reading a
chosen block (once, or every time), a read that fails, a file changed under
the reading, a worker whose state cannot be read back. fsspec pickles the
file system with the tasks, so the workers import this module by name (it
must be on their PYTHONPATH).
"""
import errno
import os

from fsspec.implementations.local import LocalFileSystem

import vux
import vux.dask


def _claim(marker):
    """True for the first process to ask, of all that share `marker`."""
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        return True
    except FileExistsError:
        return False


class _HookedFileSystem(LocalFileSystem):
    """The local file system, with on_open(path) called before a file is
    opened and on_seek(position) after every seek of it."""

    @classmethod
    def _strip_protocol(cls, path):
        path = str(path)
        if path.startswith(cls.protocol + "://"):
            path = path[len(cls.protocol + "://"):]
        return super()._strip_protocol(path)

    def on_open(self, path):
        pass

    def on_seek(self, position):
        pass

    def _open(self, path, mode="rb", **kwargs):
        self.on_open(path)
        f = super()._open(path, mode, **kwargs)
        fs = self

        class Reader:
            def __init__(self):
                self.f = f

            def __getattr__(self, name):
                return getattr(self.f, name)

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                self.f.close()

            def seek(self, *args):
                position = self.f.seek(*args)
                fs.on_seek(position)
                return position

        return Reader()


class KillOnceFileSystem(_HookedFileSystem):
    """The first process to read at `offset` of a file dies on the spot,
    after creating `marker` so that no other does."""
    protocol = "killonce"

    def __init__(self, marker, offset, **kwargs):
        super().__init__(**kwargs)
        self.marker = marker
        self.offset = offset

    def on_seek(self, position):
        if position == self.offset and _claim(self.marker):
            os.kill(os.getpid(), 9)


class FailAtFileSystem(_HookedFileSystem):
    """Every read at `offset` of a file fails: the process dies on the spot
    where `kill`, else the seek raises OSError(EIO)."""
    protocol = "failat"

    def __init__(self, offset, kill=False, **kwargs):
        super().__init__(**kwargs)
        self.offset = offset
        self.kill = kill

    def on_seek(self, position):
        if position == self.offset:
            if self.kill:
                os.kill(os.getpid(), 9)
            raise OSError(errno.EIO, "injected read failure")


class ChangeOnceFileSystem(_HookedFileSystem):
    """The first open of the file, by any process (`marker` says which),
    changes the file first: it grows, shrinks, is rewritten in place with
    other bytes of its size, or has `other` renamed over it."""
    protocol = "changeonce"

    def __init__(self, marker, change, other=None, **kwargs):
        super().__init__(**kwargs)
        self.marker = marker
        self.change = change
        self.other = other

    def on_open(self, path):
        if not _claim(self.marker):
            return
        before = os.stat(path)
        if self.change == "grow":
            with open(path, "ab") as f:
                f.write(b"more")
        elif self.change == "shrink":
            os.truncate(path, before.st_size // 2)
        elif self.change == "rewrite":
            with open(path, "r+b") as f:
                f.write(bytes(before.st_size))
            # The clock the file system stamps with may tick more coarsely
            # than the time since the listing: the change is dated a second on.
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 10**9))
        elif self.change == "replace":
            os.replace(self.other, path)
        else:
            raise ValueError(self.change)


class _CorruptState(vux.State):
    """A state whose bytes, and so its pickle, fail their checksum."""

    def to_bytes(self):
        raw = bytearray(super().to_bytes())
        raw[100] ^= 1
        return bytes(raw)

    def __reduce__(self):
        return vux._state_from_bytes, (self.to_bytes(),)


def _corrupt(state):
    bad = _CorruptState(bits=state.bits, fold=state.fold, offset=state.offset)
    bad.merge(state)
    return bad


_REAL = {}


def corrupt_states_at(offset):
    """Run on a worker (Client.run): the block read at `offset` gives a
    state that cannot be read back, by either way a task reads a block."""
    _REAL.setdefault("read", vux.dask._block_states_read)
    _REAL.setdefault("bytes", vux.dask._block_states)

    def read(lazy_file, at, *args, **kwargs):
        own, joined = _REAL["read"](lazy_file, at, *args, **kwargs)
        return (_corrupt(own), joined) if at == offset else (own, joined)

    def from_bytes(data, at, *args):
        own, joined = _REAL["bytes"](data, at, *args)
        return (_corrupt(own), joined) if at == offset else (own, joined)

    vux.dask._block_states_read = read
    vux.dask._block_states = from_bytes


def restore_states():
    if _REAL:
        vux.dask._block_states_read = _REAL["read"]
        vux.dask._block_states = _REAL["bytes"]
