#!/usr/bin/env bash
# OpenCV 4.6 built from Debian's source tarball as static libraries, with
# only what the package uses: core, imgproc, imgcodecs (PNG, JPEG, TIFF,
# WebP, JPEG 2000, BMP, PNM, PFM, Sun raster and Radiance HDR) and highgui on
# Qt 5. The codecs and Qt stay Debian's shared libraries. Both the source
# build and the wheels link this one copy, cached outside the clone.
#
#   scripts/opencv.sh          builds it when missing or when this recipe has changed
#   scripts/opencv.sh --where  prints where it is (built or not)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${KALVEXON_CACHE:-$HOME/.cache/kalvexon}
prefix=$cache/opencv-4.6.0
if [ "${1:-}" = --where ]; then echo "$prefix"; exit 0; fi

say()  { printf '\033[1msetup:\033[0m %s\n' "$*"; }
fail() { printf 'setup: FAILED at step "%s": %s\n' "$1" "$2" >&2; exit 1; }

# Debian's source package of bookworm: the upstream tarball without its
# 3rdparty/ folder and the packaging, whose patch 0007 drops the window
# icons that the tarball no longer carries.
orig=opencv_4.6.0+dfsg.orig.tar.xz
orig_sum=40a59ba7e5c18a43652de0a08733c9843a39bba619b1f3e26a5fac4a6f041423
packaging=opencv_4.6.0+dfsg-12.debian.tar.xz
packaging_sum=a3c65bda575969bec08b9fb66b3e4a7d71ff59980843358ff6febfc8af25e5ee

lib=/usr/lib/x86_64-linux-gnu
options=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_LIST=core,imgproc,imgcodecs,highgui
  -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF -DBUILD_opencv_apps=OFF
  -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_opencv_python2=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF
  # Nothing downloaded, nothing from the missing 3rdparty/ folder.
  -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_OPENCL=OFF -DWITH_VA=OFF -DWITH_VA_INTEL=OFF -DWITH_CUDA=OFF
  -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF -DWITH_PROTOBUF=OFF -DWITH_QUIRC=OFF -DWITH_ADE=OFF -DWITH_TBB=OFF
  -DWITH_OPENMP=OFF -DWITH_PTHREADS_PF=ON -DWITH_VTK=OFF -DWITH_GDAL=OFF -DWITH_GDCM=OFF -DWITH_FFMPEG=OFF
  -DWITH_GSTREAMER=OFF -DWITH_V4L=OFF -DWITH_1394=OFF -DWITH_AVIF=OFF -DWITH_SPNG=OFF -DWITH_OPENEXR=OFF
  -DWITH_JASPER=OFF -DCV_TRACE=OFF
  -DBUILD_ZLIB=OFF -DBUILD_PNG=OFF -DBUILD_JPEG=OFF -DBUILD_TIFF=OFF -DBUILD_WEBP=OFF -DBUILD_OPENJPEG=OFF
  -DBUILD_ITT=OFF -DBUILD_IPP_IW=OFF -DBUILD_PROTOBUF=OFF
  # The codecs are Debian's shared libraries: its static archives of zlib,
  # libpng, libjpeg, libtiff and libopenjp2 are not position-independent and
  # cannot go into a shared object. JPEG 2000 is found through the small
  # package file written below, which names the library by its path, as the
  # others are named.
  -DWITH_OPENJPEG=ON
  -DWITH_IMGCODEC_HDR=ON -DWITH_IMGCODEC_SUNRASTER=ON -DWITH_IMGCODEC_PXM=ON -DWITH_IMGCODEC_PFM=ON
  # The windows: Qt 5 without OpenGL, as the tuner knows it.
  -DWITH_QT=5 -DWITH_GTK=OFF -DWITH_OPENGL=OFF
)
patch_source() {
  local src=$1 debian=$2
  patch -d "$src" -p1 -s <"$debian/patches/0007-Build-highgui-module-with-QT-support.patch"
  patch -d "$src" -p1 -s <"$debian/patches/0008-Do-not-embed-build-directory-in-binaries.patch"
  # The standard icons of that patch need QStyle's declaration, which Qt's
  # OpenGL headers brought in before.
  sed -i 's|#include "window_QT.h"|#include "window_QT.h"\n#include <QStyle>|' "$src/modules/highgui/src/window_QT.cpp"
}
# Rebuilt when the recipe changes: the options, the tarballs and the patches.
recipe=$( { printf '%s\n' "${options[@]}" "$orig_sum" "$packaging_sum"; declare -f patch_source; } | sha256sum | cut -c1-16)

