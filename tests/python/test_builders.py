"""scalar, from_list and make_tensor."""

import fractions
import math

import pytest
from helpers import swapping, values

import _kalvexon as kx


@pytest.mark.parametrize(
    "value, expected",
    [
        (2, 2.0),
        (True, 1.0),
        (1e300, math.inf),
        (fractions.Fraction(1, 4), 0.25),
        (0.1, 0.10000000149011612),
    ],
)
def test_scalar(value, expected):
    t = kx.scalar(value)
    assert (t.rank, t.dims) == (0, [])
    assert t.get() == expected


def test_scalar_keyword_and_refusals():
    assert kx.scalar(value=2).get() == 2.0
    for bad in ("2", None, 1j):
        with pytest.raises(TypeError):
            kx.scalar(bad)


@pytest.mark.parametrize(
    "data, dims, expected",
    [
        ([1, 2.5, True], [3], [1.0, 2.5, 1.0]),
        ((1, 2.5, True), [3], [1.0, 2.5, 1.0]),
        (range(3), [3], [0.0, 1.0, 2.0]),
        (b"ab", [2], [97.0, 98.0]),
        ([[1, 2, 3], (4, 5, 6)], [2, 3], [[1, 2, 3], [4, 5, 6]]),
        ([b"ab", b"cd"], [2, 2], [[97, 98], [99, 100]]),
        ([bytearray(b"\x00\xff")], [1, 2], [[0, 255]]),
        ([[2**200]], [1, 1], [[math.inf]]),
    ],
)
def test_from_list(data, dims, expected):
    t = kx.from_list(data)
    assert t.dims == dims
    assert values(t) == expected


@pytest.mark.parametrize(
    "data, message",
    [
        ([], "from_list: empty list"),
        (5, "from_list: expected a sequence"),
        (None, "from_list: expected a sequence"),
        ({0: 1}, "from_list: expected a sequence"),
        (iter([1, 2]), "from_list: expected a sequence"),
        ([[]], "from_list: empty row in 2D list"),
        ([[], [1]], "from_list: empty row in 2D list"),
        ([[1], []], "from_list: all rows must have same length"),
        ([[1, 2], [3]], "from_list: all rows must have same length"),
        ([[1, 2], 3], "from_list: expected list of lists"),
        ([[1, 2], [3, "x"], [4]], "from_list: all rows must have same length"),  # shape before values
    ],
)
def test_from_list_shape_errors(data, message):
    with pytest.raises(RuntimeError) as e:
        kx.from_list(data)
    assert str(e.value) == message


@pytest.mark.parametrize("data", [[1, [2, 3]], [[[1]]], "abc", [1, None], [[1, "2"]], [1j]])
def test_from_list_element_conversion_errors(data):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        kx.from_list(data)


class Boom(Exception):
    pass


class Seq:
    """A sequence whose length and items are scripted."""

    def __init__(self, items, length=None, fail_len=False, fail_at=None):
        self.items, self.length, self.fail_len, self.fail_at = items, length, fail_len, fail_at

    def __len__(self):
        if self.fail_len:
            raise Boom("len")
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        if i == self.fail_at:
            raise Boom(f"item {i}")
        return self.items[i]


@pytest.mark.parametrize(
    "data",
    [
        Seq([1, 2], fail_len=True),
        Seq([1, 2], fail_at=0),
        Seq([1, 2, 3], fail_at=2),
        Seq([[1, 2], Seq([3, 4], fail_len=True)]),
        Seq([[1, 2], Seq([3, 4], fail_at=1)]),
    ],
)
def test_python_errors_propagate_unchanged(data):
    with pytest.raises(Boom):
        kx.from_list(data)


def test_lying_length_is_caught_by_the_item_fetch():
    with pytest.raises(IndexError):
        kx.from_list(Seq([1, 2], length=5))


def test_row_replaced_between_passes():
    """A row that stops being a sequence after validation fails the fill pass."""
    with pytest.raises(TypeError, match=r"^Object of type 'int' is not an instance of 'sequence'$"):
        kx.from_list(swapping(lambda rows: rows.__setitem__(1, 7)))


def test_regression_overlong_sequence_is_refused_not_truncated():
    """A length beyond 32 bits must not wrap into a short tensor."""
    with pytest.raises(RuntimeError, match="longer than 2147483647"):
        kx.from_list(range(2**32 + 3))
    with pytest.raises(RuntimeError, match="longer than 2147483647"):
        kx.from_list([range(2**32 + 3)])


def test_regression_overflowing_rows_times_cols_is_memory_error():
    with pytest.raises(MemoryError):
        kx.from_list([range(2**16)] * 2**16)


def test_make_tensor_writes_to_fd1(capfd):
    assert kx.make_tensor() == 2
    out, _ = capfd.readouterr()
    assert out == "tensor(2D)<f>:\n" + " 0.000000 0.000000 0.000000\n" * 2
