"""A file system for the cluster tests that kills the worker process reading
a chosen block, once: the fault is injected where the block is read, not
timed. fsspec pickles the file system with the tasks, so the workers import
this module by name (it must be on their PYTHONPATH).
"""
import os

from fsspec.implementations.local import LocalFileSystem


class KillOnceFileSystem(LocalFileSystem):
    """The local file system, but the first process to read at `offset` of a
    file dies on the spot, after creating `marker` so that no other does."""
    protocol = "killonce"

    def __init__(self, marker, offset, **kwargs):
        super().__init__(**kwargs)
        self.marker = marker
        self.offset = offset

    @classmethod
    def _strip_protocol(cls, path):
        path = str(path)
        if path.startswith("killonce://"):
            path = path[len("killonce://"):]
        return super()._strip_protocol(path)

    def _open(self, path, mode="rb", **kwargs):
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
                if position == fs.offset:
                    try:
                        os.close(os.open(fs.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                    except FileExistsError:
                        return position
                    os.kill(os.getpid(), 9)
                return position

        return Reader()
