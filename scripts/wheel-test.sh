#!/usr/bin/env bash
# Installs each wheel of dist/ where nothing else is, and checks that it gives
# what this tree's own build gives, bit for bit.
#
# For the free-threaded wheel (cp314t) and the one with the lock (cp314), in
# the minimal Debian root of scripts/clean-root.sh (no compiler, OpenCV,
# Highway, oneTBB, Qt or X11): a fresh venv of the matching interpreter,
# `pip install --no-index` of the wheel, numpy and the dask extra from a
# wheelhouse downloaded once per interpreter, then tests/wheel/check_installed.py
# without a network, against the digests that the project's venv (`make
# build`) computes on the host from the same photographs.
#
#   bash scripts/wheel-test.sh           the checks; exit 1 when one fails
#   bash scripts/wheel-test.sh --bench   sizes and timings (bench/wheel.py)
#
# KALVEXON_WHEEL_DIR (default dist/) is where the wheels are looked for.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${KALVEXON_CACHE:-$HOME/.cache/kalvexon}
dist=${KALVEXON_WHEEL_DIR:-$here/dist}
mode=check
case "${1:-}" in
  "") ;;
  --bench) mode=bench ;;
  *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
esac

say()  { printf '\033[1mwheel-test:\033[0m %s\n' "$*" >&2; }
fail() { printf 'wheel-test: %s\n' "$*" >&2; exit 1; }

# debootstrap, chroot and the namespaces need root: as another user, the
# whole test runs again through sudo, with this environment.
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then exec sudo -n -E bash "$0" "$@"; fi
  fail "the clean roots need root (debootstrap, chroot, namespaces): run as root or with sudo without a password"
fi
elapsed() { echo "$(($(date +%s) - $1))s"; }
t_start=$(date +%s)

# --- the wheels and their interpreters ----------------------------------------
version=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$here/pyproject.toml" | head -n 1)
[ -n "$version" ] || fail "no version in pyproject.toml"
tags=(cp314t cp314)
declare -A wheel py
for tag in "${tags[@]}"; do
  found=$(compgen -G "$dist/kalvexon-$version-cp314-$tag-*.whl" || true)
  [ -n "$found" ] || fail "no kalvexon-$version-cp314-$tag-*.whl in $dist: run make wheel"
  (($(wc -l <<<"$found") == 1)) || fail "more than one $tag wheel in $dist: $(tr '\n' ' ' <<<"$found")"
  wheel[$tag]=$found
  # The interpreter that built it, as setup.sh names it in the venv.
  found=$(awk -v tag="$tag" '$1 == tag {print $2}' "$here/.venv/.kalvexon-interpreters" 2>/dev/null || true)
  [ -n "$found" ] || fail "no interpreter for the $tag wheel: run make wheel"
  py[$tag]=$(readlink -f "$found")  # where the root has it too
done

# --- the host's reference build, the root, the photographs -------------------
make -s --no-print-directory -C "$here" build >&2
host_py=$here/.venv/bin/python
root=$(bash "$here/scripts/clean-root.sh" "${py[@]}")
qt_root=$(bash "$here/scripts/clean-root.sh" --qt "${py[@]}")
photos=$(bash "$here/scripts/photos.sh")
mkdir -p "$root/mnt/wheelhouse" "$qt_root/mnt/wheelhouse"

# --- a wheelhouse per interpreter ---------------------------------------------
pip_quiet() {
  "$@" 2> >(grep -v 'is ignored: it is neither' >&2)
}

