#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang 14 (fuzzer, ASan,
# UBSan) in build/fuzz and runs each for FUZZ_SECONDS (default 60), both at
# once. Prints the executions per harness; a crash leaves its input under
# build/fuzz/artifacts and fails the run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
seconds=${FUZZ_SECONDS:-60}
harnesses=(${FUZZ_HARNESSES:-filters mat png})
targets=("${harnesses[@]/#/fuzz_}")
build=build/fuzz
bash scripts/setup-tools.sh clang-14 libclang-rt-14-dev

san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S tests/fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g $san -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]}"

mkdir -p "$build/artifacts"
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$build/corpus/$h"
  "$build/fuzz_$h" "$build/corpus/$h" -max_total_time="$seconds" -max_len=${FUZZ_MAX_LEN:-256} -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$h-" >"$build/$h.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

total=0
for h in "${harnesses[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$h.log" | tail -n1)
  crashes=$(grep -c -E '^==[0-9]+==ERROR|runtime error:|check failed:|deadly signal' "$build/$h.log" || true)
  echo "fuzz: fuzz_$h ${runs:-0} executions in ${seconds}s, $crashes crashes (log: $build/$h.log)"
  total=$((total + ${runs:-0}))
done
echo "fuzz: $total executions in total"
if [ "$status" -ne 0 ]; then
  echo "fuzz: a harness failed; inputs in $build/artifacts:" >&2
  ls "$build/artifacts" >&2
  exit 1
fi
