"""The scorer of the boundary benchmark (bench/quality.py): detected maps
matched one to one against the true outlines within a tolerance, under each
protocol, and the ODS / OIS figures of the counts. Only NumPy is needed
(scikit-image's thinning for the "thinned" protocol, when it is there).
"""

from __future__ import annotations

import math

import numpy as np
from quality_pictures import TOLERANCE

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


def score_outside(detected, truth, mask, tolerance=TOLERANCE, thin_maps=True):
    """score() over the pixels outside `mask` only: neither the map's nor
    the outlines' pixels under it count, and none of them is matched to a
    pixel outside. A strong mark's own edges are thus not scored, and the
    figure says what the mark did to the rest of the picture."""
    outside = ~np.asarray(mask, dtype=bool)
    return score(
        np.asarray(detected, dtype=bool) & outside,
        np.asarray(truth, dtype=bool) & outside,
        tolerance,
        0,
        thin_maps,
    )
