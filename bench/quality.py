"""Boundary benchmark: how well each edge detector finds the outlines of shapes
in synthetic pictures whose true outlines are known.

Run with the project's interpreter (`make quality`, or scripts/python
bench/quality.py [--quick] [--images N] [--fit-images N] [--methods a,b]
[--set all/grey/colour] [--colour-images N]).
OpenCV's Python bindings live in the system Python 3.11 (python3-opencv), so
OpenCV's Canny runs in a child /usr/bin/python3 executing this same file as
a worker: it reads the picture set from the cache's .npy file and sends back
packed bits.

Pictures. A seeded generator (numpy only): shapes (polygons, ellipses, blobs)
of random grey levels, a quarter of them only 8 to 20 levels from what they
cover, some textured, over a smooth gradient, drawn in turn over one another
into a label map. By turns a picture has a few large shapes, a middling
number or a few hundred small ones (true outline densities about 0.3 % to
5 %). Half the pictures are unevenly lit (darker away from a bright spot).
Then a lens-like Gaussian blur of a random sigma and Gaussian noise of one of
six strengths (sigma 1 to 30), rounded and clipped to 8 bits. Every picture
depends only on the seed and its index. at_depth gives the same picture as
uint16 (x 257) or float (/ 255).

Held-out pictures. Two seeds make two sets that share no picture: the
automatic rule's constants (quantile, noise factor, ratio) are fitted on the
fit set, and every reported figure comes from the report set, which nothing
was chosen on. The best blur the rule is fitted at is the best of fixed
thresholds on the fit set too.

True outlines: the pixels whose right or lower neighbour has another label
(lines on the upper or left side of each change of label), thinned to
one-pixel 8-connected lines: along a diagonal running down to the right those
pixels form a 4-connected staircase, twice as many per unit of length as
along the other diagonal, which a thin detector could never match.

Scoring, three protocols, each within a distance tolerance (2 pixels):
- one to one on maps as returned: the offsets within the tolerance are taken
  in order of increasing length, and at each one every still unmatched true
  pixel whose partner at that offset is a still unmatched detected pixel is
  matched to it. A line detected twice over next to one true line thus has
  half its pixels matched, and the extra pixels of a 4-connected step along
  a diagonal outline (the true outline is 8-connected) stay unmatched;
- one to one on maps thinned first to one-pixel lines (scikit-image's
  thinning), the usual protocol of boundary benchmarks, fairer to detectors
  whose lines differ in thickness;
- distance only: a detected pixel counts when a true pixel lies within the
  tolerance, and a true pixel when a detected one does, without pairing.
Precision is the detected pixels that count over the detected, recall the
true pixels that count over the true; with no detected pixels precision is
0 (and with no true pixels, recall is 0), so an empty map scores F = 0.
Pixels within BORDER of the picture's border are left out for every method:
the fused road trims up to 1 + ceil(3 sigma) there.

Colour pictures (bench/quality_colour.py, --set colour or all): RGB pictures
in pairs of the same shapes, isoluminant (the shapes' luma that of the
background) and ordinary, with noise drawn for each channel on its own; the
same scoring, with F by kind of picture and by noise strength, and which
colour option of kalvexon.edges the figures support as the default for
colour input. --set colour alone puts its section into the existing
docs/quality.md.

Figures. F = 2PR / (P + R). ODS: the best F of one setting for the whole set
(counts summed over the pictures), under each protocol. OIS: each picture's
best setting, counts summed. At each method's ODS setting also the density
(edge pixels per pixel scored) and the branch rate (edge pixels with 3 or
more of their 8 neighbours on, per 1000 edge pixels). Automatic thresholds
are set against the best fixed thin setting of each noise strength, and
their maps' density against the true outlines' density.
"""

from __future__ import annotations

import argparse
import hashlib
import inspect
import json
import math
import os
import queue
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np

# Raise when the pictures change, so that cached sets are made anew.
GENERATOR_VERSION = 3
# Two sets of pictures that share none: the automatic rule's constants are
# fitted on the first, every reported figure comes from the second.
FIT_SEED = 20261216
REPORT_SEED = 20271216
DEFAULT_IMAGES = 48  # reported: 8 per noise strength
DEFAULT_FIT_IMAGES = 36
QUICK_IMAGES = 12
SIZE = 512
NOISE_LEVELS = (1.0, 3.0, 6.0, 12.0, 20.0, 30.0)
BLUR_RANGE = (0.8, 2.0)
LOW_CONTRAST_SHARE = 0.25
VIGNETTE_SHARE = 0.5
TOLERANCE = 2.0
BORDER = 16
SYSTEM_PYTHON = "/usr/bin/python3"

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


# --- the pictures ------------------------------------------------------------


def gaussian_blur(image, sigma):
    """`image` convolved with a Gaussian of `sigma` (kernel radius ceil(4 sigma),
    borders mirrored), in float64."""
    radius = max(1, math.ceil(4 * sigma))
    x = np.arange(-radius, radius + 1, dtype=np.float64)
    kernel = np.exp(-x * x / (2 * sigma * sigma))
    kernel /= kernel.sum()
    padded = np.pad(np.asarray(image, dtype=np.float64), radius, mode="symmetric")
    h, w = np.shape(image)
    rows = np.zeros((h + 2 * radius, w))
    for j, k in enumerate(kernel):
        rows += k * padded[:, j : j + w]
    out = np.zeros((h, w))
    for j, k in enumerate(kernel):
        out += k * rows[j : j + h, :]
    return out


def _polygon(rng, ys, xs, cx, cy, r):
    """A star-shaped polygon of 3 to 8 corners around (cx, cy); crossing rule."""
    n = int(rng.integers(3, 9))
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radii = r * rng.uniform(0.45, 1.0, n)
    px = cx + radii * np.cos(angles)
    py = cy + radii * np.sin(angles)
    inside = np.zeros(np.broadcast_shapes(ys.shape, xs.shape), dtype=bool)
    for i in range(n):
        x0, y0, x1, y1 = px[i], py[i], px[i - 1], py[i - 1]
        if y0 == y1:
            continue
        crosses = (y0 > ys) != (y1 > ys)
        x_at = x0 + (ys - y0) * (x1 - x0) / (y1 - y0)
        inside ^= crosses & (xs < x_at)
    return inside


def _ellipse(rng, ys, xs, cx, cy, r):
    a = r * rng.uniform(0.5, 1.0)
    b = r * rng.uniform(0.25, 1.0)
    t = rng.uniform(0, np.pi)
    u = (xs - cx) * np.cos(t) + (ys - cy) * np.sin(t)
    v = -(xs - cx) * np.sin(t) + (ys - cy) * np.cos(t)
    return (u / a) ** 2 + (v / b) ** 2 <= 1.0


def _blob(rng, ys, xs, cx, cy, r):
    """A smooth star-shaped blob: radius r0 (1 + sum_k a_k cos(k theta + phi_k))."""
    theta = np.arctan2(ys - cy, xs - cx)
    edge = np.ones_like(theta)
    for k in range(2, 6):
        edge += rng.uniform(0, 0.22 / (k - 1)) * np.cos(k * theta + rng.uniform(0, 2 * np.pi))
    return np.hypot(ys - cy, xs - cx) <= 0.8 * r * edge


SHAPES = (_polygon, _ellipse, _blob)


def _texture(rng, shape):
    """Stripes or mottling of a few grey levels, zero-centred."""
    amplitude = rng.uniform(5, 14)
    if rng.random() < 0.5:
        ys, xs = np.mgrid[0 : shape[0], 0 : shape[1]]
        t = rng.uniform(0, np.pi)
        period = rng.uniform(5, 16)
        phase = rng.uniform(0, 2 * np.pi)
        return amplitude * np.sin(2 * np.pi * (xs * np.cos(t) + ys * np.sin(t)) / period + phase)
    mottle = gaussian_blur(rng.normal(0, 1, shape), rng.uniform(1.5, 3.5))
    return amplitude * mottle / max(float(mottle.std()), 1e-9)


