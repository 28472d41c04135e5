"""The edge detector in a Jupyter notebook: a tuner widget and inline pictures.

``tune(image)`` gives a widget whose controls set the thresholds, the blur
and the other options of :func:`kalvexon.edges`, with the map (or its
overlay on the image) drawn anew as a control moves, and the call and the
command line that give the map shown. ``show(map)`` draws a map, an image
or an RGB overlay in the notebook.

It takes the ``notebook`` extra (``pip install 'kalvexon[notebook]'``):
ipywidgets, and NumPy. ``import kalvexon`` does not load this module.
"""

from __future__ import annotations

import os
import shlex
import typing
import warnings
from typing import TYPE_CHECKING, Any, Unpack

try:
    import ipywidgets
    import numpy as np
except ImportError as err:  # pragma: no cover - the extra is installed for the tests
    raise ImportError(f"kalvexon.notebook needs the notebook extra (pip install 'kalvexon[notebook]'): {err}") from err

import kalvexon
from kalvexon._image_files import PathArg
from kalvexon._options import Described, EdgeOptions, choices, described

if TYPE_CHECKING:
    from collections.abc import Buffer, Callable

    from numpy.typing import NDArray

    from _kalvexon import Tensor

__all__ = ["Picture", "Tuner", "overlay", "picture", "png", "show", "tune"]

# The options the widget has no control of: they are kept as given and
# written out in the call. A map of the image's size is what an overlay
# lies on, hence no control of pad either. (Options of other kinds than a
# bool or a choice of words have none either; sigma has the blur's.)
_PASSED = frozenset({"mask", "threads", "pad"})

# Above this many pixels a slider redraws on release only: the road takes
# about 4 ms a megapixel, but encoding and sending the picture cost more.
_CONTINUOUS_PIXELS = 1 << 20

# The width a small image is drawn at, about.
_SMALL_WIDTH = 480

# The text under the map, in the notebook's font for code: lines to copy.
_PRE = '<pre style="font-family: var(--jp-code-font-family, monospace); line-height: 1.4; margin: 0">'

# The step of the threshold sliders: a multiple of it is the same number as
# Python, the command line and the road (a float32) read it.
_STEP = 0.5


# ----------------------------------------------------------------- pictures


def png(pixels: NDArray[np.uint8] | NDArray[np.bool_]) -> bytes:
    """PNG bytes of a 2-D (grey) or rows x columns x 3 (RGB) uint8 array, or
    of a 2-D bool array, one bit a pixel (True white): the package's own
    writer, in memory.

    A redraw should cost little beside the road's own millisecond a quarter
    megapixel: an edge map, as bools, goes at one bit a pixel (a 1024 x 1024
    map in about 2 ms)."""
    from kalvexon import _native

    a = np.asarray(pixels)
    if not (a.ndim == 2 or (a.ndim == 3 and a.shape[2] == 3)):
        raise ValueError(f"png: expected rows x columns or rows x columns x 3, got shape {a.shape}")
    if a.shape[0] == 0 or a.shape[1] == 0:
        raise ValueError("png: the image has no pixels")
    if a.dtype == np.bool_:
        return _native.encode_image(a, "png", two_level=a.ndim == 2)
    return _native.encode_image(a.astype(np.uint8, copy=False), "png")


def _is_tensor(image: object) -> bool:
    return type(image).__name__ == "Tensor"


def _as_array(image: object) -> NDArray[Any]:
    """Pixels as a NumPy array: a Tensor through its view, a buffer as it is."""
    if isinstance(image, np.ndarray):
        return image
    if _is_tensor(image):
        return np.asarray(kalvexon.view(typing.cast("Tensor", image)))
    return np.asarray(typing.cast("Buffer", image))


