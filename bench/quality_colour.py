"""The colour pictures of the boundary benchmark (bench/quality.py): RGB
pictures with known outlines, scored with the benchmark's own protocols.

Pictures. Made in pairs that share their shapes (the same outlines, from the
same seed) and differ in their colours only:
- isoluminant: every shape is the lit background plus an offset of no luma
  (0.299 R + 0.587 G + 0.114 B = 0: red beside green, blue beside grey),
  its largest channel 30 to 55 levels, at least 30 levels in some channel
  from every offset it covers. Luma is then the same on both sides of every
  outline, so a detector working on grey sees nothing; some shapes carry
  faint stripes of no luma;
- ordinary: every shape is the lit background plus a grey step (8 to 20
  levels from what it covers for a quarter of them, 25 to 70 else) and a
  random tint, some with a tinted texture, as the grey set has them.
The background is a smooth gradient of its own in each channel; half the
pictures are unevenly lit (the grey set's rule, one factor on all three
channels, which keeps luma equal across an outline). Then a blur of a
random sigma and Gaussian noise drawn for each channel on its own, of one of
four strengths, rounded and clipped to 8 bits (an isoluminant picture's
channels stay within 10 to 245 before the noise, so that only the noise is
clipped; an ordinary one's strongest steps may be). Scenes of few large shapes, the
middle and many small ones, as in the grey set. True outlines: the grey
set's rule on the label map.

Detectors: kalvexon.edges with colour="grey", "strongest" and "tensor"
(fixed thresholds over a grid, thin, and automatic thresholds), the package's
default edges(image), OpenCV's Canny given the three channels (in BGR order;
it follows the channel of the largest gradient) and scikit-image's canny on
rgb2gray (whose weights, 0.2125 / 0.7154 / 0.0721, are not the luma above).
"""

from __future__ import annotations

import numpy as np
import quality_methods as qm
import quality_pictures as qp
import quality_scoring as qs

# Raise when the pictures change, so that cached sets are made anew.
COLOUR_VERSION = 1
COLOUR_SEED = 20281216
COLOUR_SIZE = 384
COLOUR_NOISE = (2.0, 6.0, 12.0, 20.0)
DEFAULT_COLOUR_IMAGES = 24  # 3 scenes x 4 noise strengths x the two kinds
QUICK_COLOUR_IMAGES = 8  # few large shapes at each noise strength, both kinds
LUMA = np.array([0.299, 0.587, 0.114])
KINDS = ("isoluminant", "ordinary")
# The offsets of isoluminant shapes: the largest channel, and the least
# distance (largest channel of the difference) from every offset covered.
ISO_RANGE = (30.0, 55.0)
ISO_APART = 30.0
TINT = 30.0  # the largest channel of an ordinary shape's tint
TEXTURE_SHARE = 0.3


def kind_of(index):
    """The kind of picture `index`: the even ones isoluminant, the odd ones
    ordinary, each pair sharing its shapes."""
    return KINDS[index % 2]


def no_luma(rng, largest):
    """A colour offset of no luma: a random direction in the plane of zero
    luma, scaled so that its largest channel is `largest`."""
    v = rng.normal(size=3)
    v -= LUMA * (v @ LUMA) / (LUMA @ LUMA)
    return v * largest / np.abs(v).max()


def _apart(offset, covered):
    return min(float(np.abs(offset - c).max()) for c in covered)


def _field(rng, y, x):
    """The background: a base colour of 95 to 160 in each channel with a
    gradient and a curvature of its own, within 65 to 190."""
    channels = []
    for _ in range(3):
        gy, gx = rng.uniform(-30, 30, 2)
        channels.append(rng.uniform(95, 160) + gx * x + gy * y + rng.uniform(-30, 30) * (x * x + y * y))
    return np.stack(channels, axis=-1)


