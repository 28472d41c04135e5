"""What a run of many images is made of: its settings, its jobs (an input
and its output) and the record of what became of each input.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Literal, TypedDict

from kalvexon._contour_files import ContourFormat
from kalvexon._options import ColourMode

# The extensions of the files OpenCV's readers decode. A directory walk takes
# only these; a file named on the command line is tried whatever its name.
IMAGE_EXTENSIONS = frozenset(
    ".png .jpg .jpeg .jpe .bmp .dib .tif .tiff .pgm .pbm .ppm .pnm .pxm .webp .jp2 .sr .ras .hdr .pic .exr".split()
)

# Left in the output directory by a run in which some inputs failed.
FAILURES_NAME = "kalvexon-failures.jsonl"

# Left in every output directory: the settings its edges were made with. It
# also marks the directory as outputs, which a walk of the inputs passes by.
MANIFEST_NAME = "kalvexon-run.json"

# What became of an input.
type Status = Literal["done", "skipped", "failed"]


class Record(TypedDict):
    """What became of one input: what process_file returns, and what the
    list of failures holds, one a line."""

    src: str
    # The output; None for an argument that names no input.
    dst: str | None
    status: Status
    # Why it failed or was counted done, in words; None when nothing needs saying.
    reason: str | None
    seconds: float


# An input path and its output path.
type Job = tuple[str, str]


@dataclass(frozen=True)
class Settings:
    """What every file of a run is processed with.

    Attributes
    ----------
    low, high : float or None
        Hysteresis thresholds, ``0 <= low <= high``; both None to have them
        chosen from each image.
    times : int or None
        Passes of the blur; None with ``sigma``.
    overwrite : bool
        Replace an output that exists; when False such an input is skipped.
    sigma : float or None
        One Gaussian blur of this sigma instead of the passes.
    thin : bool
        Suppression along the gradient direction (the default, as
        :func:`kalvexon.edges`); False keeps the single steps' suppression.
    pad : bool
        Outputs of the input's size, the edges at their places in it (the
        default, as :func:`kalvexon.edges`); False writes the single steps'
        map, without the border the road trims.
    units : str
        What ``low`` and ``high`` measure, as for :func:`kalvexon.edges`.
    border : str
        What the road sees beyond each image's frame, as for
        :func:`kalvexon.edges`.
    contours : str or None
        Also write each image's contours (:func:`kalvexon.contours`, with
        the same thresholds and blur) beside its edges, in this format:
        "svg", "json" or "geojson" (:func:`contours_name`). None writes the
        edges alone.
    one_bit : bool
        PNG edge maps at one bit a pixel (the default); False writes 8.
    colour : str or None
        Read each image in its colours and find its edges as
        :func:`kalvexon.edges` does with this ``colour``; None (the default)
        reads it in grey.
    mask : str or None
        The path of a mask file (an image whose nonzero pixels are the
        inside) that every image is read through, as ``mask=`` of
        :func:`kalvexon.edges`; an image of another size fails. Workers of
        a cluster read it at the same path.
    mask_sha256 : str or None
        The SHA-256 of the mask file's bytes, in hex, which the manifest
        records: :func:`plan_out_dir` fills it in, and an image is refused
        when the file no longer has it.
    """

    low: float | None
    high: float | None
    times: int | None
    overwrite: bool = False
    sigma: float | None = None
    thin: bool = True
    pad: bool = True
    units: Literal["relative", "absolute"] = "relative"
    border: Literal["reflect", "nearest", "constant", "none"] = "reflect"
    contours: ContourFormat | None = None
    one_bit: bool = True
    colour: ColourMode | None = None
    mask: str | None = None
    mask_sha256: str | None = None
    stale_before: int | None = None
    """Outputs last modified before this time (ns, the file system's clock)
    were made with other settings and are made again; None keeps them."""


def road_of(settings: Settings, threads: int | None) -> dict[str, object]:
    """The native road's options of a run: its thresholds and blur, and each
    option of the road that the run records (kalvexon._options), which
    Settings holds by the option's name."""
    from kalvexon._options import recorded

    road: dict[str, object] = {o.name: getattr(settings, o.name) for o in recorded()}
    road.update(low=settings.low, high=settings.high, times=settings.times, threads=threads)
    return road


class PlanError(Exception):
    """A request that contradicts itself; refused before any work."""


def is_image_name(path: str) -> bool:
    """Whether the extension of ``path`` is one OpenCV reads (any case)."""
    return os.path.splitext(path)[1].lower() in IMAGE_EXTENSIONS


def make_record(src: str, dst: str | None, status: Status, reason: str | None, seconds: float = 0.0) -> Record:
    return {"src": src, "dst": dst, "status": status, "reason": reason, "seconds": seconds}
