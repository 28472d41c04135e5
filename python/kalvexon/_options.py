"""The road's keyword options, each described once.

Each keyword option of the road functions (:func:`kalvexon.edges`,
:func:`kalvexon.contours`, :func:`kalvexon.thresholds`) is one key of a
TypedDict below: its type, and an :class:`Option` with its default, its
entry in the docstrings, whether an output directory's manifest records it
and, when the command line has it, its :class:`Flag`. The type checkers
read the TypedDicts through ``**options: Unpack[...]``; from the same keys
:func:`road_function` gives each function its signature (for ``help``,
``inspect`` and the one-line TypeError), its docstring's entries and its
defaults, and the command line its flags and the modes each goes with.
The native road reads the dict of options by the same names.
"""

import functools
import types
import typing
from collections.abc import Buffer, Callable, Iterator
from typing import TYPE_CHECKING, Annotated, Literal

if TYPE_CHECKING:
    from typing import TypedDict as _Options
else:

    class _Options:
        """The base of the tables at run time: a plain class, whose own
        annotations are its options. Making a TypedDict costs an import of
        annotationlib, enum and ast (about 4 ms) that the first call of the
        road would pay; the type checkers see a TypedDict."""

        def __init_subclass__(cls, total: bool = True) -> None:
            pass


# What thresholds measure: see edges.
type Units = Literal["relative", "absolute"]

# How a colour image's channels make one gradient: see edges ("gray" is
# "grey" as it is spelt).
type ColourMode = Literal["grey", "gray", "strongest", "tensor"]

# What the road sees beyond the image's frame: see edges.
type BorderMode = Literal["reflect", "nearest", "constant", "none"]


class Flag:
    """The command line's flag of an option: ``--NAME`` (with ``--no-NAME``
    for a bool), its help, and the ways of running ``edges`` it goes with
    ("single", "stream", "out-dir"; None: every way), and the other
    spellings it takes (``--color``). Its type, choices and default are the
    option's own."""

    __slots__ = ("help", "metavar", "modes", "aliases")

    def __init__(
        self,
        help: str,
        metavar: str | None = None,
        modes: frozenset[str] | None = None,
        aliases: tuple[str, ...] = (),
    ) -> None:
        self.help = help
        self.metavar = metavar
        self.modes = modes
        self.aliases = aliases


class Option:
    """An option's default, its docstring entry (the type line and the
    paragraph under it) in the docstring of ``home``, whether a manifest
    records it, and its flag."""

    __slots__ = ("default", "doc", "home", "recorded", "flag")

    def __init__(
        self, default: object, doc: str, home: str = "edges", recorded: bool = False, flag: Flag | None = None
    ) -> None:
        self.default = default
        self.doc = doc
        self.home = home
        self.recorded = recorded
        self.flag = flag


# The options that concern an image's pixels rather than its blur, shared
# by every road function and noise.
_Colour = Annotated[
    ColourMode | None,
    Option(
        None,
        """{"strongest", "tensor", "grey", "gray"} or None, optional
    How the channels of a colour image make one gradient; a grey image
    has one way. "strongest" (None, the default): at each pixel the
    gradient of the channel where it is largest, as OpenCV's Canny
    takes a colour image, so that a boundary between two colours of the
    same brightness is an edge. "tensor": the colour structure tensor,
    whose largest eigenvalue gives the magnitude (the root mean square
    of the channels' gradients across the edge) and its eigenvector the
    direction. "grey" (or "gray"): the luma, ``0.299 R + 0.587 G +
    0.114 B`` in float32, then the grey road. Automatic thresholds take
    the noise of the noisiest channel ("strongest") or the root mean
    square of the channels' ("tensor"), the noise :func:`noise` gives in
    the same mode. In absolute units all three are in grey levels of 8
    bits. docs/quality.md compares them: with automatic thresholds
    "strongest" scores best.""",
        recorded=True,
        flag=Flag(
            "read a colour IMAGE in colour and find its edges as kalvexon.edges(colour=MODE) does: grey (or "
            "gray), the luma's; strongest, at each pixel the gradient of the channel where it is largest; tensor, "
            "the colour structure tensor's. A grey IMAGE is read as it is; default: read in grey",
            modes=None,
            aliases=("--color",),
        ),
    ),
]
_Threads = Annotated[
    int | None,
    Option(
        None,
        """int or None, optional
    Most threads the call may use, at least 1; None (the default) uses
    every core. The result does not depend on it.""",
    ),
]


