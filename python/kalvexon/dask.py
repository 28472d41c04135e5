"""Exact edges of an image larger than memory, as a Dask array, chunk by chunk.

:func:`edges` gives, lazily and with the input's chunks, the map that
:func:`kalvexon.edges` gives of the whole image in memory, bit for bit. The
road's global parts are done exactly rather than guessed with a margin:

1. Every chunk's window (the chunk with a halo of the road's margin and one
   pixel more, cut at the image's border) gives its stats: the largest
   Sobel magnitude of its map and its share of the noise estimate. They add
   up to the image's scale and automatic thresholds.
2. Every window gives the class map (none, weak, strong) of its chunk's map
   pixels: blur, Sobel, suppression and classification are local.
3. Each chunk's candidate regions are labelled on their own; regions that
   touch across chunk borders are joined, and a region is edges when it
   holds a strong pixel anywhere: the hysteresis of the whole image.
4. With ``thin``, the corner pass runs in raster order over bands of whole
   rows, each after the one above it.

Chunks of any size work, smaller than the margin too: a window is cut from
the whole array, not from the chunk's neighbours alone.
"""

from __future__ import annotations

import functools
import operator
from typing import TYPE_CHECKING, Any, Literal

if TYPE_CHECKING:
    import dask.array as da

Units = Literal["relative", "absolute"]


def _cuts(chunks: tuple[int, ...]) -> list[int]:
    at = [0]
    for size in chunks:
        at.append(at[-1] + size)
    return at


