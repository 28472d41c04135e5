#!/usr/bin/env bash
# Prints the directory of sample photographs, fetching them on first use:
# Debian's python3-skimage package carries photos (camera.png, coins.png, ...)
# under skimage/data/. Only its .deb is downloaded through apt, into the cache,
# and only the images are unpacked from it; the package is not installed.
# Later runs print the cached directory without touching the network.
set -euo pipefail

cache=${KALVEXON_CACHE:-$HOME/.cache/kalvexon}
photos=$cache/skimage-data
package=python3-skimage

fail() { printf 'photos: %s\n' "$*" >&2; exit 1; }

ready() { [ -s "$photos/camera.png" ]; }

mkdir -p "$cache"
if ready; then echo "$photos"; exit 0; fi

# Two runs at once (make edges beside the tests) fetch once.
exec 9>"$cache/skimage-data.lock"
flock 9
if ready; then echo "$photos"; exit 0; fi

download() {
    # apt-get download writes into the working directory. The archive to use
    # comes from the machine's own apt sources.
    (cd "$1" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2)
    compgen -G "$1/${package}_*.deb" >/dev/null
}

debdir=$cache/debs
mkdir -p "$debdir"
deb=$(compgen -G "$debdir/${package}_*.deb" | head -n 1 || true)
if [ -z "$deb" ]; then
    printf 'photos: downloading %s through apt (about 20 MB, once)\n' "$package" >&2
    work=$(mktemp -d "$debdir/.download.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # A machine whose package lists were never fetched knows no package yet.
    if ! download "$work"; then
        sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
        $sudo apt-get update -qq >&2 || true
        download "$work" || fail "apt-get download $package failed; check the network and the apt sources"
    fi
    deb=$(compgen -G "$work/${package}_*.deb" | head -n 1)
    mv "$deb" "$debdir/"
    deb=$debdir/$(basename "$deb")
fi

staging=$(mktemp -d "$cache/.skimage-data.XXXXXX")
trap 'rm -rf "$staging" "${work:-}"' EXIT
dpkg-deb --fsys-tarfile "$deb" \
    | tar -x -C "$staging/" --wildcards '*/skimage/data/*.png' '*/skimage/data/*.jpg' \
    || fail "cannot unpack the images from $deb; delete it and retry"
data=$(find "$staging" -type d -path '*/skimage/data' | head -n 1)
[ -n "$data" ] && [ -s "$data/camera.png" ] || fail "$deb holds no skimage/data/camera.png"
chmod 755 "$data"
rm -rf "$photos"
mv "$data" "$photos"
echo "$photos"
