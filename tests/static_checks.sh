#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy) and cppcheck over the programs and
# the tests. Any finding fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tidy"
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVUX_BUILD_TESTS=ON >/dev/null

cd "$root"
sources=(common/*.cpp core/*.cpp vux/*.cpp vuxmap/*.cpp padgen/*.cpp tests/*.cpp python/*.cpp)
echo "clang-tidy: ${#sources[@]} files"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# xargs exits non-zero when any clang-tidy run found something.
if ! printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet >"$log" 2>&1; then
  grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' "$log"
  echo "static checks: 0 passed, 1 failed"
  exit 1
fi

echo "cppcheck"
cppcheck --enable=warning,performance,portability --std=c++20 --error-exitcode=1 --inline-suppr \
  --quiet --library=googletest -I common -I core -I vux -I vuxmap -I padgen common core vux vuxmap padgen tests python
echo "static checks: 2 passed, 0 failed"