def edges(
    array: Any,
    low: float | None = None,
    high: float | None = None,
    times: int | None = None,
    *,
    sigma: float | None = None,
    thin: bool = True,
    pad: bool = True,
    units: Units = "relative",
) -> da.Array:
    """The edges of a 2-D array of uint8, uint16, float32 or float64 pixels,
    as :func:`kalvexon.edges` finds them, as a lazy Dask array of uint8 (0
    and 255): of the input's shape and chunks with ``pad``, else the map's
    (the input less twice the road's margin each way)."""
    import dask
    import dask.array as da
    import numpy as np

    from kalvexon import _native

    a = da.asarray(array)
    if a.ndim != 2:
        raise ValueError(f"edges: expected a 2-D image, got {a.ndim} axes")
    rows, cols = (int(n) for n in a.shape)
    _, margin = _native.check_settings(low, high, times, None, sigma=sigma, rows=rows, cols=cols, routine="edges",
                                       units=units)  # fmt: skip
    halo = margin + 1
    road = {"sigma": sigma, "units": units}
    rc, cc = _cuts(a.chunks[0]), _cuts(a.chunks[1])
    blocks = [(i, j) for i in range(len(rc) - 1) for j in range(len(cc) - 1)]

    def window(i: int, j: int) -> tuple[da.Array, tuple[int, ...]]:
        top, left = max(0, rc[i] - halo), max(0, cc[j] - halo)
        bottom, right = min(rows, rc[i + 1] + halo), min(cols, cc[j + 1] + halo)
        where = (rows, cols, top, left, rc[i], cc[j], rc[i + 1], cc[j + 1])
        return a[top:bottom, left:right], where

    def stats_of(pixels: Any, where: tuple[int, ...]) -> Any:
        return _native.window_stats(np.ascontiguousarray(pixels), list(where), low, high, times, 1, thin=thin, **road)

    def added(*stats: Any) -> tuple[float, float, float]:
        total = functools.reduce(lambda x, y: (x.add(y), x)[1], stats)
        return _native.combine_stats(total, low, high, times, **road)  # type: ignore[no-any-return]

    windows = {b: window(*b) for b in blocks}
    stats = [dask.delayed(stats_of)(*windows[b]) for b in blocks]
    image = dask.delayed(added)(*stats)

    # The map pixels a block answers for: those whose input pixel is its own.
    def own_map(i: int, j: int) -> tuple[int, int, int, int]:
        map_rows, map_cols = rows - 2 * margin, cols - 2 * margin
        return (
            min(max(0, rc[i] - margin), map_rows),
            min(max(0, rc[i + 1] - margin), map_rows),
            min(max(0, cc[j] - margin), map_cols),
            min(max(0, cc[j + 1] - margin), map_cols),
        )

    def labelled(
        pixels: Any, where: tuple[int, ...], scale_low_high: tuple[float, float, float], i: int, j: int
    ) -> Any:
        i0, i1, j0, j1 = own_map(i, j)
        if i1 <= i0 or j1 <= j0:
            return (
                np.zeros((i1 - i0 if i1 > i0 else 0, j1 - j0 if j1 > j0 else 0), np.uint8),
                np.zeros((max(0, i1 - i0), max(0, j1 - j0)), np.int32),
                np.zeros(1, np.uint8),
            )
        scale, lo, hi = scale_low_high
        p = np.ascontiguousarray(pixels)
        wr, wc = p.shape[0] - 2 * margin, p.shape[1] - 2 * margin
        classes = np.frombuffer(
            _native.window_classes(p, scale, lo, hi, times, 1, thin=thin, **road), np.uint8
        ).reshape(wr, wc)
        top, left = where[2], where[3]
        own = np.ascontiguousarray(classes[i0 - top : i1 - top, j0 - left : j1 - left])
        labels, strong = _native.label_regions(own.tobytes(), own.shape[0], own.shape[1])
        return own, np.frombuffer(labels, np.int32).reshape(own.shape), np.frombuffer(strong, np.uint8)

    parts = {b: dask.delayed(labelled, nout=3)(*windows[b], image, *b) for b in blocks}

    def joined(*items: Any) -> dict[tuple[int, int], Any]:
        """For each block, whether each of its labels is an edge region."""
        n = len(blocks)
        found = dict(zip(blocks, [(items[k], items[n + k]) for k in range(n)], strict=True))
        offsets: dict[tuple[int, int], int] = {}
        total = 0
        for b in blocks:
            offsets[b] = total
            total += len(found[b][1]) - 1
        parent = list(range(total + 1))
        strong = bytearray(total + 1)
        for b in blocks:
            flags = found[b][1]
            for k in range(1, len(flags)):
                strong[offsets[b] + k] = flags[k]

        def root(x: int) -> int:
            while parent[x] != x:
                parent[x] = parent[parent[x]]
                x = parent[x]
            return x

        def join(x: int, y: int) -> None:
            rx, ry = root(x), root(y)
            if rx != ry:
                lo_, hi_ = min(rx, ry), max(rx, ry)
                parent[hi_] = lo_
                strong[lo_] |= strong[hi_]

        # Pixels 8-adjacent across a border: the block to the right, the
        # one below, and the two below on the diagonals.
        def pairs(x: Any, y: Any) -> None:
            both = (x > 0) & (y > 0)
            for u, v in zip(x[both].tolist(), y[both].tolist(), strict=True):
                join(u, v)

        glob_labels = {}
        for b in blocks:
            lab = found[b][0].astype(np.int64)
            glob_labels[b] = np.where(lab > 0, lab + offsets[b], 0)
        # Whole-map label image by blocks is avoided; the borders are read
        # from each block's own labels, with their neighbours' when the
        # neighbour's pixels touch them.
        full = np.zeros((rows - 2 * margin, cols - 2 * margin), np.int64)
        for b in blocks:
            i0, i1, j0, j1 = own_map(*b)
            if i1 > i0 and j1 > j0:
                full[i0:i1, j0:j1] = glob_labels[b]
        pairs(full[:, :-1], full[:, 1:])
        pairs(full[:-1, :], full[1:, :])
        pairs(full[:-1, :-1], full[1:, 1:])
        pairs(full[:-1, 1:], full[1:, :-1])
        edge = np.frombuffer(bytes(strong), np.uint8).copy()
        for x in range(1, total + 1):
            edge[x] = strong[root(x)]
        return {b: edge for b in blocks} | {"full": full}  # type: ignore[dict-item]

    flat = [parts[b][1] for b in blocks] + [parts[b][2] for b in blocks]
    decided = dask.delayed(joined)(*flat)

    def assemble(decision: Any) -> Any:
        full = decision["full"]
        edge = decision[blocks[0]]
        out = (edge[full] != 0).astype(np.uint8) * np.uint8(255)
        if thin:
            out = np.frombuffer(_native.drop_corners(out.tobytes(), out.shape[0], out.shape[1]), np.uint8).reshape(
                out.shape
            )
        if pad:
            padded = np.zeros((rows, cols), np.uint8)
            padded[margin : rows - margin, margin : cols - margin] = out
            return padded
        return out

    shape = (rows, cols) if pad else (rows - 2 * margin, cols - 2 * margin)
    whole = da.from_delayed(dask.delayed(assemble)(decided), shape=shape, dtype=np.uint8)
    return whole.rechunk(a.chunks) if pad else whole
