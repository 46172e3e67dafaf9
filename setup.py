"""The Python module vux, built by the project's own CMake for the Python
that runs this build: pip install --no-build-isolation .

The extension and the package's files are those CMake puts in
build/python/vux; this script only configures that build for the running
interpreter and copies the package into the wheel. The version is the one
CMakeLists.txt gives the project.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        found = re.search(r"^project\(vux VERSION ([0-9.]+)", f.read(), re.MULTILINE)
    if found is None:
        raise RuntimeError("CMakeLists.txt names no project VERSION")
    return found.group(1)


def build_jobs():
    """CMAKE_BUILD_PARALLEL_LEVEL where it is set, else the processors this
    process may run on."""
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "")
    return jobs if jobs.isdigit() and int(jobs) > 0 else str(len(os.sched_getaffinity(0)))


class CMakeBuild(build_ext):
    """Builds vux._vux with CMake and copies the whole package beside it."""

    def build_extension(self, ext):
        # Built in place, the package would land in the source tree's vux/,
        # which is the vux program's folder.
        if self.inplace or getattr(self, "editable_mode", False):
            raise RuntimeError("vux cannot be installed in place (pip install -e): build it with "
                               "CMake and put build/python on PYTHONPATH instead")
        if shutil.which("cmake") is None:
            raise RuntimeError("building vux needs CMake 3.25 or later (Debian's cmake)")
        # One CMake build a Python: a venv and the interpreter it was made
        # from share a tag, but not their paths.
        key = hashlib.sha1(sys.executable.encode()).hexdigest()[:12]
        build = os.path.join(os.path.abspath(self.build_temp), "cmake-" + key)
        configure = ["cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DVUX_BUILD_TESTS=OFF", "-DVUX_PYTHON_REQUIRED=ON",
                     "-DPython3_EXECUTABLE=" + sys.executable]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", build, "--target", "vux_python", "--parallel",
                        build_jobs()], check=True)
        package = os.path.join(build, "python", "vux")
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        shutil.copytree(package, target, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("__pycache__"))


setup(
    version=project_version(),
    # The package is CMake's build/python/vux, copied whole by CMakeBuild.
    packages=[],
    ext_modules=[Extension("vux._vux", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Setuptools' own files stay out of the source tree's top and out of the
    # CMake presets' build/.
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
)
