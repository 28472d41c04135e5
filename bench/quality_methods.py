"""The detectors of the boundary benchmark (bench/quality.py): kalvexon's
road with fixed, automatic and default thresholds and the rule being fitted,
OpenCV's Canny (in the system Python, through bench/quality.py
--opencv-worker) and scikit-image's canny; their runs over a set of
pictures, the results and their tables. The grey set (bench/quality.py) and
the colour set (bench/quality_colour.py) both use them.
"""

from __future__ import annotations

import inspect
import json
import math
import os
import queue
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

import numpy as np
from quality_pictures import BORDER, HERE, SYSTEM_PYTHON, TOLERANCE
from quality_scoring import BRANCHES, DETECTED, PROTOCOL_NAMES, PROTOCOLS, THIN_DETECTED, ods, ois, prf, score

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


def smoothing_label(params):
    return f"sigma={params['sigma']:g}" if "sigma" in params else f"times={params['times']}"


class Method:
    name = ""
    description = ""
    # Whether the thinned protocol's columns are filled (the fit, which
    # scores one-pixel maps as returned, goes without).
    thin_maps = True
    # Pixels along the picture's border that are not scored.
    left_out = BORDER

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
                return score(place(found, truth.shape), truth, TOLERANCE, self.left_out, self.thin_maps), spent

            done = list(pool.map(one, range(len(pictures.images))))
            yield np.stack([d[0] for d in done]), sum(d[1] for d in done) / len(done)


def kalvexon_missing(*needs):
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


def blur_args(params):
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
        return kalvexon_missing(*needs)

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
                    curve = f"{smoothing_label(params)} low={ratio:g}*high"
                    out.append(
                        Setting(params, f"{smoothing_label(params)} high={high:g} low={ratio:g}*high", curve, high)
                    )
        return out

    def detector(self, setting):
        import kalvexon

        p = dict(setting.params)
        low, high = p.pop("low"), p.pop("high")
        # The map of the image's shape, with the package's border.
        kwargs = dict(p, thin=self.thin, threads=1)
        times = kwargs.pop("times", None)
        return lambda img: kalvexon.edges(img, low, high, times, **kwargs)


class KalvexonAuto(Method):
    """kalvexon.edges with its automatic thresholds, for each smoothing."""

    def __init__(self, name, thin):
        self.name = name
        self.thin = thin
        self.description = f"kalvexon.edges, automatic thresholds{', thin=True' if thin else ''}"

    def missing(self):
        return kalvexon_missing("sigma", "auto", *(["thin"] if self.thin else []))

    def settings(self, quick):
        return [
            Setting(dict(p), smoothing_label(p), smoothing_label(p))
            for p in (QUICK_SMOOTHINGS if quick else SMOOTHINGS)
        ]

    def detector(self, setting):
        import kalvexon

        kwargs = dict(setting.params, thin=self.thin, threads=1)
        return lambda img: kalvexon.edges(img, **kwargs)


class KalvexonDefault(Method):
    """kalvexon.edges(image) with no options but threads=1 (the thread count
    never changes the bits): whatever the package's defaults are."""

    name = "kalvexon default"
    description = "kalvexon.edges(image), the package's defaults"

    def missing(self):
        return kalvexon_missing("auto")

    def settings(self, quick):
        return [Setting({}, "edges(image)", "default")]

    def detector(self, setting):
        import kalvexon

        return lambda img: kalvexon.edges(img, threads=1)


class KalvexonBorder(Method):
    """kalvexon.edges(image, border=...) with threads=1: the default mode
    with one border, scored over the whole picture or, with `left_out`,
    without the pixels that near its border."""

    def __init__(self, border, left_out=0):
        self.border = border
        self.left_out = left_out
        self.name = f'border="{border}"' + (f", {left_out} px along the frame left out" if left_out else "")
        self.description = f'kalvexon.edges(image, border="{border}")'

    def missing(self):
        return kalvexon_missing("auto") or (None if has_option("edges", "border") else "this kalvexon has no border=")

    def settings(self, quick):
        return [Setting({}, "edges(image)", "default")]

    def detector(self, setting):
        import kalvexon

        return lambda img: kalvexon.edges(img, border=self.border, threads=1)


