"""Subpixel accuracy benchmark: how close to the true outline contours lie.

The points of kalvexon.contours are scored on synthetic pictures whose
outlines are known exactly. Run with the project's interpreter (`make
accuracy`, or scripts/python bench/accuracy.py [--quick] [--set fit|report]).

Pictures. Each pixel is background + contrast x (the area of the pixel's unit
square covered by the shape); pixel (r, c) is the square centred at
(x = c, y = r). The areas are exact, in float64:

- discs of radius 5, 10, 20, 30, 50 and 100 at random subpixel centres: the
  area of a disc in x <= X, y <= Y in closed form (through the antiderivative
  of sqrt(R^2 - t^2)), taken at the four corners of each pixel;
- rings, the difference of two such discs (outer radius 20, 30, 50; width 10
  or 12);
- squares of side 40: axis-aligned at subpixel positions (a product of two
  overlaps of intervals) and rotated by 10 to 80 degrees (each pixel square
  clipped against the square's four half-planes, and the area of what is left);
- straight edges: half-planes at angles spread evenly over 0 to 180 degrees
  (one in each of as many equal slices, at random within it) and lines passing
  up to 5 px from the picture's centre, in closed form (the distribution of
  a x + b y over the unit square);
- triangles (for the topology count), clipped exactly like rotated squares.

Grey levels 80 and 180, the shape the brighter or the darker at random; then
Gaussian noise of sigma 0, 1, 2, 5 or 10, rounded and clipped to 8 bits. At
least 20 px lie between a shape and the picture's border. Each shape depends
only on the seed and its index, and the same shapes are drawn at every noise
level, so the noise levels compare like with like.

Scoring. Every point gets its signed distance to the analytic outline,
positive outward (away from the shape's inside; for a straight edge, toward
the background side; for the inner circle of a ring, toward the ring's
centre). Points farther than 2 px from the outline are false points, counted
apart and kept out of the RMS and the mean. Points within 3 px of a square's
corner are left out altogether, as are points within 20 px of the picture's
border on straight edges (the lines run to the border; the outline's length
is measured inside that window). Coverage is the points scored per pixel of
outline length. A ring's two circles are scored apart (each point to the
nearer circle): blur moves an edge toward the centre of its curvature, inward
on the outer circle and outward on the inner one. The squares' points are
also shown by their distance from the nearest corner (3 to 5 px, 5 to 8 px,
8 px and more), which shows how far along the sides a corner pulls them.

Methods. kalvexon.contours (the default, with its corrections), the same with
refine=False (the plain parabola along the gradient) when it takes that
argument, and the yardstick: the pixel centres of kalvexon.edges(image), the
default map, scored the same way. Every call runs on one thread.

Topology. Discs, axis-aligned and rotated squares and triangles should each
give exactly one closed contour and no other, rings exactly two closed
contours and no other; any spur or fragment is a failure. For the pixel map,
the same count in loops (holes the 8-connected lines enclose) and pieces
(8-connected components), which misses spurs.

Goals, for the contours: RMS at most 0.05 px at noise 0 to 2 and 0.1 px at
noise 5 and 10, on discs of radius 30, 50 and 100 and on straight edges; the
mean signed error on those discs within 0.02 px at noise 0 to 2 (shown for
every noise level in the table).

Held-out seeds. --set fit and --set report draw from two disjoint seeds (the
first word of every shape's seed is 1 or 2): the constants of the corrections
are fitted on the fit set; the default, and every written figure, is the
report set, which nothing was chosen on.

Outputs: the tables and the goals with pass or fail on the terminal, and (not
with --quick, and only for the report set) docs/accuracy.md and
docs/accuracy.png.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SET_SEEDS = {"fit": 1, "report": 2}
NOISE_LEVELS = (0.0, 1.0, 2.0, 5.0, 10.0)
LEVELS = (80.0, 180.0)
MARGIN = 20  # pixels between a shape and the picture's border
FALSE_DISTANCE = 2.0  # points farther than this from the outline are false points
CORNER = 3.0  # points this close to a polygon's corner are left out
# The squares' points again, by distance from the nearest corner: how far a
# corner's pull on the points reaches along the sides.
CORNER_BANDS = ((3.0, 5.0), (5.0, 8.0), (8.0, math.inf))
DISC_RADII = (5, 10, 20, 30, 50, 100)
RINGS = ((20, 10), (30, 10), (50, 12))  # outer radius, width
SQUARE_SIDE = 40.0
EDGE_SIZE = 100  # straight edges: pictures of EDGE_SIZE x EDGE_SIZE
# Shapes per (kind, size) and noise level, in full and with --quick; the
# straight edges' count is the number of angle slices.
COUNTS = {"disc": (100, 8), "ring": (60, 6), "square": (80, 6), "edge": (180, 18)}
TOPOLOGY_COUNTS = (400, 24)
KIND_IDS = {"disc": 1, "ring": 2, "square": 3, "rotated square": 4, "edge": 5, "triangle": 6, "topology": 7}


def rng_for(set_seed: int, *words: int) -> np.random.Generator:
    return np.random.default_rng(np.random.SeedSequence([set_seed, *words]))


# --- exact area coverage --------------------------------------------------------


def _circle_antiderivative(x: np.ndarray, r: float) -> np.ndarray:
    """The integral of sqrt(r^2 - t^2) from 0 to x, x clipped to [-r, r]."""
    x = np.clip(x, -r, r)
    return 0.5 * (x * np.sqrt(np.maximum(r * r - x * x, 0.0)) + r * r * np.arcsin(x / r))


def _disc_quadrant_area(u: np.ndarray, v: np.ndarray, r: float) -> np.ndarray:
    """Area of the disc of radius r centred at 0 with s <= u and t <= v (broadcast).

    Over s, the column of the disc below t = v has length min(v, h) + h with
    h = sqrt(r^2 - s^2): v + h where |s| < w = sqrt(r^2 - v^2), and 2h or 0
    beyond w (as v is above or below 0)."""
    vc = np.clip(v, -r, r)
    w = np.sqrt(r * r - vc * vc)

    def a(x: np.ndarray) -> np.ndarray:
        return _circle_antiderivative(x, r)

    um = np.clip(u, -w, w)
    middle = vc * (um + w) + a(um) - a(-w)
    sides = 2.0 * (a(np.clip(u, -r, -w)) - a(np.full_like(w, -r))) + 2.0 * (a(np.clip(u, w, r)) - a(w))
    return middle + np.where(v >= 0.0, sides, 0.0)


def disc_coverage(height: int, width: int, cx: float, cy: float, r: float) -> np.ndarray:
    """Each pixel's area inside the disc, from the quadrant areas at its four corners."""
    xs = np.arange(width + 1, dtype=np.float64) - 0.5 - cx
    ys = np.arange(height + 1, dtype=np.float64) - 0.5 - cy
    g = _disc_quadrant_area(xs[None, :], ys[:, None], r)
    return g[1:, 1:] - g[:-1, 1:] - g[1:, :-1] + g[:-1, :-1]


