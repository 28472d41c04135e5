"""The edges of an image file too large for memory, chunk by chunk: a TIFF
(tiled or striped) or a Zarr array in, a tiled TIFF or a Zarr array out.

The input is read a chunk at a time (tifffile's Zarr view of a TIFF, or the
Zarr array itself), :func:`kalvexon.dask.edges` finds the edges exactly, and
the map goes to a hidden Zarr array beside the output, chunk by chunk as the
chunks finish. A TIFF is then written from it a band of chunks at a time, in
tiles, to a hidden file; the finished output replaces the target by a rename,
so that the target holds the old output or the new one, whole. Memory holds
the chunks in flight and one band of the map, whatever the image's size.
"""

from __future__ import annotations

import contextlib
import functools
import os
import signal
import sys
import threading
import warnings
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any

from kalvexon import _replace

if TYPE_CHECKING:
    import dask.array as da
    from distributed import Client

# TIFFs of more pixels than this are streamed; smaller ones are read whole.
STREAM_ABOVE = 1 << 28
# The side of a chunk, unless --chunk says otherwise.
DEFAULT_CHUNK = 2048
# The side of a tile of a written TIFF.
TILE = 256
# What the road reads.
_DTYPES = ("uint8", "uint16", "float32", "float64")


class StreamError(Exception):
    """A file that cannot be streamed, in the command line's words."""


def is_zarr(path: str) -> bool:
    return os.path.basename(os.path.normpath(path)).lower().endswith(".zarr")


