#!/usr/bin/env bash
# The C++ benchmark of each filter step, then the Python road against OpenCV,
# then the exchange of tensors with NumPy, then a folder of photographs end
# to end (where one image's time goes, and the batch command against OpenCV),
# then one update of the tune window at 1, 4 and 16 megapixels.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$here/build/bench

cmake -S "$here" -B "$build" -DKALVEXON_MODULE=OFF -DKALVEXON_TESTS=OFF -DKALVEXON_BENCH=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target kalvexon_bench >/dev/null
"$build/kalvexon_bench" --benchmark_min_time=0.5 "$@"
echo
"$here/scripts/python" "$here/bench/road.py"
echo
"$here/scripts/python" "$here/bench/production.py"
"$here/scripts/python" "$here/bench/exchange.py"
echo
"$here/scripts/python" "$here/bench/phases.py"
echo
"$here/scripts/python" "$here/bench/batch.py"
echo
"$here/scripts/with-display.sh" "$here/scripts/python" "$here/bench/tune.py"
