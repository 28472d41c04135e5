"""The pictures of the boundary benchmark (bench/quality.py): synthetic
grey pictures of known outlines, drawn from a seed, their true outlines, and
the cache of the sets made of them. Only NumPy is needed.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
from dataclasses import dataclass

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
# Pixels left out along the picture's border; the road's border reaches it,
# as OpenCV's and scikit-image's maps do, so every pixel is scored.
BORDER = 0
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


def texture(rng, shape):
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
            values += texture(rng, mask.shape)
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


# --- strong marks ------------------------------------------------------------

# One strong mark (a caption burnt in, a bright frame, a seam between two
# halves of different brightness, a few saturated pixels) holds the picture's
# strongest gradient; a rule of thresholds that follows the strongest
# gradient then loses the faint outlines everywhere else. Each marked picture
# is its plain picture with the mark laid over it after the blur and the
# noise, as a caption or a stuck pixel is, and the mask of what the mark
# covers, grown by the tolerance and the road's margin so that the mark's own
# edges are never scored.
MARK_KINDS = ("caption", "frame", "seam", "saturated")
MARK_SEED = 20291216
# The margin the blur and the Sobel step of the default road read beyond a
# pixel (1 + 2 * times at times=1).
MARK_MARGIN = 3
SEAM_OFFSET = 128


def grow(on, radius):
    """The pixels within `radius` (Euclidean) of an on pixel of `on`."""
    on = np.asarray(on, dtype=bool)
    reach = int(math.floor(radius))
    padded = np.pad(on, reach)
    h, w = on.shape
    out = np.zeros_like(on)
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            if dy * dy + dx * dx <= radius * radius:
                out |= padded[reach + dy : reach + dy + h, reach + dx : reach + dx + w]
    return out


def add_mark(image, kind, rng):
    """(marked uint8 picture, the mark's grown mask, offset) for a mark of
    `kind` on `image`. Outside the mask the marked picture is the plain one
    plus `offset` (int16): zero but for a seam, whose one half is moved by
    SEAM_OFFSET levels up or down (the pixels that would clip are under the
    mask), so that its outlines keep their contrast."""
    image = np.asarray(image, dtype=np.uint8)
    h, w = image.shape
    marked = image.astype(np.int32)
    covered = np.zeros((h, w), dtype=bool)
    shifted = np.zeros((h, w), dtype=bool)
    offset = np.zeros((h, w), dtype=np.int16)
    if kind == "caption":
        # A word of bright strokes: saturated bars in a row, as text is.
        strokes = int(rng.integers(6, 11))
        height = int(rng.integers(max(8, h // 32), max(9, h // 16)))
        width, gap = max(2, height // 4), max(2, height // 3)
        span = strokes * (width + gap)
        y0 = int(rng.integers(h // 16, max(h // 16 + 1, h - height - h // 16)))
        x0 = int(rng.integers(w // 16, max(w // 16 + 1, w - span - w // 16)))
        for k in range(strokes):
            x = x0 + k * (width + gap)
            tall = height if rng.random() < 0.7 else height * 2 // 3
            covered[y0 + height - tall : y0 + height, x : x + width] = True
        # Burnt-in text has a dark rim so that it reads on any picture: a
        # full-scale step between neighbours, sharper than any blurred outline.
        rim = grow(covered, 1.5) & ~covered
        marked[rim] = 0
        marked[covered] = 255
        covered |= rim
    elif kind == "frame":
        inset, thick = max(2, h // 64), max(2, h // 128)
        covered[inset : h - inset, inset : w - inset] = True
        covered[inset + thick : h - inset - thick, inset + thick : w - inset - thick] = False
        marked[covered] = 255
    elif kind == "seam":
        # Two halves of one picture at different exposures, as a mosaic of
        # two shots: the hard seam between them is the strongest step.
        vertical = rng.random() < 0.5
        cut = int(rng.integers(h * 3 // 8, h * 5 // 8))
        if vertical:
            shifted[:, cut:] = True
        else:
            shifted[cut:, :] = True
        sign = 1 if image[shifted].mean() < 128 else -1
        moved = marked + sign * SEAM_OFFSET
        marked = np.where(shifted, moved, marked)
        clipped = shifted & ((moved < 0) | (moved > 255))
        seam = np.zeros((h, w), dtype=bool)
        if vertical:
            seam[:, cut - 1 : cut + 1] = True
        else:
            seam[cut - 1 : cut + 1, :] = True
        covered = seam | clipped
        offset = np.where(shifted, sign * SEAM_OFFSET, 0)
    elif kind == "saturated":
        count = int(rng.integers(4, 12))
        ys = rng.integers(0, h, count)
        xs = rng.integers(0, w, count)
        covered[ys, xs] = True
        marked[covered] = 255
    else:
        raise ValueError(f"unknown mark {kind!r}; choose from {', '.join(MARK_KINDS)}")
    mask = grow(covered, TOLERANCE + MARK_MARGIN)
    return np.clip(marked, 0, 255).astype(np.uint8), mask, np.where(mask, 0, offset).astype(np.int16)


def marked_picture(image, kind, index, seed=MARK_SEED):
    """add_mark of picture `index` with the rng of (seed, index, kind): the
    mark depends only on those and the picture."""
    return add_mark(image, kind, np.random.default_rng([seed, index, MARK_KINDS.index(kind)]))


def marked_set(pictures, kind, cache=None):
    """The pictures of a PictureSet with a mark of `kind` each: (images,
    masks, path of the images' .npy file for the OpenCV worker)."""
    made = [marked_picture(image, kind, i) for i, image in enumerate(pictures.images)]
    images = np.stack([m[0] for m in made])
    masks = np.stack([m[1] for m in made])
    key = hashlib.sha256(images.tobytes()).hexdigest()[:16]
    folder = os.path.join(cache or cache_root(), "marks")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"{kind}-{key}.npy")
    if not os.path.exists(path):
        part = path + f".{os.getpid()}.part"
        with open(part, "wb") as f:
            np.save(f, images)
        os.replace(part, path)
    return images, masks, path