# The borders the benchmark compares, the default first, and the border of
# pixels the benchmark left out before the road had one.
BORDERS = ("reflect", "nearest", "constant", "none")
FORMER_LEFT_OUT = 16


def border_lines(results, protocols):
    """The section on the border: the default mode's F with each border."""
    lines = [
        "`kalvexon.edges(image)` with each `border=` (reflect is the default), every pixel of the pictures",
        f'scored, and, last, border="none" with the {FORMER_LEFT_OUT} px along the frame left out, as this benchmark',
        "scored before the road had a border. Without one the map is empty within the road's margin of the",
        "frame, so every outline that reaches the frame is cut open there.",
        "",
        *summary_table(results, protocols),
        "",
    ]
    return lines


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
    return smoothing_label(smooth) + (" thin" if smooth.get("thin") else "")


class KalvexonRule(Method):
    """The automatic rule's own parameters: kalvexon.thresholds(quantile,
    ratio[, noise_factor]) per picture, then edges with those thresholds,
    thin, at the given smoothings. Runs on the fit pictures only."""

    name = "kalvexon rule"
    description = "kalvexon.thresholds(quantile, noise_factor, ratio) then kalvexon.edges(thin=True), over a grid"

    def __init__(self, smoothings=(DEFAULT_SMOOTHING,)):
        self.smoothings = [dict(s) for s in smoothings]

    def missing(self):
        return kalvexon_missing("sigma", "thin", "thresholds")

    def settings(self, quick):
        tails, factors, ratios = QUICK_RULE if quick else (RULE_TAILS, RULE_NOISE_FACTORS, RULE_RATIOS)
        if not has_option("thresholds", "noise_factor"):
            tails, factors = [t for t in tails if t is None or t[0] < 1], [None]
        out = []
        for smooth in self.smoothings:
            name = smoothing_label(smooth)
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
        blur = blur_args(p)
        rule = {k: p[k] for k in ("quantile", "ratio", "noise_factor") if k in p}
        if rule.get("quantile") is not None and has_option("thresholds", "share"):
            rule["share"] = 1.0  # the grid's quantile is the whole content term
        times = blur.pop("times", None)

        def detect(img):
            low, high = kalvexon.thresholds(img, times, threads=1, **blur, **rule)
            return kalvexon.edges(img, low, high, times, thin=True, threads=1, **blur)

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
            [SYSTEM_PYTHON, os.path.join(HERE, "quality.py"), "--opencv-worker", pictures.path],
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


def method_maps(method, settings, images, path, pool):
    """For each setting, the maps of `method` on `images` (bool, of the
    pictures' shape): OpenCV's from its worker reading the .npy file at
    `path`, the others' from their detector on `pool`."""
    n, h, w = images.shape[:3]
    if not isinstance(method, OpenCV):
        out = []
        for setting in settings:
            detect = method.detector(setting)
            out.append(list(pool.map(lambda img, detect=detect: place(detect(img), (h, w)) != 0, images)))
        return out
    worker = subprocess.Popen(
        [SYSTEM_PYTHON, os.path.join(HERE, "quality.py"), "--opencv-worker", path],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    out, _ = worker.communicate("".join(json.dumps(s.params) + "\n" for s in settings).encode())
    if worker.returncode:
        raise RuntimeError("the OpenCV worker failed")
    size = n * ((h * w + 7) // 8)
    maps, at = [], 0
    for _ in settings:
        at = out.index(b"\n", at) + 1
        packed = np.frombuffer(out[at : at + size], dtype=np.uint8).reshape(n, -1)
        at += size
        maps.append([np.unpackbits(packed[i], count=h * w).reshape(h, w).astype(bool) for i in range(n)])
    return maps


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


# --- fitting the automatic rule, on the fit pictures only -----------------------


def equivalent_sigma(params):
    """The Gaussian sigma the rule takes for a smoothing: `sigma`, or 1.4
    sqrt(times) for 5 x 5 passes."""
    return params["sigma"] if "sigma" in params else 1.4 * math.sqrt(params.get("times", 1))