def _levels(image: object) -> NDArray[np.uint8]:
    """An image's pixels as 8-bit levels for the eye: uint8 as it is, uint16
    divided by 257, floats taken as 0 to 1, a Tensor's floats as 0 to 255
    (as imshow shows them); colour stays colour."""
    pixels = _as_array(image)
    if pixels.dtype == np.uint8:
        return pixels
    if pixels.dtype == np.uint16:
        return ((pixels.astype(np.uint32) + 128) // 257).astype(np.uint8)
    scale = 1.0 if _is_tensor(image) else 255.0
    scaled = np.nan_to_num(pixels.astype(np.float64) * scale, nan=0.0, posinf=255.0, neginf=0.0)
    return np.clip(np.rint(scaled), 0, 255).astype(np.uint8)


def _grey(levels: NDArray[np.uint8]) -> NDArray[np.uint8]:
    """A picture in grey: a colour one by its luma, the weights of the road's
    grey mode."""
    if levels.ndim == 2:
        return levels
    rgb = levels[..., :3].astype(np.float32)
    luma = rgb[..., 0] * np.float32(0.299) + rgb[..., 1] * np.float32(0.587) + rgb[..., 2] * np.float32(0.114)
    return np.clip(np.rint(luma), 0, 255).astype(np.uint8)


def overlay(image: object, edge_map: object) -> NDArray[np.uint8]:
    """The image in grey with the edges of `edge_map` in red over it, rows x
    columns x 3. A map smaller than the image (``pad=False``) lies at the
    centre, where the road found it."""
    return _painted(_grey_rgb(image), _as_array(edge_map) != 0)


def _grey_rgb(image: object) -> NDArray[np.uint8]:
    """The image in grey as rows x columns x 3, what an overlay is drawn on."""
    return np.repeat(_grey(_levels(image))[..., None], 3, axis=2)


def _painted(base: NDArray[np.uint8], found: NDArray[np.bool_]) -> NDArray[np.uint8]:
    """A copy of `base` with the pixels of `found` red, `found` at its centre."""
    top = (base.shape[0] - found.shape[0]) // 2
    left = (base.shape[1] - found.shape[1]) // 2
    if top < 0 or left < 0:
        raise ValueError(f"overlay: the map is {found.shape[0]} x {found.shape[1]}, larger than the image")
    out = base.copy()
    region = out[top : top + found.shape[0], left : left + found.shape[1]]
    region[found] = (255, 0, 0)
    return out


class Picture:
    """A picture the notebook draws inline: its PNG bytes through
    ``_repr_png_``, as IPython asks any object."""

    def __init__(self, data: bytes, width: int, height: int) -> None:
        self.data = data
        self.width = width
        self.height = height

    def _repr_png_(self) -> bytes:
        return self.data

    def __repr__(self) -> str:
        return f"<kalvexon.notebook.Picture {self.width} x {self.height}>"


def picture(image: object) -> Picture:
    """A :class:`Picture` of an edge map, an image or an RGB overlay: a Tensor
    or any buffer, 2-D or rows x columns x 3, of uint8, uint16 or floats."""
    levels = _levels(image)
    if levels.ndim == 3 and levels.shape[2] == 4:
        levels = levels[..., :3]
    return Picture(png(levels), int(levels.shape[1]), int(levels.shape[0]))


def show(image: object) -> None:
    """Draw an edge map, an image or an RGB overlay in the notebook.

    Parameters
    ----------
    image : Tensor or array-like
        What :func:`kalvexon.edges` gives (a Tensor, a uint8 array or a
        memoryview of 0 and 255), any grey image, or rows x columns x 3 of
        red, green and blue, such as :func:`overlay` gives: uint8 as it is,
        uint16 divided by 257, floats taken as 0 to 1 (a Tensor's as 0 to
        255).
    """
    from IPython import display

    # IPython's display carries no annotations.
    draw = typing.cast("Callable[[object], None]", display.display)
    draw(picture(image))


# -------------------------------------------------------------------- text


def _number(value: float) -> str:
    """A number as Python and the command line read it back exactly."""
    return str(int(value)) if float(value).is_integer() else repr(float(value))


# ------------------------------------------------------------------- tuner


class Tuner(ipywidgets.VBox):  # type: ignore[misc]
    """The widget :func:`tune` gives. ``controls`` maps each setting's name
    to its control; ``map`` is the edge map shown (a uint8 array),
    ``thresholds`` the pair it was found with, ``call`` and ``command`` the
    call of :func:`kalvexon.edges` and the command line that give it, and
    ``picture`` the ipywidgets.Image that shows it."""

    def __init__(self, image: Tensor | Buffer | PathArg, options: dict[str, Any]) -> None:
        self._path: str | None = None
        if isinstance(image, (str, bytes, bytearray, os.PathLike)):
            self._path = os.fsdecode(bytes(image) if isinstance(image, bytearray) else image)
            image = kalvexon.read_image(image, colour=True)
        self.image = image
        pixels = _as_array(image)
        self._colour = pixels.ndim == 3
        if "return_thresholds" in options:
            raise TypeError("tune: return_thresholds is not a setting; the tuner's thresholds are its .thresholds")
        # The road's own refusal of a starting setting it does not take (a
        # misspelt name, one threshold alone, both times and sigma...), before
        # any control is made of it.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", kalvexon.ThresholdWarning)
            kalvexon.edges(image, **options)
        self.map: NDArray[np.uint8] = np.zeros((0, 0), np.uint8)
        self.thresholds: tuple[float, float] = (0.0, 0.0)
        self.call = ""
        self.command = ""
        self.error: str | None = None
        self._quiet = False
        # The image in grey, made on the first overlay.
        self._base: NDArray[np.uint8] | None = None
        self._passed = {name: options.pop(name) for name in list(options) if name in _PASSED}
        low, high, times = options.pop("low", None), options.pop("high", None), options.pop("times", None)
        sigma = options.pop("sigma", None)
        continuous = pixels.shape[0] * pixels.shape[1] <= _CONTINUOUS_PIXELS
        self._top = {"relative": 255.0, "absolute": self._strongest()}
        for value in (low, high):
            if value is not None:
                self._top["absolute"] = max(self._top["absolute"], float(value))

        self.controls: dict[str, ipywidgets.ValueWidget] = {}
        self.controls["automatic"] = ipywidgets.Checkbox(
            value=low is None and high is None, description="automatic thresholds", indent=False
        )
        for name, value in (("low", low), ("high", high)):
            self.controls[name] = ipywidgets.FloatSlider(
                value=0.0 if value is None else float(value),
                min=0.0,
                max=255.0,
                step=_STEP,
                description=name,
                continuous_update=continuous,
                readout_format=".1f",
            )
        self.controls["blur"] = ipywidgets.ToggleButtons(
            options=[("passes", "passes"), ("sigma", "sigma")],
            value="passes" if sigma is None else "sigma",
            description="blur",
            tooltip="passes of the 5 x 5 Gaussian, or one Gaussian of a sigma",
        )
        self.controls["times"] = ipywidgets.IntSlider(
            value=1 if times is None else int(times),
            min=1,
            max=max(8, int(times or 1)),
            description="passes",
            continuous_update=continuous,
        )
        limits = _limits()
        self.controls["sigma"] = ipywidgets.FloatSlider(
            value=1.0 if sigma is None else float(sigma),
            min=limits[0],
            max=limits[1],
            step=0.1,
            description="sigma",
            continuous_update=continuous,
            readout_format=".1f",
        )
        self._options: list[Described] = []
        for option in described(EdgeOptions):
            if option.name in _PASSED or (option.name == "colour" and not self._colour):
                continue
            made = _control(option, options.pop(option.name, option.option.default))
            if made is not None:
                self.controls[option.name] = made
                self._options.append(option)
        self._passed.update(options)
        self.controls["overlay"] = ipywidgets.ToggleButton(
            value=False, description="overlay", tooltip="the edges in red over the image in grey"
        )
        self._set_units_range()
        # A small image drawn a few times its size, whole pixels each, so
        # that one-pixel contours can be told apart; a large one fits the page.
        zoom = max(1, min(4, _SMALL_WIDTH // max(int(pixels.shape[1]), 1)))
        self.picture = ipywidgets.Image(
            format="png", layout=ipywidgets.Layout(width=f"{zoom * int(pixels.shape[1])}px", max_width="100%")
        )
        self.text = ipywidgets.HTML()
        for name, control in self.controls.items():
            control.observe(self._moved_threshold if name in ("low", "high") else self._changed, names="value")
        super().__init__([*self._rows(), self.picture, self.text])
        self._show_blur()
        self.redraw()

    # The layout: the thresholds, the blur, the options, then the picture.
    def _rows(self) -> list[ipywidgets.Widget]:
        c = self.controls
        options = [c[o.name] for o in self._options]
        return [
            ipywidgets.HBox([c["automatic"], c["low"], c["high"]]),
            ipywidgets.HBox([c["blur"], c["times"], c["sigma"]]),
            ipywidgets.HBox([*options, c["overlay"]]),
        ]

    def _strongest(self) -> float:
        """The image's strongest gradient in absolute units, at the least blur
        (sigma 0.5): the top of the threshold sliders in those units."""
        try:
            _, high = kalvexon.thresholds(
                self.image, sigma=_limits()[0], units="absolute", quantile=1.0, share=1.0, noise_factor=0.0,
                mask=self._passed.get("mask"),
            )  # fmt: skip
        except ValueError, TypeError:
            return 255.0
        return float(np.ceil(max(high, 1.0) / _STEP) * _STEP)

    def _set_units_range(self) -> None:
        units = self.controls.get("units")
        top = self._top["absolute" if units is not None and units.value == "absolute" else "relative"]
        self._quiet = True
        try:
            for name in ("low", "high"):
                self.controls[name].max = top
        finally:
            self._quiet = False

    def _show_blur(self) -> None:
        sigma = self.controls["blur"].value == "sigma"
        self.controls["times"].layout.display = "none" if sigma else None
        self.controls["sigma"].layout.display = None if sigma else "none"

    def _moved_threshold(self, change: dict[str, Any]) -> None:
        """A threshold moved by hand: the thresholds are the sliders' from now
        on, low kept at or below high."""
        if self._quiet:
            return
        self._quiet = True
        try:
            c = self.controls
            c["automatic"].value = False
            if c["low"].value > c["high"].value:
                other = "high" if change["owner"] is c["low"] else "low"
                c[other].value = change["new"]
        finally:
            self._quiet = False
        self.redraw()

    def _changed(self, change: dict[str, Any]) -> None:
        if self._quiet:
            return
        owner = change["owner"]
        if owner is self.controls["blur"]:
            self._show_blur()
        if owner is self.controls.get("units"):
            self._set_units_range()
        self.redraw()

    # ------------------------------------------------------------- settings

    def settings(self) -> tuple[float | None, float | None, int | None, dict[str, Any]]:
        """low, high, times and the keyword options of the map shown, as
        :func:`kalvexon.edges` takes them."""
        c = self.controls
        low = high = None
        if not c["automatic"].value:
            low, high = float(c["low"].value), float(c["high"].value)
        keywords: dict[str, Any] = {}
        times: int | None = None
        if c["blur"].value == "sigma":
            keywords["sigma"] = float(c["sigma"].value)
        else:
            times = int(c["times"].value)
        for option in self._options:
            keywords[option.name] = c[option.name].value
        keywords.update(self._passed)
        return low, high, times, keywords

    def redraw(self) -> None:
        """Find the edges of the settings shown and draw them."""
        low, high, times, keywords = self.settings()
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", kalvexon.ThresholdWarning)
                found, used = kalvexon.edges(self.image, low, high, times, return_thresholds=True, **keywords)
        except (ValueError, TypeError) as err:
            self.error = str(err)
            self.text.value = f"{_PRE}{_escape(self.error)}</pre>"
            return
        self.error = None
        edge = _as_array(found) != 0
        self.map = edge.astype(np.uint8) * np.uint8(255)
        self.thresholds = (float(used[0]), float(used[1]))
        if low is None:
            self._show_automatic()
        if self.controls["overlay"].value:
            if self._base is None:
                self._base = _grey_rgb(self.image)
            self.picture.value = png(_painted(self._base, edge))
        else:
            self.picture.value = png(edge)
        self.call = self._call(low, high, times, keywords)
        self.command = self._command(low, high, times, keywords)
        notes = "".join(
            f"<br>{_escape(str(w.message))}" for w in caught if issubclass(w.category, kalvexon.ThresholdWarning)
        )
        lines = [
            f"thresholds: low {self.thresholds[0]:.4g}, high {self.thresholds[1]:.4g}"
            + (" (automatic)" if low is None else "")
        ]
        lines.append(self.call)
        if self.command:
            lines.append(self.command)
        self.text.value = _PRE + _escape("\n".join(lines)) + "</pre>" + notes

    def _show_automatic(self) -> None:
        """The sliders show the automatic pair, to the slider's step."""
        self._quiet = True
        try:
            for name, value in zip(("low", "high"), self.thresholds, strict=True):
                control = self.controls[name]
                control.max = max(control.max, value)
                control.value = round(value / _STEP) * _STEP
        finally:
            self._quiet = False

    def _non_default(self, keywords: dict[str, Any]) -> list[tuple[str, Any]]:
        defaults = {o.name: o.option.default for o in described(EdgeOptions)}
        return [(k, v) for k, v in keywords.items() if k not in defaults or v != defaults[k] or k == "sigma"]

    def _call(self, low: float | None, high: float | None, times: int | None, keywords: dict[str, Any]) -> str:
        if self._path is not None:
            source = f"kalvexon.read_image({self._path!r}{', colour=True' if self._colour else ''})"
        else:
            source = "image"
        words = [source]
        if low is not None and high is not None:
            words += [_number(low), _number(high)]
        if times is not None and times != 1:
            words.append(f"times={times}")
        for name, value in self._non_default(keywords):
            if name == "mask":
                words.append("mask=mask")
            elif isinstance(value, float):
                words.append(f"{name}={_number(value)}")
            else:
                words.append(f"{name}={value!r}")
        return f"kalvexon.edges({', '.join(words)})"

    def _command(self, low: float | None, high: float | None, times: int | None, keywords: dict[str, Any]) -> str:
        """The command line that writes the map shown, or "" for an image that
        is not a file, or options it has no flag for."""
        if self._path is None or "mask" in dict(self._non_default(keywords)):
            return ""
        stem = os.path.splitext(os.path.basename(self._path))[0]
        words = ["edges", self._path, "-o", f"{stem}-edges.png"]
        if low is not None and high is not None:
            words += ["--low", _number(low), "--high", _number(high)]
        if times is not None and times != 1:
            words += ["--blur", str(times)]
        flagged = {o.name for o in described(EdgeOptions) if o.option.flag is not None}
        for name, value in self._non_default(keywords):
            if name == "colour":
                continue
            if name not in flagged:
                if name == "threads":
                    continue  # the map does not depend on it
                return ""
            flag = "--" + name.replace("_", "-")
            if isinstance(value, bool):
                words.append(flag if value else "--no-" + name.replace("_", "-"))
            elif isinstance(value, float):
                words += [flag, _number(value)]
            else:
                words += [flag, str(value)]
        if self._colour:
            # The command reads a file in grey unless told a colour mode;
            # the road's own default is "strongest".
            words += ["--colour", keywords.get("colour") or "strongest"]
        return f"python -m {_prog()} " + shlex.join(words)


def _prog() -> str:
    from kalvexon._cli.errors import PROG

    return PROG


def _limits() -> tuple[float, float]:
    from kalvexon import _native

    return float(_native.MIN_SIGMA), float(_native.MAX_SIGMA)


def _escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _control(option: Described, value: object) -> ipywidgets.ValueWidget | None:
    """The control of one of the road's options, from its description: a
    checkbox for a bool, buttons for a choice of words (with "default" for
    None), none for the rest."""
    tip = option.option.flag.help.split(":")[0] if option.option.flag is not None else option.name
    if option.annotation == "bool":
        return ipywidgets.Checkbox(value=bool(value), description=option.name, indent=False, tooltip=tip)
    allowed = choices(option.kind)
    if allowed is None:
        return None
    words: list[tuple[str, str | None]] = [(w, w) for w in allowed]
    if option.option.default is None or "None" in option.annotation.split(" | "):
        words.insert(0, ("default", None))
    if value not in [w[1] for w in words]:
        raise ValueError(f"tune: {option.name} must be one of {', '.join(allowed)}, got {value!r}")
    return ipywidgets.ToggleButtons(options=words, value=value, description=option.name, tooltips=[tip] * len(words))


def tune(image: Tensor | Buffer | PathArg, **options: Unpack[_TuneOptions]) -> Tuner:
    """A widget that finds the edges of `image` anew as its controls move.

    Sliders set ``low`` and ``high`` (or a checkbox leaves them automatic,
    the sliders showing the pair chosen), the blur (passes, or one Gaussian
    of a sigma), and a control of each other option of
    :func:`kalvexon.edges` that is a yes or no or a choice of words (thin,
    units...); a toggle lays the edges in red over the image. Below the map,
    the call of :func:`kalvexon.edges` and the ``python -m kalvexon edges``
    command line that give the map shown.

    Parameters
    ----------
    image : Tensor, array-like or path
        Anything :func:`kalvexon.edges` takes (a numpy array, grey or
        colour), or the path of an image file, read with
        :func:`kalvexon.read_image` (in colour, for a colour file).
    **options
        The starting settings, as :func:`kalvexon.edges` takes them:
        ``low``, ``high``, ``times``, ``sigma``, ``thin``, ``units``...;
        ``mask`` and ``threads`` are kept as given.

    Returns
    -------
    Tuner
        An ipywidgets.VBox: display it (the last line of a cell).
    """
    return Tuner(image, dict(options))


class _TuneOptions(EdgeOptions, total=False):
    low: float | None
    high: float | None
    times: int | None
