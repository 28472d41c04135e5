"""Windows of the kalvexon package: the edge tuner."""

from collections.abc import Callable

def tune(
    src: str | bytes | bytearray,
    title: str,
    output: str | bytes | bytearray,
    on_save: Callable[[int, int, int, bool, str | None], object],
    on_update: Callable[[int, int, int, bool, float, float], object] | None = None,
) -> None: ...
