"""Exact edges of an image larger than memory, as a Dask array, chunk by chunk.

:func:`edges` gives, lazily and with the input's chunks, the map that
:func:`kalvexon.edges` gives of the whole image in memory, bit for bit. The
road's global parts are done exactly rather than guessed with a margin.

The work goes by parts of the edge map, one for each chunk (the map is the
image less the road's margin each way). A part's *window* is the input that
part needs: its own pixels with a halo of the margin and two pixels more,
cut at the image's border, assembled from whichever chunks hold it, so
chunks smaller than the margin work too.

1. **Stats.** Every window gives the largest Sobel magnitude of its map and
   its share of the noise estimate; a tree of sums over all windows gives the
   image's scale and its automatic thresholds.
2. **Parts.** Every window gives the class map (none, weak, strong) of its
   part and the ring of one pixel around it (the window reaches one pixel
   further, whose classes would not be the image's). Its regions with a
   strong pixel are tracked there; each other region that reaches one of the
   part's four sides gets an id, kept for each pixel along the sides. The
   tracked class map is kept for step 4, packed when the image is large (it
   is mostly zeros).
3. **Join.** One task joins the regions that touch across the parts' sides
   and corners, and tells each part which of its side regions reach a strong
   pixel elsewhere: the hysteresis of the whole image. It reads only the
   sides.
4. **Maps.** Every part reaches, from the side pixels whose regions the
   join found joined to a strong pixel, the rest of those regions, and gives
   its map. With ``thin`` the corner pass, which reads each row as it
   left the row above, runs over bands of whole rows (one row of parts) at
   once, each from the row above as tracking left it; then, in order from
   the top, each band runs again from its top under the row above as the
   pass left it, only until a row comes out as it was (a row or two).

A part therefore costs two blurs and two Sobel passes where the road in
memory does one: the price of an exact scale and exact thresholds.

A colour image is rows x columns x 3 or 4 with its channels in one chunk;
each window holds every channel of its pixels, and its noise counts are
kept by channel, as the road in memory keeps them. With a mask, the road
runs, as in memory, over the mask's bounding box (found first, in one pass
over the mask) as the whole image: every window carries the part of the
mask it holds, and the map outside the box is zeros.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, Unpack

from kalvexon._options import EdgeOptions, described, road_function

if TYPE_CHECKING:
    import dask.array as da
    from dask.delayed import Delayed

Units = Literal["relative", "absolute"]
Border = Literal["reflect", "nearest", "constant", "none"]

# numpy's (and Dask's) mode of each border of the road.
_PAD_MODES = {"reflect": "reflect", "nearest": "edge", "constant": "constant"}

# Stats are summed by a tree of tasks this wide.
_FAN_IN = 16


def _codec() -> Any:
    """Byte shuffling and LZ4: a class map is mostly zeros, and this packs it
    to about an eighth at a few hundred megabytes a second."""
    with warnings.catch_warnings():
        # Its checksum package says once that it has no free-threaded build;
        # the codec here does not use it.
        warnings.simplefilter("ignore", RuntimeWarning)
        from numcodecs import Blosc

    return Blosc("lz4", 1, Blosc.BITSHUFFLE)


# Images up to this many pixels keep their parts' class maps as they are
# between the passes (a byte a pixel); larger ones pack them.
_PACK_ABOVE = 1 << 27


def _pack(array: Any, road: _Road) -> Any:
    import numpy as np

    return bytes(_codec().encode(np.ascontiguousarray(array))) if road.pack else array


def _unpack(packed: Any, shape: tuple[int, int]) -> Any:
    import numpy as np

    if not isinstance(packed, bytes):
        return packed
    return np.frombuffer(_codec().decode(packed), np.uint8).reshape(shape)


def _cuts(chunks: Sequence[int]) -> list[int]:
    at = [0]
    for size in chunks:
        at.append(at[-1] + size)
    return at


@dataclass(frozen=True)
class _Road:
    """The settings every task needs, checked once."""

    low: float | None
    high: float | None
    times: int | None
    sigma: float | None
    thin: bool
    units: Units
    margin: int
    pack: bool
    colour: str = ""
    threads: int = 1

    def options(self) -> dict[str, Any]:
        return {"sigma": self.sigma, "units": self.units, "colour": self.colour}


@dataclass(frozen=True)
class _Grid:
    """The parts of the map: cuts in map rows and columns, from the input's
    chunks shifted by the margin, empty parts dropped."""

    rows: int
    cols: int
    margin: int
    row_cuts: tuple[int, ...]
    col_cuts: tuple[int, ...]
    # Of a border: the pixels the image was extended by at its frame each
    # side (the margin and one), which the windows are told; 0 without one.
    extended: int = 0

    @classmethod
    def of(cls, rows: int, cols: int, margin: int, chunks: tuple[tuple[int, ...], ...], extended: int = 0) -> _Grid:
        def shifted(cuts: list[int], size: int) -> tuple[int, ...]:
            return tuple(sorted({min(max(c - margin, 0), size) for c in cuts}))

        return cls(rows, cols, margin, shifted(_cuts(chunks[0]), rows - 2 * margin),
                   shifted(_cuts(chunks[1]), cols - 2 * margin), extended)  # fmt: skip

    @property
    def shape(self) -> tuple[int, int]:
        return len(self.row_cuts) - 1, len(self.col_cuts) - 1

    def map_chunks(self) -> tuple[tuple[int, ...], tuple[int, ...]]:
        """The chunks of the map without its border: the parts'."""

        def sizes(cuts: tuple[int, ...]) -> tuple[int, ...]:
            return tuple(cuts[k + 1] - cuts[k] for k in range(len(cuts) - 1)) or (0,)

        return sizes(self.row_cuts), sizes(self.col_cuts)

    def part(self, i: int, j: int) -> tuple[int, int, int, int]:
        """The part's map rows and columns: top, left, bottom, right."""
        return self.row_cuts[i], self.col_cuts[j], self.row_cuts[i + 1], self.col_cuts[j + 1]

    def window(self, i: int, j: int) -> tuple[int, int, int, int]:
        """The input the part needs: its map pixels and a ring of one around
        them come out as in the whole image's map when the window's own map
        reaches one pixel further (its outermost pixels are not exact)."""
        t, lf, b, r = self.part(i, j)
        m = self.margin
        return max(0, t - 2), max(0, lf - 2), min(self.rows, b + 2 * m + 2), min(self.cols, r + 2 * m + 2)

    def ring(self, i: int, j: int) -> tuple[int, int, int, int]:
        """The part and its ring, cut at the map's border, within the
        window's map: first row and column, end row and column."""
        t, lf, b, r = self.part(i, j)
        wt, wl, _, _ = self.window(i, j)
        map_rows, map_cols = self.rows - 2 * self.margin, self.cols - 2 * self.margin
        return max(t - 1, 0) - wt, max(lf - 1, 0) - wl, min(b + 1, map_rows) - wt, min(r + 1, map_cols) - wl

    def where(self, i: int, j: int) -> list[int]:
        """What the stats of the window need: the image's size, the window's
        corner and the input pixels it answers for (the parts at the border
        answer for the margin there too, so that they tile the input)."""
        t, lf, b, r = self.part(i, j)
        m = self.margin
        n_i, n_j = self.shape
        own = (
            t + m if i > 0 else 0,
            lf + m if j > 0 else 0,
            b + m if i < n_i - 1 else self.rows,
            r + m if j < n_j - 1 else self.cols,
        )
        wt, wl, _, _ = self.window(i, j)
        return [self.rows, self.cols, wt, wl, *own, self.extended]