def make_colour_picture(seed, index, size=COLOUR_SIZE, noise=None, clean=False):
    """The picture `index` of the colour set of `seed`: (uint8 H x W x 3 RGB
    image, int32 labels, blur sigma, noise sigma). Label 0 is the background.
    clean=True gives the same scene with every shape one colour over the lit
    background: no texture, blur or noise."""
    pair = index // 2
    isoluminant = kind_of(index) == "isoluminant"
    shapes = np.random.default_rng([seed, pair])  # the same outlines for both kinds
    paint = np.random.default_rng([seed, index])
    if noise is None:
        noise = COLOUR_NOISE[pair % len(COLOUR_NOISE)]
    h = w = size
    y = (np.arange(h, dtype=np.float64)[:, None] - h / 2) / h
    x = (np.arange(w, dtype=np.float64)[None, :] - w / 2) / w
    field = _field(paint, y, x)
    offset = np.zeros((h, w, 3))
    labels = np.zeros((h, w), dtype=np.int32)
    offsets = [np.zeros(3)]  # of each label
    count, radii = qp.scene_of_kind(shapes, (pair // len(COLOUR_NOISE)) % 3)
    for label in range(1, count + 1):
        draw = qp.SHAPES[int(shapes.integers(len(qp.SHAPES)))]
        r = shapes.uniform(*radii) * size
        cx, cy = shapes.uniform(-0.05, 1.05, 2) * size
        x0, x1 = max(0, int(cx - r) - 1), min(w, int(cx + r) + 2)
        y0, y1 = max(0, int(cy - r) - 1), min(h, int(cy + r) + 2)
        if x0 >= x1 or y0 >= y1:
            offsets.append(np.zeros(3))
            continue
        ys = np.arange(y0, y1, dtype=np.float64)[:, None]
        xs = np.arange(x0, x1, dtype=np.float64)[None, :]
        mask = draw(shapes, ys, xs, cx, cy, r)
        if not mask.any():
            offsets.append(np.zeros(3))
            continue
        under = labels[y0:y1, x0:x1][mask]
        covered = [offsets[k] for k in np.unique(under)]
        if isoluminant:
            # The candidate farthest from what it covers, of a few.
            tries = [no_luma(paint, paint.uniform(*ISO_RANGE)) for _ in range(12)]
            own = max(tries, key=lambda o: _apart(o, covered))
            if _apart(own, covered) < ISO_APART:
                tries = [no_luma(paint, ISO_RANGE[1]) for _ in range(24)]
                own = max(tries, key=lambda o: _apart(o, covered))
        else:
            behind = offsets[int(np.bincount(under).argmax())] @ LUMA
            lowest, highest = (8, 20) if paint.random() < qp.LOW_CONTRAST_SHARE else (25, 70)
            step = behind + paint.choice((-1, 1)) * paint.uniform(lowest, highest)
            if abs(step) > 70:  # the other way round stays within the range
                step = 2 * behind - step
            own = step + no_luma(paint, paint.uniform(0, TINT))
        values = np.broadcast_to(own, (*mask.shape, 3)).copy()
        if paint.random() < TEXTURE_SHARE:
            if isoluminant:  # faint stripes of no luma
                texture = qp.texture(paint, mask.shape) * paint.uniform(0.3, 0.6)
                tint = no_luma(paint, 1.0)
            else:
                texture = qp.texture(paint, mask.shape)
                tint = 1 + no_luma(paint, 0.5)
            if not clean:
                values += texture[..., None] * tint
        labels[y0:y1, x0:x1][mask] = label
        offset[y0:y1, x0:x1][mask] = values[mask]
        offsets.append(own)
    picture = field + offset
    if paint.random() < qp.VIGNETTE_SHARE:  # uneven lighting: darker away from a bright spot
        vy, vx = paint.uniform(-0.3, 0.3, 2)
        light = 1 - paint.uniform(0.25, 0.6) * np.minimum(1, ((y - vy) ** 2 + (x - vx) ** 2) / 0.5)
        picture *= light[..., None]
    blur = paint.uniform(*qp.BLUR_RANGE)
    if not clean:
        picture = np.stack([qp.gaussian_blur(picture[..., c], blur) for c in range(3)], axis=-1)
        picture += paint.normal(0, noise, picture.shape)  # each channel on its own
    return np.clip(np.rint(picture), 0, 255).astype(np.uint8), labels, blur, noise


def colour_set(count, size=COLOUR_SIZE, seed=COLOUR_SEED, cache=None):
    """The first `count` colour pictures of `seed`, cached as the grey set is."""
    params = {
        "version": COLOUR_VERSION,
        "count": count,
        "size": size,
        "seed": seed,
        "noise": COLOUR_NOISE,
        "blur": qp.BLUR_RANGE,
        "iso": [*ISO_RANGE, ISO_APART],
        "tint": TINT,
        "texture": TEXTURE_SHARE,
    }
    make = lambda i: make_colour_picture(seed, i, size)  # noqa: E731
    return qp.cached_set(f"colour-v{COLOUR_VERSION}", params, count, size, make, cache)


def luma(image):
    """0.299 R + 0.587 G + 0.114 B of an RGB picture, in float64."""
    return np.asarray(image, dtype=np.float64) @ LUMA


# --- the detectors -------------------------------------------------------------

COLOURS = ("grey", "strongest", "tensor")
# kalvexon's smoothings on the colour set: the default blur and two others
# (the default only with --quick).
COLOUR_SMOOTHINGS = ("times=1", "times=3", "sigma=2")


def _smoothings(quick):
    return COLOUR_SMOOTHINGS[:1] if quick else COLOUR_SMOOTHINGS


class ColourFixed(qm.KalvexonFixed):
    """kalvexon.edges(colour=...) with fixed thresholds over the grey set's
    grid, thin."""

    def __init__(self, colour):
        super().__init__(f"kalvexon thin colour={colour}", "any", True)
        self.colour = colour
        self.description = f"kalvexon.edges(colour={colour!r}, thin=True), fixed thresholds"

    def missing(self):
        return super().missing() or qm.kalvexon_missing("colour")

    def settings(self, quick):
        keep = _smoothings(quick)
        out = [s for s in super().settings(quick) if qm.smoothing_label(s.params) in keep]
        for s in out:
            s.params["colour"] = self.colour
        return out


class ColourAuto(qm.KalvexonAuto):
    """kalvexon.edges(colour=...) with its automatic thresholds, thin."""

    def __init__(self, colour):
        super().__init__(f"kalvexon auto thin colour={colour}", True)
        self.colour = colour
        self.description = f"kalvexon.edges(colour={colour!r}, thin=True), automatic thresholds"

    def missing(self):
        return super().missing() or qm.kalvexon_missing("colour")

    def settings(self, quick):
        keep = _smoothings(quick)
        out = [s for s in super().settings(quick) if s.label in keep]
        for s in out:
            s.params["colour"] = self.colour
        return out


class ColourDefault(qm.KalvexonDefault):
    """kalvexon.edges(image) on the RGB picture: the package's default for
    colour input."""

    name = "kalvexon default"
    description = "kalvexon.edges(image) on the RGB picture, the package's defaults"

    def missing(self):
        return super().missing() or qm.kalvexon_missing("colour")


class OpenCVColour(qm.OpenCV):
    name = "OpenCV Canny"
    description = "cv2.GaussianBlur + cv2.Canny (L2) on the three channels in BGR order, one thread"


class ScikitImageGrey(qm.ScikitImage):
    """skimage.feature.canny on rgb2gray of the picture (floats of 0 to 1):
    the thresholds of the grey set's grid over 255."""

    name = "scikit-image canny"
    description = "skimage.feature.canny(rgb2gray(img), sigma, low / 255, high / 255)"

    # rgb2gray's steps at isoluminant outlines are a few levels: the grid
    # reaches lower than the grey set's.
    grid = (4, 200, 5, 8)

    def detector(self, setting):
        from skimage.color import rgb2gray
        from skimage.feature import canny

        p = setting.params
        return lambda img: canny(rgb2gray(img), p["sigma"], p["low"] / 255, p["high"] / 255)


def colour_methods():
    return [
        *(ColourFixed(c) for c in COLOURS),
        *(ColourAuto(c) for c in COLOURS),
        ColourDefault(),
        OpenCVColour(),
        ScikitImageGrey(),
    ]


# --- the run and its section ------------------------------------------------------

F_GOAL = 0.9  # of the default colour option, on isoluminant shapes


def subsets(pictures):
    """(label, mask over the pictures) of the table's columns."""
    count = len(pictures.images)
    kinds = np.array([kind_of(i) for i in range(count)])
    out = [(f"{k} shapes", kinds == k) for k in KINDS]
    out += [(f"noise {n:g}", pictures.noise == n) for n in sorted(set(pictures.noise.tolist()))]
    return [(label, mask) for label, mask in out if mask.any()]


def run(quick, count, pool, log):
    """Runs every colour detector that runs here on the colour set: (section
    lines, lines of what did not run)."""
    pictures = colour_set(count)
    log(f"{count} colour pictures of {COLOUR_SIZE} x {COLOUR_SIZE} ready")
    results, skipped = [], []
    for method in colour_methods():
        why = method.missing()
        if why:
            skipped.append(f"colour set, {method.name}: {why}")
            log(f"colour set, {method.name}: skipped, {why}")
            continue
        results.append(qm.run_method(method, pictures, quick, pool, log))
    return section(results, pictures), skipped


def rows(results):
    """(label, result, setting index) of the F table: each method at its ODS
    setting, and automatic thresholds at each blur."""
    out = []
    for r in results:
        if isinstance(r.method, ColourAuto):
            out += [(f"{r.method.name} {s.label}", r, k) for k, s in enumerate(r.settings)]
        else:
            k = r.best["returned"]
            out.append((f"{r.method.name} ({r.settings[k].label})", r, k))
    return out


def f_at(r, k, mask=None):
    """F (one to one, as returned) of setting k over the pictures of `mask`
    (all without)."""
    counts = r.counts[k] if mask is None else r.counts[k][mask]
    return qs.prf(counts.sum(axis=0))[2]


def section(results, pictures):
    """The colour section's lines: what was run, the F table, the goals."""
    count = len(pictures.images)
    masks = subsets(pictures)
    b, (_, h, w) = qp.BORDER, pictures.truth.shape
    truth = pictures.truth[:, b : h - b, b : w - b]
    lines = [
        f"Colour pictures: {count} of {COLOUR_SIZE} x {COLOUR_SIZE} RGB, seed {COLOUR_SEED} (colour generator "
        f"v{COLOUR_VERSION}), in pairs of the same shapes: isoluminant (each shape the background plus an offset of "
        "no luma, 0.299 R + 0.587 G + 0.114 B, its largest channel "
        f"{ISO_RANGE[0]:g} to {ISO_RANGE[1]:g} levels) and ordinary (a grey step of 8 to 70 levels and a tint). "
        "Noise sigma " + "/".join(f"{n:g}" for n in COLOUR_NOISE) + " drawn for each channel on its own, blur sigma "
        f"{qp.BLUR_RANGE[0]:g}-{qp.BLUR_RANGE[1]:g}, tolerance {qp.TOLERANCE:g} px, border {qp.BORDER} px left out; "
        "true "
        f"outline density {100 * truth.mean():.2f}%. The generator is in bench/quality_colour.py. Fixed thresholds "
        "are in absolute units; OpenCV gets the three channels (BGR), scikit-image rgb2gray (weights 0.2125 / 0.7154 "
        "/ 0.0721, which leave isoluminant outlines a step of a few levels).",
        "",
    ]
    if not results:
        return [*lines, "No detector ran on the colour set.", ""]
    protocols = qm.protocols_run(results)
    lines += ["ODS F under each protocol (automatic thresholds: their best blur):", ""]
    lines += [*qm.summary_table(results, protocols), ""]
    lines += [
        "F by kind of picture and by noise sigma, one to one on maps as returned: each method at its ODS setting over",
        "the whole colour set, automatic thresholds at each blur:",
        "",
        "| method (setting) | F | " + " | ".join(label for label, _ in masks) + " |",
        "|---|---|" + "---|" * len(masks),
    ]
    for label, r, k in rows(results):
        fs = " | ".join(f"{f_at(r, k, m):.3f}" for _, m in masks)
        lines.append(f"| {label} | {f_at(r, k):.3f} | {fs} |")
    lines += ["", *density_lines(results, masks), *verdict(results, masks), ""]
    return lines


def density_lines(results, masks):
    """Edge pixels over true outline pixels of the automatic thresholds and the
    default mode, by kind of picture and by noise sigma: below 1 where they
    miss outlines, above where they mark noise."""
    picked = [(label, r, k) for label, r, k in rows(results) if isinstance(r.method, (ColourAuto, ColourDefault))]
    if not picked:
        return []
    lines = [
        "Edge pixels over true outline pixels, automatic thresholds:",
        "",
        "| method (setting) | all | " + " | ".join(label for label, _ in masks) + " |",
        "|---|---|" + "---|" * len(masks),
    ]
    for label, r, k in picked:
        ratios = [r.counts[k][m][:, qs.DETECTED].sum() / max(1, r.counts[k][m][:, qs.TRUE].sum()) for _, m in masks]
        whole = r.counts[k][:, qs.DETECTED].sum() / max(1, r.counts[k][:, qs.TRUE].sum())
        lines.append(f"| {label} | {whole:.2f} | " + " | ".join(f"{d:.2f}" for d in ratios) + " |")
    return [*lines, ""]


def verdict(results, masks):
    """Which colour option the figures support as the default for colour
    input, against the goals: F >= 0.9 on isoluminant shapes, and no worse
    than colour="grey" on ordinary shapes; with automatic thresholds at the
    default blur (what edges(image, colour=...) does), and with each option's
    best fixed thresholds."""
    by_name = {r.method.name: r for r in results}
    if not any(isinstance(r.method, (ColourAuto, ColourFixed)) for r in results):
        return ["kalvexon's colour options did not run: no verdict on the default colour option."]
    iso = next(m for label, m in masks if label.startswith("isoluminant"))
    ordinary = next(m for label, m in masks if label.startswith("ordinary"))
    default_blur = COLOUR_SMOOTHINGS[0]

    def auto(colour):
        r = by_name.get(f"kalvexon auto thin colour={colour}")
        k = next((k for k, s in enumerate(r.settings) if s.label == default_blur), None) if r else None
        return None if k is None else (r, k)

    def fixed(colour):
        r = by_name.get(f"kalvexon thin colour={colour}")
        return None if r is None else (r, r.best["returned"])

    lines = [
        f'Goals of the default colour option: F >= {F_GOAL:g} on isoluminant shapes, and no worse than colour="grey" '
        "on ordinary shapes (one to one, as returned):",
        "",
        '| colour | thresholds | isoluminant F | ordinary F | ordinary F of colour="grey" | goals |',
        "|---|---|---|---|---|---|",
    ]
    scores = {}
    modes = ((f"automatic, {default_blur} (edges(image, colour=...))", auto), ("fixed, each one's ODS", fixed))
    for mode, find in modes:
        grey = find("grey")
        go = f_at(*grey, ordinary) if grey else float("nan")
        for colour in COLOURS[1:]:
            got = find(colour)
            if got is None:
                continue
            fi, fo = f_at(*got, iso), f_at(*got, ordinary)
            met = fi >= F_GOAL and (grey is None or fo >= go)
            scores.setdefault(colour, []).append((met, fi, fo))
            lines.append(f"| {colour} | {mode} | {fi:.3f} | {fo:.3f} | {go:.3f} | {'met' if met else 'NOT met'} |")
    default = by_name.get("kalvexon default")
    if default is not None:
        grey = auto("grey")
        go = f_at(*grey, ordinary) if grey else float("nan")
        fi, fo = f_at(default, 0, iso), f_at(default, 0, ordinary)
        met = fi >= F_GOAL and (grey is None or fo >= go)
        lines.append(
            f"| edges(image), the package's default | automatic | {fi:.3f} | {fo:.3f} | {go:.3f} "
            f"| {'met' if met else 'NOT met'} |"
        )
    lines.append("")
    if scores:
        # The most rows of goals met first, then the mean isoluminant F,
        # then the mean ordinary F.
        def rank(c):
            s = scores[c]
            return (sum(m for m, _, _ in s), sum(fi for _, fi, _ in s) / len(s), sum(fo for _, _, fo in s) / len(s))

        pick = max(scores, key=rank)
        met = all(m for m, _, _ in scores[pick])
        lines.append(
            f'The figures support colour="{pick}" as the default for colour input'
            + (" (it meets both goals)." if met else " (the better colour option here, but not every goal is met).")
        )
    return lines


def write_section(path, lines, heading, before):
    """Puts `lines` under `heading` in the document at `path`, in place of
    that section when it has one, else before the heading `before` or at its
    end."""
    with open(path) as f:
        doc = f.read().rstrip("\n").split("\n")
    start = doc.index(heading) if heading in doc else None
    if start is None:
        start = doc.index(before) if before in doc else len(doc)
        end = start
    else:
        end = next((k for k in range(start + 1, len(doc)) if doc[k].startswith("## ")), len(doc))
    block = [heading, "", *lines]
    if end < len(doc) and block[-1] != "":
        block.append("")
    doc[start:end] = block
    with open(path, "w") as f:
        f.write("\n".join(doc).rstrip("\n") + "\n")