def _overlap(centres: np.ndarray, lo: float, hi: float) -> np.ndarray:
    return np.clip(np.minimum(centres + 0.5, hi) - np.maximum(centres - 0.5, lo), 0.0, None)


def box_coverage(height: int, width: int, x0: float, y0: float, x1: float, y1: float) -> np.ndarray:
    """Each pixel's area inside the axis-aligned rectangle [x0, x1] x [y0, y1]."""
    ox = _overlap(np.arange(width, dtype=np.float64), x0, x1)
    oy = _overlap(np.arange(height, dtype=np.float64), y0, y1)
    return oy[:, None] * ox[None, :]


def half_plane_coverage(height: int, width: int, angle: float, offset: float) -> np.ndarray:
    """Each pixel's area on the side x cos(angle) + y sin(angle) <= offset.

    With t the offset less the pixel centre's projection, that area is the
    probability that a X + b Y <= t for X, Y uniform on [-1/2, 1/2] and
    a = |cos|, b = |sin|: the second antiderivative S(z) = max(z, 0)^2 / 2
    taken at t +- (a +- b) / 2, over a b."""
    c, s = math.cos(angle), math.sin(angle)
    a, b = sorted((abs(c), abs(s)), reverse=True)
    xs = np.arange(width, dtype=np.float64)
    ys = np.arange(height, dtype=np.float64)
    t = offset - (xs[None, :] * c + ys[:, None] * s)
    if b < 1e-9:  # along an axis: one interval's overlap (the error is below 1e-9)
        return np.clip(t / a + 0.5, 0.0, 1.0)
    p, q = (a + b) / 2, (a - b) / 2

    def sq(z: np.ndarray) -> np.ndarray:
        return 0.5 * np.maximum(z, 0.0) ** 2

    inside = (sq(t + p) - sq(t + q) - sq(t - q) + sq(t - p)) / (a * b)
    return np.where(t >= p, 1.0, np.where(t <= -p, 0.0, inside))


def _polygon_area(pts: list[tuple[float, float]]) -> float:
    total = 0.0
    for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1], strict=True):
        total += x0 * y1 - x1 * y0
    return 0.5 * total


def _clip(pts: list[tuple[float, float]], nx: float, ny: float, d: float) -> list[tuple[float, float]]:
    """The part of a convex polygon where nx x + ny y <= d (Sutherland-Hodgman)."""
    out: list[tuple[float, float]] = []
    n = len(pts)
    for i in range(n):
        px, py = pts[i]
        qx, qy = pts[(i + 1) % n]
        fp = nx * px + ny * py - d
        fq = nx * qx + ny * qy - d
        if fp <= 0.0:
            out.append((px, py))
        if (fp < 0.0 < fq) or (fq < 0.0 < fp):
            k = fp / (fp - fq)
            out.append((px + k * (qx - px), py + k * (qy - py)))
    return out


