#!/usr/bin/env bash
# Builds the C++ tests of the fused road, its borders and the contours with GCC's ThreadSanitizer in
# build/tsan and runs them: each call spread over several threads, and
# several callers at once. Every report fails the run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=${JOBS:-2}
build=build/tsan

san="-fsanitize=thread -fno-omit-frame-pointer"
# Two instruction sets of the kernels (tests/tsan-targets.h): each set more
# would multiply the build and the run, and find no other race.
isa="-include $here/tests/tsan-targets.h"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g $san $isa" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" -DKALVEXON_MODULE=OFF -DKALVEXON_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target test_road test_road_parts test_borders test_contours

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$here/tests/tsan.supp"
log=$build/tsan.log
: >"$log"
for t in test_road test_road_parts test_borders test_contours; do
  echo "tsan: $t"
  "$build/$t" --gtest_brief=1 >>"$log" 2>&1 || {
    # The report's head names both accesses; a failure without one shows the end.
    if grep -q 'WARNING: ThreadSanitizer' "$log"; then grep -m1 -A80 'WARNING: ThreadSanitizer' "$log"; else tail -n 60 "$log"; fi
    echo "tsan: $t failed (log: $log)" >&2; exit 1; }
done
if grep -q 'WARNING: ThreadSanitizer' "$log"; then
  grep -A30 'WARNING: ThreadSanitizer' "$log" | head -60
  echo "tsan: reports found (log: $log)" >&2
  exit 1
fi
echo "tsan: no reports"
