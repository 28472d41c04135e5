#!/usr/bin/env bash
# make edges: the edge detector from an image file to a PNG of its edges.
#   scripts/edges.sh IMAGE OUT LOW HIGH BLUR STEPS
# Every argument but OUT may be empty, which leaves the command line's default:
# the recommended mode (thin contours, thresholds chosen from the image, one
# 5 x 5 blur pass, a map of the image's size). STEPS other than empty or 0
# asks for the single steps' map instead (--no-thin --no-pad). An empty IMAGE
# means the default photograph (camera.png of the scikit-image samples, see
# scripts/photos.sh). The result is shown in a window when a display is
# available, for KALVEXON_SHOW_MS milliseconds (default 5000, so that an
# unattended run never waits for a key; 0 waits for one).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py=$here/.venv/bin/python
[ $# -eq 6 ] || { echo "usage: $0 IMAGE OUT LOW HIGH BLUR STEPS" >&2; exit 2; }
image=$1 out=$2 low=$3 high=$4 blur=$5 steps=$6
show_ms=${KALVEXON_SHOW_MS:-5000}

[ -x "$py" ] || { echo "edges: $py is missing; run make build first" >&2; exit 1; }
if [ -z "$image" ]; then
    image=$(bash "$here/scripts/photos.sh")/camera.png
fi

args=(edges "$image" -o "$out")
# One threshold without the other is left for the command line to refuse.
[ -z "$low" ] || args+=(--low "$low")
[ -z "$high" ] || args+=(--high "$high")
[ -z "$blur" ] || args+=(--blur "$blur")
if [ -n "$steps" ] && [ "$steps" != 0 ]; then
    args+=(--no-thin --no-pad)
fi
if "$py" -c 'import sys, kalvexon; sys.exit(0 if kalvexon.display_available() else 1)'; then
    args+=(--show --delay "$show_ms")
fi

"$py" -m kalvexon "${args[@]}"
if [ -n "$steps" ] && [ "$steps" != 0 ]; then
    echo "edges: this is the single steps' map; make edges without STEPS shows the recommended mode"
else
    echo "edges: for the single steps' map (four-line suppression, borders trimmed): make edges LOW=20 HIGH=60 STEPS=1"
fi
echo "edges: the edge image is $(realpath -- "$out")"
