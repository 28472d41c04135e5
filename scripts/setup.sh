#!/usr/bin/env bash
# One idempotent setup step for every make target: system packages, a
# free-threaded CPython 3.14 and the project's venv. A second run only checks
# and takes a few seconds; everything large is cached outside the clone.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${KALVEXON_CACHE:-$HOME/.cache/kalvexon}
venv=$here/.venv
mkdir -p "$cache"

say()  { printf '\033[1msetup:\033[0m %s\n' "$*"; }
fail() { printf 'setup: FAILED at step "%s": %s\n' "$1" "$2" >&2; exit 1; }
elapsed() { echo "$(( $(date +%s) - $1 ))s"; }

# --- system packages ---------------------------------------------------------
# Build dependencies of CPython; those of OpenCV 4.6, which scripts/opencv.sh
# builds as static libraries (Qt 5 for its windows, and the image codecs);
# GoogleTest and Google Benchmark, Highway, oneTBB (the fused road's
# scheduler), libdeflate and libspng (PNG files read and edge maps written
# beside OpenCV), GCC's ThreadSanitizer runtime for `make tsan`, Xvfb for the
# window tests, the tools that take screenshots of a window, OpenCV's bindings
# for the system Python that the benchmarks compare against, clang-format
# for `make lint`, and the headless browser that shows the notebook's tuner
# to its test.
apt_pkgs=(
  build-essential pkg-config cmake
  libssl-dev zlib1g-dev libbz2-dev libreadline-dev libsqlite3-dev
  libncurses-dev liblzma-dev libffi-dev uuid-dev libgdbm-dev libzstd-dev
  qtbase5-dev libpng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev libopenjp2-7-dev
  libgtest-dev libbenchmark-dev libhwy-dev libtbb-dev libtsan2
  libspng-dev libdeflate-dev
  xvfb x11-utils xdotool x11-apps
  python3-opencv
  clang-format
  chromium
)
apt_pkgs+=(${KALVEXON_EXTRA_APT:-})
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing system packages: ${missing[*]}"
  t0=$(date +%s)
  sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq || fail "apt-get update" "check the network and the apt sources (they are not changed here)"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
    || fail "apt-get install" "run: apt-get install ${missing[*]}"
  say "system packages ready ($(elapsed "$t0"))"
fi

# --- interpreter --------------------------------------------------------------
is_py314() {
  # is_py314 PYTHON t|gil: a 3.14 of that build (free-threaded, or with the lock).
  local want=1; [ "$2" = t ] || want=0
  "$1" -c "import sys, sysconfig; sys.exit(0 if sys.version_info[:2] == (3, 14) and bool(sysconfig.get_config_var('Py_GIL_DISABLED')) == bool($want) else 1)" 2>/dev/null
}

# Upstream tarballs as the archive carries them (orig tarball of python3.14),
# newest first, each pinned to its SHA-256.
versions=(
  "3.14.7 3b48dac8fb59f62eaa67ac83c1eb12bda1b7a08406dd286e252c11a66be27f81"
  "3.14.6 143b1dddefaec3bd2e21e3b839b34a2b7fb9842272883c576420d605e9f30c63"
  "3.14.5 7e32597b99e5d9a39abed35de4693fa169df3e5850d4c334337ffd6a19a36db6"
  "3.14.4 d923c51303e38e249136fc1bdf3568d56ecb03214efdef48516176d3d7faaef8"
)

. "$here/scripts/archive.sh"

fetch_tarball() {
  # Prints "version path" of a verified tarball.
  local base v sum dest
  base=$(archive_uri) || base=""
  for entry in "${versions[@]}"; do
    read -r v sum <<<"$entry"
    dest=$cache/python3.14_$v.orig.tar.xz
    if [ -f "$dest" ] && echo "$sum  $dest" | sha256sum -c --status; then echo "$v $dest"; return 0; fi
    [ -n "$base" ] || continue
    say "downloading CPython $v from the Debian archive" >&2
    if curl -fsSL --retry 2 --connect-timeout 20 -o "$dest.part" "$base/pool/main/p/python3.14/python3.14_$v.orig.tar.xz" \
       && echo "$sum  $dest.part" | sha256sum -c --status; then
      mv "$dest.part" "$dest"; echo "$v $dest"; return 0
    fi
    rm -f "$dest.part"
    say "CPython $v not served or checksum mismatch; trying an older one" >&2
  done
  local shared=$here/../shared/deps
  if [ -f "$shared/SHA256SUMS" ] && (cd "$shared" && sha256sum -c --status SHA256SUMS); then
    say "download failed: using the fallback copy of CPython 3.14.7 in shared/deps" >&2
    echo "3.14.7 $shared/python3.14_3.14.7.orig.tar.xz"; return 0
  fi
  return 1
}

