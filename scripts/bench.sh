#!/usr/bin/env bash
# The C++ benchmark of each filter step, then the Python road against OpenCV,
# edges of a colour photograph with each colour option against the grey road,
# then the subpixel contours against the edge map and their files' writers, the
# road chunk by chunk against the road in memory and a 1.6-gigapixel TIFF from
# file to file, the exchange of tensors
# with NumPy, then a folder of photographs end
# to end (where one image's time goes, the batch command against OpenCV, and
# the file decoders and the edge maps' encoder against OpenCV's),
# then one update of the tune window at 1, 4 and 16 megapixels.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$here/build/bench

cmake -S "$here" -B "$build" -DKALVEXON_MODULE=OFF -DKALVEXON_TESTS=OFF -DKALVEXON_BENCH=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target kalvexon_bench kalvexon_stages kalvexon_codecs_bench >/dev/null
"$build/kalvexon_bench" --benchmark_min_time=0.5 "$@"
echo
# The Gaussian of sigma 1.4 against one 5 x 5 pass, 4096 x 4096, one thread:
# repetitions interleaved at random so that both see the same load.
"$build/kalvexon_bench" --benchmark_filter='^BM_blur/4096/(0|14)$' --benchmark_repetitions=7 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 --benchmark_format=json 2>/dev/null |
  python3 -c '
import json, statistics, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
cpu = {name: statistics.median(b["cpu_time"] for b in runs if b["run_name"] == name) for name in {b["run_name"] for b in runs}}
five, gauss = cpu["BM_blur/4096/0"], cpu["BM_blur/4096/14"]
print(f"blur 4096 x 4096, one thread, median CPU of 7: 5 x 5 pass {five:.2f} ms, sigma 1.4 {gauss:.2f} ms")
verdict = "met" if gauss <= 1.5 * five else "NOT met"
print(f"  sigma 1.4 / 5 x 5: {gauss / five:.3f}  (<= 1.5)  {verdict}")
'
echo
"$here/scripts/python" "$here/bench/road.py"
echo
"$here/scripts/python" "$here/bench/colour.py"
echo
"$here/scripts/python" "$here/bench/production.py" --stages "$build/kalvexon_stages"
echo
"$here/scripts/python" "$here/bench/contours.py"
echo
"$here/scripts/python" "$here/bench/chunks.py" --huge
echo
"$here/scripts/python" "$here/bench/exchange.py"
echo
"$here/scripts/python" "$here/bench/phases.py"
echo
"$here/scripts/python" "$here/bench/batch.py"
echo
"$here/scripts/python" "$here/bench/codecs.py" --bench "$build/kalvexon_codecs_bench"
echo
"$here/scripts/with-display.sh" "$here/scripts/python" "$here/bench/tune.py"
echo
# The wheels of make wheel, installed in the minimal Debian root, against
# this tree's build: sizes, import and edges times.
make -s --no-print-directory -C "$here" wheel >/dev/null
bash "$here/scripts/wheel-test.sh" --bench
