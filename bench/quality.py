"""Boundary benchmark: how well each edge detector finds the outlines of shapes
in synthetic pictures whose true outlines are known.

Run with the project's interpreter (`make quality`, or scripts/python
bench/quality.py [--quick] [--images N] [--methods a,b]). OpenCV's Python
bindings live in the system Python 3.11 (python3-opencv), so OpenCV's Canny
runs in a child /usr/bin/python3 executing this same file as a worker: it
reads the picture set from the cache's .npy file and sends back packed bits.

Pictures. A seeded generator (numpy only): shapes (polygons, ellipses, blobs)
of random grey levels, some textured, over a smooth gradient, drawn in turn
over one another into a label map; then a lens-like Gaussian blur of a random
sigma and Gaussian noise of one of three strengths, rounded and clipped to
8 bits. Every picture depends only on the seed and its index.

True outlines: the pixels whose right or lower neighbour has another label
(lines on the upper or left side of each change of label), thinned to
one-pixel 8-connected lines: along a diagonal running down to the right those
pixels form a 4-connected staircase, twice as many per unit of length as
along the other diagonal, which a thin detector could never match.

Scoring. Precision and recall of edge pixels against the true outlines, with
a distance tolerance (2 pixels by default) and a one-to-one matching: the
offsets within the tolerance are taken in order of increasing length, and at
each one every still unmatched true pixel whose partner at that offset is a
still unmatched detected pixel is matched to it. A line detected twice over
(two pixels thick) next to one true line thus has half its pixels matched,
not all. Maps are scored as the detectors return them, without thinning, so
the extra pixels of a 4-connected step along a diagonal outline (where the
true outline is 8-connected) stay unmatched too, which costs 4-connected maps
(OpenCV's, scikit-image's) part of their precision. With --thin-maps every
map is first thinned to one-pixel lines (scikit-image's thinning), as the
usual protocol of boundary benchmarks does; that is the fairer comparison
of detectors whose lines differ in thickness. Precision is matched /
detected and recall matched / true; with no detected pixels precision is 0
(and with no true pixels, recall is 0), so an empty map scores F = 0. Pixels
within BORDER of the picture's border are left out for every method: the
fused road trims up to 1 + ceil(3 sigma) there.

Figures. F = 2PR / (P + R). ODS: the best F of one setting for the whole set
(counts summed over the pictures). OIS: each picture's best setting, counts
summed. At each method's ODS setting also the density (edge pixels per pixel
scored) and the branch rate (edge pixels with 3 or more of their 8 neighbours
on, per 1000 edge pixels).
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
GENERATOR_VERSION = 2
DEFAULT_IMAGES = 100
QUICK_IMAGES = 20
SIZE = 512
SEED = 20261216
NOISE_LEVELS = (2.0, 5.0, 10.0)
BLUR_RANGE = (0.8, 2.0)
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
    count = int(rng.integers(10, 22))
    for label in range(1, count + 1):
        draw = SHAPES[int(rng.integers(len(SHAPES)))]
        r = rng.uniform(0.035, 0.22) * size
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
        level = rng.uniform(0, 255)
        for _ in range(20):  # a shape that stands out from what it covers
            if abs(level - behind) >= 25:
                break
            level = rng.uniform(0, 255)
        values = np.full(mask.shape, level)
        if rng.random() < 0.3:
            values += _texture(rng, mask.shape)
        labels[y0:y1, x0:x1][mask] = label
        intensity[y0:y1, x0:x1][mask] = values[mask]
    blur = rng.uniform(*BLUR_RANGE)
    picture = gaussian_blur(intensity, blur) + rng.normal(0, noise, (h, w))
    return np.clip(np.rint(picture), 0, 255).astype(np.uint8), labels, blur, noise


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
    images: np.ndarray  # (n, size, size) uint8
    truth: np.ndarray  # (n, size, size) bool
    blur: np.ndarray
    noise: np.ndarray
    path: str = ""  # the .npy file of `images`, for the OpenCV worker


def cache_root():
    base = os.environ.get("KALVEXON_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "kalvexon")
    return os.path.join(base, "quality")


def picture_set(count, size=SIZE, seed=SEED, cache=None):
    """The first `count` pictures of `seed`, from the cache when it has them
    (keyed by the generator's version and parameters), else made and cached."""
    params = {
        "version": GENERATOR_VERSION,
        "count": count,
        "size": size,
        "seed": seed,
        "noise": NOISE_LEVELS,
        "blur": BLUR_RANGE,
    }
    key = hashlib.sha256(json.dumps(params, sort_keys=True).encode()).hexdigest()[:16]
    folder = os.path.join(cache or cache_root(), f"v{GENERATOR_VERSION}-{count}x{size}-{key}")
    files = {name: os.path.join(folder, name + ".npy") for name in ("images", "outlines", "blur", "noise")}
    if all(os.path.exists(p) for p in files.values()):
        shape = (count, size, size)
        truth = np.unpackbits(np.load(files["outlines"]), axis=1, count=size * size).reshape(shape).astype(bool)
        return PictureSet(
            np.load(files["images"]), truth, np.load(files["blur"]), np.load(files["noise"]), files["images"]
        )
    made = [make_picture(seed, i, size) for i in range(count)]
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


# Columns of a count row.
MATCHED, DETECTED, TRUE, BRANCHES = range(4)


# Thin every map to one-pixel lines before matching (scikit-image's
# morphological thinning), as the usual protocol of boundary benchmarks
# does; --thin-maps. Off, maps are scored as the detectors return them.
THIN_MAPS = False


def score(detected, truth, tolerance=TOLERANCE, border=0, thin_maps=None):
    """One picture's counts: [matched, detected, true, branch pixels], over
    the pixels at least `border` from the picture's border. With thin_maps
    (default: THIN_MAPS) the map is thinned before it is matched and
    counted; branch pixels are always those of the map as returned."""
    detected = np.asarray(detected, dtype=bool)
    truth = np.asarray(truth, dtype=bool)
    if border:
        detected = detected[border:-border, border:-border]
        truth = truth[border:-border, border:-border]
    scored = detected
    if THIN_MAPS if thin_maps is None else thin_maps:
        from skimage.morphology import thin

        scored = thin(detected)
    return np.array(
        [match(scored, truth, tolerance), np.count_nonzero(scored), np.count_nonzero(truth), branches(detected)],
        dtype=np.int64,
    )


def prf(counts):
    """(precision, recall, F) of a count row (or rows summed by the caller)."""
    matched, detected, true = (float(counts[k]) for k in (MATCHED, DETECTED, TRUE))
    p = matched / detected if detected else 0.0
    r = matched / true if true else 0.0
    return p, r, (2 * p * r / (p + r) if p + r else 0.0)


def ods(counts):
    """counts: (settings, pictures, 4). The one setting best for the whole set:
    (its index, its summed counts, (P, R, F)); the first of equals."""
    totals = counts.sum(axis=1)
    fs = [prf(t)[2] for t in totals]
    best = int(np.argmax(fs))
    return best, totals[best], prf(totals[best])


def ois(counts):
    """counts: (settings, pictures, 4). Each picture's best setting (the first
    of equals), counts summed: (summed counts, (P, R, F))."""
    picks = [int(np.argmax([prf(row)[2] for row in counts[:, i]])) for i in range(counts.shape[1])]
    total = sum(counts[s, i] for i, s in enumerate(picks))
    return total, prf(total)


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
                return score(place(found, image.shape), pictures.truth[i], TOLERANCE, BORDER), spent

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


KX_RATIOS = (0.4, 0.7)
SIGMAS = (1.0, 1.4, 2.0, 2.8, 4.0)
QUICK_SIGMAS = (1.4, 2.8)


class KalvexonFixed(Method):
    """kalvexon.edges with fixed thresholds over a grid, one thread."""

    def __init__(self, name, smoothing, thin):
        self.name = name
        self.smoothing = smoothing  # "times" or "sigma"
        self.thin = thin
        mode = "blur passes" if smoothing == "times" else "Gaussian sigma"
        self.description = f"kalvexon.edges, {mode}{', thin=True' if thin else ''}, fixed thresholds"

    def missing(self):
        needs = (["sigma"] if self.smoothing == "sigma" else []) + (["thin"] if self.thin else [])
        return _kalvexon_missing(*needs)

    def settings(self, quick):
        smooth = ((1, 2) if quick else (1, 2, 3)) if self.smoothing == "times" else (QUICK_SIGMAS if quick else SIGMAS)
        highs = _grid(6, 160, 5 if quick else 9)
        ratios = KX_RATIOS[:1] if quick else KX_RATIOS
        out = []
        for s in smooth:
            for ratio in ratios:
                for high in highs:
                    params = {self.smoothing: s, "high": high, "low": round(ratio * high, 4)}
                    curve = f"{_smoothing_label(params)} low={ratio:g}*high"
                    out.append(
                        Setting(params, f"{_smoothing_label(params)} high={high:g} low={ratio:g}*high", curve, high)
                    )
        return out

    def detector(self, setting):
        import kalvexon

        p = setting.params
        extra = {"thin": self.thin}
        if "sigma" in p:
            extra["sigma"] = p["sigma"]
            return lambda img: kalvexon.edges(img, p["low"], p["high"], threads=1, **extra)
        return lambda img: kalvexon.edges(img, p["low"], p["high"], p["times"], threads=1, **extra)


class KalvexonAuto(Method):
    """kalvexon.edges with its automatic thresholds, for each smoothing."""

    def __init__(self, name, thin):
        self.name = name
        self.thin = thin
        self.description = f"kalvexon.edges, automatic thresholds{', thin=True' if thin else ''}"

    def missing(self):
        return _kalvexon_missing("sigma", "auto", *(["thin"] if self.thin else []))

    def settings(self, quick):
        smooth = [{"times": t} for t in ((1, 2) if quick else (1, 2, 3))]
        smooth += [{"sigma": s} for s in (QUICK_SIGMAS if quick else SIGMAS)]
        return [Setting(p, _smoothing_label(p), _smoothing_label(p)) for p in smooth]

    def detector(self, setting):
        import kalvexon

        kwargs = dict(setting.params, thin=self.thin, threads=1)
        return lambda img: kalvexon.edges(img, **kwargs)


RULE_QUANTILES = (0.88, 0.9, 0.92, 0.93, 0.94, 0.95, 0.96, 0.97, 0.98, 0.99)
RULE_RATIOS = (0.4, 0.55, 0.7, 0.85)
RULE_SMOOTHINGS = (
    {"times": 1},
    {"times": 2},
    {"sigma": 1.0},
    {"sigma": 2.0},
    {"sigma": 4.0},
    {"times": 1, "thin": True},
    {"sigma": 2.0, "thin": True},
    {"sigma": 2.8, "thin": True},
)


def _rule_label(smooth):
    return _smoothing_label(smooth) + (" thin" if smooth.get("thin") else "")


class KalvexonRule(Method):
    """The automatic rule's own parameters: kalvexon.thresholds(quantile,
    ratio) per picture, then edges with those thresholds."""

    name = "kalvexon rule"
    description = "kalvexon.thresholds(quantile, ratio) then kalvexon.edges, over a grid of both"

    def missing(self):
        return _kalvexon_missing("sigma", "thin", "thresholds")

    def settings(self, quick):
        smoothings = RULE_SMOOTHINGS[::2] if quick else RULE_SMOOTHINGS
        quantiles = (0.9, 0.95, 0.98) if quick else RULE_QUANTILES
        ratios = (0.4, 0.6) if quick else RULE_RATIOS
        out = []
        for smooth in smoothings:
            name = _rule_label(smooth)
            for ratio in ratios:
                for q in quantiles:
                    params = dict(smooth, quantile=q, ratio=ratio)
                    out.append(Setting(params, f"{name} quantile={q:g} ratio={ratio:g}", f"{name} ratio={ratio:g}", -q))
        return out

    def detector(self, setting):
        import kalvexon

        p = dict(setting.params)
        q, ratio, thin = p.pop("quantile"), p.pop("ratio"), p.pop("thin", False)

        def detect(img):
            low, high = kalvexon.thresholds(img, quantile=q, ratio=ratio, threads=1, **p)
            return kalvexon.edges(img, low, high, thin=thin, threads=1, **p)

        return detect


CV_RATIOS = (0.4, 0.7)


class OpenCV(Method):
    """cv2.Canny(cv2.GaussianBlur(img, (0, 0), sigma), low, high, L2gradient),
    one OpenCV thread, in the system Python."""

    name = "OpenCV Canny"
    description = "cv2.GaussianBlur((0, 0), sigma) + cv2.Canny, L2gradient on and off, one thread"

    def missing(self):
        found = subprocess.run([SYSTEM_PYTHON, "-c", "import cv2, numpy"], capture_output=True)
        return None if found.returncode == 0 else f"{SYSTEM_PYTHON} cannot import cv2 (python3-opencv)"

    def settings(self, quick):
        out = []
        for sigma in QUICK_SIGMAS if quick else SIGMAS:
            for l2 in (False,) if quick else (False, True):
                for ratio in CV_RATIOS[:1] if quick else CV_RATIOS:
                    for high in _grid(15, 600, 5 if quick else 9):
                        params = {"sigma": sigma, "l2": l2, "high": high, "low": round(ratio * high, 4)}
                        name = f"sigma={sigma:g}{' L2' if l2 else ''}"
                        out.append(Setting(params, f"{name} high={high:g} low={ratio:g}*high", f"{name} {ratio}", high))
        return out

    def run(self, pictures, settings, pool):
        n, h, w = pictures.images.shape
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

    def missing(self):
        import importlib.util

        return None if importlib.util.find_spec("skimage") else "scikit-image is not installed (make quality does that)"

    def settings(self, quick):
        out = []
        for sigma in QUICK_SIGMAS if quick else SIGMAS:
            for ratio in SK_RATIOS[:1] if quick else SK_RATIOS:
                for high in _grid(14, 110, 4 if quick else 5):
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
    return [
        KalvexonFixed("kalvexon road", "times", False),
        KalvexonFixed("kalvexon road thin", "times", True),
        KalvexonFixed("kalvexon sigma", "sigma", False),
        KalvexonFixed("kalvexon sigma thin", "sigma", True),
        KalvexonAuto("kalvexon auto", False),
        KalvexonAuto("kalvexon auto thin", True),
        KalvexonRule(),
        OpenCV(),
        ScikitImage(),
    ]


def method_key(method):
    return method.name.replace(" ", "-").replace("kalvexon-", "").replace("scikit-image-canny", "skimage").lower()


# --- the run -----------------------------------------------------------------


@dataclass
class Result:
    method: Method
    settings: list
    counts: np.ndarray  # (settings, pictures, 4)
    seconds: list  # per picture, per setting
    best: int = 0
    ods_prf: tuple = ()
    ods_counts: np.ndarray = field(default=None)
    ois_prf: tuple = ()
    at_grid_end: bool = False

    def __post_init__(self):
        self.best, self.ods_counts, self.ods_prf = ods(self.counts)
        self.ois_prf = ois(self.counts)[1]
        best = self.settings[self.best]
        ranks = [s.rank for s in self.settings if s.curve == best.curve]
        self.at_grid_end = len(ranks) > 2 and best.rank in (min(ranks), max(ranks))

    def density(self, pixels):
        return self.ods_counts[DETECTED] / pixels

    def branch_rate(self):
        d = self.ods_counts[DETECTED]
        return 1000.0 * self.ods_counts[BRANCHES] / d if d else 0.0

    def curve(self):
        """(recall, precision) of the settings on the ODS setting's curve,
        those that detect anything, in order of recall."""
        best = self.settings[self.best]
        points = []
        for s, c in zip(self.settings, self.counts, strict=True):
            if s.curve == best.curve:
                total = c.sum(axis=0)
                if total[DETECTED]:
                    p, r, _ = prf(total)
                    points.append((r, p))
        return sorted(points)


def run_method(method, pictures, quick, pool, log):
    settings = method.settings(quick)
    counts, seconds = [], []
    t0 = time.perf_counter()
    for k, (c, s) in enumerate(method.run(pictures, settings, pool)):
        counts.append(c)
        seconds.append(s)
        if log and (k + 1) % 20 == 0:
            log(f"  {method.name}: {k + 1}/{len(settings)} settings")
    log(f"{method.name}: {len(settings)} settings in {time.perf_counter() - t0:.0f} s")
    return Result(method, settings, np.stack(counts), seconds)


def table(results, pixels):
    head = "| method | best setting | ODS F (P / R) | OIS F | density | branches /1000 | CPU ms per picture |"
    lines = [head, "|---|---|---|---|---|---|---|"]
    for r in results:
        p, rec, f = r.ods_prf
        note = " (grid end)" if r.at_grid_end else ""
        lines.append(
            f"| {r.method.name} | {r.settings[r.best].label}{note} | {f:.3f} ({p:.3f} / {rec:.3f}) "
            f"| {r.ois_prf[2]:.3f} | {100 * r.density(pixels):.2f}% | {r.branch_rate():.1f} "
            f"| {1e3 * r.seconds[r.best]:.2f} |"
        )
    return lines


def noise_lines(results, noise):
    """F at each method's ODS setting, over the pictures of each noise level."""
    levels = sorted(set(noise.tolist()))
    lines = [
        "F at each method's ODS setting, by the pictures' noise sigma",
        "",
        "| method | " + " | ".join(f"noise {n:g}" for n in levels) + " |",
        "|---|" + "---|" * len(levels),
    ]
    for r in results:
        fs = [prf(r.counts[r.best][noise == n].sum(axis=0))[2] for n in levels]
        lines.append(f"| {r.method.name} | " + " | ".join(f"{f:.3f}" for f in fs) + " |")
    return lines + [""]


def auto_fractions(results):
    """Lines comparing automatic thresholds with the best fixed thresholds of
    the same smoothing and thinning, then of the whole mode."""
    by_name = {r.method.name: r for r in results}
    lines = []
    for auto_name, fixed_names in (
        ("kalvexon auto", ("kalvexon road", "kalvexon sigma")),
        ("kalvexon auto thin", ("kalvexon road thin", "kalvexon sigma thin")),
    ):
        auto = by_name.get(auto_name)
        fixed = [by_name[n] for n in fixed_names if n in by_name]
        if auto is None or not fixed:
            continue
        lines.append(f"{auto_name} against the best fixed thresholds ({' and '.join(fixed_names)}):")
        lines.append("")
        lines.append("| smoothing | automatic F | best fixed F | fraction |")
        lines.append("|---|---|---|---|")
        for s, c in zip(auto.settings, auto.counts, strict=True):
            f_auto = prf(c.sum(axis=0))[2]
            same = [
                prf(fc.sum(axis=0))[2]
                for r in fixed
                for fs, fc in zip(r.settings, r.counts, strict=True)
                if _smoothing_label(fs.params) == s.label
            ]
            if same:
                lines.append(f"| {s.label} | {f_auto:.3f} | {max(same):.3f} | {f_auto / max(max(same), 1e-12):.3f} |")
        best_fixed = max(r.ods_prf[2] for r in fixed)
        f_auto = auto.ods_prf[2]
        lines.append(f"| best of all (ODS) | {f_auto:.3f} | {best_fixed:.3f} | {f_auto / max(best_fixed, 1e-12):.3f} |")
        lines.append("")
    return lines


def rule_lines(results):
    """The automatic rule's (quantile, ratio) grid: F per smoothing and the
    mean over smoothings; the best mean."""
    rule = next((r for r in results if isinstance(r.method, KalvexonRule)), None)
    if rule is None:
        return []
    cells = {}
    for s, c in zip(rule.settings, rule.counts, strict=True):
        p = s.params
        cells.setdefault((p["quantile"], p["ratio"]), {})[s.curve.rsplit(" ratio=", 1)[0]] = prf(c.sum(axis=0))[2]
    smoothings = list(next(iter(cells.values())))
    lines = [
        "kalvexon.thresholds(quantile, ratio): ODS F per smoothing, and their mean",
        "",
        "| quantile | ratio | " + " | ".join(smoothings) + " | mean |",
        "|---|---|" + "---|" * (len(smoothings) + 1),
    ]
    means = {}
    for (q, ratio), fs in sorted(cells.items()):
        means[(q, ratio)] = sum(fs.values()) / len(fs)
        lines.append(
            f"| {q:g} | {ratio:g} | " + " | ".join(f"{fs[s]:.3f}" for s in smoothings) + f" | {means[(q, ratio)]:.3f} |"
        )
    (q, ratio), f = max(means.items(), key=lambda kv: kv[1])
    lines.append("")
    ends = {min(RULE_QUANTILES), max(RULE_QUANTILES), min(RULE_RATIOS), max(RULE_RATIOS)}
    note = " (grid end)" if {q, ratio} & ends else ""
    lines.append(f"best single (quantile, ratio) over these smoothings: ({q:g}, {ratio:g}){note}, mean F {f:.3f}")
    lines.append("")
    # The best quantile moves with the blur; the package's rule follows it.
    lines.append("The best quantile of each smoothing, against the one automatic thresholds use there:")
    lines.append("")
    lines.append("| smoothing | best (quantile, ratio) | F | rule's quantile |")
    lines.append("|---|---|---|---|")
    try:
        from kalvexon import _native

        rule_quantile = _native.auto_quantile
    except (ImportError, AttributeError):
        rule_quantile = None
    for smoothing in smoothings:
        (bq, br), bf = max(((key, fs[smoothing]) for key, fs in cells.items()), key=lambda kv: kv[1])
        params = next(sm for sm in RULE_SMOOTHINGS if _rule_label(sm) == smoothing)
        blur = {k: v for k, v in params.items() if k in ("times", "sigma")}
        ours = f"{rule_quantile(**blur):.4g}" if rule_quantile is not None else "-"
        lines.append(f"| {smoothing} | ({bq:g}, {br:g}) | {bf:.3f} | {ours} |")
    lines.append("")
    return lines


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 7))
    grid = np.linspace(0.01, 1, 200)
    for f in np.arange(0.1, 1.0, 0.1):  # lines of equal F
        r = grid[grid > f / (2 - f)]
        ax.plot(r, f * r / (2 * r - f), color="0.88", lw=0.8, zorder=0)
    for k, res in enumerate(results):
        color = f"C{k % 10}"
        points = res.curve()
        if len(points) > 1:
            ax.plot([p[0] for p in points], [p[1] for p in points], "-", color=color, lw=1.2)
        p, r, f = res.ods_prf
        ax.plot([r], [p], "o", color=color, label=f"{res.method.name} ODS {f:.3f} ({res.settings[res.best].label})")
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.set_xlabel("recall")
    ax.set_ylabel("precision")
    ax.set_title("Outlines of synthetic pictures: precision and recall (tolerance 2 px)")
    ax.legend(loc="lower left", fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, help=f"pictures (default {DEFAULT_IMAGES}, {QUICK_IMAGES} with --quick)")
    parser.add_argument("--quick", action="store_true", help="smaller grids and fewer pictures")
    keys = [method_key(m) for m in all_methods()]
    parser.add_argument("--methods", help="comma-separated, of: " + ", ".join(keys) + " (default: all that run here)")
    parser.add_argument(
        "--thin-maps",
        action="store_true",
        help="thin every map to one-pixel lines before matching, as the usual protocol does (slower)",
    )
    parser.add_argument("--jobs", type=int, default=2, help="threads over the pictures (default 2)")
    parser.add_argument("--docs", help="folder for quality.md and quality.png (default docs/, none with --quick)")
    parser.add_argument("--opencv-worker", metavar="NPY", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.opencv_worker:
        return opencv_worker(args.opencv_worker)

    global THIN_MAPS
    THIN_MAPS = args.thin_maps
    started = time.perf_counter()
    count = args.images or (QUICK_IMAGES if args.quick else DEFAULT_IMAGES)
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

    t0 = time.perf_counter()
    pictures = picture_set(count)
    log(f"{count} pictures of {SIZE} x {SIZE} ready in {time.perf_counter() - t0:.1f} s")
    inner = (SIZE - 2 * BORDER) ** 2
    pixels = count * inner
    truth_pixels = int(np.count_nonzero(pictures.truth[:, BORDER:-BORDER, BORDER:-BORDER]))

    results, skipped = [], []
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for method in methods:
            why = method.missing()
            if why:
                skipped.append(f"{method.name}: {why}")
                log(f"{method.name}: skipped, {why}")
                continue
            results.append(run_method(method, pictures, args.quick, pool, log))
    elapsed = time.perf_counter() - started

    command = " ".join(["bench/quality.py", *(sys.argv[1:] if argv is None else argv)])
    intro = [
        f"{count} pictures of {SIZE} x {SIZE} (seed {SEED}, generator v{GENERATOR_VERSION}), noise sigma "
        + "/".join(f"{n:g}" for n in NOISE_LEVELS)
        + f", blur sigma {BLUR_RANGE[0]:g}-{BLUR_RANGE[1]:g}; tolerance {TOLERANCE:g} px, border {BORDER} px left "
        f"out; true outline density {100 * truth_pixels / pixels:.2f}%.",
        f"`{command}`: {elapsed:.0f} s on {os.cpu_count()} cores, {args.jobs} threads over the pictures; "
        "time per picture: processor time of one call on one thread at the ODS setting (blur included).",
    ]
    body = table(results, pixels)
    if results:
        body += ["", *noise_lines(results, pictures.noise)]
    fractions = auto_fractions(results)
    rules = rule_lines(results)
    for line in [*intro, "", *body, "", *fractions, *rules, *skipped]:
        print(line)
    if docs and results:
        os.makedirs(docs, exist_ok=True)
        plot(results, os.path.join(docs, "quality.png"))
        write_doc(os.path.join(docs, "quality.md"), intro, body, fractions, rules, skipped, results)
        log(f"wrote {os.path.join(docs, 'quality.md')} and quality.png")
    return 0


def write_doc(path, intro, body, fractions, rules, skipped, results):
    doc = [
        "# Outlines found: kalvexon, OpenCV and scikit-image on synthetic pictures",
        "",
        "Written by `make quality` (bench/quality.py); do not edit by hand.",
        "",
        "Each detector runs over a grid of its own smoothing and thresholds on pictures whose true outlines",
        "are known (shapes of random grey levels, some textured, on smooth gradients, blurred, with noise of",
        "three strengths). Detected edge pixels are matched one to one to true outline pixels within the",
        "tolerance, nearest first, so a doubled line scores half. ODS is the F of the one setting best for",
        "the whole set; OIS lets each picture have its best setting. Density is the share of scored pixels",
        "that are edges; branches count edge pixels with 3 or more of their 8 neighbours on, per 1000 edge",
        "pixels (spurs, doubled lines, 4-connected steps), both at the ODS setting. "
        + (
            "Every map is thinned to one-pixel lines before it is matched (--thin-maps), as the usual protocol does."
            if THIN_MAPS
            else "Maps are scored as the detectors return them, not thinned: the surplus pixels of a 4-connected "
            "step along a diagonal outline (the true outlines are 8-connected) count against precision; "
            "--thin-maps thins every map first, as the usual protocol does."
        ),
        "'(grid end)' marks a best setting at the end of",
        "its threshold grid. The full protocol is in the docstring of bench/quality.py.",
        "",
        *intro,
        "",
        *body,
        "",
        "![precision and recall of each method at its best smoothing; dots: ODS](quality.png)",
        "",
    ]
    if fractions:
        doc += ["## Automatic thresholds", "", *fractions]
    if rules:
        doc += ["## The automatic rule's parameters", "", *rules, ""]
    if skipped:
        doc += ["## Not run", "", *[f"- {s}" for s in skipped], ""]
    with open(path, "w") as f:
        f.write("\n".join(doc).rstrip("\n") + "\n")


if __name__ == "__main__":
    sys.exit(main())
