#!/usr/bin/env bash
# make edges: the edge detector from an image file to a PNG of its edges.
#   scripts/edges.sh IMAGE OUT LOW HIGH BLUR
# An empty IMAGE means the default photograph (camera.png of the scikit-image
# samples, see scripts/photos.sh). The result is shown in a window when a
# display is available, for KALVEXON_SHOW_MS milliseconds (default 5000, so
# that an unattended run never waits for a key; 0 waits for one).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py=$here/.venv/bin/python
[ $# -eq 5 ] || { echo "usage: $0 IMAGE OUT LOW HIGH BLUR" >&2; exit 2; }
image=$1 out=$2 low=$3 high=$4 blur=$5
show_ms=${KALVEXON_SHOW_MS:-5000}

[ -x "$py" ] || { echo "edges: $py is missing; run make build first" >&2; exit 1; }
if [ -z "$image" ]; then
    image=$(bash "$here/scripts/photos.sh")/camera.png
fi

args=(edges "$image" -o "$out" --low "$low" --high "$high" --blur "$blur")
if "$py" -c 'import sys, kalvexon; sys.exit(0 if kalvexon.display_available() else 1)'; then
    args+=(--show --delay "$show_ms")
fi

"$py" -m kalvexon "${args[@]}"
echo "edges: the edge image is $(realpath -- "$out")"