class NoiseOptions(_Options, total=False):
    """The options of :func:`kalvexon.noise`."""

    colour: _Colour
    threads: _Threads


class ImageOptions(_Options, total=False):
    """The options of every road function."""

    sigma: Annotated[
        float | None,
        Option(
            None,
            """float or None, optional
    One Gaussian blur of this sigma, from 0.5 to 10, instead of the
    passes; it trims ``ceil(3 * sigma)`` pixels from every border. Not
    with ``times``.""",
            recorded=True,
            flag=Flag(
                "one Gaussian blur of this sigma ({MIN_SIGMA:g} to {MAX_SIGMA:g}) instead of the --blur passes",
                metavar="S",
            ),
        ),
    ]
    units: Annotated[
        Units,
        Option(
            "relative",
            """{"relative", "absolute"}, optional
    What ``low`` and ``high`` measure. "relative" (the default): the
    gradient magnitude scaled so that the image's strongest is 255, as
    the single steps scale it; the same numbers mean a different
    gradient on every image. "absolute": the Sobel magnitude of the
    blurred image in grey levels of 8 bits, whatever the pixel type
    (uint16 pixels are divided by 257, floats, taken as 0 to 1, times
    255), so the same numbers mean the same gradient on every image and
    the same picture as uint8, uint16 or float gives the same map. A
    step of 100 levels peaks at 218 after one blur pass and at 150 at
    sigma 2: the scale of the thresholds OpenCV's Canny (with its L2
    gradient) takes for an 8-bit image.""",
            recorded=True,
            flag=Flag(
                "what L and H measure: relative, 0 to 255 of each image's strongest gradient (the default), or "
                "absolute, the gradient in grey levels of 8 bits whatever the pixel type, the same on every image"
            ),
        ),
    ]
    colour: _Colour
    border: Annotated[
        BorderMode,
        Option(
            "reflect",
            """{"reflect", "nearest", "constant", "none"}, optional
    What the blur, the gradient and the suppression see beyond the
    image's frame, so that edges reach it: "reflect" (the default) the
    image reflected about its edge pixels (``... 2 1 | 0 1 2 ...``, as
    OpenCV's default border and numpy's ``mode="reflect"``), "nearest"
    its edge pixels repeated, "constant" zeros. The tracking runs on the
    frame alone, and the scale, the automatic thresholds and the noise
    come from the frame's own gradients and pixels. "none": nothing
    beyond the frame, so the map is 0 within the margin of it, where
    the blur and the gradient would read outside. ``pad=False`` gives
    the single steps' map, which reads nothing beyond the frame,
    whatever the border.""",
            recorded=True,
            flag=Flag(
                "what the blur, the gradient and the suppression see beyond the image's frame, so that edges reach "
                "it: reflect, the image reflected about its edge pixels (the default); nearest, its edge pixels "
                "repeated; constant, zeros; none, nothing: no edges within the margin of the frame"
            ),
        ),
    ]
    mask: Annotated[
        Buffer | None,
        Option(
            None,
            """array-like of bool or None, optional
    The region to find edges in: a 2-D array of bools (or of uint8,
    nonzero inside) of the image's rows and columns, in any layout.
    A pixel can be an edge only where the pixels its gradient and its
    suppression read, within ``margin + 1`` of it, are all inside, so
    the mask's own border makes no edge; the scale and the automatic
    thresholds come from the region alone. An all-true mask gives the
    map of none, and a rectangle the map of the image cut to it, in
    place. Outside, the map is 0.""",
            flag=Flag(
                "an image of the IMAGE's size whose nonzero pixels are the inside: edges only there, none along "
                "the mask's own border; with --out-dir, one mask for every image, and an image of another size "
                "fails",
                metavar="FILE",
                modes=frozenset({"single", "out-dir"}),
            ),
        ),
    ]
    threads: _Threads


