"""Contours as files: SVG over the photograph, JSON with every value, GeoJSON
for map and geometry tools. The native module formats the contours (without
the interpreter lock); each file is put in place whole or not at all.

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

from kalvexon._arguments import one_line_type_errors
from kalvexon._replace import replace_file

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


def contours_text(
    contours: Sequence[Contour],
    form: ContourFormat,
    width: int,
    height: int,
    *,
    thresholds: tuple[float, float] | None = None,
    units: str | None = None,
) -> bytes:
    """The file of the contours in one of :data:`FORMATS`."""
    from kalvexon import _native

    body = _native.contour_body(contours, form)  # which checks the format
    if form == "svg":
        return (
            (
                '<?xml version="1.0" encoding="UTF-8"?>\n'
                f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
                f'viewBox="-0.5 -0.5 {width} {height}">\n'
                f'<g fill="none" stroke="{SVG_STROKE}" stroke-width="{SVG_STROKE_WIDTH}" '
                'stroke-linecap="round" stroke-linejoin="round">\n'
            ).encode()
            + body
            + b"</g>\n</svg>\n"
        )
    if form == "json":
        head: dict[str, object] = {"width": width, "height": height}
        if units is not None:
            head["units"] = units
        if thresholds is not None:
            head["thresholds"] = [float(thresholds[0]), float(thresholds[1])]
        return (json.dumps(head, separators=(",", ":"))[:-1] + ',"contours":[').encode() + body + b"]}\n"
    # The collection's bbox is the image's extent, pixel edges included.
    return (
        (f'{{"type":"FeatureCollection","bbox":[-0.5,-0.5,{width - 0.5},{height - 0.5}],"features":[').encode()
        + body
        + b"]}\n"
    )


@one_line_type_errors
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
    form = contour_format(path)
    text = contours_text(contours, form, int(width), int(height), thresholds=thresholds, units=units)
    try:
        replace_file(os.fspath(path), text)
    except OSError as err:
        # Named by the file asked for, not by the hidden file beside it.
        raise OSError(err.errno, err.strerror or str(err), os.fspath(path)) from err
