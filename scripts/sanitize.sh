#!/usr/bin/env bash
# Builds the C++ tests and both extension modules with AddressSanitizer and
# UndefinedBehaviorSanitizer (float-cast-overflow included) in build/asan, runs
# the C++ suite, then the Python suites that reach native code against the
# instrumented modules.
# Every report aborts its process, so the run fails on the first one.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=${JOBS:-2}
build=build/asan
site=$build/site
py=.venv/bin/python

san="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g $san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" -DCMAKE_MODULE_LINKER_FLAGS="$san" \
  -DKALVEXON_MODULE=ON -DKALVEXON_TESTS=ON \
  -DPython_EXECUTABLE="$here/$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build" -j "$jobs"

# The instrumented modules, laid out as the wheel lays them out.
rm -rf "$site"
cmake --install "$build" --prefix "$site" >/dev/null
cp -r python/kalvexon/. "$site/kalvexon/"
# The wheel's kalvexon/_version.py, which scikit-build-core writes from the
# version in pyproject.toml.
"$py" -c 'import json, sys, tomllib; print("__version__ =", json.dumps(tomllib.load(sys.stdin.buffer)["project"]["version"]))' \
  <pyproject.toml >"$site/kalvexon/_version.py"

# Allocation failures must stay std::bad_alloc (MemoryError), as without ASan.
common=allocator_may_return_null=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "sanitize: C++ suite"
(cd "$build" && ASAN_OPTIONS=$common:detect_leaks=1 LSAN_OPTIONS=suppressions=$here/tests/lsan.supp ctest --output-on-failure -j "$jobs" >ctest.log 2>&1) \
  || { grep -v ' Passed ' "$build/ctest.log" | tail -n 60; exit 1; }
grep -E 'tests passed|tests failed' "$build/ctest.log"

# The interpreter is not instrumented: the ASan runtime has to come first, and
# libstdc++ with it, or its exception interceptors abort on every C++ throw.
# Leak detection stays off in the interpreter, which keeps its own objects to
# the end; leaks are the business of `make valgrind` and `make leaks`.
preload="$(readlink -f "$(gcc -print-file-name=libasan.so)") $(readlink -f "$(gcc -print-file-name=libstdc++.so)")"
run_py() {
  env LD_PRELOAD="$preload" ASAN_OPTIONS="$common:detect_leaks=0" PYTHONPATH="$here/$site" "$@"
}
where=$(run_py "$py" -c 'import _kalvexon; print(_kalvexon.__file__)' 2>/dev/null)
case $where in
  "$here/$site"/*) ;;
  *) echo "sanitize: the instrumented module is not the one imported ($where)" >&2; exit 1 ;;
esac
# The suites that reach native code. Left out: the type checker's view of the
# stubs, the packaging metadata, the benchmarks' scoring, the cluster's
# bookkeeping, the streamed command's files and signals (its native road
# is test_dask_edges's) and the notebook's page in a browser (its road is
# test_notebook's, in a kernel), which run no native path the others do not
# (and take minutes under the sanitizers).
pure=(test_typing.py test_packaging.py test_quality.py test_cluster.py test_accuracy_bench.py test_stream.py
  test_notebook_browser.py)
skip=()
for f in "${pure[@]}"; do skip+=(--ignore "tests/python/$f"); done
echo "sanitize: Python suite against $where (without ${pure[*]})"
bash scripts/with-display.sh env LD_PRELOAD="$preload" ASAN_OPTIONS="$common:detect_leaks=0" \
  PYTHONPATH="$here/$site" "$py" -m pytest -p no:cacheprovider "${skip[@]}" "$@"
echo "sanitize: 0 reports"