built() { [ -f "$prefix/lib/cmake/opencv4/OpenCVConfig.cmake" ] && [ "$(cat "$prefix/.recipe" 2>/dev/null)" = "$recipe" ]; }
built && exit 0
# One build at a time on a machine: a second caller waits for the first.
mkdir -p "$cache"
exec 9>"$cache/opencv.lock"
flock 9
built && exit 0

. "$here/scripts/archive.sh"

fetch() {
  # fetch NAME SHA256: a verified copy of the archive's file in the cache.
  local name=$1 sum=$2 dest=$cache/$1 base shared=$here/../shared/deps
  if [ -f "$dest" ] && echo "$sum  $dest" | sha256sum -c --status; then return 0; fi
  base=$(archive_uri) || base=""
  if [ -n "$base" ]; then
    say "downloading $name from the Debian archive"
    if curl -fsSL --retry 2 --connect-timeout 20 -o "$dest.part" "$base/pool/main/o/opencv/${name//+/%2B}" \
       && echo "$sum  $dest.part" | sha256sum -c --status; then
      mv "$dest.part" "$dest"; return 0
    fi
    rm -f "$dest.part"
  fi
  if [ -f "$shared/$name" ] && echo "$sum  $shared/$name" | sha256sum -c --status; then
    say "download failed: using the fallback copy of $name in shared/deps"
    cp "$shared/$name" "$dest"; return 0
  fi
  fail "fetch OpenCV" "$name could not be downloaded from the Debian archive or verified"
}

fetch "$orig" "$orig_sum"
fetch "$packaging" "$packaging_sum"

t0=$(date +%s)
work=$cache/opencv-build
rm -rf "$work" "$prefix.part"; mkdir -p "$work/src" "$work/debian" "$work/build"
tar -xf "$cache/$orig" -C "$work/src" --strip-components=1
tar -xf "$cache/$packaging" -C "$work/debian" --strip-components=1
patch_source "$work/src" "$work/debian"
mkdir -p "$work/openjpeg"
cat >"$work/openjpeg/OpenJPEGConfig.cmake" <<EOF
set(OPENJPEG_MAJOR_VERSION 2)
set(OPENJPEG_MINOR_VERSION 5)
set(OPENJPEG_BUILD_VERSION 0)
set(OPENJPEG_VERSION 2.5.0)
set(OPENJPEG_LIBRARIES $lib/libopenjp2.so)
set(OPENJPEG_INCLUDE_DIRS /usr/include/openjpeg-2.5)
set(OpenJPEG_FOUND TRUE)
EOF
say "building OpenCV 4.6 (core, imgproc, imgcodecs, highgui) into $prefix (about 3 minutes on 2 cores; log: $work/build.log)"
( cmake -S "$work/src" -B "$work/build" "${options[@]}" -DCMAKE_INSTALL_PREFIX="$prefix.part" -DOpenJPEG_DIR="$work/openjpeg" \
    && cmake --build "$work/build" -j "$(nproc)" && cmake --install "$work/build" ) >"$work/build.log" 2>&1 \
  || { tail -n 30 "$work/build.log" >&2; fail "build OpenCV" "see $work/build.log"; }
# The install's CMake files name the prefix they were installed into.
{ grep -rl --include="*.cmake" "$prefix.part" "$prefix.part" || true; } | xargs -r sed -i "s|$prefix.part|$prefix|g"
echo "$recipe" >"$prefix.part/.recipe"
mv "$work/build.log" "$prefix.part/build.log"
rm -rf "$prefix"; mv "$prefix.part" "$prefix"; rm -rf "$work"
say "OpenCV built ($(( $(date +%s) - t0 ))s)"