class EdgeOptions(ImageOptions, total=False):
    """The options of :func:`kalvexon.edges`."""

    thin: Annotated[
        bool,
        Option(
            True,
            """bool, optional
    True (the default): keep a pixel only where it is the largest along
    its gradient direction, which leaves contours one pixel wide. False:
    a pixel that is the largest along any of the four lines through it
    stays, as ``non_max_suppression`` keeps it.""",
            recorded=True,
            flag=Flag(
                "suppress along the gradient direction: contours one pixel wide (the default); --no-thin keeps a "
                "pixel that is the largest along any of four lines, as the single steps do"
            ),
        ),
    ]
    pad: Annotated[
        bool,
        Option(
            True,
            """bool, optional
    True (the default): a map of the image's shape, each edge at its
    place in the image, with zeros in the border the road trims. False:
    the map of the single steps, without that border.""",
            recorded=True,
            flag=Flag(
                "write the edges at their places in an image of the input's size, black in the trimmed border "
                "(the default); --no-pad writes the single steps' map, without that border"
            ),
        ),
    ]


class ContourOptions(ImageOptions, total=False):
    """The options of :func:`kalvexon.contours`."""

    refine: Annotated[
        bool,
        Option(
            True,
            """bool, optional
    True (the default): the corrections above. False: the plain
    parabola along the gradient line.""",
            home="contours",
        ),
    ]


class ThresholdOptions(ImageOptions, total=False):
    """The options of :func:`kalvexon.thresholds`."""

    quantile: Annotated[
        float | None,
        Option(
            None,
            """float or None, optional
    From 0 to 1; None is the default, 1, the strongest gradient
    (``kalvexon._native.AUTO_QUANTILE``).""",
            home="thresholds",
        ),
    ]
    share: Annotated[
        float | None,
        Option(
            None,
            """float or None, optional
    From 0 to 1; None is the default, 0.1
    (``kalvexon._native.AUTO_SHARE``). ``share=0`` leaves the noise
    alone to decide.""",
            home="thresholds",
        ),
    ]
    ratio: Annotated[
        float | None,
        Option(
            None,
            """float or None, optional
    From 0 to 1; None is the default, 0.55
    (``kalvexon._native.AUTO_RATIO``).""",
            home="thresholds",
        ),
    ]
    noise_factor: Annotated[
        float | None,
        Option(
            None,
            """float or None, optional
    At least 0; None is the default, 5
    (``kalvexon._native.AUTO_NOISE_FACTOR``). 0 leaves the quantile
    alone to decide.""",
            home="thresholds",
        ),
    ]


class Described:
    """One option of a TypedDict above: its name, its type (as the code
    spells it) and its Option."""

    __slots__ = ("name", "annotation", "kind", "option")

    def __init__(self, name: str, annotation: str, kind: object, option: Option) -> None:
        self.name = name
        self.annotation = annotation
        self.kind = kind
        self.option = option


def spelled(kind: object) -> str:
    """A type as the code spells it: ``float | None``, ``Units``."""
    if kind is type(None):
        return "None"
    args = typing.get_args(kind)
    if typing.get_origin(kind) in (typing.Union, types.UnionType):
        return " | ".join(spelled(a) for a in args)
    return str(getattr(kind, "__name__", kind))


@functools.cache
def described(options: type) -> tuple[Described, ...]:
    """The options of one of the TypedDicts above, in the order of their
    declaration, the inherited first."""
    out: list[Described] = []
    for table in reversed(options.__mro__):
        if table is object or table.__name__ == "_Options" or table.__name__ == "dict":
            continue
        # Each class's own annotations, evaluated here (none is a string).
        for name, hint in table.__annotations__.items():
            kind, option = typing.get_args(hint)[0], typing.get_args(hint)[1]
            assert isinstance(option, Option), name
            out.append(Described(name, spelled(kind), kind, option))
    return tuple(out)


