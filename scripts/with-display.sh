#!/usr/bin/env bash
# Runs a command with an X display: the current one when it answers, else a
# private Xvfb that is stopped afterwards.
set -euo pipefail
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then exec "$@"; fi
for n in $(seq 90 140); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { num=$n; break; }
done
Xvfb ":$num" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null || true' EXIT
for _ in $(seq 50); do DISPLAY=":$num" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY=":$num" "$@"