def _assemble(box: tuple[int, int, int, int], corners: list[tuple[int, int]], *pieces: Any) -> Any:
    """The window `box` (top, left, bottom, right) of the input, from the
    chunks that hold it, each with its top-left corner."""
    import numpy as np

    t, lf, b, r = box
    if len(pieces) == 1 and corners[0] == (t, lf) and pieces[0].shape[:2] == (b - t, r - lf):
        return np.ascontiguousarray(pieces[0])
    # A colour window keeps its channels last.
    out = np.empty((b - t, r - lf, *pieces[0].shape[2:]), pieces[0].dtype)
    for (pt, pl), piece in zip(corners, pieces, strict=True):
        ph, pw = piece.shape[:2]
        y0, y1 = max(t, pt), min(b, pt + ph)
        x0, x1 = max(lf, pl), min(r, pl + pw)
        out[y0 - t : y1 - t, x0 - lf : x1 - lf] = piece[y0 - pt : y1 - pt, x0 - pl : x1 - pl]
    return out


def _stats(window: Any, where: list[int], road: _Road, mask: Any = None) -> Any:
    from kalvexon import _native

    return _native.window_stats(window, where, road.low, road.high, road.times, road.threads, thin=road.thin,
                                mask=mask, **road.options())  # fmt: skip


