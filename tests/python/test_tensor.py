"""The Tensor class: constructors, properties, checked element access, text form."""

import pytest

import _kalvexon as kx

Tensor = kx.Tensor


def test_scalar_tensor():
    t = Tensor()
    assert (t.rank, t.length, t.dims) == (0, 1, [])
    assert t.get() == 0.0  # never uninitialised memory
    assert repr(t) == "tensor(0D)<f>:\n 0.000000"
    t.set(2.5)
    assert t.get() == 2.5


@pytest.mark.parametrize(
    "make, dims",
    [
        (lambda: Tensor(5), [5]),
        (lambda: Tensor(2, 3), [2, 3]),
        (lambda: Tensor(2, [2, 3]), [2, 3]),
        (lambda: Tensor(rank=2, dims=(2, 3)), [2, 3]),
        (lambda: Tensor(3, range(2, 5)), [2, 3, 4]),
        (lambda: Tensor(True, 2), [1, 2]),
        (lambda: Tensor(rank=2, dims=(x for x in [2, 3])), [2, 3]),  # conversion pass
    ],
)
def test_constructors(make, dims):
    t = make()
    assert t.dims == dims
    assert t.rank == len(dims)
    n = 1
    for d in dims:
        n *= d
    assert t.length == n
    assert repr(t).count("0.000000") == n  # zero-filled


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((2, [2]), {}, "Tensor(rank, dims): len(dims) must equal rank"),
        ((0, []), {}, "Incorrect type: only ints in explicit Tensor(int ... dims)"),
        ((-1, []), {}, "Tensor(rank, dims): rank must be >= 0"),
        ((-1, [0]), {}, "Tensor(rank, dims): rank must be >= 0"),
        ((1, [0]), {}, "Tensor(rank, dims): dims must be > 0"),
        ((2, [3, -1]), {}, "Tensor(rank, dims): dims must be > 0"),
        ((2, 0), {}, "Tensor(*dims): dims must be > 0"),
        ((2.0, 3), {}, "Tensor(*dims): all dims must be int"),
        ((2, [2, 3.5]), {}, "Tensor(*dims): all dims must be int"),
        ((2, (x for x in [2, 3])), {}, "Tensor(*dims): all dims must be int"),
        ((3, -1, 2.0), {}, "Tensor(*dims): dims must be > 0"),
    ],
)
def test_constructor_errors(args, kwargs, message):
    with pytest.raises(RuntimeError) as e:
        Tensor(*args, **kwargs)
    assert str(e.value) == message


def test_constructor_int_out_of_range_is_cast_error():
    with pytest.raises(RuntimeError, match="Unable to cast"):
        Tensor(2**40)


def test_constructor_unknown_keyword_is_type_error():
    with pytest.raises(TypeError):
        Tensor(shape=[2, 3])


@pytest.mark.parametrize("args", [(65536, 65536), (2, [65536, 65536]), (65536, 65536, 3), (46341, 46341)])
def test_regression_overflowing_shape_is_memory_error(args):
    """A shape whose element count does not fit 32 bits never yields a short buffer."""
    with pytest.raises(MemoryError):
        Tensor(*args)


@pytest.fixture
def t23():
    t = Tensor(2, 3)
    for i in range(2):
        for j in range(3):
            t.set(i, j, 10 * i + j)
    return t


def test_get_set_round_trip(t23):
    assert [t23.get(i, j) for i in range(2) for j in range(3)] == [0, 1, 2, 10, 11, 12]
    t23.set(0, 0, 0.1)
    assert t23.get(0, 0) == 0.10000000149011612  # single precision, widened
    t23.set(0, 0, 1)
    assert t23.get(0, 0) == 1.0
    assert t23.get(True, 0) == 10.0
    t23.set(1, 2, 1e300)
    assert t23.get(1, 2) == float("inf")


def test_rank3_flat_index():
    t = Tensor(2, 3, 4)
    t.set(1, 2, 3, 7.0)
    assert repr(t).split()[-1] == "7.000000"  # flat element 23 is the last
    assert t.get(1, 2, 3) == 7.0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.get(1), "Expected exactly 2 indices, got 1"),
        (lambda t: t.get(1, 2, 3), "Expected exactly 2 indices, got 3"),
        (lambda t: t.get(2, 0), "Index out of bounds at axis 0: idx=2, dim=2"),
        (lambda t: t.get(0, -1), "Index must be >= 0"),
        (lambda t: t.get(0, 1.0), "All indices must be int"),
        (lambda t: t.get(0, "1"), "All indices must be int"),
        (lambda t: t.get(5, 1.0), "Index out of bounds at axis 0: idx=5, dim=2"),
        (lambda t: t.set(0, 0), "Expected 2 indices + value, got 2"),
        (lambda t: t.set(0, 0, 0, 0), "Expected 2 indices + value, got 4"),
        (lambda t: t.set(0, 5, None), "Index out of bounds at axis 1: idx=5, dim=3"),
        (lambda t: t.set(-1, 9, 1.0), "Index must be >= 0"),
    ],
)
def test_index_errors(t23, call, message):
    before = repr(t23)
    with pytest.raises(RuntimeError) as e:
        call(t23)
    assert str(e.value) == message
    assert repr(t23) == before


def test_rank3_reports_lowest_failing_axis():
    t = Tensor(2, 3, 4)
    with pytest.raises(RuntimeError, match=r"^Index out of bounds at axis 1: idx=3, dim=3$"):
        t.get(1, 3, 9)


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.set(0, 0, None),
        lambda t: t.set(0, 0, "1.0"),
        lambda t: t.get(2**31, 0),
    ],
)
def test_cast_errors(t23, call):
    before = repr(t23)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        call(t23)
    assert repr(t23) == before


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.get(0), "Scalar tensor: use get() with no indices"),
        (lambda t: t.set(), "Scalar tensor: use set(value)"),
        (lambda t: t.set(1, 2), "Scalar tensor: use set(value)"),
    ],
)
def test_scalar_errors(call, message):
    with pytest.raises(RuntimeError) as e:
        call(Tensor())
    assert str(e.value) == message


@pytest.mark.parametrize("name", ["rank", "length", "dims"])
def test_properties_are_read_only(t23, name):
    with pytest.raises(AttributeError):
        setattr(t23, name, 1)
    assert t23.dims == [2, 3]


def test_dims_is_a_fresh_list(t23):
    d = t23.dims
    d.append(9)
    assert t23.dims == [2, 3]


def test_repr_examples():
    t = kx.from_list([[1, 2, 3], [4, 5, 6]])
    assert repr(t) == "tensor(2D)<f>:\n 1.000000 2.000000 3.000000\n 4.000000 5.000000 6.000000"
    c = Tensor(2, 2, 2)
    for i in range(8):
        c.set(i // 4, (i // 2) % 2, i % 2, i)
    assert repr(c) == (
        "tensor(3D)<f>:\n 0.000000 1.000000\n 2.000000 3.000000\n\n 4.000000 5.000000\n 6.000000 7.000000"
    )
    v = kx.from_list([-0.0, 3.4028234663852886e38])
    assert repr(v) == "tensor(1D)<f>:\n -0.000000 340282346638528859811704183484516925440.000000"


def test_subclass_is_accepted_where_tensor_is():
    class Mine(Tensor):
        pass

    m = Mine(2, 2)
    m.set(1, 1, 4.0)
    assert isinstance(m, Tensor) and m.get(1, 1) == 4.0