def choices(kind: object) -> tuple[str, ...] | None:
    """The strings a Literal (or an alias of one, or one or None) allows."""
    for part in typing.get_args(kind) or (kind,):
        value = getattr(part, "__value__", part)
        if typing.get_origin(value) is Literal:
            return tuple(str(v) for v in typing.get_args(value))
    return None


def _entries(routine: str, options: type) -> str:
    """The docstring entries of `options` for `routine`'s docstring: in
    full where `routine` is their home, else named as those of their home."""
    lines: list[str] = []
    elsewhere: dict[str, list[str]] = {}
    for d in described(options):
        if d.option.home == routine:
            lines.append(f"{d.name} : {d.option.doc}")
        else:
            elsewhere.setdefault(d.option.home, []).append(d.name)
    named = [f"{', '.join(names)}\n    As for :func:`{home}`." for home, names in elsewhere.items()]
    return "\n".join(named + lines)


# The line of a docstring that road_function fills with the entries.
_ENTRIES = "{road options}"


def road_function[F: Callable[..., object]](options: type) -> Callable[[F], F]:
    """A road function whose ``**options`` are those of the TypedDict
    `options`, made a function whose keyword parameters they are: it has
    their defaults, their annotations and their docstring entries, Python
    refuses a name it does not take, and it calls `func` with every option,
    given or at its default. Like a dataclass's ``__init__``, it is written
    out and compiled once, so a call costs what a call of the function
    written by hand would, and nothing is imported for its signature."""

    def wrap(written: F) -> F:
        func = typing.cast(types.FunctionType, written)
        code = func.__code__
        count, keywords = code.co_argcount, code.co_kwonlyargcount
        positional = code.co_varnames[:count]
        own = code.co_varnames[count : count + keywords]
        defaults: tuple[object, ...] = func.__defaults__ or ()
        values: dict[str, object] = {"_func": func}
        words: list[str] = []
        for k, name in enumerate(positional):
            at = k - (count - len(defaults))
            if at >= 0:
                values[f"_d_{name}"] = defaults[at]
            words.append(f"{name}=_d_{name}" if at >= 0 else name)
        words.append("*")
        table = described(options)
        kw_defaults = dict(func.__kwdefaults__ or {})
        kw_defaults.update((d.name, d.option.default) for d in table)
        names = [*own, *(d.name for d in table)]
        for name in names:
            values[f"_d_{name}"] = kw_defaults[name]
            words.append(f"{name}=_d_{name}" if name in kw_defaults else name)
        passed = ", ".join([*positional, *(f"{n}={n}" for n in names)])
        source = f"def {func.__name__}({', '.join(words)}):\n    return _func({passed})\n"
        # Named as a file of the package's own directory, so that a warning
        # skipping the package's frames skips this one too.
        where = code.co_filename.rpartition("/")[0] + f"/<keywords of {func.__name__}>"
        exec(compile(source, where, "exec"), values)
        made = typing.cast(types.FunctionType, values[func.__name__])
        annotations = dict(func.__annotations__)
        annotations.pop("options", None)
        returned = annotations.pop("return", None)
        annotations.update((d.name, d.annotation) for d in table)
        if returned is not None:
            annotations["return"] = returned
        made.__annotations__ = annotations
        made.__module__ = func.__module__
        made.__qualname__ = func.__qualname__
        doc = func.__doc__ or ""
        if _ENTRIES in doc:
            # The marker's own indent (the compiler strips the common one).
            start = doc.rindex("\n", 0, doc.index(_ENTRIES)) + 1
            indent = doc[start : doc.index(_ENTRIES)]
            entries = "\n".join(
                indent + line if line else line for line in _entries(func.__name__, options).splitlines()
            )
            doc = doc.replace(indent + _ENTRIES, entries)
        made.__doc__ = doc
        return typing.cast(F, made)

    return wrap


def flags() -> Iterator[Described]:
    """The options the command line has a flag for, those of edges."""
    return (d for d in described(EdgeOptions) if d.option.flag is not None)


def recorded() -> Iterator[Described]:
    """The options an output directory's manifest records, those of edges."""
    return (d for d in described(EdgeOptions) if d.option.recorded)