def _sum(*stats: Any) -> Any:
    total = stats[0]
    for more in stats[1:]:
        total.add(more)
    return total


def _scale(stats: Any, road: _Road) -> tuple[float, float, float]:
    from kalvexon import _native

    return _native.combine_stats(stats, road.low, road.high, road.times, **road.options())


def _classes(window: Any, image: tuple[float, float, float], road: _Road, mask: Any, where: list[int]) -> Any:
    """The class map of the window's map (none beyond the frame of an
    extended image)."""
    import numpy as np

    from kalvexon import _native

    scale, low, high = image
    m = road.margin
    shape = (window.shape[0] - 2 * m, window.shape[1] - 2 * m)
    made = _native.window_classes(window, scale, low, high, road.times, road.threads, thin=road.thin, mask=mask,
                                  where=where,
                                  **road.options())  # fmt: skip
    return np.frombuffer(made, np.uint8).reshape(shape)


@dataclass(frozen=True)
class _Part:
    """What a part tells the join, and keeps for its map."""

    # The class map of the part and its ring, tracked from its own strong
    # pixels (packed when the image is large), and its shape.
    packed: Any
    shape: tuple[int, int]
    # The part within its ring: first row and column, end row and column.
    inner: tuple[int, int, int, int]
    # The regions along its sides (top row, bottom row, left column, right
    # column) by id, -1 off the candidates, and whether each id's region
    # holds a strong pixel.
    sides: tuple[Any, Any, Any, Any]
    strong: Any


def _inner(grid: _Grid, i: int, j: int) -> tuple[int, int, int, int]:
    """The part within its ring: first row and column, end row and column."""
    t, lf, b, r = grid.part(i, j)
    wt, wl, _, _ = grid.window(i, j)
    rt, rl, _, _ = grid.ring(i, j)
    return t - wt - rt, lf - wl - rl, b - wt - rt, r - wl - rl


def _part(
    window: Any,
    image: tuple[float, float, float],
    road: _Road,
    ring: tuple[int, int, int, int],
    inner: tuple[int, int, int, int],
    where: list[int],
    mask: Any = None,
) -> _Part:
    import numpy as np

    from kalvexon import _native

    classes = np.ascontiguousarray(_classes(window, image, road, mask, where)[ring[0] : ring[2], ring[1] : ring[3]])
    r0, c0, r1, c1 = inner
    made, strong, tracked = _native.side_regions(classes, classes.shape[0], classes.shape[1], [r0, c0, r1, c1])
    ids = np.frombuffer(made, np.int32)
    w, h = c1 - c0, r1 - r0
    sides = (ids[:w], ids[w : 2 * w], ids[2 * w : 2 * w + h], ids[2 * w + h :])
    shape = (int(classes.shape[0]), int(classes.shape[1]))
    kept = np.frombuffer(tracked, np.uint8).reshape(shape)
    return _Part(_pack(kept, road), shape, inner, sides, np.frombuffer(strong, np.uint8))


