#!/usr/bin/env bash
# pip's route to the Python module, as the README gives it: pip install
# --no-build-isolation from a copy of the source tree into a venv that sees
# the system's packages (numpy, Dask, pytest), then the module's tests run
# in that venv against what pip installed, with the programs of BUILD as
# their reference.
# Usage: pip_install_test.sh SOURCE-DIRECTORY BUILD-DIRECTORY [JOBS]
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
jobs=${3:-4}
python=${PYTHON:-/usr/bin/python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the tree without any build, as a fresh clone has it.
mkdir "$work/clone"
tar -C "$source" --exclude='./build*' --exclude=./.git --exclude=./out --exclude=./pad.txt -cf - . |
  tar -C "$work/clone" -xf -

"$python" -m venv --system-site-packages "$work/venv"
venv_python=$work/venv/bin/python
(cd "$work/clone" && CMAKE_BUILD_PARALLEL_LEVEL=$jobs \
  "$venv_python" -m pip install --no-build-isolation --no-index -q . >"$work/pip.log" 2>&1) || {
  tail -n 30 "$work/pip.log"
  echo "pip install: 0 passed, 1 failed"
  exit 1
}

# The module is the venv's, and carries the project's version twice.
version=$(sed -n 's/^project(vux VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
(cd "$work" && "$venv_python" - "$work/venv" "$version" <<'EOF'
import importlib.metadata, os, sys, vux
venv, version = sys.argv[1], sys.argv[2]
assert os.path.realpath(vux.__file__).startswith(os.path.realpath(venv) + os.sep), vux.__file__
assert vux.__version__ == importlib.metadata.version("vux") == version, vux.__version__
print("the venv's vux", vux.__version__)
EOF
)

cd "$work"
env PYTHONPATH="$source/tests" PYTHONDONTWRITEBYTECODE=1 VUX="$build/bin/vux" VUXMAP="$build/bin/vuxmap" \
  PADGEN_SHIM="$build/tests/libpadgen_shim.so" FAIL_READ_SHIM="$build/tests/libfail_read_shim.so" \
  "$venv_python" -m pytest -q -p no:cacheprovider "$source/tests/python_module_test.py" \
  "$source/tests/python_dask_test.py" "$source/tests/python_read_errors_test.py" \
  "$source/tests/python_main_test.py"
