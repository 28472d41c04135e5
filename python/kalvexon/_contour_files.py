"""Contours as files: SVG over the photograph, JSON with every value, GeoJSON
for map and geometry tools. Pure Python: each file is formatted in memory,
one format string per contour, and put in place whole or not at all.

Coordinates are those of :func:`kalvexon.contours`: x the column and y the
row, pixel centres at integers (pixel (0, 0) covers -0.5 to 0.5), y growing
downward. SVG keeps 3 decimals (a thousandth of a pixel is far below what a
stroke shows); JSON and GeoJSON keep 4, so a point read back is within
0.00005 px of the one found, strength keeps 6 significant digits and
direction 4 decimals (radians).
"""

from __future__ import annotations

import itertools
import json
import os
import struct
from array import array
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, Literal

if TYPE_CHECKING:
    from kalvexon._native import Contour

type ContourFormat = Literal["svg", "json", "geojson"]

# The formats, by the extension that picks each (any case).
FORMATS: tuple[ContourFormat, ...] = ("svg", "json", "geojson")

SVG_STROKE = "#ff3020"
SVG_STROKE_WIDTH = "0.5"


def contour_format(path: str | os.PathLike[str]) -> ContourFormat:
    """The format the extension of ``path`` picks.

    Raises
    ------
    ValueError
        For any other extension, naming the three.
    """
    extension = os.path.splitext(os.fspath(path))[1].lower().removeprefix(".")
    for name in FORMATS:
        if extension == name:
            return name
    raise ValueError(f"{os.fspath(path)}: the extension picks the format: .svg, .json or .geojson")


def _doubles(values: memoryview) -> tuple[float, ...]:
    """The doubles of a buffer in order, as a tuple: what ``%`` formats."""
    if values.c_contiguous:
        return struct.unpack(f"{values.nbytes // 8}d", values)
    listed: list[Any] = values.tolist()
    return tuple(itertools.chain.from_iterable(listed)) if values.ndim > 1 else tuple(listed)


def _points(contour: Contour) -> tuple[float, ...]:
    """The points of a contour, x and y by turns."""
    return _doubles(memoryview(contour))


def _numbers(values: memoryview, form: str) -> str:
    return ((form + ",") * len(values))[:-1] % _doubles(values)


def _flag(value: bool) -> str:
    return "true" if value else "false"


def _svg_path(contour: Contour) -> str:
    flat = _points(contour)
    count = len(flat) // 2
    if count == 0:
        return ""
    if count == 1:
        flat = flat * 2  # a segment of no length: a dot with the round caps
        count = 2
    # "M x y L x y x y ...": pairs after the first L are lines too.
    d = ("M%.3f %.3fL" + "%.3f %.3f " * (count - 1)) % flat
    return f'<path d="{d.rstrip()}{"Z" if contour.closed else ""}"/>\n'


