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

import json
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal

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
    raise ValueError(f"{os.fspath(path)}: contours are written as .svg, .json or .geojson")


def _values(contour: Contour) -> tuple[list[float], list[float], list[float]]:
    """The flat x, y list of a contour, its strengths and its directions."""
    points = memoryview(contour)
    flat: list[float] = points.cast("B").cast("d").tolist() if points.c_contiguous else sum(points.tolist(), [])
    return flat, memoryview(contour.strength).tolist(), memoryview(contour.direction).tolist()


def _flag(value: bool) -> str:
    return "true" if value else "false"


def _svg(contours: Sequence[Contour], width: int, height: int) -> str:
    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="-0.5 -0.5 {width} {height}">\n'
        f'<g fill="none" stroke="{SVG_STROKE}" stroke-width="{SVG_STROKE_WIDTH}" '
        'stroke-linecap="round" stroke-linejoin="round">\n'
    ]
    for contour in contours:
        flat, _, _ = _values(contour)
        count = len(flat) // 2
        if count == 0:
            continue
        if count == 1:
            flat = flat * 2  # a segment of no length: a dot with the round caps
            count = 2
        # "M x y L x y x y ...": pairs after the first L are lines too.
        d = ("M%.3f %.3fL" + "%.3f %.3f " * (count - 1)) % tuple(flat)
        parts.append(f'<path d="{d.rstrip()}{"Z" if contour.closed else ""}"/>\n')
    parts.append("</g>\n</svg>\n")
    return "".join(parts)


def _numbers(values: list[float], form: str) -> str:
    return ((form + ",") * len(values))[:-1] % tuple(values)


def _json(
    contours: Sequence[Contour],
    width: int,
    height: int,
    thresholds: tuple[float, float] | None,
    units: str | None,
) -> str:
    head: dict[str, object] = {"width": width, "height": height}
    if units is not None:
        head["units"] = units
    if thresholds is not None:
        head["thresholds"] = [float(thresholds[0]), float(thresholds[1])]
    parts = [json.dumps(head, separators=(",", ":"))[:-1], ',"contours":[']
    for k, contour in enumerate(contours):
        flat, strength, direction = _values(contour)
        parts.append(
            ("," if k else "")
            + '{"closed":'
            + _flag(contour.closed)
            + ',"points":['
            + (("[%.4f,%.4f]," * (len(flat) // 2))[:-1] % tuple(flat))
            + '],"strength":['
            + _numbers(strength, "%.6g")
            + '],"direction":['
            + _numbers(direction, "%.4f")
            + "]}"
        )
    parts.append("]}\n")
    return "".join(parts)


def _geojson(contours: Sequence[Contour], width: int, height: int) -> str:
    # The collection's bbox is the image's extent, pixel edges included.
    parts = [f'{{"type":"FeatureCollection","bbox":[-0.5,-0.5,{width - 0.5},{height - 0.5}],"features":[']
    for contour in contours:
        flat, strength, direction = _values(contour)
        if not flat:
            continue
        # A LineString has two positions or more, and a closed one repeats
        # its first position at its end; the values follow the positions.
        if contour.closed or len(flat) == 2:
            flat += flat[:2]
            strength.append(strength[0])
            direction.append(direction[0])
        parts.append(
            ("," if len(parts) > 1 else "")
            + '{"type":"Feature","geometry":{"type":"LineString","coordinates":['
            + (("[%.4f,%.4f]," * (len(flat) // 2))[:-1] % tuple(flat))
            + ']},"properties":{"closed":'
            + _flag(contour.closed)
            + ',"strength":['
            + _numbers(strength, "%.6g")
            + '],"direction":['
            + _numbers(direction, "%.4f")
            + "]}}"
        )
    parts.append("]}\n")
    return "".join(parts)


def contours_text(
    contours: Sequence[Contour],
    form: ContourFormat,
    width: int,
    height: int,
    *,
    thresholds: tuple[float, float] | None = None,
    units: str | None = None,
) -> str:
    """The file of the contours in one of :data:`FORMATS`, as text."""
    if form == "svg":
        return _svg(contours, width, height)
    if form == "json":
        return _json(contours, width, height, thresholds, units)
    if form == "geojson":
        return _geojson(contours, width, height)
    raise ValueError(f"contours are written as .svg, .json or .geojson, not {form!r}")


def write_contours(
    contours: Sequence[Contour],
    path: str | os.PathLike[str],
    width: int,
    height: int,
    *,
    thresholds: tuple[float, float] | None = None,
    units: str | None = None,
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

    Raises
    ------
    ValueError
        For any other extension.
    OSError
        When the file cannot be written; nothing is left under its name.
    """
    from kalvexon.batch import replace_file

    form = contour_format(path)
    text = contours_text(contours, form, int(width), int(height), thresholds=thresholds, units=units)
    try:
        replace_file(os.fspath(path), text.encode())
    except OSError as err:
        # Named by the file asked for, not by the hidden file beside it.
        raise OSError(err.errno, err.strerror or str(err), os.fspath(path)) from err
