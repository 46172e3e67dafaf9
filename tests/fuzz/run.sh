#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from its committed seed corpus. Any finding fails the run.
# Usage: tests/fuzz/run.sh [seconds-per-target]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
build="$root/build-fuzz"
CXX=clang++ cmake -S "$root" -B "$build" -DVUX_FUZZ=ON -DVUX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
for target in size_text command_line accumulator report state_bytes; do
  mkdir -p "$work/$target"
  if "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -artifact_prefix="$work/" \
       -print_final_stats=1 "$work/$target" "$root/tests/fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
    echo "ok   $target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$target.log" | grep -o '[0-9]*$') runs"
    passed=$((passed + 1))
  else
    echo "FAIL $target"
    grep -A20 -E 'ERROR|runtime error|abort|differs|size of' "$work/$target.log" | head -40
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