build_python() {
  # build_python t|gil [cached]: prints the path of the cached interpreter of
  # that build, building it first when needed (with "cached", prints nothing
  # instead). Both come from the same tarball; the free-threaded one lives in
  # cpython-V-t, the one with the lock in cpython-V.
  local flavour=$1 only_cached=${2:-} v tarball prefix src t0 exe configure_flags=() what
  read -r v tarball < <(fetch_tarball) || fail "fetch CPython" "no CPython 3.14 tarball could be downloaded or verified; set PYTHON to a free-threaded 3.14"
  if [ "$flavour" = t ]; then
    prefix=$cache/cpython-$v-t exe=python3.14t configure_flags=(--disable-gil) what="--disable-gil"
  else
    prefix=$cache/cpython-$v exe=python3.14 what="with the interpreter lock"
  fi
  if [ -x "$prefix/bin/$exe" ] && is_py314 "$prefix/bin/$exe" "$flavour"; then echo "$prefix/bin/$exe"; return; fi
  [ -z "$only_cached" ] || return 0
  src=$cache/src-$v-$flavour
  rm -rf "$src" "$prefix"; mkdir -p "$src"
  tar -xf "$tarball" -C "$src" --strip-components=1 || fail "unpack CPython" "the tarball $tarball is damaged; delete it and retry"
  say "building CPython $v $what into $prefix (about 7 minutes on 2 cores; log: $src/build.log)" >&2
  t0=$(date +%s)
  ( cd "$src" && ./configure --prefix="$prefix" "${configure_flags[@]}" --with-ensurepip=install --disable-test-modules \
      && make -j"$(nproc)" && make install ) >"$src/build.log" 2>&1 \
    || { tail -n 30 "$src/build.log" >&2; fail "build CPython" "see $src/build.log"; }
  is_py314 "$prefix/bin/$exe" "$flavour" || fail "build CPython" "the built interpreter is not a 3.14 of the $flavour build"
  mv "$src/build.log" "$prefix/build.log"; rm -rf "$src"
  say "CPython $v $what built ($(elapsed "$t0"))" >&2
  echo "$prefix/bin/$exe"
}

if [ -n "${PYTHON:-}" ] && is_py314 "$PYTHON" t; then
  py=$PYTHON
else
  [ -z "${PYTHON:-}" ] || say "PYTHON=$PYTHON is not a free-threaded 3.14; building one"
  py=$(build_python t)
fi
# The interpreter with the lock, for its wheel and the tests of that wheel:
# built when KALVEXON_GIL=1 (as `make wheel` asks), else named when built.
if [ -n "${KALVEXON_GIL:-}" ]; then
  gil=$(build_python gil)
else
  gil=$(build_python gil cached)
fi

# pip without its progress output and the notes about unused extra index
# locations that some machines configure.
pip_quiet() {
  "$venv/bin/python" -m pip -q "$@" 2> >(grep -v 'is ignored: it is neither' >&2)
}

# --- venv ---------------------------------------------------------------------
# The development dependencies are the [dependency-groups] of pyproject.toml;
# the venv is made anew when that table (or the interpreter) changes.
pyproject=$here/pyproject.toml
groups=$(awk '/^\[/ { on = ($0 == "[dependency-groups]") } on' "$pyproject")
[ -n "$groups" ] || fail "read dependency groups" "no [dependency-groups] table in $pyproject"
stamp=$venv/.kalvexon-stamp
want="$(readlink -f "$py") $(sha256sum <<<"$groups" | cut -c1-16)"
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  say "creating the venv in .venv with $py"
  t0=$(date +%s)
  rm -rf "$venv"
  "$py" -m venv "$venv" || fail "create venv" "$py -m venv failed"
  # --group needs pip 25.1.
  pip_quiet install --upgrade "pip>=25.1" || fail "pip upgrade" "check access to PyPI"
  pip_quiet install --group "$pyproject:dev" \
    || fail "pip install" "check access to PyPI; the dev group of [dependency-groups] in $pyproject"
  echo "$want" >"$stamp"
  say "venv ready ($(elapsed "$t0"))"
fi

# Where the interpreters are, for the scripts that build and test the wheels:
# a line "TAG PATH" for each, the wheel tag it builds for first.
{ echo "cp314t $py"; [ -z "$gil" ] || echo "cp314 $gil"; } >"$venv/.kalvexon-interpreters"

# Groups of [dependency-groups] beyond dev that one target needs, named in
# KALVEXON_GROUPS (for example "quality" for `make quality`); each is
# installed once into the venv it was made for.
for group in ${KALVEXON_GROUPS:-}; do
  group_stamp=$venv/.kalvexon-group-$group
  if [ "$(cat "$group_stamp" 2>/dev/null)" != "$want" ]; then
    say "installing the $group dependency group"
    t0=$(date +%s)
    pip_quiet install --group "$pyproject:$group" \
      || fail "pip install" "check access to PyPI; the $group group of [dependency-groups] in $pyproject"
    echo "$want" >"$group_stamp"
    say "$group group ready ($(elapsed "$t0"))"
  fi
done

# --- OpenCV -------------------------------------------------------------------
# Static, from Debian's source tarball, cached outside the clone (about 3
# minutes on 2 cores the first time).
bash "$here/scripts/opencv.sh"