def _join(shape: tuple[int, int], *parts: _Part) -> list[Any]:
    """For each part, whether each of its side regions reaches a strong
    pixel in the whole image: the parts are in raster order."""
    import numpy as np

    from kalvexon import _native

    n_i, n_j = shape
    offsets = np.cumsum([0] + [len(p.strong) for p in parts])
    strong = np.concatenate([p.strong for p in parts]) if parts else np.zeros(0, np.uint8)
    a_side: list[Any] = []
    b_side: list[Any] = []

    def touch(x: Any, y: Any, px: int, py: int) -> None:
        both = (x >= 0) & (y >= 0)
        a_side.append(x[both].astype(np.int64) + offsets[px])
        b_side.append(y[both].astype(np.int64) + offsets[py])

    for i in range(n_i):
        for j in range(n_j):
            k = i * n_j + j
            me = parts[k]
            if j + 1 < n_j:
                # Across the side to the right: the same rows, and one up or down.
                right, left = me.sides[3], parts[k + 1].sides[2]
                touch(right, left, k, k + 1)
                touch(right[1:], left[:-1], k, k + 1)
                touch(right[:-1], left[1:], k, k + 1)
            if i + 1 < n_i:
                below = parts[k + n_j]
                bottom, top = me.sides[1], below.sides[0]
                touch(bottom, top, k, k + n_j)
                touch(bottom[1:], top[:-1], k, k + n_j)
                touch(bottom[:-1], top[1:], k, k + n_j)
                if j + 1 < n_j:
                    touch(bottom[-1:], parts[k + n_j + 1].sides[0][:1], k, k + n_j + 1)
                if j > 0:
                    touch(bottom[:1], parts[k + n_j - 1].sides[0][-1:], k, k + n_j - 1)
    a = np.concatenate(a_side) if a_side else np.zeros(0, np.int64)
    b = np.concatenate(b_side) if b_side else np.zeros(0, np.int64)
    joined = np.frombuffer(_native.join_regions(strong, a, b), np.uint8)
    return [joined[offsets[k] : offsets[k + 1]] for k in range(len(parts))]


def _tracked(part: _Part, reaching: Any) -> Any:
    """The tracked map of the part and its ring, framed: the regions with a
    strong pixel in the part's window (tracked already), and those joined to
    one elsewhere, reached from the part's side pixels."""
    import numpy as np

    from kalvexon import _native

    rows, cols = part.shape
    r0, c0, r1, c1 = part.inner
    joined = np.append(reaching != 0, False)  # -1, off the candidates, is never a seed
    # The side pixels' rows and columns in the ring, in the sides' order.
    ys: list[Any] = [np.full(c1 - c0, r0), np.full(c1 - c0, r1 - 1), np.arange(r0, r1), np.arange(r0, r1)]
    xs: list[Any] = [np.arange(c0, c1), np.arange(c0, c1), np.full(r1 - r0, c0), np.full(r1 - r0, c1 - 1)]
    seeds = [(y.astype(np.int64) * cols + x)[joined[side]] for y, x, side in zip(ys, xs, part.sides, strict=True)]
    flat = np.concatenate(seeds)
    made = _native.track_part(_unpack(part.packed, part.shape), rows, cols, np.ascontiguousarray(flat, np.int64))
    return np.frombuffer(made, np.uint8).reshape(rows + 2, cols + 2)


def _map(part: _Part, reaching: Any) -> Any:
    import numpy as np

    r0, c0, r1, c1 = part.inner
    own = _tracked(part, reaching)[r0 + 1 : r1 + 1, c0 + 1 : c1 + 1]
    return np.where((own == 2) | (own == 3), np.uint8(255), np.uint8(0))


def _tracked_rows(part: _Part, reaching: Any, road: _Road) -> Any:
    """The part's tracked map with the rows above and below it (as tracking
    left them, zeros off the map), packed: what its band of rows needs for
    the corner pass."""
    r0, c0, r1, c1 = part.inner
    # The frame holds the rows off the map, where the ring has none.
    return _pack(_tracked(part, reaching)[r0 : r1 + 2, c0 + 1 : c1 + 1], road)


