"""Tensors lent to NumPy and other array libraries."""

from __future__ import annotations

from typing import TYPE_CHECKING

from kalvexon._arguments import one_line_type_errors

if TYPE_CHECKING:
    from _kalvexon import Tensor

    from kalvexon._native import TensorView


@one_line_type_errors
def view(tensor: Tensor) -> TensorView:
    """Lend a Tensor's memory to NumPy and other array libraries, without a
    copy: ``kalvexon._native.view``, whose documentation tells the rest."""
    from kalvexon import _native

    return _native.view(tensor)
