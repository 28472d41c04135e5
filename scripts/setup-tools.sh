#!/usr/bin/env bash
# Idempotent install of the Debian packages that only the reliability checks
# need, named on the command line: valgrind for `make valgrind`, clang-14 and
# libclang-rt-14-dev (libFuzzer and the sanitizer runtimes) for `make fuzz`.
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
echo "setup: installing ${missing[*]}"
sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