def _corner_band(rows: int, widths: list[int], road: _Road, *parts: Any) -> Any:
    """The corner pass over a band of whole rows of the map, from the parts
    along it, under the row above as tracking left it: what _settle_band
    corrects once the band above is done. Bands run at once."""
    import numpy as np

    from kalvexon import _native

    cols = sum(widths)
    blocks = [_unpack(p, (rows + 2, w)) for p, w in zip(parts, widths, strict=True)]
    framed = np.zeros((rows + 2, cols + 2), np.uint8)
    framed[:, 1:-1] = np.concatenate(blocks, axis=1)
    return _pack(np.frombuffer(_native.corner_band(framed, rows, cols), np.uint8), road)


def _settle_band(band: Any, rows: int, cols: int, above: Any) -> tuple[Any, Any]:
    """The band under the band above as the pass left it (``above``: its
    last row's codes, or None at the top): in the pass's raster order, only
    the rows whose row above changed run again. Returns the band's map and
    its last row's codes."""
    import numpy as np

    from kalvexon import _native

    framed = _unpack(band, ((rows + 2) * (cols + 2), 1))
    done, last = _native.settle_band(framed, rows, cols, above)
    return np.frombuffer(done, np.uint8).reshape(rows, cols), np.frombuffer(last, np.uint8)


def _cut(band: Any, cols: tuple[int, int]) -> Any:
    return band[:, cols[0] : cols[1]]


def _pieces(a: da.Array) -> Any:
    """The chunks of an image as Delayed objects by row and column, each
    with every channel of a colour image."""
    pieces = a.to_delayed()
    return pieces[:, :, 0] if a.ndim == 3 else pieces


def _padded(block: Any, shape: tuple[int, int], at: tuple[int, int]) -> Any:
    import numpy as np

    out = np.zeros(shape, np.uint8)
    out[at[0] : at[0] + block.shape[0], at[1] : at[1] + block.shape[1]] = block
    return out


@road_function(EdgeOptions)
def edges(
    array: Any,
    low: float | None = None,
    high: float | None = None,
    times: int | None = None,
    **options: Unpack[EdgeOptions],
) -> da.Array:
    """The edges of an image as :func:`kalvexon.edges` finds them, bit for
    bit, as a lazy Dask array of uint8 (0 and 255).

    With ``pad`` the map has the input's rows, columns and chunks, else the
    map's (the input less twice the road's margin each way, in chunks of
    the input's shifted by the margin). The options are those of
    :func:`kalvexon.edges`; a colour image, rows x columns x 3 or 4, has its
    channels put in one chunk. ``mask`` is a NumPy or Dask array of the
    image's rows and columns; its bounding box is found when this is called
    (a pass over a Dask mask), and the map outside it is zeros. ``threads``
    caps each task's threads: None is one, since Dask runs many tasks at
    once. A ``border`` extends the array at its own frame alone, as the
    road of the whole image does (``dask.array.pad``).

    Parameters
    ----------
    array : dask.array.Array or array-like
        2-D pixels of uint8, uint16, float32 or float64, or rows x columns x
        3 or 4 of colour, channels last.
    low, high, times
        As for :func:`kalvexon.edges`.
    {road options}

    Returns
    -------
    dask.array.Array
        The lazy edge map.

    Raises
    ------
    ValueError
        "edges: ..." for what :func:`kalvexon.edges` refuses of the image's
        shape and the settings, and for a mask of another size.
    """
    return edges_and_scale(array, low, high, times, **options)[0]


