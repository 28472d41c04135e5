"""Native functions of the kalvexon package: image reading and writing, the stage panel, the display check and the
exchange of tensors with other array libraries."""

from collections.abc import Buffer, Mapping, Sequence
from types import CapsuleType
from typing import Literal, NoReturn, SupportsIndex, SupportsInt, final, overload

from _kalvexon import Tensor

def imwrite(image: Tensor | Buffer, path: str | bytes | bytearray, *, two_level: bool = False) -> None: ...
def check_output(path: str | bytes | bytearray, *, writable: bool = False) -> None: ...

class ImagePixels:
    """Grayscale pixels of an image file, at the depth the file stores."""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...

@final
class ColourPixels:
    """Pixels of an image file in its own colours: rows x columns x 3 (RGB) for colour, rows x columns for gray."""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...

@overload
def read_image(path: str | bytes | bytearray, *, colour: Literal[False] = False) -> ImagePixels: ...
@overload
def read_image(path: str | bytes | bytearray, *, colour: bool) -> ImagePixels | ColourPixels: ...
@overload
def decode_image(data: Buffer, *, colour: Literal[False] = False) -> ImagePixels: ...
@overload
def decode_image(data: Buffer, *, colour: bool) -> ImagePixels | ColourPixels: ...
def has_image_signature(head: bytes) -> bool: ...
def encode_image(image: Tensor | Buffer, format: str | bytes | bytearray, *, two_level: bool = False) -> bytes: ...
def image_tensor(routine: str | bytes | bytearray, image: object) -> Tensor: ...
def check_image(path: str | bytes | bytearray) -> None: ...
def decode_failure(path: str | bytes | bytearray, message: str | bytes | bytearray) -> NoReturn: ...
def display_available() -> bool: ...
def stage_panel(images: Sequence[Tensor], labels: Sequence[str | bytes | bytearray]) -> Tensor: ...

class EdgeMap:
    """An edge map of bytes: 255 on edge pixels, 0 elsewhere."""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...

@final
class ContourValues:
    """One double per point of a Contour, read-only through the buffer protocol."""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...

@final
class Contour:
    """One edge as an ordered chain of points placed between pixel centres."""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def __len__(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def strength(self) -> memoryview: ...
    @property
    def direction(self) -> memoryview: ...

AUTO_QUANTILE: float
AUTO_SHARE: float
AUTO_RATIO: float
AUTO_NOISE_FACTOR: float
MIN_SIGMA: float
MAX_SIGMA: float

# The road's options by the names of the package's keyword arguments:
# low, high, times and those of kalvexon._options.
type Road = Mapping[str, object]

@overload
def edges(image: Tensor | Buffer, road: Road, *, with_thresholds: Literal[False] = False) -> Tensor | EdgeMap: ...
@overload
def edges(
    image: Tensor | Buffer, road: Road, *, with_thresholds: Literal[True]
) -> tuple[Tensor | EdgeMap, tuple[float, float]]: ...
def contours(image: Tensor | Buffer, road: Road) -> list[Contour]: ...
def contour_body(contours: Sequence[Contour], form: str) -> bytes: ...
def thresholds(image: Tensor | Buffer, road: Road) -> tuple[float, float]: ...
def noise(image: Tensor | Buffer, road: Road) -> float: ...
def has_finite_pixel(image: Tensor | Buffer) -> bool: ...
def largest_finite_pixel(
    image: Tensor | Buffer, threads: SupportsInt | SupportsIndex | None = None
) -> float | None: ...
def edges_file(
    src: str | bytes | bytearray,
    dst: str | bytes | bytearray,
    road: Road,
    *,
    overlay: str | bytes | bytearray | None = None,
    one_bit: bool = True,
) -> tuple[int, int, float, float, bool]: ...
def edges_image(
    image: ImagePixels | ColourPixels,
    dst: str | bytes | bytearray,
    road: Road,
    *,
    overlay: str | bytes | bytearray | None = None,
    one_bit: bool = True,
    grey: ImagePixels | None = None,
) -> tuple[int, int, float, float, bool]: ...
def write_overlay(
    image: Tensor | ImagePixels, edges: Tensor, offset: SupportsInt | SupportsIndex, path: str | bytes | bytearray
) -> None: ...
def check_settings(
    road: Road,
    *,
    rows: SupportsInt | SupportsIndex | None = None,
    cols: SupportsInt | SupportsIndex | None = None,
    routine: str = "edges",
    names: Mapping[str, str] = ...,
) -> tuple[int | None, int]: ...

@final
class TensorView:
    @property
    def tensor(self) -> Tensor: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __dlpack__(
        self,
        *,
        stream: None = None,
        max_version: tuple[int, int] | None = None,
        dl_device: tuple[int, int] | None = None,
        copy: bool | None = None,
    ) -> CapsuleType: ...
    def __dlpack_device__(self) -> tuple[int, int]: ...

def view(tensor: Tensor) -> TensorView: ...
def from_array(obj: Buffer) -> Tensor: ...

# The road over an image split into chunks (kalvexon.dask).
@final
class WindowStats:
    """What a window of an image adds to its scale and automatic thresholds."""

    def add(self, more: WindowStats) -> None: ...
    @property
    def largest(self) -> float: ...

def window_stats(
    window: Buffer,
    where: Sequence[int],
    low: float | None,
    high: float | None,
    times: int | None,
    threads: int | None,
    *,
    sigma: float | None = None,
    thin: bool = False,
    units: str = "relative",
    colour: str = "",
    mask: Buffer | None = None,
) -> WindowStats: ...
def combine_stats(
    stats: WindowStats,
    low: float | None,
    high: float | None,
    times: int | None,
    *,
    sigma: float | None = None,
    units: str = "relative",
    colour: str = "",
) -> tuple[float, float, float]: ...
def window_classes(
    window: Buffer,
    scale: float,
    low: float,
    high: float,
    times: int | None,
    threads: int | None,
    *,
    sigma: float | None = None,
    thin: bool = False,
    units: str = "relative",
    colour: str = "",
    mask: Buffer | None = None,
    where: Sequence[int] | None = None,
) -> bytes: ...
def side_regions(classes: Buffer, rows: int, cols: int, box: Sequence[int]) -> tuple[bytes, bytes, bytes]: ...
def join_regions(strong: Buffer, a: Buffer, b: Buffer) -> bytes: ...
def track_part(tracked: Buffer, rows: int, cols: int, seeds: Buffer) -> bytes: ...
def corner_band(framed: Buffer, rows: int, cols: int) -> bytes: ...
def settle_band(framed: Buffer, rows: int, cols: int, above: Buffer | None) -> tuple[bytes, bytes]: ...
