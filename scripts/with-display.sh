#!/usr/bin/env bash
# Runs a command with an X display: the current one when it answers, else a
# private Xvfb that is stopped afterwards.
set -euo pipefail
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then exec "$@"; fi

# Xvfb picks a free display number itself and reports it on a descriptor, so
# two runs at once (or another server on this machine) never collide.
numfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
xpid=$!
trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null || true; rm -f "$numfile"' EXIT
for _ in $(seq 100); do
  [ -s "$numfile" ] && break
  kill -0 $xpid 2>/dev/null || { echo "with-display: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
num=$(tr -dc 0-9 <"$numfile")
[ -n "$num" ] || { echo "with-display: Xvfb reported no display number" >&2; exit 1; }
DISPLAY=":$num" "$@"