def edges_and_scale(
    array: Any,
    low: float | None = None,
    high: float | None = None,
    times: int | None = None,
    *,
    second_reading: Any = None,
    **options: Unpack[EdgeOptions],
) -> tuple[da.Array, Delayed]:
    """:func:`edges`, and the image's (scale, low, high) as a Delayed: the
    Sobel scale and the thresholds used. ``second_reading``, the same image read by
    tasks of its own (another ``from_array`` or ``from_zarr`` of the same
    file, under another name), serves the second pass: the first reading's
    chunks are then not held while the stats of the whole image are summed,
    which bounds the memory of an image larger than it.

    A ``border`` other than "none" (with ``pad``) runs the road of no border
    over the array extended at its frame by the margin and one pixel (by
    ``dask.array.pad``), whose map is the frame and a ring of one pixel
    that the windows count for neither the scale nor the thresholds and
    leave without edges, the noise taken over the frame alone: the map of
    :func:`kalvexon.edges` bit for bit."""
    import dask.array as da

    from kalvexon import _native
    from kalvexon._errors import RoutineValueError

    given: dict[str, Any] = {d.name: d.option.default for d in described(EdgeOptions)}
    given.update(options)
    a = _channels_in_one_chunk(da.asarray(array))
    b = None if second_reading is None else _channels_in_one_chunk(da.asarray(second_reading))
    if a.ndim not in (2, 3):
        raise RoutineValueError("edges", f"expected a 2-D image, got {a.ndim} axes")
    rows, cols = (int(n) for n in a.shape[:2])
    colour = given["colour"] or ""
    threads = given["threads"]
    settings = {"low": low, "high": high, "times": times, "sigma": given["sigma"], "units": given["units"],
                "colour": colour, "threads": threads}  # fmt: skip
    if a.ndim == 3 and a.shape[2] not in (3, 4):
        import numpy as np

        # The road's own refusal, of a view of one pixel as large as the image.
        _native.edges(np.broadcast_to(np.zeros((1, 1, 1), a.dtype), a.shape), settings)
    border = given["border"]
    pad = bool(given["pad"])
    # The border's own check, before the extents; without pad no border
    # applies.
    _native.check_settings({**settings, "border": border, "pad": pad}, routine="edges")
    _, margin = _native.check_settings({**settings, "border": "none"}, rows=rows, cols=cols, routine="edges")
    road = _Road(
        None if low is None else float(low),
        None if high is None else float(high),
        None if times is None else int(times),
        None if given["sigma"] is None else float(given["sigma"]),
        bool(given["thin"]),
        given["units"],
        margin,
        rows * cols > _PACK_ABOVE,
        colour,
        1 if threads is None else int(threads),
    )
    bordered = pad and border != "none"
    if given["mask"] is not None:
        return _road_inside(a, b, road, pad, given["mask"], border if bordered else None)
    if not bordered:
        return _whole_road(a, b, road, pad)
    # The road of no border over the image extended at its frame: its map
    # is the frame and the ring beyond it, which the windows leave empty.
    extended = margin + 1
    mode = _PAD_MODES[border]
    widths = ((extended, extended), (extended, extended)) + (((0, 0),) if a.ndim == 3 else ())
    wide, image = _whole_road(
        da.pad(a, widths, mode=mode), None if b is None else da.pad(b, widths, mode=mode), road, False,
        extended=extended,
    )  # fmt: skip
    return wide[1:-1, 1:-1].rechunk(a.chunks[:2]), image


def _channels_in_one_chunk(a: da.Array) -> da.Array:
    """A colour image whose channels are in one chunk, as each window needs them."""
    if a.ndim == 3 and len(a.chunks[2]) > 1:
        whole: da.Array = a.rechunk({2: -1})
        return whole
    return a


