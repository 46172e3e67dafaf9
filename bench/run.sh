#!/usr/bin/env bash
# Builds the release programs and the benchmarks, then runs the kernel
# benchmark, the finish of a block on the x87 unit and on the software
# extended type (a second build with it forced on), the whole-program
# comparisons on a 1 GiB file (vux, vuxmap) and padgen replacing a pad
# against dd overwriting a file.
# Usage: bench/run.sh [work-directory]   (needs about 3 GiB free there)
set -euo pipefail
# /usr/bin/time reads the peak memory; Google Benchmark builds the kernels.
need=()
[[ -x /usr/bin/time ]] || need+=(time)
dpkg -s libbenchmark-dev >/dev/null 2>&1 || need+=(libbenchmark-dev)
if ((${#need[@]})); then
  apt-get update -q && apt-get install -y -q --no-install-recommends "${need[@]}"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
work=${1:-$(mktemp -d)}
mkdir -p "$work"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVUX_BUILD_TESTS=OFF -DVUX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
soft_build="$root/build-bench-soft"
cmake -S "$root" -B "$soft_build" -DCMAKE_BUILD_TYPE=Release -DVUX_BUILD_TESTS=OFF -DVUX_BUILD_BENCH=ON \
      -DVUX_SOFT_EXTENDED=ON >/dev/null
cmake --build "$soft_build" -j "$(nproc)" --target finish_bench >/dev/null

"$build/bench/kernels_bench" --benchmark_min_time=0.5
"$build/bench/finish_bench" --benchmark_min_time=0.5
"$soft_build/bench/finish_bench" --benchmark_min_time=0.5 --benchmark_filter=finish
python3 "$root/bench/run.py" "$build" "$work"
python3 "$root/bench/vuxmap_bench.py" "$build" "$work"
python3 "$root/bench/padgen_replace.py" "$build" "$work"
# The Python module against vux, where it is built: up to 9 GiB more in the
# work directory at once (1 GiB, then files of 4 and 8 GiB, each removed
# after its rows).
if [[ -d "$build/python/vux" ]]; then
  /usr/bin/python3 "$root/bench/python_bench.py" "$build" "$work"
fi