wheelhouse() {
  # wheelhouse TAG: prints the cached directory of wheels that TAG's
  # interpreter installs kalvexon from: numpy, the package's dependencies and,
  # when every one of them comes as a wheel, its dask extra.
  local tag=$1 python=${py[$1]} dir=$cache/wheelhouse-$1 reqs want work sdist built
  reqs=$("$python" - "$here/pyproject.toml" <<'EOF'
import sys, tomllib
project = tomllib.load(open(sys.argv[1], "rb"))["project"]
print("base", "numpy", *project["dependencies"])
print("dask", *project["optional-dependencies"]["dask"])
EOF
  )
  want="$(readlink -f "$python") $(sha256sum <<<"$reqs" | cut -c1-16)"
  if [ "$(cat "$dir/.kalvexon-stamp" 2>/dev/null)" = "$want" ]; then echo "$dir"; return; fi
  say "downloading the wheelhouse of $tag into $dir (once)"
  local t0 base=() dask=()
  t0=$(date +%s)
  read -r -a base <<<"$(sed -n 's/^base //p' <<<"$reqs")"
  read -r -a dask <<<"$(sed -n 's/^dask //p' <<<"$reqs")"
  work=$(mktemp -d "$cache/.wheelhouse-$tag.XXXXXX")
  pip_quiet "$python" -m pip download -q -d "$work" "${base[@]}" "${dask[@]}" || fail "pip download for $tag"
  # A dependency with no wheel for this interpreter comes as a source archive.
  # Built here (no compiler is in the root) it is kept if it is pure Python,
  # as google-crc32c for cp314t is; anything compiled drops the dask extra.
  local extra=dask
  for sdist in "$work"/*.tar.gz "$work"/*.zip; do
    [ -e "$sdist" ] || continue
    built=$(mktemp -d)
    if pip_quiet "$python" -m pip wheel -q --no-deps -w "$built" "$sdist" >/dev/null \
       && compgen -G "$built/*-py3-none-any.whl" >/dev/null; then
      mv "$built"/*.whl "$work/"
      say "$tag: $(basename "$sdist") has no wheel; built it, pure Python"
    else
      extra="none: $(basename "$sdist") has no wheel for $tag"
    fi
    rm -rf "$built" "$sdist"
  done
  if [ "$extra" != dask ]; then
    say "$tag: dask extra left out ($extra)"
    rm -rf "$work"; work=$(mktemp -d "$cache/.wheelhouse-$tag.XXXXXX")
    pip_quiet "$python" -m pip download -q --only-binary=:all: -d "$work" "${base[@]}" || fail "pip download for $tag"
  fi
  echo "$extra" >"$work/.kalvexon-extra"
  echo "$want" >"$work/.kalvexon-stamp"
  rm -rf "$dir"; mv "$work" "$dir"
  say "wheelhouse of $tag: $(find "$dir" -name '*.whl' | wc -l) wheels, $(du -sh "$dir" | cut -f1) ($(elapsed "$t0"))"
  echo "$dir"
}

# --- inside the root ----------------------------------------------------------
in_root() {
  # in_root WHEELHOUSE CMD...: CMD in the root, with no network and in its own
  # mount and process namespaces: /proc, a tmpfs /dev/shm and the wheelhouse
  # (read-only) are mounted there and vanish with it, however it ends, so
  # nothing is left mounted on the host. Only PATH, HOME and LANG pass.
  unshare --net --mount --propagation private --pid --fork -- sh -c '
    root=$1 wheelhouse=$2; shift 2
    mount -t proc proc "$root/proc" &&
    mount -t tmpfs -o size=2g,mode=1777 tmpfs "$root/dev/shm" &&
    mount --bind "$wheelhouse" "$root/mnt/wheelhouse" &&
    mount -o remount,bind,ro "$root/mnt/wheelhouse" &&
    exec chroot "$root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/tmp LANG=C.UTF-8 \
      PIP_DISABLE_PIP_VERSION_CHECK=1 "$@"' sh "$root" "$1" "${@:2}"
}

declare -A wh
for tag in "${tags[@]}"; do wh[$tag]=$(wheelhouse "$tag"); done

scratch=$(mktemp -d)
runs=()
cleanup() {
  rm -rf "$scratch"
  local run
  for run in "${runs[@]}"; do rm -rf --one-file-system "${run:?}"; done
}
trap cleanup EXIT

# The wheels as they are now: a `make wheel` meanwhile replaces dist/ whole.
mkdir "$scratch/dist"
for tag in "${tags[@]}"; do
  cp "${wheel[$tag]}" "$scratch/dist/" || fail "cannot copy ${wheel[$tag]}"
  wheel[$tag]=$scratch/dist/$(basename "${wheel[$tag]}")
done

install_wheel() {
  # install_wheel TAG RUN: a fresh venv at RUN/venv in the root ($root) with
  # the wheel, numpy and the dask extra where the wheelhouse has it.
  local tag=$1 run=$2 name extra="" t0
  name=$(basename "${wheel[$tag]}")
  rm -rf --one-file-system "${root:?}$run"
  mkdir -p "$root$run"
  runs+=("$root$run")
  cp "${wheel[$tag]}" "$root$run/"
  [ "$(cat "${wh[$tag]}/.kalvexon-extra")" != dask ] || extra="[dask]"
  t0=$(date +%s)
  if ! in_root "${wh[$tag]}" "${py[$tag]}" -m venv "$run/venv" >"$scratch/pip-$tag.log" 2>&1 \
     || ! in_root "${wh[$tag]}" "$run/venv/bin/python" -m pip install --no-index --find-links /mnt/wheelhouse \
          "$run/$name$extra" numpy >>"$scratch/pip-$tag.log" 2>&1; then
    cat "$scratch/pip-$tag.log" >&2
    return 1
  fi
  say "$tag: installed $name${extra:+ with its dask extra} in the root ($(elapsed "$t0"))"
  [ -n "$extra" ] || say "$tag: without the dask extra: $(cat "${wh[$tag]}/.kalvexon-extra")"
}

if [ "$mode" = bench ]; then
  for tag in "${tags[@]}"; do install_wheel "$tag" "/tmp/kalvexon-wheel-bench-$tag" || fail "installing the $tag wheel"; done
  # bench/wheel.py's way into the root.
  {
    echo '#!/usr/bin/env bash'
    declare -f in_root
    echo "root=$(printf %q "$root")"
    echo "in_root $(printf %q "${wh[cp314t]}") \"\$@\""
  } >"$scratch/in-root"
  chmod +x "$scratch/in-root"
  "$host_py" "$here/bench/wheel.py" --root "$root" --photo "$photos/camera.png" \
    --wheel "cp314t=${wheel[cp314t]}=/tmp/kalvexon-wheel-bench-cp314t/venv" \
    --wheel "cp314=${wheel[cp314]}=/tmp/kalvexon-wheel-bench-cp314/venv" \
    --runner "$scratch/in-root"
  exit
fi

# The reference digests of this tree's build, from the same inputs.
say "reference results of this tree's build ($host_py)"
"$host_py" -W "ignore:The global interpreter lock:RuntimeWarning" "$here/tests/wheel/check_installed.py" reference \
  --photos "$photos" --inputs "$scratch/inputs" --out "$scratch/reference.json" >/dev/null

# The C++ tests of the road, against the core library a wheel installs: they
# link the core alone (gtest is static), so the root needs nothing else. Built
# where `make test-cpp` configured build/cpp; skipped when it never ran.
test_road=$here/build/cpp/test_road test_road_skip=""
if [ ! -f "$here/build/cpp/CMakeCache.txt" ]; then
  test_road_skip="build/cpp is not configured (make test-cpp)"
elif ! cmake --build "$here/build/cpp" -j "$(nproc)" --target test_road >"$scratch/test_road-build.log" 2>&1; then
  tail -n 20 "$scratch/test_road-build.log" >&2
  test_road=""  # a FAIL line for each wheel
fi

passed=0 failed=0
for tag in "${tags[@]}"; do
  run=/tmp/kalvexon-wheel-test-$tag
  printf '\n=== %s: %s\n' "$tag" "$(basename "${wheel[$tag]}")"
  if ! install_wheel "$tag" "$run"; then
    echo "FAIL  pip install of $(basename "${wheel[$tag]}") in the root"
    failed=$((failed + 1))
    continue
  fi
  cp -r "$scratch/inputs" "$scratch/reference.json" "$here/tests/wheel/check_installed.py" "$root$run/"
  if in_root "${wh[$tag]}" "$run/venv/bin/python" -W "ignore:The global interpreter lock:RuntimeWarning" \
      "$run/check_installed.py" check --inputs "$run/inputs" --reference "$run/reference.json"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  what="test_road against the wheel's kalvexon/libkalvexon_core.so"
  core=$(compgen -G "$root$run/venv/lib/python3.14*/site-packages/kalvexon/libkalvexon_core.so" || true)
  if [ -n "$test_road_skip" ]; then
    echo "skip  $what: $test_road_skip"
    continue
  elif [ -z "$test_road" ]; then
    echo "FAIL  $what: build/cpp/test_road did not build"
  elif [ -z "$core" ]; then
    echo "FAIL  $what: the venv has no kalvexon/libkalvexon_core.so"
  elif cp "$test_road" "$root$run/" && in_root "${wh[$tag]}" env LD_LIBRARY_PATH="$(dirname "${core#"$root"}")" \
      "$run/test_road" --gtest_brief=1 >"$scratch/test_road-$tag.log" 2>&1; then
    echo "ok    $what: $(grep -o '[0-9]* tests from [0-9]* test suites ran' "$scratch/test_road-$tag.log")"
    passed=$((passed + 1))
    continue
  else
    tail -n 30 "$scratch/test_road-$tag.log" >&2
    echo "FAIL  $what"
  fi
  failed=$((failed + 1))
done

# Where Qt 5's libraries are, the windows load them from the system.
for tag in "${tags[@]}"; do
  run=/tmp/kalvexon-wheel-test-$tag
  printf '\n=== %s in a root with Qt 5\n' "$tag"
  if ! root=$qt_root install_wheel "$tag" "$run"; then
    echo "FAIL  pip install of $(basename "${wheel[$tag]}") in the root with Qt 5"
    failed=$((failed + 1))
    continue
  fi
  cp "$here/tests/wheel/check_windows.py" "$qt_root$run/"
  if root=$qt_root in_root "${wh[$tag]}" "$run/venv/bin/python" -W "ignore:The global interpreter lock:RuntimeWarning" \
      "$run/check_windows.py" 2> >(grep -v 'XDG_RUNTIME_DIR\|propagateSizeHints' >&2); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo
echo "wheel-test: $passed passed, $failed failed ($(elapsed "$t_start"))"
((failed == 0))