@dataclass(frozen=True)
class ConvexPolygon:
    """A convex polygon's corners, counterclockwise as drawn in (x, y)."""

    corners: tuple[tuple[float, float], ...]

    @classmethod
    def of(cls, pts: list[tuple[float, float]]) -> ConvexPolygon:
        return cls(tuple(pts if _polygon_area(pts) > 0 else pts[::-1]))

    def half_planes(self) -> list[tuple[float, float, float]]:
        """(nx, ny, d) of each side, n the unit outward normal: inside where n . p <= d."""
        out = []
        pts = self.corners
        for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1], strict=True):
            length = math.hypot(x1 - x0, y1 - y0)
            nx, ny = (y1 - y0) / length, (x0 - x1) / length
            out.append((nx, ny, nx * x0 + ny * y0))
        return out

    def area(self) -> float:
        return _polygon_area(list(self.corners))

    def perimeter(self) -> float:
        pts = self.corners
        return sum(math.dist(p, q) for p, q in zip(pts, pts[1:] + pts[:1], strict=True))

    def coverage(self, height: int, width: int) -> np.ndarray:
        """Each pixel's area inside: 1 or 0 for pixels whose centre lies more
        than half a diagonal inside every side or outside one, and the rest
        clipped exactly."""
        planes = self.half_planes()
        xs = np.arange(width, dtype=np.float64)[None, :]
        ys = np.arange(height, dtype=np.float64)[:, None]
        worst = np.max([nx * xs + ny * ys - d for nx, ny, d in planes], axis=0)
        half = math.sqrt(0.5)
        cov = (worst <= -half).astype(np.float64)
        for r, c in zip(*np.nonzero(np.abs(worst) < half), strict=True):
            pixel = [(c - 0.5, r - 0.5), (c + 0.5, r - 0.5), (c + 0.5, r + 0.5), (c - 0.5, r + 0.5)]
            for nx, ny, d in planes:
                pixel = _clip(pixel, nx, ny, d)
                if len(pixel) < 3:
                    break
            else:
                cov[r, c] = abs(_polygon_area(pixel))
        return cov

    def signed_distance(self, points: np.ndarray) -> np.ndarray:
        """Euclidean distance to the outline, negative inside."""
        x, y = points[:, 0], points[:, 1]
        best = np.full(len(points), np.inf)
        outside = np.zeros(len(points), dtype=bool)
        pts = self.corners
        for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1], strict=True):
            dx, dy = x1 - x0, y1 - y0
            k = np.clip(((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy), 0.0, 1.0)
            best = np.minimum(best, np.hypot(x - x0 - k * dx, y - y0 - k * dy))
            outside |= (dy * (x - x0) - dx * (y - y0)) > 0.0
        return np.where(outside, best, -best)

    def corner_distance(self, points: np.ndarray) -> np.ndarray:
        if not len(points):
            return np.zeros(0)
        return np.min([np.hypot(points[:, 0] - cx, points[:, 1] - cy) for cx, cy in self.corners], axis=0)


# --- scoring --------------------------------------------------------------------


@dataclass
class Tally:
    """Points scored against one outline (or many, summed)."""

    points: int = 0
    total: float = 0.0
    squares: float = 0.0
    false: int = 0
    length: float = 0.0
    images: int = 0

    def add(self, distances: np.ndarray, length: float) -> None:
        far = np.abs(distances) > FALSE_DISTANCE
        near = distances[~far]
        self.points += int(near.size)
        self.total += float(near.sum())
        self.squares += float(np.square(near).sum())
        self.false += int(far.sum())
        self.length += length
        self.images += 1

    def merge(self, other: Tally) -> None:
        for name in ("points", "total", "squares", "false", "length", "images"):
            setattr(self, name, getattr(self, name) + getattr(other, name))

    @property
    def rms(self) -> float:
        return math.sqrt(self.squares / self.points) if self.points else math.nan

    @property
    def mean(self) -> float:
        return self.total / self.points if self.points else math.nan

    @property
    def coverage(self) -> float:
        return self.points / self.length if self.length else math.nan


def band_name(lo: float, hi: float) -> str:
    return f"{lo:g}+ px from a corner" if math.isinf(hi) else f"{lo:g}-{hi:g} px from a corner"


# One outline's share of the points: a name ("" for a shape of one outline),
# the signed distances of the points it scores, and its scored length.
Piece = tuple[str, np.ndarray, float]


@dataclass(frozen=True)
class Disc:
    cx: float
    cy: float
    r: float

    def coverage(self, height: int, width: int) -> np.ndarray:
        return disc_coverage(height, width, self.cx, self.cy, self.r)

    def pieces(self, points: np.ndarray) -> list[Piece]:
        d = np.hypot(points[:, 0] - self.cx, points[:, 1] - self.cy) - self.r
        return [("", d, 2 * math.pi * self.r)]


@dataclass(frozen=True)
class Ring:
    cx: float
    cy: float
    outer: float
    inner: float

    def coverage(self, height: int, width: int) -> np.ndarray:
        return disc_coverage(height, width, self.cx, self.cy, self.outer) - disc_coverage(
            height, width, self.cx, self.cy, self.inner
        )

    def pieces(self, points: np.ndarray) -> list[Piece]:
        rho = np.hypot(points[:, 0] - self.cx, points[:, 1] - self.cy)
        to_outer = rho > (self.outer + self.inner) / 2
        return [
            ("outer", rho[to_outer] - self.outer, 2 * math.pi * self.outer),
            ("inner", self.inner - rho[~to_outer], 2 * math.pi * self.inner),
        ]


@dataclass(frozen=True)
class Polygon:
    """A square (axis-aligned or not) or a triangle."""

    shape: ConvexPolygon
    axis_aligned: bool = False

    def coverage(self, height: int, width: int) -> np.ndarray:
        if self.axis_aligned:
            xs = [p[0] for p in self.shape.corners]
            ys = [p[1] for p in self.shape.corners]
            return box_coverage(height, width, min(xs), min(ys), max(xs), max(ys))
        return self.shape.coverage(height, width)

    def pieces(self, points: np.ndarray) -> list[Piece]:
        """The outline beyond CORNER px of the corners, and the same points again
        by their distance from the nearest corner (CORNER_BANDS)."""
        d = self.shape.signed_distance(points)
        near = self.shape.corner_distance(points)
        corners = len(self.shape.corners)
        perimeter = self.shape.perimeter()
        out = [("", d[near > CORNER], perimeter - 2 * CORNER * corners)]
        for lo, hi in CORNER_BANDS:
            band = (near > lo) & (near <= hi)
            length = (perimeter - 2 * lo * corners) if math.isinf(hi) else 2 * (hi - lo) * corners
            out.append((band_name(lo, hi), d[band], length))
        return out


@dataclass(frozen=True)
class HalfPlane:
    """The side x cos(angle) + y sin(angle) <= offset of a picture of size x size,
    scored inside the window MARGIN px from the border."""

    angle: float
    offset: float
    size: int

    def coverage(self, height: int, width: int) -> np.ndarray:
        return half_plane_coverage(height, width, self.angle, self.offset)

    def window(self) -> tuple[float, float]:
        return float(MARGIN), float(self.size - 1 - MARGIN)

    def window_length(self) -> float:
        """The length of the line inside the window (Liang-Barsky)."""
        lo, hi = self.window()
        c, s = math.cos(self.angle), math.sin(self.angle)
        # The line: foot of the normal + t (-s, c).
        px, py = self.offset * c, self.offset * s
        t0, t1 = -math.inf, math.inf
        for p0, dp in ((px, -s), (py, c)):
            if abs(dp) < 1e-15:
                if not lo <= p0 <= hi:
                    return 0.0
                continue
            a, b = (lo - p0) / dp, (hi - p0) / dp
            t0, t1 = max(t0, min(a, b)), min(t1, max(a, b))
        return max(0.0, t1 - t0)

    def pieces(self, points: np.ndarray) -> list[Piece]:
        lo, hi = self.window()
        inside = np.all((points >= lo) & (points <= hi), axis=1)
        p = points[inside]
        d = p[:, 0] * math.cos(self.angle) + p[:, 1] * math.sin(self.angle) - self.offset
        return [("", d, self.window_length())]


Shape = Disc | Ring | Polygon | HalfPlane


def score(shape: Shape, points: np.ndarray) -> dict[str, Tally]:
    """Each outline's tally of the points (x, y), one picture's worth."""
    points = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    out = {}
    for name, d, length in shape.pieces(points):
        tally = Tally()
        tally.add(d, length)
        out[name] = tally
    return out


# --- the pictures ---------------------------------------------------------------


@dataclass(frozen=True)
class Case:
    """One shape in its picture: the clean coverage and the grey levels."""

    shape: Shape
    coverage: np.ndarray
    inside: float
    outside: float
    words: tuple[int, ...]  # the seed's words after the set's

    def image(self, set_seed: int, noise: float) -> np.ndarray:
        clean = self.outside + (self.inside - self.outside) * self.coverage
        if noise > 0:
            rng = rng_for(set_seed, *self.words, 1000 + int(round(noise * 10)))
            clean = clean + rng.normal(0.0, noise, clean.shape)
        return np.clip(np.rint(clean), 0, 255).astype(np.uint8)


def _levels(rng: np.random.Generator) -> tuple[float, float]:
    lo, hi = LEVELS
    return (hi, lo) if rng.random() < 0.5 else (lo, hi)


def _centred(rng: np.random.Generator, extent: float) -> tuple[int, float, float]:
    """A picture size with MARGIN px (at least) around a shape extent px across,
    and the shape's centre: the picture's centre moved by up to half a pixel."""
    size = int(math.ceil(extent)) + 2 * MARGIN + 2
    cx, cy = (size - 1) / 2 + rng.uniform(-0.5, 0.5, 2)
    return size, float(cx), float(cy)


def square_corners(cx: float, cy: float, side: float, angle: float) -> list[tuple[float, float]]:
    h = side / 2
    c, s = math.cos(angle), math.sin(angle)
    return [(cx + c * x - s * y, cy + s * x + c * y) for x, y in ((-h, -h), (h, -h), (h, h), (-h, h))]


def make_case(set_seed: int, kind: str, size: int, index: int) -> Case:
    """The index-th shape of a kind (and size: a radius, a ring's outer radius,
    a square's side; unused for straight edges and triangles)."""
    words = (KIND_IDS[kind], size, index)
    rng = rng_for(set_seed, *words)
    inside, outside = _levels(rng)
    shape: Shape
    if kind == "disc":
        n, cx, cy = _centred(rng, 2 * size)
        shape = Disc(cx, cy, float(size))
    elif kind == "ring":
        width = dict(RINGS)[size]
        n, cx, cy = _centred(rng, 2 * size)
        shape = Ring(cx, cy, float(size), float(size - width))
    elif kind in ("square", "rotated square"):
        angle = 0.0 if kind == "square" else math.radians(rng.uniform(10.0, 80.0))
        n, cx, cy = _centred(rng, size * math.sqrt(2) if kind != "square" else size)
        shape = Polygon(ConvexPolygon.of(square_corners(cx, cy, float(size), angle)), axis_aligned=kind == "square")
    elif kind == "triangle":
        # Corners on a circle, a third of a turn apart give or take 25 degrees:
        # every angle between 35 and 85 degrees.
        radius = rng.uniform(18.0, 36.0)
        n, cx, cy = _centred(rng, 2 * radius)
        start = rng.uniform(0, 2 * math.pi)
        turns = start + np.radians(np.array([0.0, 120.0, 240.0]) + rng.uniform(-25.0, 25.0, 3))
        pts = [(cx + radius * math.cos(t), cy + radius * math.sin(t)) for t in turns]
        shape = Polygon(ConvexPolygon.of(pts))
    else:
        raise ValueError(f"unknown kind {kind!r}")
    return Case(shape, shape.coverage(n, n), inside, outside, (*words,))


def edge_cases(set_seed: int, count: int) -> list[Case]:
    """count straight edges, the i-th at an angle in the i-th of count equal
    slices of 0 to 180 degrees, through the picture's centre give or take 5 px."""
    out = []
    for index in range(count):
        words = (KIND_IDS["edge"], count, index)
        rng = rng_for(set_seed, *words)
        inside, outside = _levels(rng)
        angle = math.pi * (index + rng.uniform()) / count
        if rng.random() < 0.5:  # the shape on either side of the line
            angle += math.pi
        centre = (EDGE_SIZE - 1) / 2
        offset = centre * (math.cos(angle) + math.sin(angle)) + rng.uniform(-5.0, 5.0)
        shape = HalfPlane(angle, offset, EDGE_SIZE)
        out.append(Case(shape, shape.coverage(EDGE_SIZE, EDGE_SIZE), inside, outside, words))
    return out


# --- the methods ----------------------------------------------------------------


@dataclass(frozen=True)
class Method:
    key: str
    name: str
    points: Callable[[np.ndarray], np.ndarray]


def contour_list(image: np.ndarray, **options: object) -> list[object]:
    import kalvexon

    return list(kalvexon.contours(image, threads=1, **options))


def contour_points(image: np.ndarray, **options: object) -> np.ndarray:
    chains = [np.asarray(c, dtype=np.float64).reshape(-1, 2) for c in contour_list(image, **options)]
    return np.concatenate(chains) if chains else np.zeros((0, 2))


def map_points(image: np.ndarray) -> np.ndarray:
    import kalvexon

    rows, cols = np.nonzero(np.asarray(kalvexon.edges(image, threads=1)))
    return np.stack([cols, rows], axis=1).astype(np.float64)


def has_contours() -> bool:
    import kalvexon

    return callable(getattr(kalvexon, "contours", None))


def has_refine() -> bool:
    """Whether kalvexon.contours takes refine=: one call on a small blank picture."""
    if not has_contours():
        return False
    try:
        contour_list(np.zeros((8, 8), dtype=np.uint8), refine=False)
    except TypeError:
        return False
    return True


def methods() -> list[Method]:
    out = []
    if has_contours():
        out.append(Method("contours", "contours", contour_points))
        if has_refine():
            out.append(Method("plain", "refine=False", lambda image: contour_points(image, refine=False)))
    out.append(Method("map", "pixel map", map_points))
    return out


# --- the runs -------------------------------------------------------------------

# A row: the kind as printed (a ring's outline named), and its size.
Row = tuple[str, int]


@dataclass
class Results:
    methods: list[Method]
    # tallies[method key][(row, noise)]
    tallies: dict[str, dict[tuple[Row, float], Tally]] = field(default_factory=dict)
    images: dict[Row, int] = field(default_factory=dict)

    def add(self, key: str, row: Row, noise: float, tally: Tally) -> None:
        self.tallies.setdefault(key, {}).setdefault((row, noise), Tally()).merge(tally)

    def get(self, key: str, row: Row, noise: float) -> Tally:
        return self.tallies.get(key, {}).get((row, noise), Tally())

    def rows(self) -> list[Row]:
        seen: dict[Row, None] = {}
        for per in self.tallies.values():
            for row, _ in per:
                seen.setdefault(row)
        return list(seen)


def accuracy_cases(set_seed: int, quick: bool) -> Iterator[tuple[str, int, list[Case]]]:
    pick = 1 if quick else 0
    for r in DISC_RADII:
        yield "disc", r, [make_case(set_seed, "disc", r, i) for i in range(COUNTS["disc"][pick])]
    for r, _ in RINGS:
        yield "ring", r, [make_case(set_seed, "ring", r, i) for i in range(COUNTS["ring"][pick])]
    side = int(SQUARE_SIDE)
    for kind in ("square", "rotated square"):
        yield kind, side, [make_case(set_seed, kind, side, i) for i in range(COUNTS["square"][pick])]
    yield "straight edge", 0, edge_cases(set_seed, COUNTS["edge"][pick])


def run_accuracy(set_seed: int, quick: bool, chosen: list[Method], log: Callable[[str], None]) -> Results:
    results = Results(chosen)
    t0 = time.perf_counter()
    for kind, size, cases in accuracy_cases(set_seed, quick):
        for case in cases:
            for noise in NOISE_LEVELS:
                image = case.image(set_seed, noise)
                for method in chosen:
                    for piece, tally in score(case.shape, method.points(image)).items():
                        results.add(method.key, (f"{kind} {piece}".strip(), size), noise, tally)
        label = f"{kind} {size}" if size else kind
        log(f"{label}: {len(cases)} shapes x {len(NOISE_LEVELS)} noise levels, {time.perf_counter() - t0:.1f} s")
        t0 = time.perf_counter()
    return results


TOPOLOGY_KINDS = ("disc", "square", "rotated square", "triangle", "ring")


def topology_case(set_seed: int, kind: str, index: int) -> Case:
    rng = rng_for(set_seed, KIND_IDS["topology"], TOPOLOGY_KINDS.index(kind), index)
    if kind == "disc":
        size = int(rng.integers(10, 51))
    elif kind == "ring":
        size = int(rng.integers(20, 51))
    else:
        size = int(rng.integers(20, 61))
    # Sizes a generator of its own picks; the shape's seed words then say which.
    words = (KIND_IDS[kind], size, 10_000 + index)
    if kind == "ring":
        width = int(rng.integers(8, 17))
        rng2 = rng_for(set_seed, *words)
        inside, outside = _levels(rng2)
        n, cx, cy = _centred(rng2, 2 * size)
        ring = Ring(cx, cy, float(size), float(size - width))
        return Case(ring, ring.coverage(n, n), inside, outside, words)
    return make_case(set_seed, kind, size, 10_000 + index)


def contour_verdict(contours: list[object], want: int) -> str:
    """The verdict on one picture's contours: ok, or the failure (none, open, extra, count)."""
    closed = sum(bool(getattr(c, "closed", False)) for c in contours)
    others = len(contours) - closed
    if not contours:
        return "none"
    if closed == want and others == 0:
        return "ok"
    if closed == 0:
        return "open"
    if others:
        return "extra"
    return "count"


def map_verdict(edge_map: np.ndarray, want: int) -> str:
    """The pixel map's equivalent: want 8-connected pieces enclosing want holes."""
    from scipy import ndimage

    on = np.asarray(edge_map) > 0
    if not on.any():
        return "none"
    _, pieces = ndimage.label(on, structure=np.ones((3, 3)))
    _, regions = ndimage.label(np.pad(~on, 1, constant_values=True))  # 4-connected
    holes = regions - 1
    if pieces == want and holes == want:
        return "ok"
    if holes == 0:
        return "open"
    if pieces > holes:
        return "extra"
    return "count"


VERDICTS = ("ok", "none", "open", "extra", "count")


def run_topology(
    set_seed: int, quick: bool, log: Callable[[str], None]
) -> dict[str, dict[tuple[str, float], dict[str, int]]]:
    """Verdict counts by method, then by (kind, noise)."""
    import kalvexon

    count = TOPOLOGY_COUNTS[1 if quick else 0]
    with_map = True
    try:
        import scipy.ndimage  # noqa: F401
    except ImportError:
        with_map = False
        log("topology of the pixel map: scipy is not installed (make accuracy installs it)")
    out: dict[str, dict[tuple[str, float], dict[str, int]]] = {}

    def note(key: str, kind: str, noise: float, verdict: str) -> None:
        cell = out.setdefault(key, {}).setdefault((kind, noise), dict.fromkeys(VERDICTS, 0))
        cell[verdict] += 1

    t0 = time.perf_counter()
    for kind in TOPOLOGY_KINDS:
        want = 2 if kind == "ring" else 1
        for index in range(count):
            case = topology_case(set_seed, kind, index)
            for noise in NOISE_LEVELS:
                image = case.image(set_seed, noise)
                if has_contours():
                    note("contours", kind, noise, contour_verdict(contour_list(image), want))
                if with_map:
                    note("map", kind, noise, map_verdict(kalvexon.edges(image, threads=1), want))
    log(f"topology: {count} shapes of each of {len(TOPOLOGY_KINDS)} kinds, {time.perf_counter() - t0:.1f} s")
    return out


# --- goals ----------------------------------------------------------------------


@dataclass(frozen=True)
class Goal:
    what: str
    row: Row
    noise: float
    value: float
    limit: float
    kind: str  # "rms" or "mean"

    @property
    def passed(self) -> bool:
        if math.isnan(self.value):
            return False
        return self.value <= self.limit if self.kind == "rms" else abs(self.value) <= self.limit


def goals(results: Results) -> list[Goal]:
    """RMS <= 0.05 px at noise 0 to 2 and <= 0.1 px at noise 5 and 10, on discs of
    radius 30 and more and on straight edges; mean signed error within 0.02 px
    on those discs at noise 0 to 2."""
    out = []
    key = "contours"
    rows = [("disc", r) for r in DISC_RADII if r >= 30] + [("straight edge", 0)]
    for row in rows:
        for noise in NOISE_LEVELS:
            limit = 0.05 if noise <= 2 else 0.1
            value = results.get(key, row, noise).rms
            out.append(Goal(f"RMS <= {limit:g} px", row, noise, value, limit, "rms"))
    for row in rows[:-1]:
        for noise in NOISE_LEVELS:
            if noise <= 2:
                value = results.get(key, row, noise).mean
                out.append(Goal("|mean| <= 0.02 px", row, noise, value, 0.02, "mean"))
    return out


# --- reporting ------------------------------------------------------------------


def row_label(row: Row) -> str:
    kind, size = row
    if kind == "straight edge":
        return kind
    if kind.startswith("ring"):
        outer = size
        inner = size - dict(RINGS)[size]
        return f"{kind} r={outer if kind.endswith('outer') else inner} (ring {outer}/{inner})"
    if kind.endswith("square"):
        return f"{kind} {size}"
    return f"{kind} r={size}"


def fmt(value: float, digits: int = 3, signed: bool = False) -> str:
    if math.isnan(value):
        return "-"
    return f"{value:+.{digits}f}" if signed else f"{value:.{digits}f}"


def accuracy_table(results: Results) -> list[str]:
    heads = ["outline", "noise"]
    for m in results.methods:
        heads += [f"{m.name} RMS", "mean", "pts/px", "false"]
    lines = ["| " + " | ".join(heads) + " |", "|" + "---|" * len(heads)]
    for row in results.rows():
        if "from a corner" in row[0]:
            continue
        for noise in NOISE_LEVELS:
            cells = [row_label(row), f"{noise:g}"]
            for m in results.methods:
                t = results.get(m.key, row, noise)
                cells += [fmt(t.rms), fmt(t.mean, signed=True), fmt(t.coverage, 2), str(t.false)]
            lines.append("| " + " | ".join(cells) + " |")
    return lines


def corner_table(results: Results) -> list[str]:
    """Mean signed error on the squares' sides by distance from the nearest corner."""
    shown = [m for m in results.methods if m.key != "map"] or results.methods
    heads = ["outline", "from a corner", *(f"{m.name}, noise {n:g}" for n in (0.0, 2.0, 10.0) for m in shown)]
    lines = ["| " + " | ".join(heads) + " |", "|" + "---|" * len(heads)]
    for kind in ("square", "rotated square"):
        for lo, hi in CORNER_BANDS:
            row = (f"{kind} {band_name(lo, hi)}", int(SQUARE_SIDE))
            band = f"{lo:g} px and more" if math.isinf(hi) else f"{lo:g} to {hi:g} px"
            cells = [f"{kind} {SQUARE_SIDE:g}", band]
            cells += [fmt(results.get(m.key, row, n).mean, signed=True) for n in (0.0, 2.0, 10.0) for m in shown]
            lines.append("| " + " | ".join(cells) + " |")
    return lines


def goal_lines(found: list[Goal]) -> list[str]:
    if not found or all(math.isnan(g.value) for g in found):
        return ["No goals checked: kalvexon.contours is not there yet."]
    lines = ["| goal | outline | noise | value | |", "|---|---|---|---|---|"]
    for g in found:
        value = fmt(g.value, signed=g.kind == "mean")
        verdict = "pass" if g.passed else "FAIL"
        lines.append(f"| {g.what} | {row_label(g.row)} | {g.noise:g} | {value} | {verdict} |")
    passed = sum(g.passed for g in found)
    lines += ["", f"{passed} of {len(found)} goals met."]
    return lines


def topology_table(topo: dict[str, dict[tuple[str, float], dict[str, int]]]) -> list[str]:
    names = {"contours": "contours", "map": "pixel map (pieces and holes)"}
    lines = []
    for key, cells in topo.items():
        lines += [
            f"{names[key]}: right / shapes, and the failures (none: nothing found; open: no closed "
            "contour; extra: other contours beside the closed ones; count: closed ones too many or too few)",
            "",
            "| shape | " + " | ".join(f"noise {n:g}" for n in NOISE_LEVELS) + " |",
            "|---|" + "---|" * len(NOISE_LEVELS),
        ]
        for kind in TOPOLOGY_KINDS:
            row = [kind]
            for noise in NOISE_LEVELS:
                c = cells.get((kind, noise))
                if c is None:
                    row.append("-")
                    continue
                total = sum(c.values())
                fails = ", ".join(f"{v} {k}" for k, v in c.items() if k != "ok" and v)
                row.append(f"{c['ok']}/{total}" + (f" ({fails})" if fails else ""))
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")
    return lines


def plot(results: Results, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {"contours": "-", "plain": "--", "map": ":"}
    markers = {"contours": "o", "plain": "s", "map": "x"}
    fig, axes = plt.subplots(2, 2, figsize=(13, 10))
    radii = list(DISC_RADII)
    for k, noise in enumerate(NOISE_LEVELS):
        color = f"C{k}"
        for m in results.methods:
            rms = [results.get(m.key, ("disc", r), noise).rms for r in radii]
            mean = [results.get(m.key, ("disc", r), noise).mean for r in radii]
            label = f"{m.name}, noise {noise:g}"
            axes[0, 0].plot(radii, rms, styles[m.key], marker=markers[m.key], color=color, label=label, ms=4)
            axes[0, 1].plot(radii, mean, styles[m.key], marker=markers[m.key], color=color, label=label, ms=4)
    noises = list(NOISE_LEVELS)
    for m in results.methods:
        rms = [results.get(m.key, ("straight edge", 0), n).rms for n in noises]
        mean = [results.get(m.key, ("straight edge", 0), n).mean for n in noises]
        axes[1, 0].plot(noises, rms, styles[m.key], marker=markers[m.key], color="k", label=m.name)
        axes[1, 1].plot(noises, mean, styles[m.key], marker=markers[m.key], color="k", label=m.name)
    for ax in axes[0]:
        ax.set_xscale("log")
        ax.set_xticks(radii, [str(r) for r in radii])
        ax.set_xlabel("disc radius (px)")
    for ax in axes[1]:
        ax.set_xlabel("noise sigma (grey levels, contrast 100)")
    axes[0, 0].set_yscale("log")
    axes[1, 0].set_yscale("log")
    axes[0, 0].set_ylabel("RMS distance to the circle (px)")
    axes[0, 1].set_ylabel("mean signed distance, + outward (px)")
    axes[1, 0].set_ylabel("RMS distance to the line (px)")
    axes[1, 1].set_ylabel("mean signed distance, + toward the background (px)")
    axes[0, 0].set_title("discs: RMS", fontsize=10)
    axes[0, 1].set_title("discs: mean signed error", fontsize=10)
    axes[1, 0].set_title("straight edges: RMS", fontsize=10)
    axes[1, 1].set_title("straight edges: mean signed error", fontsize=10)
    for ax, limit in ((axes[0, 0], 0.05), (axes[1, 0], 0.05)):
        ax.axhline(limit, color="0.6", lw=0.8)
        ax.axhline(0.1, color="0.8", lw=0.8)
    for ax in (axes[0, 1], axes[1, 1]):
        ax.axhline(0.0, color="0.6", lw=0.8)
        ax.axhspan(-0.02, 0.02, color="0.93", zorder=0)
    for ax in axes.flat:
        ax.grid(True, which="both", color="0.92", lw=0.5)
    axes[0, 1].legend(fontsize=6, ncol=len(results.methods), loc="lower right")
    axes[1, 0].legend(fontsize=8)
    styles_note = ", ".join(f"{m.name} {styles[m.key]}" for m in results.methods)
    fig.suptitle(f"Subpixel accuracy on exactly rendered shapes (report set; lines: {styles_note})")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer shapes of each kind, nothing written")
    parser.add_argument("--set", choices=sorted(SET_SEEDS), default="report", help="the seeds (default: report)")
    parser.add_argument("--docs", help="folder for accuracy.md and accuracy.png (default docs/; report set only)")
    args = parser.parse_args(argv)

    def log(text: str) -> None:
        print(text, file=sys.stderr, flush=True)

    started = time.perf_counter()
    set_seed = SET_SEEDS[args.set]
    chosen = methods()
    if not has_contours():
        log("kalvexon.contours is not there: only the pixel map is scored")
    results = run_accuracy(set_seed, args.quick, chosen, log)
    topo = run_topology(set_seed, args.quick, log)
    found = goals(results)
    elapsed = time.perf_counter() - started

    command = " ".join(["scripts/python bench/accuracy.py", *(sys.argv[1:] if argv is None else argv)])
    pick = 1 if args.quick else 0
    intro = [
        f"`{command}`: {args.set} set (seed word {set_seed}), {elapsed:.0f} s on one thread. "
        f"Shapes per row and noise level: discs {COUNTS['disc'][pick]}, rings {COUNTS['ring'][pick]}, "
        f"squares {COUNTS['square'][pick]}, straight edges {COUNTS['edge'][pick]} (one per angle slice); "
        f"topology {TOPOLOGY_COUNTS[pick]} of each kind. Contrast 100 (grey levels 80 and 180), noise sigma "
        + ", ".join(f"{n:g}" for n in NOISE_LEVELS)
        + f". Points farther than {FALSE_DISTANCE:g} px from the outline are false (counted, not in RMS or mean); "
        f"points within {CORNER:g} px of a square's corner and within {MARGIN} px of the border on straight "
        "edges are left out. RMS and mean in px, mean positive outward; pts/px: points scored per pixel of "
        "outline length.",
    ]
    sections = [
        ("Accuracy", accuracy_table(results)),
        ("Squares: mean signed error by distance from the nearest corner", corner_table(results)),
        ("Goals (contours)", goal_lines(found)),
        ("Topology", topology_table(topo)),
    ]
    print("\n".join(intro))
    for title, lines in sections:
        print(f"\n{title}\n")
        print("\n".join(lines))

    docs = args.docs or (None if args.quick or args.set != "report" else os.path.join(ROOT, "docs"))
    if docs:
        os.makedirs(docs, exist_ok=True)
        text = ["# Subpixel accuracy", "", *(__doc__ or "").strip().splitlines()[2:], "", *intro]
        for title, lines in sections:
            text += ["", f"## {title}", "", *lines]
        text += ["", "![accuracy against radius and noise](accuracy.png)", ""]
        with open(os.path.join(docs, "accuracy.md"), "w") as f:
            f.write("\n".join(text))
        plot(results, os.path.join(docs, "accuracy.png"))
        log(f"wrote {docs}/accuracy.md and accuracy.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
