"""Native functions of the kalvexon package: image writing, the stage panel, the display check and the
exchange of tensors with other array libraries."""

from collections.abc import Buffer, Sequence
from types import CapsuleType
from typing import final

from _kalvexon import Tensor

def imwrite(tensor: Tensor, path: str | bytes | bytearray) -> None: ...
def display_available() -> bool: ...
def stage_panel(images: Sequence[Tensor], labels: Sequence[str | bytes | bytearray]) -> Tensor: ...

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
