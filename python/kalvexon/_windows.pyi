"""Windows of the kalvexon package: the edge tuner."""

from collections.abc import Buffer, Callable

def tune(
    src: str | bytes | bytearray,
    title: str,
    output: str | bytes | bytearray,
    on_save: Callable[[int | None, int | None, int, bool, str | None, str | None], object],
    on_update: Callable[[int | None, int | None, int, bool, float, float, str | None], object] | None = None,
    *,
    mask: Buffer | None = None,
    mask_output: str | bytes | bytearray | None = None,
) -> None: ...
