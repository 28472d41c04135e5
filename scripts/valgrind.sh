#!/usr/bin/env bash
# memcheck over the C++ suite (built with -O1 -g in build/valgrind) and over
# one call per case of every Python function (tests/stress/leaks.py --smoke)
# against the installed module. Fails on any error and on any byte definitely
# lost; tests/valgrind/*.supp lists what is not ours.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
bash scripts/setup-tools.sh valgrind
build=build/valgrind

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DKALVEXON_MODULE=OFF -DKALVEXON_TESTS=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}"

supp=()
for f in tests/valgrind/*.supp; do [ -e "$f" ] && supp+=("--suppressions=$f"); done
vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite
    --errors-for-leak-kinds=definite --track-origins=yes --num-callers=30 --trace-children=no "${supp[@]}")

summary() {  # label log
  local errs lost
  # Summed over every process in the log (Qt may start helpers).
  errs=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$2" | tr -d , | awk '{s+=$1} END {print s+0}')
  lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$2" | tr -d , | awk '{s+=$1} END {print s+0}')
  echo "valgrind: $1: ${errs:-?} errors, ${lost:-0} bytes definitely lost (log: $2)"
}

status=0
for t in "$build"/test_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  log=$build/$name.log
  "${vg[@]}" --log-file="$log" "$t" --gtest_brief=1 >"$build/$name.out" 2>&1 || { status=1; tail -n 20 "$build/$name.out"; }
  summary "$name" "$log"
done

log=$build/python-smoke.log
bash scripts/with-display.sh "${vg[@]}" --log-file="$log" .venv/bin/python tests/stress/leaks.py --smoke \
  || { status=1; tail -n 40 "$log"; }
summary "Python, every function" "$log"
exit $status