def is_tiff(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in (".tif", ".tiff")


def _quiet_zarr() -> Any:
    with warnings.catch_warnings():
        # Its checksum package says once that it has no free-threaded build;
        # only the checksums of sharded arrays use it.
        warnings.simplefilter("ignore", RuntimeWarning)
        import zarr

    return zarr


def tiff_pixels(path: str) -> int:
    """The pixels of the first image of a TIFF (rows x columns)."""
    import tifffile

    with tifffile.TiffFile(path) as tif:
        page = tif.pages.first
        return int(page.imagelength) * int(page.imagewidth)


def wants_stream(image: str, output: str, chunk: int | None) -> bool:
    """Whether the command line streams this job: a chunk size was given,
    either side is Zarr, or the input is a TIFF larger than STREAM_ABOVE."""
    if chunk is not None or is_zarr(image) or is_zarr(output):
        return True
    if is_tiff(image) and os.path.isfile(image):
        try:
            return tiff_pixels(image) > STREAM_ABOVE
        except Exception:  # noqa: BLE001 - not a TIFF tifffile reads: the usual reader says why
            return False
    return False


@functools.lru_cache(maxsize=8)
def _tiff_array(path: str) -> Any:
    import tifffile

    zarr = _quiet_zarr()
    store = tifffile.imread(path, aszarr=True, key=0)
    found = zarr.open(store, mode="r")
    # A pyramid is a group of levels: the first is the full image.
    return found if hasattr(found, "shape") else found["0"]


class _TiffRegions:
    """The first image of a TIFF as an array Dask reads by regions. It
    pickles as its absolute path, shape and type: the file is opened where a
    region is read (once a process), not where the graph is unpickled (a
    scheduler may not see the file at all)."""

    def __init__(self, path: str, shape: tuple[int, ...] | None = None, dtype: Any = None) -> None:
        self.path = os.path.abspath(path)
        if shape is None:
            array = _tiff_array(self.path)
            shape, dtype = tuple(int(n) for n in array.shape), array.dtype
        self.shape = shape
        self.dtype = dtype
        self.ndim = len(shape)

    def __getitem__(self, where: Any) -> Any:
        return _tiff_array(self.path)[where]

    def __reduce__(self) -> tuple[Any, ...]:
        return (_TiffRegions, (self.path, self.shape, self.dtype))


def open_image(path: str, chunk: int, reading: int = 0, *, colour: bool = False) -> da.Array:
    """The image of a TIFF or a Zarr array as a Dask array of chunk x chunk
    chunks; each ``reading`` has tasks of its own. With ``colour``, an image
    of rows x columns x 3 or 4 (red, green, blue and alpha, channels last)
    too, each chunk with every channel; without it such an image is
    refused, as a file road would read it in grey by another rule than the
    road's luma."""
    import dask.array as da

    try:
        if is_zarr(path):
            zarr = _quiet_zarr()
            found = zarr.open(os.path.abspath(path), mode="r")
            if not hasattr(found, "shape"):
                raise StreamError(f"{path}: a Zarr group, not an array (give the array's own path)")
            source: Any = found
        else:
            source = _TiffRegions(path)
    except StreamError:
        raise
    except FileNotFoundError:
        raise StreamError(f"{path}: no such file") from None
    except Exception as err:  # noqa: BLE001 - tifffile and zarr say why in many types
        raise StreamError(f"{path}: cannot be read as {'Zarr' if is_zarr(path) else 'TIFF'}: {err}") from None
    shape, dtype = tuple(source.shape), str(source.dtype)
    in_colour = len(shape) == 3 and shape[2] in (3, 4)
    if len(shape) != 2 and not (colour and in_colour):
        words = " x ".join(map(str, shape))
        if in_colour:
            raise StreamError(
                f"{path}: an image of shape {words}; a streamed image has one channel (rows x columns), or is "
                "read in colour with --colour MODE"
            )
        raise StreamError(
            f"{path}: an image of shape {words}; a streamed image has one channel (rows x columns)"
            + (", or three or four, channels last (rows x columns x 3 or 4)" if colour else "")
        )
    if dtype not in _DTYPES:
        raise StreamError(f"{path}: pixels of {dtype}; a streamed image has pixels of {', '.join(_DTYPES)}")
    import dask.base

    name = f"kalvexon-read-{reading}-{dask.base.tokenize(os.path.abspath(path), shape, dtype, chunk)}"
    chunks = (chunk, chunk, -1) if len(shape) == 3 else (chunk, chunk)
    array: da.Array = da.from_array(source, chunks=chunks, lock=False, asarray=True, fancy=False, name=name)
    return array


def return_freed_memory() -> None:
    """Has the C library give blocks of a megabyte and more back to the
    system when freed. glibc otherwise raises that threshold as large blocks
    are freed, and the chunks' buffers, freed by one thread and asked for by
    another, then stay in its arenas: a streamed run's resident memory grew
    by half again over its live data. For the command's own process only."""
    import ctypes
    import ctypes.util

    name = ctypes.util.find_library("c")
    if name is None or not sys.platform.startswith("linux"):
        return
    with contextlib.suppress(OSError, AttributeError):
        libc = ctypes.CDLL(name)
        m_mmap_threshold = -3
        libc.mallopt(m_mmap_threshold, 1 << 20)


@contextlib.contextmanager
def _whole() -> Iterator[None]:
    """Runs the block to its end, and only then what a Ctrl-C during it does
    (KeyboardInterrupt). zarr does its file work on a thread of its own: a
    KeyboardInterrupt while it makes a store would leave that thread writing
    the store's files after the caller has removed them."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[Any] = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: caught.append(frame))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught and callable(previous):
        previous(signal.SIGINT, caught[0])


def check_output(path: str) -> str | None:
    """What stops writing a streamed output at ``path``, or None."""
    if not (is_tiff(path) or is_zarr(path)):
        return f"-o {path}: a streamed image is written as TIFF (.tif, .tiff) or Zarr (.zarr)"
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return f"-o {path}: no such directory {os.path.dirname(path) or '.'}"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"-o {path}: the directory {os.path.dirname(path) or '.'} is not writable"
    if is_zarr(path):
        if os.path.exists(path) and not (
            os.path.isdir(path)
            and any(os.path.exists(os.path.join(path, n)) for n in ("zarr.json", ".zarray", ".zgroup"))
        ):
            return f"-o {path}: exists and is not a Zarr array; it is left alone"
    elif os.path.isdir(path):
        return f"-o {path}: is a directory"
    return None


def _regular(edges: da.Array, chunk: int) -> da.Array:
    """Chunks of chunk x chunk for the store (the unpadded map's are the
    input's shifted by the margin)."""
    if all(c[0] == chunk or len(c) == 1 for c in edges.chunks) and all(
        len(set(c[:-1])) <= 1 and c[-1] <= c[0] for c in edges.chunks
    ):
        return edges
    rechunked: da.Array = edges.rechunk((chunk, chunk))
    return rechunked


def tasks(edges: da.Array) -> int:
    """The tasks of computing ``edges`` and storing it, about: what a
    progress bar counts."""
    return len(edges.__dask_graph__()) + int(edges.npartitions)


def _compute(
    stored: Any,
    client: Client | None,
    on_task: Callable[[], None] | None,
    on_total: Callable[[int], None] | None,
    extra: Any,
) -> Any:
    """Runs the store and returns the value of ``extra`` (a Delayed);
    ``on_task`` hears of each task done, ``on_total`` of the number of
    tasks once known."""
    if client is not None:
        futures = client.compute([stored, extra])
        if on_total is not None:
            on_total(len(futures))
        if on_task is not None:
            from distributed import as_completed

            for _ in as_completed(futures):
                on_task()
        # A failed store fails the run, even when the thresholds came.
        futures[0].result()
        return futures[1].result()
    from dask.base import compute
    from dask.callbacks import Callback

    class Counted(Callback):
        def __init__(self) -> None:
            super().__init__()  # type: ignore[no-untyped-call]
            self.done = 0

        def _start_state(self, dsk: Any, state: Any) -> None:
            if on_total is not None:
                # Less the values the graph holds as they are: no task runs for them.
                on_total(len(dsk) - len(state["cache"]))

        def _posttask(self, key: Any, result: Any, dsk: Any, state: Any, worker_id: Any) -> None:
            self.done += 1
            if on_task is not None:
                on_task()

    counted = Counted()
    # A pool of this run's own: when the run stops (Ctrl-C, a failed task),
    # the tasks still running finish before the caller removes the store
    # they write into, rather than making its files again after it.
    from concurrent.futures import ThreadPoolExecutor

    from dask.system import CPU_COUNT

    pool = ThreadPoolExecutor(CPU_COUNT)
    try:
        with counted:
            value = compute(stored, extra, scheduler="threads", pool=pool)[1]
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    # Some entries of the graph are names of others, which run no task.
    if on_total is not None:
        on_total(counted.done)
    return value


def _tiles(band_rows: Iterator[Any], cols: int) -> Iterator[Any]:
    import numpy as np

    for band in band_rows:
        for y in range(0, band.shape[0], TILE):
            rows = band[y : y + TILE]
            for x in range(0, cols, TILE):
                tile = rows[:, x : x + TILE]
                if tile.shape != (TILE, TILE):
                    full = np.zeros((TILE, TILE), np.uint8)
                    full[: tile.shape[0], : tile.shape[1]] = tile
                    tile = full
                yield tile


def write_edges(
    edges: da.Array,
    output: str,
    chunk: int,
    *,
    extra: Any = None,
    client: Client | None = None,
    on_task: Callable[[], None] | None = None,
    on_total: Callable[[int], None] | None = None,
) -> Any:
    """Compute ``edges`` into ``output`` (TIFF or Zarr), which is replaced
    whole or left as it was; returns the value of ``extra`` (a Delayed
    computed with it)."""
    import dask.array as da
    import tifffile

    zarr = _quiet_zarr()
    # A TIFF is written a band of tiles at a time: its chunks are whole tiles.
    edges = _regular(edges, chunk if is_zarr(output) else max(TILE, chunk - chunk % TILE))
    rows, cols = (int(n) for n in edges.shape)
    store = _replace.hidden_name(os.path.abspath(output), _replace.ZARR_SUFFIX)
    made: list[str] = [store]
    try:
        with _whole():
            target = zarr.open_array(store, mode="w", shape=(rows, cols), chunks=edges.chunksize, dtype="uint8",
                                     fill_value=0)  # fmt: skip
        stored = da.store(edges, target, lock=False, compute=False)
        value = _compute(stored, client, on_task, on_total, extra)
        if is_zarr(output):
            _replace.replace_dir(store, output)
            made.remove(store)
            return value
        written = _replace.hidden_name(os.path.abspath(output))
        made.append(written)
        step = target.chunks[0]
        bands = (target[y : y + step] for y in range(0, rows, step))
        with tifffile.TiffWriter(written, bigtiff=rows * cols > (1 << 31)) as tif:
            tif.write(_tiles(bands, cols), shape=(rows, cols), dtype="uint8", tile=(TILE, TILE),
                      compression="zlib", photometric="minisblack")  # fmt: skip
        _replace.put_in_place(written, output)
        made.remove(written)
        return value
    finally:
        for path in made:
            _replace.remove(path)
