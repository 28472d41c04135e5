#!/usr/bin/env bash
# Prints the path of a minimal Debian 12 root for trying the wheels where
# nothing else is installed: `debootstrap --variant=minbase bookworm` from the
# machine's own Debian archive, plus the shared libraries that the two cached
# CPython 3.14 interpreters load (ssl, ffi, sqlite, bz2, lzma, readline,
# ncurses, gdbm, uuid, zlib, zstd) and nothing the package itself needs: no
# compiler, no OpenCV, Highway, oneTBB, libspng, libdeflate, Qt or X11.
#
# Both interpreters (free-threaded and with the lock) are copied in at their
# own absolute paths, since their prefix is compiled in. The root is made once
# per machine under the cache: built in a temporary directory and renamed
# into place when complete, with its recipe in /.kalvexon-recipe; a change of
# recipe makes it anew. A rebuilt interpreter is copied in again.
#
# With --qt, a second root that has Qt 5's run-time libraries too (as a
# desktop has them, without their development files), in root-bookworm-qt:
# there the wheels' windows load Qt from the system.
#
#   bash scripts/clean-root.sh [--qt] [PYTHON...]    (default: both cached interpreters)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${KALVEXON_CACHE:-$HOME/.cache/kalvexon}
name=root-bookworm
qt=()
if [ "${1:-}" = --qt ]; then
  shift
  name=root-bookworm-qt
  qt=(libqt5widgets5 libqt5test5)
fi
root=$cache/$name

say()  { printf '\033[1mclean-root:\033[0m %s\n' "$*" >&2; }
fail() { printf 'clean-root: %s\n' "$*" >&2; exit 1; }

# What lib-dynload of the interpreters links against (ldd over their
# extension modules), tkinter's Tk and X11 left out: no test reaches it.
libs=(libssl3 libffi8 libsqlite3-0 libbz2-1.0 liblzma5 libreadline8 libncursesw6 libtinfo6
  libgdbm6 libuuid1 zlib1g libzstd1 "${qt[@]}")
suite=bookworm
recipe="debootstrap --variant=minbase $suite; include: ${libs[*]}"

# The interpreters that setup.sh names in the venv (both are there once
# `make wheel` has run).
if (($# == 0)); then
  while read -r _ found; do set -- "$@" "$found"; done <"$here/.venv/.kalvexon-interpreters"
  (($# == 2)) || fail "the interpreter with the lock is not built: run make wheel"
fi

mkdir -p "$cache"
exec 9>"$cache/$name.lock"
flock 9

if [ "$(cat "$root/.kalvexon-recipe" 2>/dev/null)" != "$recipe" ]; then
  if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap"
    sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq || fail "apt-get update failed; check the apt sources"
    $sudo apt-get install -y -qq --no-install-recommends debootstrap >/dev/null \
      || fail "apt-get install debootstrap failed"
  fi
  . "$here/scripts/archive.sh"
  mirror=$(archive_uri) || fail "no Debian archive in the machine's apt sources"
  say "making a minimal Debian $suite root in $root (once per machine)"
  t0=$(date +%s)
  work=$(mktemp -d "$cache/.$name.XXXXXX")
  # --one-file-system: never reach through a mount into the host.
  trap 'rm -rf --one-file-system "$work"' EXIT
  log=$cache/$name.log
  if ! debootstrap --variant=minbase --include="$(IFS=,; echo "${libs[*]}")" "$suite" "$work" "$mirror" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    fail "debootstrap failed; see $log"
  fi
  rm -f "$work"/var/cache/apt/archives/*.deb
  rm -rf "$work"/var/lib/apt/lists/*
  echo "$recipe" >"$work/.kalvexon-recipe"
  if [ -e "$root" ]; then
    mv "$root" "$root.old.$$"
    rm -rf --one-file-system "$root.old.$$"
  fi
  mv "$work" "$root"
  trap - EXIT
  say "root made in $(($(date +%s) - t0))s ($(du -sh --one-file-system "$root" | cut -f1))"
fi

# Each interpreter at its own prefix, copied again when the one in the cache
# is rebuilt (its executable then changes) or the copy's recipe changes.
for py in "$@"; do
  exe=$(readlink -f "$py")
  prefix=$("$exe" -c 'import sys; print(sys.base_prefix)')
  want="$exe $(sha256sum "$exe" | cut -c1-16) no-static-lib"
  stamp=$root$prefix/.kalvexon-copied
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    say "copying $prefix into the root"
    rm -rf --one-file-system "$root$prefix"
    mkdir -p "$(dirname "$root$prefix")"
    rm -rf --one-file-system "$root$prefix.part"
    cp -a "$prefix" "$root$prefix.part"
    # The static libpython (twice, some 80 MB each) only links programs.
    find "$root$prefix.part" -name 'libpython*.a' -delete
    echo "$want" >"$root$prefix.part/.kalvexon-copied"
    mv "$root$prefix.part" "$root$prefix"
  fi
done
echo "$root"