def _road_inside(
    a: da.Array, b: da.Array | None, road: _Road, pad: bool, mask: Any, border: str | None = None
) -> tuple[da.Array, Delayed]:
    """The road inside a mask: over its bounding box as the whole image,
    each window with the part of the mask it holds, and zeros around.

    A border extends the mask as its pixels on the frame, so it changes
    nothing for a mask with none inside on the frame: the pixels a map
    pixel inside reads are then all the image's own. A mask inside on the
    frame with a `border` is refused, until the windows of a bounding box
    can be told which of their sides the border extends."""
    import dask.array as da
    import numpy as np
    from dask.base import compute
    from dask.delayed import delayed

    from kalvexon._errors import RoutineValueError

    rows, cols = (int(n) for n in a.shape[:2])
    m = da.asarray(mask)
    if m.ndim != 2:
        raise RoutineValueError("edges", f"mask must be 2-D, got {m.ndim} axes")
    if tuple(m.shape) != (rows, cols):
        raise RoutineValueError("edges", f"the mask is {m.shape[0]} x {m.shape[1]} but the image is {rows} x {cols}")
    inside = m != 0
    by_row, by_col = compute(inside.any(axis=1), inside.any(axis=0))
    found_rows, found_cols = np.flatnonzero(by_row), np.flatnonzero(by_col)
    margin = road.margin
    map_rows, map_cols = rows - 2 * margin, cols - 2 * margin
    least = 2 * margin + 1
    if len(found_rows) == 0 or found_rows[-1] + 1 - found_rows[0] < least or found_cols[-1] + 1 - found_cols[0] < least:
        # No map pixel can be an edge: the road's thresholds of no region.
        nothing = (0.0, road.low, road.high) if road.low is not None else (0.0, *_nothing_strong())
        shape = (rows, cols) if pad else (map_rows, map_cols)
        chunks = a.chunks[:2] if pad else _Grid.of(rows, cols, margin, a.chunks).map_chunks()
        return da.zeros(shape, dtype=np.uint8, chunks=chunks), delayed(nothing)
    top, bottom = int(found_rows[0]), int(found_rows[-1]) + 1
    left, right = int(found_cols[0]), int(found_cols[-1]) + 1
    if border is not None and (top == 0 or left == 0 or bottom == rows or right == cols):
        raise RoutineValueError(
            "edges",
            f"a mask inside on the image's frame takes no border={border!r} in the chunked road yet: give "
            "border='none', or a mask outside on the frame",
        )
    box = a[top:bottom, left:right]
    inner = inside[top:bottom, left:right].rechunk(box.chunks[:2])
    second = None if b is None else b[top:bottom, left:right]
    boxed, image = _whole_road(box, second, road, False, inner)
    # The box's map lies at (top, left) of the image's map.
    placed = da.pad(boxed, ((top, map_rows - top - boxed.shape[0]), (left, map_cols - left - boxed.shape[1])))
    if pad:
        placed = da.pad(placed, margin)
        return placed.rechunk(a.chunks[:2]), image
    return placed.rechunk(_Grid.of(rows, cols, margin, a.chunks).map_chunks()), image


def _nothing_strong() -> tuple[float, float]:
    """The automatic thresholds of a region with no map pixel: none strong."""
    import array

    from kalvexon import _native

    # In float32, as the road multiplies them.
    return array.array("f", [array.array("f", [_native.AUTO_RATIO])[0] * 255.0])[0], 255.0