def _json_contour(contour: Contour) -> str:
    flat = _points(contour)
    return (
        '{"closed":'
        + _flag(contour.closed)
        + ',"points":['
        + (("[%.4f,%.4f]," * (len(flat) // 2))[:-1] % flat)
        + '],"strength":['
        + _numbers(contour.strength, "%.6g")
        + '],"direction":['
        + _numbers(contour.direction, "%.4f")
        + "]}"
    )


def _geojson_feature(contour: Contour) -> str:
    flat = _points(contour)
    if not flat:
        return ""
    strength, direction = contour.strength, contour.direction
    # A LineString has two positions or more, and a closed one repeats its
    # first position at its end; the values follow the positions.
    if contour.closed or len(flat) == 2:
        flat += flat[:2]
        strength = memoryview(array("d", strength.tolist() + [strength[0]]))
        direction = memoryview(array("d", direction.tolist() + [direction[0]]))
    return (
        '{"type":"Feature","geometry":{"type":"LineString","coordinates":['
        + (("[%.4f,%.4f]," * (len(flat) // 2))[:-1] % flat)
        + ']},"properties":{"closed":'
        + _flag(contour.closed)
        + ',"strength":['
        + _numbers(strength, "%.6g")
        + '],"direction":['
        + _numbers(direction, "%.4f")
        + "]}}"
    )


# Points below which one thread formats a file: threads cost more than they
# save on a small one.
_POINTS_PER_THREAD = 50_000


def _body(contours: Sequence[Contour], piece: Callable[[Contour], str], separator: str, threads: int | None) -> str:
    """The pieces of the contours, joined; long files are formatted in
    slices of about equal points on several threads (the formatting runs
    in parallel where the interpreter has no lock), in order."""
    total = sum(len(contour) for contour in contours)
    workers = min(threads or os.cpu_count() or 1, total // _POINTS_PER_THREAD)

    def run(part: Sequence[Contour]) -> str:
        return separator.join(text for text in map(piece, part) if text)

    if workers < 2:
        return run(contours)
    slices: list[Sequence[Contour]] = []
    begin, counted = 0, 0
    for k, contour in enumerate(contours):
        counted += len(contour)
        if counted * workers >= total * (len(slices) + 1):
            slices.append(contours[begin : k + 1])
            begin = k + 1
    if begin < len(contours):
        slices.append(contours[begin:])
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(workers, thread_name_prefix="kalvexon-contours") as pool:
        texts = list(pool.map(run, slices))
    return separator.join(text for text in texts if text)


def contours_text(
    contours: Sequence[Contour],
    form: ContourFormat,
    width: int,
    height: int,
    *,
    thresholds: tuple[float, float] | None = None,
    units: str | None = None,
    threads: int | None = None,
) -> str:
    """The file of the contours in one of :data:`FORMATS`, as text."""
    if form == "svg":
        return (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="-0.5 -0.5 {width} {height}">\n'
            f'<g fill="none" stroke="{SVG_STROKE}" stroke-width="{SVG_STROKE_WIDTH}" '
            'stroke-linecap="round" stroke-linejoin="round">\n'
            + _body(contours, _svg_path, "", threads)
            + "</g>\n</svg>\n"
        )
    if form == "json":
        head: dict[str, object] = {"width": width, "height": height}
        if units is not None:
            head["units"] = units
        if thresholds is not None:
            head["thresholds"] = [float(thresholds[0]), float(thresholds[1])]
        return (
            json.dumps(head, separators=(",", ":"))[:-1]
            + ',"contours":['
            + _body(contours, _json_contour, ",", threads)
            + "]}\n"
        )
    if form == "geojson":
        # The collection's bbox is the image's extent, pixel edges included.
        return (
            f'{{"type":"FeatureCollection","bbox":[-0.5,-0.5,{width - 0.5},{height - 0.5}],"features":['
            + _body(contours, _geojson_feature, ",", threads)
            + "]}\n"
        )
    raise ValueError(f"contours are written as .svg, .json or .geojson, not {form!r}")


def write_contours(
    contours: Sequence[Contour],
    path: str | os.PathLike[str],
    width: int,
    height: int,
    *,
    thresholds: tuple[float, float] | None = None,
    units: str | None = None,
    threads: int | None = None,
) -> None:
    """Write contours to a file whose extension picks the format.

    Parameters
    ----------
    contours : sequence of Contour
        As :func:`kalvexon.contours` returns them.
    path : str or os.PathLike
        The file, replaced whole or not at all (a hidden file beside it,
        renamed over it): ``.svg``, ``.json`` or ``.geojson``, in any case.

        - ``.svg``: one ``<path>`` per contour (``Z`` closing the closed
          ones), stroked and not filled, in a ``viewBox`` of ``-0.5 -0.5
          width height`` and a ``width`` and ``height`` of the image's
          pixels, so that the paths lie over the image.
        - ``.json``: ``{"width", "height", "units"?, "thresholds"?,
          "contours": [{"closed", "points": [[x, y], ...], "strength":
          [...], "direction": [...]}, ...]}`` on one line.
        - ``.geojson``: a FeatureCollection of one Feature per contour, a
          LineString in pixel coordinates (y down, no CRS) whose closed ones
          repeat their first position at the end, with the properties
          ``closed``, ``strength`` and ``direction``, one value per position;
          the collection's ``bbox`` is the image's extent, ``[-0.5, -0.5,
          width - 0.5, height - 0.5]``.
    width, height : int
        The image's size in pixels.
    thresholds : (float, float), optional
        The hysteresis thresholds the contours were found with, kept in JSON.
    units : str, optional
        What the thresholds and strengths measure ("relative" or
        "absolute"), kept in JSON.
    threads : int or None, optional
        Most threads that format a large file, at least 1; None (the
        default) uses every core. The file does not depend on it.

    Raises
    ------
    ValueError
        For any other extension.
    OSError
        When the file cannot be written; nothing is left under its name.
    """
    from kalvexon.batch import replace_file

    form = contour_format(path)
    if threads is not None and threads < 1:
        raise ValueError(f"write_contours: threads must be at least 1, got {threads}")
    text = contours_text(contours, form, int(width), int(height), thresholds=thresholds, units=units, threads=threads)
    try:
        replace_file(os.fspath(path), text.encode())
    except OSError as err:
        # Named by the file asked for, not by the hidden file beside it.
        raise OSError(err.errno, err.strerror or str(err), os.fspath(path)) from err