def _scene(rng, index):
    """How many shapes, and their radius range over the picture's size, for
    picture `index`: few large ones, the middle, or many small ones (outline
    densities about 0.3 % to 5 %), in turn over the noise strengths so that
    each strength has each kind."""
    return scene_of_kind(rng, (index // len(NOISE_LEVELS)) % 3)


def scene_of_kind(rng, kind):
    """How many shapes, and their radius range over the picture's size, of a
    scene of `kind`: 0 few large ones, 1 the middle, 2 many small ones."""
    if kind == 0:
        return int(rng.integers(6, 12)), (0.06, 0.15)
    if kind == 1:
        return int(rng.integers(10, 22)), (0.035, 0.22)
    return int(rng.integers(250, 400)), (0.01, 0.04)


def make_picture(seed, index, size=SIZE, noise=None):
    """The picture `index` of the set of `seed`: (uint8 image, int32 labels,
    blur sigma, noise sigma). Label 0 is the background."""
    rng = np.random.default_rng([seed, index])
    if noise is None:
        noise = NOISE_LEVELS[index % len(NOISE_LEVELS)]
    h = w = size
    y = (np.arange(h, dtype=np.float64)[:, None] - h / 2) / h
    x = (np.arange(w, dtype=np.float64)[None, :] - w / 2) / w
    gy, gx = rng.uniform(-70, 70, 2)
    intensity = rng.uniform(70, 185) + gx * x + gy * y + rng.uniform(-60, 60) * (x * x + y * y)
    labels = np.zeros((h, w), dtype=np.int32)
    count, radii = _scene(rng, index)
    for label in range(1, count + 1):
        draw = SHAPES[int(rng.integers(len(SHAPES)))]
        r = rng.uniform(*radii) * size
        cx, cy = rng.uniform(-0.05, 1.05, 2) * size
        x0, x1 = max(0, int(cx - r) - 1), min(w, int(cx + r) + 2)
        y0, y1 = max(0, int(cy - r) - 1), min(h, int(cy + r) + 2)
        if x0 >= x1 or y0 >= y1:
            continue
        ys = np.arange(y0, y1, dtype=np.float64)[:, None]
        xs = np.arange(x0, x1, dtype=np.float64)[None, :]
        mask = draw(rng, ys, xs, cx, cy, r)
        if not mask.any():
            continue
        behind = intensity[min(max(int(cy), 0), h - 1), min(max(int(cx), 0), w - 1)]
        # A share of the shapes stand out only faintly from what they cover.
        lowest, highest = (8, 20) if rng.random() < LOW_CONTRAST_SHARE else (25, 255)
        level = rng.uniform(0, 255)
        for _ in range(40):
            if lowest <= abs(level - behind) <= highest:
                break
            level = float(np.clip(behind + rng.choice((-1, 1)) * rng.uniform(lowest, highest), 0, 255))
        values = np.full(mask.shape, level)
        if rng.random() < 0.3:
            values += _texture(rng, mask.shape)
        labels[y0:y1, x0:x1][mask] = label
        intensity[y0:y1, x0:x1][mask] = values[mask]
    if rng.random() < VIGNETTE_SHARE:  # uneven lighting: darker away from a bright spot
        vy, vx = rng.uniform(-0.3, 0.3, 2)
        intensity *= 1 - rng.uniform(0.25, 0.6) * np.minimum(1, ((y - vy) ** 2 + (x - vx) ** 2) / 0.5)
    blur = rng.uniform(*BLUR_RANGE)
    picture = gaussian_blur(intensity, blur) + rng.normal(0, noise, (h, w))
    return np.clip(np.rint(picture), 0, 255).astype(np.uint8), labels, blur, noise


def at_depth(image, dtype):
    """An 8-bit picture at another depth, the same in units of the full
    range: uint16 is x 257, floats are / 255."""
    image = np.asarray(image)
    if np.dtype(dtype) == np.uint16:
        return image.astype(np.uint16) * np.uint16(257)
    return (image / 255.0).astype(dtype)


def label_changes(labels):
    """Pixels whose right or lower neighbour has another label."""
    edge = np.zeros(labels.shape, dtype=bool)
    edge[:, :-1] |= labels[:, :-1] != labels[:, 1:]
    edge[:-1, :] |= labels[:-1, :] != labels[1:, :]
    return edge


# The 8 neighbours, counterclockwise from the right one; bit k of a
# neighbourhood code is neighbour k.
RING = ((0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1), (1, 0), (1, 1))


def _removable_table():
    """For each neighbourhood code: whether the pixel can go without splitting
    or joining anything (its 8-connectivity number is 1) and is no line end
    (2 or more neighbours on)."""
    table = np.zeros(256, dtype=bool)
    for code in range(256):
        off = [1 - ((code >> k) & 1) for k in range(8)]
        crossings = sum(off[k] - off[k] * off[(k + 1) % 8] * off[(k + 2) % 8] for k in (0, 2, 4, 6))
        table[code] = crossings == 1 and 8 - sum(off) >= 2
    return table


REMOVABLE = _removable_table()


def thin_lines(on):
    """`on` thinned to 8-connected lines one pixel wide: removable pixels go
    in passes that each take only pixels whose right, upper, left or lower
    neighbour is off, until none is left; lines keep their ends and their
    connections."""
    on = np.asarray(on, dtype=bool).copy()
    h, w = on.shape
    while True:
        removed = 0
        for side in (0, 2, 4, 6):
            padded = np.pad(on, 1)
            code = np.zeros((h, w), dtype=np.uint8)
            for k, (dy, dx) in enumerate(RING):
                code |= padded[1 + dy : 1 + dy + h, 1 + dx : 1 + dx + w].view(np.uint8) << k
            dy, dx = RING[side]
            gone = on & ~padded[1 + dy : 1 + dy + h, 1 + dx : 1 + dx + w] & REMOVABLE[code]
            removed += int(np.count_nonzero(gone))
            on &= ~gone
        if not removed:
            return on


def outlines(labels):
    """The true outlines of a label map: the pixels whose right or lower
    neighbour has another label, thinned to one-pixel 8-connected lines (where
    an outline runs diagonally down to the right those pixels form a
    4-connected staircase, twice as dense as the line the other diagonal
    gives)."""
    return thin_lines(label_changes(labels))


@dataclass
class PictureSet:
    images: np.ndarray  # (n, size, size) uint8, or (n, size, size, 3) RGB
    truth: np.ndarray  # (n, size, size) bool
    blur: np.ndarray
    noise: np.ndarray
    path: str = ""  # the .npy file of `images`, for the OpenCV worker


def cache_root():
    base = os.environ.get("KALVEXON_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "kalvexon")
    return os.path.join(base, "quality")


def picture_set(count, size=SIZE, seed=REPORT_SEED, cache=None):
    """The first `count` pictures of `seed`, from the cache when it has them
    (keyed by the generator's version and parameters), else made and cached."""
    params = {
        "version": GENERATOR_VERSION,
        "count": count,
        "size": size,
        "seed": seed,
        "noise": NOISE_LEVELS,
        "blur": BLUR_RANGE,
        "low_contrast": LOW_CONTRAST_SHARE,
        "vignette": VIGNETTE_SHARE,
    }
    return cached_set(f"v{GENERATOR_VERSION}", params, count, size, lambda i: make_picture(seed, i, size), cache)


def cached_set(prefix, params, count, size, make, cache=None):
    """`count` pictures of make(index) -> (image, labels, blur, noise), from
    the cache's folder of `prefix` and a key of `params` when it has them,
    else made and cached there."""
    key = hashlib.sha256(json.dumps(params, sort_keys=True).encode()).hexdigest()[:16]
    folder = os.path.join(cache or cache_root(), f"{prefix}-{count}x{size}-{key}")
    files = {name: os.path.join(folder, name + ".npy") for name in ("images", "outlines", "blur", "noise")}
    if all(os.path.exists(p) for p in files.values()):
        shape = (count, size, size)
        truth = np.unpackbits(np.load(files["outlines"]), axis=1, count=size * size).reshape(shape).astype(bool)
        return PictureSet(
            np.load(files["images"]), truth, np.load(files["blur"]), np.load(files["noise"]), files["images"]
        )
    made = [make(i) for i in range(count)]
    images = np.stack([m[0] for m in made])
    truth = np.stack([outlines(m[1]) for m in made])
    blur = np.array([m[2] for m in made])
    noise = np.array([m[3] for m in made])
    os.makedirs(folder, exist_ok=True)
    packed = np.packbits(truth.reshape(count, -1), axis=1)
    for name, array in (("images", images), ("outlines", packed), ("blur", blur), ("noise", noise)):
        part = files[name] + f".{os.getpid()}.part"
        with open(part, "wb") as f:
            np.save(f, array)
        os.replace(part, files[name])
    return PictureSet(images, truth, blur, noise, files["images"])


# --- scoring -----------------------------------------------------------------


def offsets(tolerance=TOLERANCE):
    """The offsets (dy, dx) within `tolerance`, shortest first (ties in a
    fixed order)."""
    reach = int(math.floor(tolerance))
    found = [
        (dy, dx)
        for dy in range(-reach, reach + 1)
        for dx in range(-reach, reach + 1)
        if dy * dy + dx * dx <= tolerance * tolerance
    ]
    return sorted(found, key=lambda o: (o[0] * o[0] + o[1] * o[1], o))


def _span(shift, extent):
    """The slices of the two sides of a shift by `shift` along an axis of
    `extent`: index i on the first side pairs with i + shift on the second."""
    return slice(max(0, -shift), extent - max(0, shift)), slice(max(0, shift), extent - max(0, -shift))


def match(detected, truth, tolerance=TOLERANCE):
    """Pixels matched one to one between a detected map and the true
    outlines (both 2-D, nonzero = on), greedily by increasing distance."""
    free_truth = np.asarray(truth, dtype=bool).copy()
    free_found = np.asarray(detected, dtype=bool).copy()
    h, w = free_truth.shape
    matched = 0
    for dy, dx in offsets(tolerance):
        ty, fy = _span(dy, h)
        tx, fx = _span(dx, w)
        left, found = free_truth[ty, tx], free_found[fy, fx]
        pairs = left & found
        n = int(np.count_nonzero(pairs))
        if n:
            # One offset pairs distinct true pixels with distinct detected
            # ones; both sides drop the pairs (a subset of each: xor clears).
            matched += n
            np.logical_xor(left, pairs, out=left)
            np.logical_xor(found, pairs, out=found)
    return matched


def branches(detected):
    """Edge pixels with 3 or more of their 8 neighbours on."""
    on = np.asarray(detected, dtype=bool)
    padded = np.pad(on, 1).astype(np.uint8)
    h, w = on.shape
    around = sum(padded[1 + dy : 1 + dy + h, 1 + dx : 1 + dx + w] for dy in (-1, 0, 1) for dx in (-1, 0, 1))
    return int(np.count_nonzero(on & (around - on >= 3)))


def near(on, tolerance=TOLERANCE):
    """The pixels with an on pixel of `on` within `tolerance`."""
    on = np.asarray(on, dtype=bool)
    out = np.zeros_like(on)
    h, w = on.shape
    for dy, dx in offsets(tolerance):
        ty, fy = _span(dy, h)
        tx, fx = _span(dx, w)
        out[ty, tx] |= on[fy, fx]
    return out


# Columns of a count row: one to one on the map as returned, the map's branch
# pixels, one to one on the thinned map, and the distance-only counts.
MATCHED, DETECTED, TRUE, BRANCHES, THIN_MATCHED, THIN_DETECTED, NEAR_DETECTED, NEAR_TRUE = range(8)

# The protocols: which columns give (matched detected, detected, matched
# true, true). "returned": one to one on maps as the detectors return them;
# "thinned": one to one on maps thinned to one-pixel lines first, the usual
# protocol of boundary benchmarks; "lenient": a detected pixel counts when a
# true one lies within the tolerance, and a true pixel when a detected one
# does, with no pairing.
PROTOCOLS = {
    "returned": (MATCHED, DETECTED, MATCHED, TRUE),
    "thinned": (THIN_MATCHED, THIN_DETECTED, THIN_MATCHED, TRUE),
    "lenient": (NEAR_DETECTED, DETECTED, NEAR_TRUE, TRUE),
}
PROTOCOL_NAMES = {
    "returned": "one to one, maps as returned",
    "thinned": "one to one, maps thinned first (the usual protocol)",
    "lenient": "distance only, within 2 px",
}


# scikit-image's thinning correlates the whole picture with this mask at each
# step; on maps a few percent full it is faster to look at the on pixels only.
THIN_WEIGHTS = ((-1, -1, 8), (-1, 0, 4), (-1, 1, 2), (0, -1, 16), (0, 1, 1), (1, -1, 32), (1, 0, 64), (1, 1, 128))


def skimage_thin():
    """scikit-image's morphological thinning (skimage.morphology.thin: the
    two subiterations of Guo and Hall's algorithm, scikit-image's tables),
    or None without scikit-image."""
    try:
        from skimage.morphology import thin
    except ImportError:
        return None
    try:
        from skimage.morphology._skeletonize import G123_LUT, G123P_LUT
    except ImportError:  # the tables moved: the slower whole-picture thinning
        return thin

    def sparse_thin(on):
        on = np.pad(np.asarray(on, dtype=bool), 1)
        ys, xs = np.nonzero(on)
        if len(ys) > on.size // 20:  # the whole picture's passes are faster
            return thin(on[1:-1, 1:-1])
        while True:
            removed = 0
            for lut in (G123_LUT, G123P_LUT):
                code = np.zeros(len(ys), dtype=np.intp)
                for dy, dx, weight in THIN_WEIGHTS:
                    code += weight * on[ys + dy, xs + dx]
                gone = lut[code].astype(bool)
                on[ys[gone], xs[gone]] = False
                ys, xs = ys[~gone], xs[~gone]
                removed += int(np.count_nonzero(gone))
            if not removed:
                return on[1:-1, 1:-1]

    return sparse_thin


def score(detected, truth, tolerance=TOLERANCE, border=0, thin_maps=True):
    """One picture's count row (the columns above), over the pixels at least
    `border` from the picture's border. The thinned map's columns are 0
    without thin_maps or without scikit-image (whose thinning is the usual
    protocol's)."""
    detected = np.asarray(detected, dtype=bool)
    truth = np.asarray(truth, dtype=bool)
    if border:
        detected = detected[border:-border, border:-border]
        truth = truth[border:-border, border:-border]
    thin = skimage_thin() if thin_maps else None
    thinned = thin(detected) if thin is not None else None
    return np.array(
        [
            match(detected, truth, tolerance),
            np.count_nonzero(detected),
            np.count_nonzero(truth),
            branches(detected),
            0 if thinned is None else match(thinned, truth, tolerance),
            0 if thinned is None else np.count_nonzero(thinned),
            np.count_nonzero(detected & near(truth, tolerance)),
            np.count_nonzero(truth & near(detected, tolerance)),
        ],
        dtype=np.int64,
    )


def prf(counts, protocol="returned"):
    """(precision, recall, F) of a count row (or rows summed by the caller)
    under `protocol`."""
    hit_found, found, hit_true, true = (float(counts[k]) for k in PROTOCOLS[protocol])
    p = hit_found / found if found else 0.0
    r = hit_true / true if true else 0.0
    return p, r, (2 * p * r / (p + r) if p + r else 0.0)


def ods(counts, protocol="returned"):
    """counts: (settings, pictures, columns). The one setting best for the
    whole set: (its index, its summed counts, (P, R, F)); the first of
    equals."""
    totals = counts.sum(axis=1)
    fs = [prf(t, protocol)[2] for t in totals]
    best = int(np.argmax(fs))
    return best, totals[best], prf(totals[best], protocol)


def ois(counts, protocol="returned"):
    """counts: (settings, pictures, columns). Each picture's best setting (the
    first of equals), counts summed: (summed counts, (P, R, F))."""
    picks = [int(np.argmax([prf(row, protocol)[2] for row in counts[:, i]])) for i in range(counts.shape[1])]
    total = sum(counts[s, i] for i, s in enumerate(picks))
    return total, prf(total, protocol)


# --- the methods -------------------------------------------------------------


@dataclass
class Setting:
    params: dict
    label: str
    curve: str  # the settings of one curve differ only in their thresholds
    rank: float = 0.0  # position along its curve


def _grid(lo, hi, n):
    return [float(f"{v:.3g}") for v in np.geomspace(lo, hi, n)]


def place(edge_map, shape):
    """A detector's map, smaller than the picture by the same margin on each
    side, laid on a map of the picture's shape."""
    edge_map = np.asarray(edge_map)
    out = np.zeros(shape, dtype=bool)
    h, w = edge_map.shape
    oy, ox = (shape[0] - h) // 2, (shape[1] - w) // 2
    out[oy : oy + h, ox : ox + w] = edge_map != 0
    return out


def _smoothing_label(params):
    return f"sigma={params['sigma']:g}" if "sigma" in params else f"times={params['times']}"


class Method:
    name = ""
    description = ""
    # Whether the thinned protocol's columns are filled (the fit, which
    # scores one-pixel maps as returned, goes without).
    thin_maps = True

    def missing(self):
        """Why the method cannot run here, or None."""
        return None

    def settings(self, quick):
        raise NotImplementedError

    def detector(self, setting):
        """A function of one uint8 picture returning its edge map (any
        nonzero = edge), smaller by a margin or of the picture's shape."""
        raise NotImplementedError

    def run(self, pictures, settings, pool):
        """For each setting: ((pictures, 4) counts, seconds per picture). The
        seconds are the calling thread's processor time, which other work on
        a shared machine does not inflate; every detector runs on one thread."""
        for setting in settings:
            detect = self.detector(setting)

            def one(i, detect=detect):
                image = pictures.images[i]
                t0 = time.thread_time()
                found = detect(image)
                spent = time.thread_time() - t0
                truth = pictures.truth[i]
                return score(place(found, truth.shape), truth, TOLERANCE, BORDER, self.thin_maps), spent

            done = list(pool.map(one, range(len(pictures.images))))
            yield np.stack([d[0] for d in done]), sum(d[1] for d in done) / len(done)


def _kalvexon_missing(*needs):
    try:
        import kalvexon
    except ImportError as e:
        return f"kalvexon does not import ({e})"
    have = set(inspect.signature(kalvexon.edges).parameters)
    for need in needs:
        if need == "thresholds":
            if not hasattr(kalvexon, "thresholds"):
                return "this kalvexon has no thresholds()"
        elif need == "auto":
            if inspect.signature(kalvexon.edges).parameters["low"].default is not None:
                return "this kalvexon has no automatic thresholds"
        elif need not in have:
            return f"this kalvexon.edges has no {need}="
    return None


def has_option(function, name):
    """Whether kalvexon.`function` takes the keyword `name` (options that
    newer versions have)."""
    try:
        import kalvexon
    except ImportError:
        return False
    return name in inspect.signature(getattr(kalvexon, function)).parameters


KX_RATIOS = (0.4, 0.7)
SIGMAS = (1.0, 1.4, 2.0, 2.8, 4.0)
QUICK_SIGMAS = (1.4, 2.8)
# The default blur (one 5 x 5 pass) comes first: the automatic rule is
# fitted there and at the best blur.
SMOOTHINGS = ({"times": 1}, {"times": 3}, *({"sigma": s} for s in SIGMAS[1:]))
QUICK_SMOOTHINGS = ({"times": 1}, {"times": 3}, *({"sigma": s} for s in QUICK_SIGMAS))
DEFAULT_SMOOTHING = {"times": 1}


def _blur_args(params):
    return {k: params[k] for k in ("times", "sigma") if k in params}


class KalvexonFixed(Method):
    """kalvexon.edges with fixed thresholds over a grid, one thread. In
    absolute units when this kalvexon has them (one number means the same
    on every picture), else relative to each picture's strongest gradient."""

    def __init__(self, name, smoothing, thin):
        self.name = name
        self.smoothing = smoothing  # "times", "sigma" or "any"
        self.thin = thin
        mode = {"times": "blur passes", "sigma": "Gaussian sigma", "any": "blur passes or Gaussian sigma"}[smoothing]
        self.description = f"kalvexon.edges, {mode}{', thin=True' if thin else ''}, fixed thresholds"

    def missing(self):
        needs = (["sigma"] if self.smoothing != "times" else []) + (["thin"] if self.thin else [])
        return _kalvexon_missing(*needs)

    def units(self):
        return "absolute" if has_option("edges", "units") else None

    def settings(self, quick):
        smooth = [s for s in (QUICK_SMOOTHINGS if quick else SMOOTHINGS) if self.smoothing in ("any", *s)]
        units = self.units()
        highs = _grid(8, 320, 6 if quick else 9) if units else _grid(6, 160, 5 if quick else 9)
        ratios = KX_RATIOS[:1] if quick else KX_RATIOS
        out = []
        for s in smooth:
            for ratio in ratios:
                for high in highs:
                    params = dict(s, high=high, low=round(ratio * high, 4))
                    if units:
                        params["units"] = units
                    curve = f"{_smoothing_label(params)} low={ratio:g}*high"
                    out.append(
                        Setting(params, f"{_smoothing_label(params)} high={high:g} low={ratio:g}*high", curve, high)
                    )
        return out

    def detector(self, setting):
        import kalvexon

        p = dict(setting.params)
        low, high = p.pop("low"), p.pop("high")
        kwargs = dict(p, thin=self.thin, pad=False, threads=1)
        times = kwargs.pop("times", None)
        return lambda img: kalvexon.edges(img, low, high, times, **kwargs)


class KalvexonAuto(Method):
    """kalvexon.edges with its automatic thresholds, for each smoothing."""

    def __init__(self, name, thin):
        self.name = name
        self.thin = thin
        self.description = f"kalvexon.edges, automatic thresholds{', thin=True' if thin else ''}"

    def missing(self):
        return _kalvexon_missing("sigma", "auto", *(["thin"] if self.thin else []))

    def settings(self, quick):
        return [
            Setting(dict(p), _smoothing_label(p), _smoothing_label(p))
            for p in (QUICK_SMOOTHINGS if quick else SMOOTHINGS)
        ]

    def detector(self, setting):
        import kalvexon

        kwargs = dict(setting.params, thin=self.thin, pad=False, threads=1)
        return lambda img: kalvexon.edges(img, **kwargs)


class KalvexonDefault(Method):
    """kalvexon.edges(image) with no options but threads=1 (the thread count
    never changes the bits): whatever the package's defaults are."""

    name = "kalvexon default"
    description = "kalvexon.edges(image), the package's defaults"

    def missing(self):
        return _kalvexon_missing("auto")

    def settings(self, quick):
        return [Setting({}, "edges(image)", "default")]

    def detector(self, setting):
        import kalvexon

        return lambda img: kalvexon.edges(img, threads=1)


# The automatic rule's grid: high = max(content term, noise_factor x the
# noise's Sobel deviation), low = ratio x high. The content term is the
# package's own for None (a tenth of the strongest magnitude), else the
# quantile 1 - (base + per_sigma x sigma) (at least 0) of the magnitudes,
# for each (base, per_sigma); a base of 1 leaves the noise alone.
RULE_TAILS = (None, (1.0, 0.0), (0.05, 0.025), (0.1, 0.0), (0.1, 0.025), (0.15, 0.0), (0.2, 0.0))
RULE_NOISE_FACTORS = (5.0, 6.0, 7.0, 8.0)
RULE_RATIOS = (0.4, 0.55, 0.7)
QUICK_RULE = ((None, (1.0, 0.0), (0.15, 0.0)), (5.0, 7.0), (0.4, 0.7))


def tail_label(tail):
    if tail is None:
        return "package's (0.1 x strongest)"
    return "noise only" if tail[0] >= 1 else f"{tail[0]:g}+{tail[1]:g}s"


def rule_quantile(tail, smooth):
    """The quantile of a (base, per_sigma) tail at a smoothing; None for the
    package's own."""
    return None if tail is None else max(0.0, 1 - (tail[0] + tail[1] * equivalent_sigma(smooth)))


def _rule_label(smooth):
    return _smoothing_label(smooth) + (" thin" if smooth.get("thin") else "")


class KalvexonRule(Method):
    """The automatic rule's own parameters: kalvexon.thresholds(quantile,
    ratio[, noise_factor]) per picture, then edges with those thresholds,
    thin, at the given smoothings. Runs on the fit pictures only."""

    name = "kalvexon rule"
    description = "kalvexon.thresholds(quantile, noise_factor, ratio) then kalvexon.edges(thin=True), over a grid"

    def __init__(self, smoothings=(DEFAULT_SMOOTHING,)):
        self.smoothings = [dict(s) for s in smoothings]

    def missing(self):
        return _kalvexon_missing("sigma", "thin", "thresholds")

    def settings(self, quick):
        tails, factors, ratios = QUICK_RULE if quick else (RULE_TAILS, RULE_NOISE_FACTORS, RULE_RATIOS)
        if not has_option("thresholds", "noise_factor"):
            tails, factors = [t for t in tails if t is None or t[0] < 1], [None]
        out = []
        for smooth in self.smoothings:
            name = _smoothing_label(smooth)
            for ratio in ratios:
                for factor in factors:
                    for tail in tails:
                        q = rule_quantile(tail, smooth)
                        params = dict(smooth, quantile=q, ratio=ratio, tail=tail)
                        label = f"{name} quantile {tail_label(tail)} ratio={ratio:g}"
                        if factor is not None:
                            params["noise_factor"] = factor
                            label += f" noise_factor={factor:g}"
                        out.append(Setting(params, label, f"{name} ratio={ratio:g}", 0 if q is None else -q))
        return out

    def detector(self, setting):
        import kalvexon

        p = dict(setting.params)
        blur = _blur_args(p)
        rule = {k: p[k] for k in ("quantile", "ratio", "noise_factor") if k in p}
        if rule.get("quantile") is not None and has_option("thresholds", "share"):
            rule["share"] = 1.0  # the grid's quantile is the whole content term
        times = blur.pop("times", None)

        def detect(img):
            low, high = kalvexon.thresholds(img, times, threads=1, **blur, **rule)
            return kalvexon.edges(img, low, high, times, thin=True, pad=False, threads=1, **blur)

        return detect


CV_RATIOS = (0.4, 0.7)


class OpenCV(Method):
    """cv2.Canny(cv2.GaussianBlur(img, (0, 0), sigma), low, high, L2gradient),
    one OpenCV thread, in the system Python."""

    name = "OpenCV Canny"
    description = "cv2.GaussianBlur((0, 0), sigma) + cv2.Canny with the L2 gradient, one thread"

    def missing(self):
        found = subprocess.run([SYSTEM_PYTHON, "-c", "import cv2, numpy"], capture_output=True)
        return None if found.returncode == 0 else f"{SYSTEM_PYTHON} cannot import cv2 (python3-opencv)"

    def settings(self, quick):
        out = []
        for sigma in QUICK_SIGMAS if quick else SIGMAS[1:]:
            for l2 in (True,):
                for ratio in CV_RATIOS[:1] if quick else CV_RATIOS:
                    for high in _grid(12, 480, 5 if quick else 9):
                        params = {"sigma": sigma, "l2": l2, "high": high, "low": round(ratio * high, 4)}
                        name = f"sigma={sigma:g}{' L2' if l2 else ''}"
                        out.append(Setting(params, f"{name} high={high:g} low={ratio:g}*high", f"{name} {ratio}", high))
        return out

    def run(self, pictures, settings, pool):
        n, h, w = pictures.images.shape[:3]
        size = n * ((h * w + 7) // 8)
        worker = subprocess.Popen(
            [SYSTEM_PYTHON, os.path.abspath(__file__), "--opencv-worker", pictures.path],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        for s in settings:
            worker.stdin.write((json.dumps(s.params) + "\n").encode())
        worker.stdin.close()
        # The worker runs the next setting while this side scores the last.
        results = queue.Queue(maxsize=2)

        def read():
            for _ in settings:
                header = worker.stdout.readline()
                if not header:
                    results.put(None)
                    return
                data = worker.stdout.read(size)
                results.put((json.loads(header)["seconds"], data))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            for _ in settings:
                got = results.get()
                if got is None:
                    raise RuntimeError("the OpenCV worker stopped early")
                seconds, data = got
                packed = np.frombuffer(data, dtype=np.uint8).reshape(n, -1)

                def one(i, packed=packed):
                    found = np.unpackbits(packed[i], count=h * w).reshape(h, w)
                    return score(found, pictures.truth[i], TOLERANCE, BORDER)

                yield np.stack(list(pool.map(one, range(n)))), seconds
        finally:
            reader.join()
            worker.stdout.close()
            worker.wait()


def opencv_worker(path):
    """Reads settings (JSON lines) from stdin; for each writes a JSON line
    {"seconds": per picture} and the packed bits of every picture's map."""
    import cv2

    cv2.setNumThreads(1)
    images = np.load(path)
    if images.ndim == 4:  # RGB pictures, in OpenCV's order
        images = np.ascontiguousarray(images[..., ::-1])
    cv2.Canny(cv2.GaussianBlur(images[0], (0, 0), 1.0), 10, 20)  # warm up
    out = sys.stdout.buffer
    for line in sys.stdin:
        p = json.loads(line)
        maps = []
        spent = 0.0
        for img in images:
            t0 = time.thread_time()
            found = cv2.Canny(cv2.GaussianBlur(img, (0, 0), p["sigma"]), p["low"], p["high"], L2gradient=p["l2"])
            spent += time.thread_time() - t0
            maps.append(np.packbits(found.reshape(-1) != 0))
        out.write((json.dumps({"seconds": spent / len(images)}) + "\n").encode())
        out.write(np.stack(maps).tobytes())
        out.flush()


SK_RATIOS = (0.4, 0.7)


class ScikitImage(Method):
    """skimage.feature.canny on the uint8 picture: its thresholds are on the
    pixels' own scale, as OpenCV's are."""

    name = "scikit-image canny"
    description = "skimage.feature.canny(img, sigma, low, high) on the uint8 picture"
    grid = (12, 200, 4, 6)  # the highest thresholds' range, and their count with and without --quick

    def missing(self):
        import importlib.util

        return None if importlib.util.find_spec("skimage") else "scikit-image is not installed (make quality does that)"

    def settings(self, quick):
        out = []
        for sigma in QUICK_SIGMAS if quick else SIGMAS[1:]:
            for ratio in SK_RATIOS[:1] if quick else SK_RATIOS:
                lo, hi, few, many = self.grid
                for high in _grid(lo, hi, few if quick else many):
                    params = {"sigma": sigma, "high": high, "low": round(ratio * high, 5)}
                    out.append(
                        Setting(params, f"sigma={sigma:g} high={high:g} low={ratio:g}*high", f"{sigma} {ratio}", high)
                    )
        return out

    def detector(self, setting):
        from skimage.feature import canny

        p = setting.params
        return lambda img: canny(img, p["sigma"], p["low"], p["high"])


def all_methods():
    """The methods scored on the report pictures."""
    return [
        KalvexonFixed("kalvexon road", "times", False),
        KalvexonFixed("kalvexon thin", "any", True),
        KalvexonAuto("kalvexon auto thin", True),
        KalvexonDefault(),
        OpenCV(),
        ScikitImage(),
    ]


def method_key(method):
    return method.name.replace(" ", "-").replace("kalvexon-", "").replace("scikit-image-canny", "skimage").lower()


PEERS = ("OpenCV Canny", "scikit-image canny")


# --- the run -----------------------------------------------------------------


@dataclass
class Result:
    method: Method
    settings: list
    counts: np.ndarray  # (settings, pictures, columns)
    seconds: list  # per picture, per setting
    best: dict = field(default_factory=dict)  # protocol: ODS setting's index
    ods_prf: dict = field(default_factory=dict)  # protocol: (P, R, F)
    ods_counts: dict = field(default_factory=dict)
    ois_prf: dict = field(default_factory=dict)

    def __post_init__(self):
        for protocol in PROTOCOLS:
            self.best[protocol], self.ods_counts[protocol], self.ods_prf[protocol] = ods(self.counts, protocol)
            self.ois_prf[protocol] = ois(self.counts, protocol)[1]

    def at_grid_end(self, protocol):
        best = self.settings[self.best[protocol]]
        ranks = [s.rank for s in self.settings if s.curve == best.curve]
        return len(ranks) > 2 and best.rank in (min(ranks), max(ranks))

    def density(self, pixels, protocol="returned"):
        return self.ods_counts[protocol][DETECTED] / pixels

    def branch_rate(self, protocol="returned"):
        d = self.ods_counts[protocol][DETECTED]
        return 1000.0 * self.ods_counts[protocol][BRANCHES] / d if d else 0.0

    def f_where(self, mask, protocol="returned", setting=None):
        """F over the pictures of `mask` at `setting` (default: the ODS
        setting of the whole set)."""
        s = self.best[protocol] if setting is None else setting
        return prf(self.counts[s][mask].sum(axis=0), protocol)[2]

    def curve(self, protocol="returned"):
        """(recall, precision) of the settings on the ODS setting's curve,
        those that detect anything, in order of recall."""
        best = self.settings[self.best[protocol]]
        points = []
        for s, c in zip(self.settings, self.counts, strict=True):
            if s.curve == best.curve:
                total = c.sum(axis=0)
                if total[DETECTED]:
                    p, r, _ = prf(total, protocol)
                    points.append((r, p))
        return sorted(points)


def run_method(method, pictures, quick, pool, log, settings=None):
    settings = method.settings(quick) if settings is None else settings
    counts, seconds = [], []
    t0 = time.perf_counter()
    for k, (c, s) in enumerate(method.run(pictures, settings, pool)):
        counts.append(c)
        seconds.append(s)
        if log and (k + 1) % 20 == 0:
            log(f"  {method.name}: {k + 1}/{len(settings)} settings")
    log(f"{method.name}: {len(settings)} settings in {time.perf_counter() - t0:.0f} s")
    return Result(method, settings, np.stack(counts), seconds)


def protocols_run(results):
    """The protocols the counts have: "thinned" needs scikit-image."""
    return [p for p in PROTOCOLS if p != "thinned" or any(r.counts[..., THIN_DETECTED].any() for r in results)]


def table(results, pixels, protocol):
    head = "| method | best setting | ODS F (P / R) | OIS F | density | branches /1000 | CPU ms per picture |"
    lines = [f"ODS and OIS, {PROTOCOL_NAMES[protocol]}:", "", head, "|---|---|---|---|---|---|---|"]
    for r in results:
        p, rec, f = r.ods_prf[protocol]
        note = " (grid end)" if r.at_grid_end(protocol) else ""
        b = r.best[protocol]
        lines.append(
            f"| {r.method.name} | {r.settings[b].label}{note} | {f:.3f} ({p:.3f} / {rec:.3f}) "
            f"| {r.ois_prf[protocol][2]:.3f} | {100 * r.density(pixels, protocol):.2f}% "
            f"| {r.branch_rate(protocol):.1f} "
            f"| {1e3 * r.seconds[b]:.2f} |"
        )
    return lines + [""]


def summary_table(results, protocols):
    """One line per method: its ODS F under each protocol and its time."""
    lines = [
        "| method | "
        + " | ".join(f"F, {PROTOCOL_NAMES[p].split(',')[1].strip()}" for p in protocols)
        + " | CPU ms per picture |",
        "|---|" + "---|" * (len(protocols) + 1),
    ]
    for r in results:
        fs = " | ".join(f"{r.ods_prf[p][2]:.3f}" for p in protocols)
        lines.append(f"| {r.method.name} | {fs} | {1e3 * r.seconds[r.best['returned']]:.2f} |")
    return lines


def noise_lines(results, noise, protocol):
    """F at each method's ODS setting, over the pictures of each noise level."""
    levels = sorted(set(noise.tolist()))
    lines = [
        f"F at each method's ODS setting by the pictures' noise sigma, {PROTOCOL_NAMES[protocol]}:",
        "",
        "| method | " + " | ".join(f"noise {n:g}" for n in levels) + " |",
        "|---|" + "---|" * len(levels),
    ]
    for r in results:
        fs = [r.f_where(noise == n, protocol) for n in levels]
        lines.append(f"| {r.method.name} | " + " | ".join(f"{f:.3f}" for f in fs) + " |")
    return lines + [""]


def best_fixed_by_noise(fixed, masks, smoothing=None):
    """The best F of any one fixed setting over the pictures of each mask,
    among the settings of `smoothing` (a label; None: all)."""
    keep = [k for k, s in enumerate(fixed.settings) if smoothing is None or _smoothing_label(s.params) == smoothing]
    return [max(prf(fixed.counts[k][m].sum(axis=0))[2] for k in keep) for m in masks]


def auto_lines(results, pictures):
    """Automatic thresholds (thin) and the default mode against the best fixed
    thin setting of each noise strength (of the same blur, and of any blur),
    and their maps' density over the true outlines' density, by noise
    strength."""
    by_name = {r.method.name: r for r in results}
    fixed = by_name.get("kalvexon thin")
    auto = by_name.get("kalvexon auto thin")
    rows = [(f"auto thin {s.label}", auto, k, s.label) for k, s in enumerate(auto.settings)] if auto else []
    if "kalvexon default" in by_name:
        rows.insert(0, ("default edges(image)", by_name["kalvexon default"], 0, None))
    if fixed is None or not rows:
        return []
    levels = sorted(set(pictures.noise.tolist()))
    masks = [pictures.noise == n for n in levels]
    any_blur = best_fixed_by_noise(fixed, masks)
    head = "| | " + " | ".join(f"noise {n:g}" for n in levels) + " | worst |"
    rule = "|---|" + "---|" * (len(levels) + 1)
    same = [
        "Automatic thresholds' F over the best fixed `thin` thresholds of the same blur, for each noise strength",
        "(one to one, as returned; target at least 0.95):",
        "",
        head,
        rule,
    ]
    anywhere = [
        "F over the best fixed `thin` setting of any blur, for each noise strength (a blur chosen per noise",
        "strength, which no one blur can match everywhere):",
        "",
        head,
        rule,
        "| best fixed thin F | " + " | ".join(f"{f:.3f}" for f in any_blur) + " | |",
    ]
    dens = ["Edge pixels over true outline pixels, by noise strength (target at most 1.5):", "", head, rule]
    for label, r, k, smoothing in rows:
        ratios = [r.counts[k][m][:, DETECTED].sum() / max(1, r.counts[k][m][:, TRUE].sum()) for m in masks]
        dens.append(f"| {label} | " + " | ".join(f"{d:.2f}" for d in ratios) + f" | {max(ratios):.2f} |")
        for lines, best in ((anywhere, any_blur), (same, best_fixed_by_noise(fixed, masks, smoothing))):
            if lines is same and smoothing is None:
                continue
            fractions = [r.f_where(m, setting=k) / max(b, 1e-12) for m, b in zip(masks, best, strict=True)]
            lines.append(f"| {label} | " + " | ".join(f"{f:.3f}" for f in fractions) + f" | {min(fractions):.3f} |")
    return [*same, "", *dens, "", *anywhere, ""]


def comparison_lines(results, protocols):
    """The best kalvexon mode against the default mode and against the best
    peer, under each protocol."""
    ours = [r for r in results if r.method.name.startswith("kalvexon") and r.method.name != "kalvexon default"]
    peers = [r for r in results if r.method.name in PEERS]
    default = next((r for r in results if r.method.name == "kalvexon default"), None)
    if not ours:
        return []
    lines = [
        "| protocol | best kalvexon mode | F | default edges(image) F | default - best | best peer | F | best - peer |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for p in protocols:
        best = max(ours, key=lambda r: r.ods_prf[p][2])
        f = best.ods_prf[p][2]
        d = f"{default.ods_prf[p][2]:.3f} | {default.ods_prf[p][2] - f:+.3f}" if default else "- | -"
        if peers:
            peer = max(peers, key=lambda r: r.ods_prf[p][2])
            pf = peer.ods_prf[p][2]
            tail = f"{peer.method.name} | {pf:.3f} | {f - pf:+.3f}"
        else:
            tail = "- | - | -"
        lines.append(f"| {PROTOCOL_NAMES[p]} | {best.method.name} | {f:.3f} | {d} | {tail} |")
    return lines + [""]


def units_lines(pictures, count):
    """Whether a call gives the same map for the same picture as uint8, as
    uint16 (x 257) and as float (/ 255)."""
    if _kalvexon_missing("auto"):
        return []
    import kalvexon

    calls = [("edges(image)", {})]
    if has_option("edges", "units"):
        calls += [
            ("edges(image, thin=True, units='absolute')", {"thin": True, "units": "absolute"}),
            (
                "edges(image, 10, 30, thin=True, units='absolute')",
                {"low": 10, "high": 30, "thin": True, "units": "absolute"},
            ),
        ]
    depths = ("uint16", "float32", "float64")
    lines = [
        f"Pictures whose map at another depth is the map from uint8, of the first {count} report pictures:",
        "",
        "| call | " + " | ".join(depths) + " |",
        "|---|" + "---|" * len(depths),
    ]
    for label, kwargs in calls:
        same = []
        for depth in depths:
            same.append(
                sum(
                    np.array_equal(
                        np.asarray(kalvexon.edges(at_depth(image, depth), **kwargs)),
                        np.asarray(kalvexon.edges(image, **kwargs)),
                    )
                    for image in pictures.images[:count]
                )
            )
        lines.append(f"| {label} | " + " | ".join(f"{k} of {count}" for k in same) + " |")
    return lines + [""]


# --- fitting the automatic rule, on the fit pictures only -----------------------


def equivalent_sigma(params):
    """The Gaussian sigma the rule takes for a smoothing: `sigma`, or 1.4
    sqrt(times) for 5 x 5 passes."""
    return params["sigma"] if "sigma" in params else 1.4 * math.sqrt(params.get("times", 1))


def fit_rule(pictures, quick, pool, log):
    """Fixed thin thresholds on the fit pictures (their best smoothing is the
    "best blur"), the rule's grid at the default blur and at that one, and the
    package's present rule at both: (fixed, rule, present) results."""
    fixed = KalvexonFixed("kalvexon thin (fit)", "any", True)
    fixed.thin_maps = False
    fixed = run_method(fixed, pictures, quick, pool, log)
    best = _blur_args(fixed.settings[fixed.best["returned"]].params)
    smoothings = [DEFAULT_SMOOTHING] + ([best] if best != DEFAULT_SMOOTHING else [])
    rule = KalvexonRule(smoothings)
    rule.thin_maps = False
    rule = run_method(rule, pictures, quick, pool, log)
    auto = KalvexonAuto("kalvexon auto thin (fit)", True)
    auto.thin_maps = False
    present = None
    if not auto.missing():
        present = run_method(
            auto, pictures, quick, pool, log, [Setting(dict(s), _smoothing_label(s), "") for s in smoothings]
        )
    return fixed, rule, present


def rule_figures(result, k, masks, best_fixed):
    """(worst F fraction over the noise strengths, worst density ratio, F of
    all the pictures) of setting k."""
    c = result.counts[k]
    fractions = [prf(c[m].sum(axis=0))[2] / max(b, 1e-12) for m, b in zip(masks, best_fixed, strict=True)]
    ratios = [c[m][:, DETECTED].sum() / max(1, c[m][:, TRUE].sum()) for m in masks]
    return min(fractions), max(ratios), prf(c.sum(axis=0))[2]


def fit_lines(fixed, rule, present, pictures, top=8):
    """The rule's grid ranked per smoothing: first the settings whose maps stay
    within 1.5 times the true density at every noise strength, then by the
    worst F fraction, then by F. Returns (lines, {smoothing label: best
    params})."""
    levels = sorted(set(pictures.noise.tolist()))
    masks = [pictures.noise == n for n in levels]
    best_fixed = best_fixed_by_noise(fixed, masks)
    lines = [
        f"Best fixed thin setting on the fit pictures: {fixed.settings[fixed.best['returned']].label} "
        f"(F {fixed.ods_prf['returned'][2]:.3f}); per noise strength "
        + ", ".join(f"{n:g}: {f:.3f}" for n, f in zip(levels, best_fixed, strict=True))
        + ".",
        "",
    ]
    chosen = {}
    by_smoothing = {}
    for k, s in enumerate(rule.settings):
        by_smoothing.setdefault(_smoothing_label(s.params), []).append(k)
    # Each smoothing's rule is set against the fixed thresholds of that smoothing.
    same_blur = {label: best_fixed_by_noise(fixed, masks, label) for label in by_smoothing}
    for label, ks in by_smoothing.items():
        best_fixed = same_blur[label]

        def rank(k, best_fixed=best_fixed):
            worst, density, f = rule_figures(rule, k, masks, best_fixed)
            return (density > 1.5, -round(worst, 3), -f)

        ranked = sorted(ks, key=rank)
        lines += [
            f"The rule at {label}, best {min(top, len(ranked))} of {len(ranked)} (fit pictures; F fractions of the "
            "best fixed thresholds of the same blur, for each noise strength):",
            "",
            "| setting | worst F fraction | worst density ratio | F |",
            "|---|---|---|---|",
        ]
        if present is not None:
            k = next(i for i, s in enumerate(present.settings) if s.label == label)
            w, d, f = rule_figures(present, k, masks, best_fixed)
            lines.append(f"| the package's present rule | {w:.3f} | {d:.2f} | {f:.3f} |")
        for k in ranked[:top]:
            w, d, f = rule_figures(rule, k, masks, best_fixed)
            lines.append(f"| {rule.settings[k].label} | {w:.3f} | {d:.2f} | {f:.3f} |")
        lines.append("")
        chosen[label] = rule.settings[ranked[0]].params
    lines += joint_lines(rule, by_smoothing, masks, same_blur)
    return lines, chosen


def joint_lines(rule, by_smoothing, masks, same_blur):
    """The package's rule has one noise factor, one ratio and one quantile
    rule for every blur: each (quantile rule, noise factor, ratio) ranked by
    the mean over the blurs of the worst F fraction, those whose maps stay
    within 1.5 times the true density everywhere first."""
    figures = {k: rule_figures(rule, k, masks, same_blur[label]) for label, ks in by_smoothing.items() for k in ks}
    groups = {}
    for label, ks in by_smoothing.items():
        for k in ks:
            p = rule.settings[k].params
            groups.setdefault((p["tail"], p.get("noise_factor"), p["ratio"]), {})[label] = k

    def rank(group):
        fs = [figures[k] for k in group.values()]
        return (any(f[1] > 1.5 for f in fs), -sum(f[0] for f in fs) / len(fs), -sum(f[2] for f in fs) / len(fs))

    joint = sorted(groups.items(), key=lambda kv: rank(kv[1]))
    labels = list(by_smoothing)
    lines = [
        "One quantile rule, noise factor and ratio for every blur, the best 8 (fit pictures; at each blur the worst",
        "F fraction over the noise strengths, the worst density ratio and F):",
        "",
        "| quantile rule | noise_factor | ratio | " + " | ".join(labels) + " | mean worst fraction |",
        "|---|---|---|" + "---|" * (len(labels) + 1),
    ]
    for (tail, factor, ratio), group in joint[:8]:
        cells = ["{:.3f}, {:.2f}, {:.3f}".format(*figures[group[label]]) if label in group else "-" for label in labels]
        lines.append(
            f"| {tail_label(tail)} | {'-' if factor is None else f'{factor:g}'} | {ratio:g} | "
            + " | ".join(cells)
            + f" | {-rank(group)[1]:.3f} |"
        )
    (tail, factor, ratio), _ = joint[0]
    lines += [
        "",
        f"Best: content term {tail_label(tail)} (a quantile is 1 - tail, sigma 1.4 sqrt(times) for blur passes), "
        f"noise_factor {'-' if factor is None else f'{factor:g}'}, ratio {ratio:g}.",
        "",
    ]
    return lines


def plot(results, path, protocols):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [p for p in ("returned", "thinned") if p in protocols]
    fig, axes = plt.subplots(1, len(shown), figsize=(7.5 * len(shown), 7), squeeze=False)
    grid = np.linspace(0.01, 1, 200)
    for ax, protocol in zip(axes[0], shown, strict=True):
        for f in np.arange(0.1, 1.0, 0.1):  # lines of equal F
            r = grid[grid > f / (2 - f)]
            ax.plot(r, f * r / (2 * r - f), color="0.88", lw=0.8, zorder=0)
        for k, res in enumerate(results):
            color = f"C{k % 10}"
            points = res.curve(protocol)
            if len(points) > 1:
                ax.plot([p[0] for p in points], [p[1] for p in points], "-", color=color, lw=1.2)
            p, r, f = res.ods_prf[protocol]
            label = f"{res.method.name} ODS {f:.3f} ({res.settings[res.best[protocol]].label})"
            ax.plot([r], [p], "o", color=color, label=label)
        ax.set_xlim(0.4, 1)
        ax.set_ylim(0.4, 1)
        ax.set_xlabel("recall")
        ax.set_ylabel("precision")
        ax.set_title(f"{PROTOCOL_NAMES[protocol]} (tolerance 2 px)", fontsize=10)
        ax.legend(loc="lower left", fontsize=7)
    fig.suptitle("Outlines of synthetic pictures (report set): precision and recall")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--images", type=int, help=f"report pictures (default {DEFAULT_IMAGES}, {QUICK_IMAGES} with --quick)"
    )
    parser.add_argument(
        "--fit-images", type=int, help=f"fit pictures (default {DEFAULT_FIT_IMAGES}, {QUICK_IMAGES} with --quick)"
    )
    parser.add_argument("--quick", action="store_true", help="smaller grids and fewer pictures")
    keys = [method_key(m) for m in all_methods()]
    parser.add_argument("--methods", help="comma-separated, of: " + ", ".join(keys) + " (default: all that run here)")
    parser.add_argument("--no-fit", action="store_true", help="skip fitting the automatic rule on the fit pictures")
    parser.add_argument(
        "--set",
        choices=("all", "grey", "colour"),
        default="all",
        help="the grey pictures, the colour ones (bench/quality_colour.py) or both (default); --set colour "
        "with docs puts its section into the existing quality.md",
    )
    parser.add_argument("--colour-images", type=int, help="colour pictures (default 24, 8 with --quick)")
    parser.add_argument("--jobs", type=int, default=2, help="threads over the pictures (default 2)")
    parser.add_argument("--docs", help="folder for quality.md and quality.png (default docs/, none with --quick)")
    parser.add_argument("--opencv-worker", metavar="NPY", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.opencv_worker:
        return opencv_worker(args.opencv_worker)

    started = time.perf_counter()
    count = args.images or (QUICK_IMAGES if args.quick else DEFAULT_IMAGES)
    fit_count = args.fit_images or (QUICK_IMAGES if args.quick else DEFAULT_FIT_IMAGES)
    docs = args.docs or (None if args.quick else os.path.join(ROOT, "docs"))
    methods = all_methods()
    if args.methods:
        wanted = args.methods.split(",")
        unknown = sorted(set(wanted) - set(keys))
        if unknown:
            parser.error(f"unknown methods {', '.join(unknown)}; choose from {', '.join(keys)}")
        methods = [m for m in methods if method_key(m) in wanted]

    def log(text):
        print(text, file=sys.stderr, flush=True)

    grey, colour = args.set in ("all", "grey"), args.set in ("all", "colour")
    if grey:
        t0 = time.perf_counter()
        pictures = picture_set(count, seed=REPORT_SEED)
        log(f"{count} report pictures of {SIZE} x {SIZE} ready in {time.perf_counter() - t0:.1f} s")
        inner = (SIZE - 2 * BORDER) ** 2
        pixels = count * inner
        truth = pictures.truth[:, BORDER:-BORDER, BORDER:-BORDER]
        per_picture = truth.reshape(count, -1).mean(axis=1)
    else:
        methods = []

    results, skipped = [], []
    fitted = []
    colour_lines = []
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        if colour:
            # The colour set's module imports this one by name: the same module.
            sys.modules.setdefault("quality", sys.modules[__name__])
            import quality_colour as qc

            colour_count = args.colour_images or (qc.QUICK_COLOUR_IMAGES if args.quick else qc.DEFAULT_COLOUR_IMAGES)
            t0 = time.perf_counter()
            colour_lines, colour_skipped = qc.run(args.quick, colour_count, pool, log)
            colour_seconds = time.perf_counter() - t0
            skipped += colour_skipped
        for method in methods:
            why = method.missing()
            if why:
                skipped.append(f"{method.name}: {why}")
                log(f"{method.name}: skipped, {why}")
                continue
            results.append(run_method(method, pictures, args.quick, pool, log))
        rule_missing = KalvexonRule().missing()
        if grey and not args.no_fit and not rule_missing:
            fit_pictures = picture_set(fit_count, seed=FIT_SEED)
            fitted = [fit_pictures, *fit_rule(fit_pictures, args.quick, pool, log)]
        elif grey and rule_missing:
            skipped.append(f"fitting the automatic rule: {rule_missing}")
    elapsed = time.perf_counter() - started
    command = " ".join(["bench/quality.py", *(sys.argv[1:] if argv is None else argv)])
    if colour_lines:
        colour_lines += [
            f"The colour set took {colour_seconds:.0f} s of `{command}` on {os.cpu_count()} cores, {args.jobs} threads "
            "over the pictures; time per picture: processor time of one call on one thread at the ODS setting.",
            "",
        ]
    if not grey:
        for line in [*colour_lines, *skipped]:
            print(line)
        path = os.path.join(docs, "quality.md") if docs else None
        if path and os.path.exists(path) and colour_lines:
            qc.write_section(path, colour_lines, COLOUR_HEADING, EVERY_METHOD_HEADING)
            log(f"wrote the colour section of {path}")
        return 0
    protocols = protocols_run(results) if results else []
    if "thinned" not in protocols:
        skipped.append("the thinned protocol: scikit-image is not installed (make quality does that)")

    intro = [
        f"Report pictures: {count} of {SIZE} x {SIZE}, seed {REPORT_SEED}; fit pictures: {fit_count}, seed {FIT_SEED} "
        f"(generator v{GENERATOR_VERSION}). Noise sigma "
        + "/".join(f"{n:g}" for n in NOISE_LEVELS)
        + f" on 8 bits, blur sigma {BLUR_RANGE[0]:g}-{BLUR_RANGE[1]:g}; tolerance {TOLERANCE:g} px, border {BORDER} px "
        f"left out; true outline density {100 * truth.sum() / pixels:.2f}% (pictures from "
        f"{100 * per_picture.min():.2f}% to {100 * per_picture.max():.2f}%).",
        f"`{command}`: {elapsed:.0f} s on {os.cpu_count()} cores, {args.jobs} threads over the pictures; "
        "time per picture: processor time of one call on one thread at the ODS setting (blur included).",
    ]
    body = []
    if results:
        body += [*summary_table(results, protocols), ""]
        body += comparison_lines(results, protocols)
    autos = auto_lines(results, pictures)
    units = units_lines(pictures, min(count, 12)) if any(r.method.name == "kalvexon default" for r in results) else []
    detail = []
    for p in protocols:
        detail += table(results, pixels, p)
    for p in protocols:
        detail += noise_lines(results, pictures.noise, p)
    fits = fit_lines(*fitted[1:], fitted[0])[0] if fitted else []
    for line in [*intro, "", *body, *autos, *units, *colour_lines, *detail, *fits, *skipped]:
        print(line)
    if docs and results:
        os.makedirs(docs, exist_ok=True)
        plot(results, os.path.join(docs, "quality.png"), protocols)
        write_doc(os.path.join(docs, "quality.md"), intro, body, autos + units, colour_lines, detail, fits, skipped)
        log(f"wrote {os.path.join(docs, 'quality.md')} and quality.png")
    return 0


COLOUR_HEADING = "## Colour pictures (their own seed)"
EVERY_METHOD_HEADING = "## Every method under each protocol (report pictures)"


def write_doc(path, intro, body, autos, colour, detail, fits, skipped):
    doc = [
        "# Outlines found: kalvexon, OpenCV and scikit-image on synthetic pictures",
        "",
        "Written by `make quality` (bench/quality.py); do not edit by hand.",
        "",
        "Each detector runs over a grid of its own smoothing and thresholds on pictures whose true outlines",
        "are known: shapes of random grey levels (a quarter of them only 8 to 20 levels from what they cover,",
        "some textured) on smooth gradients, few large shapes, the middle or many small ones, half of the",
        "pictures unevenly lit, blurred, with noise of six strengths. Three protocols score the maps: one to",
        "one on maps as returned (a doubled line scores half; the surplus pixels of 4-connected steps count",
        "against precision), one to one on maps thinned to one-pixel lines first (the usual protocol of",
        "boundary benchmarks), and distance only (a detected pixel counts when a true one lies within 2 px,",
        "and a true one when a detected one does). ODS is the F of the one setting best for the whole set",
        "under each protocol; OIS lets each picture have its best setting. kalvexon's fixed thresholds are in",
        "absolute units (the Sobel magnitude of the blurred picture in 8-bit grey levels, as OpenCV's) when",
        "this kalvexon has them. The default mode is `kalvexon.edges(image)` with only threads=1 added (the thread",
        "count never changes the bits), scored at the map's own size. '(grid end)' marks a best setting at the end",
        "of its threshold grid.",
        "",
        "Held-out pictures: the automatic rule's constants are fitted on the fit pictures (seed "
        f"{FIT_SEED}) only; every other figure here comes from the report pictures (seed {REPORT_SEED}),",
        "which no setting or constant was chosen on. The full protocol is in the docstring of bench/quality.py.",
        "",
        *intro,
        "",
        *body,
        "![precision and recall of each method at its best smoothing; dots: ODS](quality.png)",
        "",
    ]
    if autos:
        doc += ["## Automatic thresholds and the default mode (report pictures)", "", *autos]
    if colour:
        doc += [COLOUR_HEADING, "", *colour]
    doc += [EVERY_METHOD_HEADING, "", *detail]
    if fits:
        doc += ["## Fitting the automatic rule (fit pictures)", "", *fits]
    if skipped:
        doc += ["## Not run", "", *[f"- {s}" for s in skipped], ""]
    with open(path, "w") as f:
        f.write("\n".join(doc).rstrip("\n") + "\n")


if __name__ == "__main__":
    sys.exit(main())