def _whole_road(
    a: da.Array,
    second_reading: da.Array | None,
    road: _Road,
    pad: bool,
    mask: da.Array | None = None,
    *,
    extended: int = 0,
) -> tuple[da.Array, Delayed]:
    """The road over the whole of `a` (with `mask`, of its rows and
    columns, the region whose bounding box it is; `extended`, the pixels a
    border added at the frame each side, whose ring the windows leave
    empty)."""
    import dask.array as da
    import numpy as np
    from dask.delayed import delayed

    rows, cols = (int(n) for n in a.shape[:2])
    margin = road.margin
    thin = road.thin
    grid = _Grid.of(rows, cols, margin, a.chunks, extended)
    n_i, n_j = grid.shape
    chunk_rows, chunk_cols = _cuts(a.chunks[0]), _cuts(a.chunks[1])
    # Given the image read again by tasks of its own, the second pass reads
    # it there: the first reading's chunks are not held across the stats'
    # barrier.
    first = _pieces(a)
    second = first
    if second_reading is not None:
        b = second_reading
        if b.shape != a.shape or b.chunks != a.chunks or b.name == a.name:
            raise ValueError(
                "edges: second_reading must be the same image in the same chunks, read by tasks of its own"
            )
        second = _pieces(b)
    masks = None if mask is None else _pieces(mask)
    assemble = delayed(_assemble, pure=True)

    def window(i: int, j: int, pieces: Any) -> Delayed:
        t, lf, b, r = box = grid.window(i, j)
        rows_in = [k for k in range(len(chunk_rows) - 1) if chunk_rows[k] < b and chunk_rows[k + 1] > t]
        cols_in = [k for k in range(len(chunk_cols) - 1) if chunk_cols[k] < r and chunk_cols[k + 1] > lf]
        corners = [(chunk_rows[y], chunk_cols[x]) for y in rows_in for x in cols_in]
        return assemble(box, corners, *(pieces[y, x] for y in rows_in for x in cols_in))  # type: ignore[no-any-return]

    parts_ij = [(i, j) for i in range(n_i) for j in range(n_j)]

    def mask_of(i: int, j: int) -> Delayed | None:
        return None if masks is None else window(i, j, masks)

    stats: list[Delayed] = [
        delayed(_stats, pure=True)(window(*ij, first), grid.where(*ij), road, mask_of(*ij)) for ij in parts_ij
    ]
    while len(stats) > 1:
        stats = [delayed(_sum, pure=True)(*stats[k : k + _FAN_IN]) for k in range(0, len(stats), _FAN_IN)]
    image = delayed(_scale, pure=True)(stats[0], road)

    parts = [
        delayed(_part, pure=True)(
            window(*ij, second), image, road, grid.ring(*ij), _inner(grid, *ij), grid.where(*ij), mask_of(*ij)
        )
        for ij in parts_ij
    ]
    joined = delayed(_join, pure=True, nout=len(parts))(grid.shape, *parts)
    reaching = [joined[k] for k in range(len(parts))]

    maps: dict[tuple[int, int], Delayed] = {}
    if thin:
        # The corner pass goes in raster order: bands of whole rows, each
        # after the one above it; the parts' tracking runs in parallel.
        rows_of = [delayed(_tracked_rows, pure=True)(parts[k], reaching[k], road) for k in range(len(parts))]
        widths = [grid.col_cuts[j + 1] - grid.col_cuts[j] for j in range(n_j)]
        map_cols = sum(widths)
        above: Delayed | None = None
        for i in range(n_i):
            rows_i = grid.row_cuts[i + 1] - grid.row_cuts[i]
            guess = delayed(_corner_band, pure=True)(rows_i, widths, road, *rows_of[i * n_j : (i + 1) * n_j])
            band, above = delayed(_settle_band, pure=True, nout=2)(guess, rows_i, map_cols, above)
            for j in range(n_j):
                maps[i, j] = delayed(_cut, pure=True)(band, grid.col_cuts[j : j + 2])
    else:
        for k, ij in enumerate(parts_ij):
            maps[ij] = delayed(_map, pure=True)(parts[k], reaching[k])

    def block(ij: tuple[int, int]) -> da.Array:
        t, lf, b, r = grid.part(*ij)
        made: da.Array = da.from_delayed(maps[ij], shape=(b - t, r - lf), dtype=np.uint8)
        return made

    if not pad:
        whole: da.Array = da.block([[block((i, j)) for j in range(n_j)] for i in range(n_i)])
        return whole, image

    # On the input's chunks: each holds one part, or only margin.
    def part_of(cuts: tuple[int, ...], start: int, stop: int) -> int | None:
        lo, hi = min(max(start - margin, 0), cuts[-1]), min(max(stop - margin, 0), cuts[-1])
        return cuts.index(lo) if hi > lo else None

    out_rows: list[list[da.Array]] = []
    for y in range(len(chunk_rows) - 1):
        row: list[da.Array] = []
        pi = part_of(grid.row_cuts, chunk_rows[y], chunk_rows[y + 1])
        for x in range(len(chunk_cols) - 1):
            pj = part_of(grid.col_cuts, chunk_cols[x], chunk_cols[x + 1])
            shape = (chunk_rows[y + 1] - chunk_rows[y], chunk_cols[x + 1] - chunk_cols[x])
            if pi is None or pj is None:
                row.append(da.zeros(shape, dtype=np.uint8, chunks=shape))
                continue
            at = (grid.row_cuts[pi] + margin - chunk_rows[y], grid.col_cuts[pj] + margin - chunk_cols[x])
            padded = delayed(_padded, pure=True)(maps[pi, pj], shape, at)
            row.append(da.from_delayed(padded, shape=shape, dtype=np.uint8))
        out_rows.append(row)
    padded_whole: da.Array = da.block(out_rows)
    return padded_whole, image


__all__ = ["edges"]
