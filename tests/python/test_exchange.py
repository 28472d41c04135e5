"""Tensors and NumPy arrays: kalvexon.view lends a tensor's memory through the
buffer protocol and DLPack, kalvexon.from_array copies any buffer into a new
tensor."""

import array
import ctypes
import gc
import re
import sys

import numpy as np
import pytest
from helpers import values

import _kalvexon as kx

import kalvexon

# --- DLPack as a consumer reads it: the C layout, through ctypes -----------


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


class DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [
        ("major", ctypes.c_uint32),
        ("minor", ctypes.c_uint32),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
        ("flags", ctypes.c_uint64),
        ("dl_tensor", DLTensor),
    ]


_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
IS_COPIED = 2


def capsule_name(capsule) -> str:
    return re.fullmatch(r'<capsule object "([a-z_]+)" at 0x[0-9a-f]+>', repr(capsule)).group(1)


def managed(capsule):
    """The DLManagedTensor(Versioned) of an unconsumed capsule."""
    name = capsule_name(capsule)
    kind = DLManagedTensorVersioned if name == "dltensor_versioned" else DLManagedTensor
    return kind.from_address(_get_pointer(capsule, name.encode()))


class Producer:
    """Hands one given capsule to np.from_dlpack, whatever it asks for."""

    def __init__(self, capsule):
        self.capsule = capsule

    def __dlpack__(self, **kwargs):
        return self.capsule

    def __dlpack_device__(self):
        return (1, 0)


def bits(a: np.ndarray) -> np.ndarray:
    """The elements of a float32 array as integers: equal exactly when the
    arrays hold the same bits, -0.0 and NaN payloads included."""
    assert a.dtype == np.float32
    return np.ascontiguousarray(a).view(np.uint32)


@pytest.fixture
def grid():
    """A 3 x 4 tensor whose elements all differ, made without from_array."""
    return kx.from_list([[r * 10.0 + c + 0.5 for c in range(4)] for r in range(3)])


# --- view ------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda: kx.scalar(2.5),
        lambda: kx.from_list([1.5, -2.0, 0.1]),
        lambda: kx.from_list([[r * 10.0 + c for c in range(4)] for r in range(3)]),
        lambda: kx.Tensor(2, 3, 4),
    ],
    ids=["rank 0", "rank 1", "rank 2", "rank 3"],
)
def test_view_exposes_the_tensor_as_a_float32_buffer(make):
    t = make()
    m = memoryview(kalvexon.view(t))
    shape = tuple(t.dims)
    assert (m.format, m.itemsize, m.shape, m.readonly) == ("f", 4, shape, False)
    assert m.strides == tuple(4 * int(np.prod(shape[k + 1 :])) for k in range(len(shape)))
    a = np.asarray(kalvexon.view(t))
    assert a.dtype == np.float32 and a.shape == shape and a.flags.c_contiguous
    assert a.tolist() == values(t)


def test_writes_go_both_ways(grid):
    a = np.asarray(kalvexon.view(grid))
    d = np.from_dlpack(kalvexon.view(grid))
    a[1, 2] = -7.25
    assert grid.get(1, 2) == -7.25
    grid.set(2, 3, 99.0)
    assert a[2, 3] == 99.0 and d[2, 3] == 99.0
    d[0, 0] = 3.0
    assert grid.get(0, 0) == 3.0
    assert np.shares_memory(a, d)


def _churn():
    """Frees and reuses memory, so that a dangling array would read other data."""
    for _ in range(20):
        junk = [kx.Tensor(3, 4) for _ in range(50)]
        for j in junk:
            j.set(0, 0, -1.0)
    gc.collect()


@pytest.mark.parametrize(
    "lend",
    [
        lambda t: np.asarray(kalvexon.view(t)),
        lambda t: np.from_dlpack(kalvexon.view(t)),
        lambda t: np.from_dlpack(Producer(kalvexon.view(t).__dlpack__())),
        lambda t: np.from_dlpack(Producer(kalvexon.view(t).__dlpack__(max_version=(1, 0)))),
        lambda t: memoryview(kalvexon.view(t)),
    ],
    ids=["buffer", "from_dlpack", "legacy capsule", "versioned capsule", "memoryview"],
)
def test_an_array_outlives_its_tensor_and_view(lend):
    t = kx.from_list([[r * 10.0 + c + 0.5 for c in range(4)] for r in range(3)])
    expected = values(t)
    a = lend(t)
    del t
    gc.collect()
    _churn()
    assert np.asarray(a).tolist() == expected


def test_view_keeps_the_tensor(grid):
    v = kalvexon.view(grid)
    assert v.tensor is grid


@pytest.mark.parametrize(
    "max_version, name",
    [
        (None, "dltensor"),
        ((0, 8), "dltensor"),
        ((1, 0), "dltensor_versioned"),
        ((1, 3), "dltensor_versioned"),
        ((2, 0), "dltensor_versioned"),
    ],
)
@pytest.mark.parametrize("copy", [None, False, True])
def test_dlpack_capsule_layout(grid, max_version, name, copy):
    v = kalvexon.view(grid)
    capsule = v.__dlpack__(max_version=max_version, copy=copy)
    assert capsule_name(capsule) == name
    m = managed(capsule)
    if name == "dltensor_versioned":
        assert (m.major, m.minor) == (1, 0)
        assert m.flags == (IS_COPIED if copy else 0)
    d = m.dl_tensor
    assert (d.device.device_type, d.device.device_id) == (1, 0)
    assert (d.dtype.code, d.dtype.bits, d.dtype.lanes) == (2, 32, 1)
    assert d.ndim == 2 and d.byte_offset == 0
    assert [d.shape[k] for k in range(2)] == [3, 4]
    assert [d.strides[k] for k in range(2)] == [4, 1]
    lent = np.asarray(v).ctypes.data
    assert (d.data != lent) if copy else (d.data == lent)


def test_dlpack_of_a_scalar():
    s = kx.scalar(-0.5)
    d = managed(kalvexon.view(s).__dlpack__(max_version=(1, 0))).dl_tensor
    assert d.ndim == 0
    a = np.from_dlpack(kalvexon.view(s))
    assert a.shape == () and a == -0.5


@pytest.mark.parametrize("max_version", [None, (1, 0)])
def test_dlpack_copy_is_independent(grid, max_version):
    v = kalvexon.view(grid)
    c = np.from_dlpack(Producer(v.__dlpack__(copy=True, max_version=max_version)))
    np.testing.assert_array_equal(c, np.asarray(v))
    # NumPy marks arrays of legacy capsules read-only; write around that.
    ctypes.memset(c.ctypes.data, 0xFF, c.nbytes)
    assert grid.get(1, 1) == 11.5
    grid.set(0, 1, 5.0)
    assert np.isnan(c[0, 1])


@pytest.mark.parametrize("max_version", [None, (1, 0)])
@pytest.mark.parametrize("copy", [None, True])
def test_capsules_give_back_their_reference(grid, max_version, copy):
    """Unconsumed capsules release the tensor when they die, consumed ones
    when the consumer calls the deleter, never twice."""
    v = kalvexon.view(grid)
    base = sys.getrefcount(grid)
    capsules = [v.__dlpack__(max_version=max_version, copy=copy) for _ in range(10)]
    assert sys.getrefcount(grid) == base + (0 if copy else 10)
    arrays = [np.from_dlpack(Producer(c)) for c in capsules[:5]]
    assert [capsule_name(c).startswith("used_") for c in capsules] == [True] * 5 + [False] * 5
    del capsules
    gc.collect()
    assert sys.getrefcount(grid) == base + (0 if copy else 5)
    del arrays
    gc.collect()
    assert sys.getrefcount(grid) == base


def test_dlpack_device(grid):
    assert kalvexon.view(grid).__dlpack_device__() == (1, 0)
    assert kalvexon.view(grid).__dlpack__(dl_device=(1, 0)) is not None


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"dl_device": (2, 0)}, BufferError, "cannot be exported to (2, 0)"),
        ({"dl_device": (1, 1)}, BufferError, "cannot be exported to (1, 1)"),
        ({"dl_device": "cpu"}, TypeError, "dl_device must be"),
        ({"stream": 0}, BufferError, "stream"),
        ({"stream": -1}, BufferError, "stream"),
        ({"max_version": 1}, TypeError, "max_version must be"),
        ({"max_version": (1, 0, 0)}, TypeError, "max_version must be"),
        ({"max_version": ("1", "0")}, TypeError, "max_version must be"),
        ({"copy": 1}, TypeError, "incompatible function arguments"),
    ],
    ids=repr,
)
def test_dlpack_refuses(grid, kwargs, error, message):
    with pytest.raises(error) as e:
        kalvexon.view(grid).__dlpack__(**kwargs)
    assert message in str(e.value)


def test_dlpack_arguments_are_keyword_only(grid):
    with pytest.raises(TypeError):
        kalvexon.view(grid).__dlpack__(None)


@pytest.mark.parametrize(
    "obj, error, message",
    [
        (kx.Tensor.__new__(kx.Tensor), ValueError, "view: the tensor is null"),
        (np.zeros(3, np.float32), TypeError, "view: tensor must be a Tensor, not ndarray"),
        (None, TypeError, "view: tensor must be a Tensor, not None"),
    ],
    ids=["null tensor", "array", "None"],
)
def test_view_refuses(obj, error, message):
    with pytest.raises(error) as e:
        kalvexon.view(obj)
    assert message in str(e.value)


def test_a_view_is_made_by_view_alone():
    with pytest.raises(TypeError):
        kalvexon.TensorView()


# --- from_array ------------------------------------------------------------

RNG = np.random.default_rng(20240611)


def _float64_sample(shape):
    a = RNG.normal(scale=1e3, size=shape)
    flat = a.reshape(-1)
    special = [
        np.nan,
        -np.inf,
        np.inf,
        -0.0,
        0.1,  # rounds
        1e-46,  # underflows to zero
        -7e-46,  # rounds to the smallest subnormal
        3.5e38,  # overflows to inf
        16777217.0,  # a tie, to even
        np.array(0x7FF8000000000123, np.uint64).view(np.float64),  # NaN with a payload
        np.array(0xFFF0000000000001, np.uint64).view(np.float64),  # signalling NaN
    ]
    flat[: min(len(special), flat.size)] = special[: flat.size]
    return a


def _float32_sample(shape):
    a = RNG.normal(scale=1e3, size=shape).astype(np.float32)
    raw = a.reshape(-1).view(np.uint32)
    special = [0x7FC00000, 0x7F800001, 0xFFBFFFFF, 0x80000000, 0x00000001, 0x7F7FFFFF, 0xFF800000]
    raw[: min(len(special), raw.size)] = special[: raw.size]
    return a


SAMPLES = {
    "uint8": lambda shape: RNG.integers(0, 256, size=shape, dtype=np.uint8),
    "uint16": lambda shape: RNG.integers(0, 65536, size=shape, dtype=np.uint16),
    "float32": _float32_sample,
    "float64": _float64_sample,
}


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


LAYOUTS = {
    "rank 0": ((), lambda a: a),
    "rank 1": ((17,), lambda a: a),
    "C rank 2": ((9, 13), lambda a: a),
    "rank 3": ((4, 5, 6), lambda a: a),
    "Fortran rank 2": ((40, 70), np.asfortranarray),
    "Fortran rank 3": ((7, 5, 6), np.asfortranarray),
    "Fortran rank 4": ((3, 4, 5, 6), np.asfortranarray),
    "transposed": ((5, 6, 7), lambda a: a.transpose(2, 0, 1)),
    "strided rank 4": ((2, 5, 4, 7), lambda a: a[:, ::2, :, ::-3]),
    "negative strides": ((9, 13), lambda a: a[::-1, ::-2]),
    "sliced": ((10, 12, 3), lambda a: a[1:8:3, 2:, 1]),
    "read-only": ((6, 7), _read_only),
    "broadcast (zero strides)": ((5,), lambda a: np.broadcast_to(a, (3, 4, 5))),
    "unaligned ('=' format)": ((31,), lambda a: np.frombuffer(b"\0" + a.tobytes(), a.dtype, offset=1)),
    "empty": ((0, 3), lambda a: a),
    "rank 40": ((1,) * 40, lambda a: a),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", SAMPLES)
def test_from_array_matches_numpy_conversion(dtype, layout):
    shape, arrange = LAYOUTS[layout]
    a = arrange(SAMPLES[dtype](shape))
    assert a.dtype == dtype
    t = kalvexon.from_array(a)
    with np.errstate(over="ignore", invalid="ignore"):  # 3.5e38 becomes inf, a signalling NaN a quiet one
        expected = np.ascontiguousarray(a).astype(np.float32)
    assert type(t) is kx.Tensor
    assert (t.rank, t.dims) == (a.ndim, list(a.shape))
    got = np.asarray(kalvexon.view(t))
    assert got.shape == a.shape
    np.testing.assert_array_equal(bits(got), bits(expected))


def test_from_array_copies(grid):
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    t = kalvexon.from_array(a)
    a[0, 0] = 100.0
    assert t.get(0, 0) == 0.0
    assert not np.shares_memory(np.asarray(kalvexon.view(t)), a)


def _ctypes_array(ctype, items):
    return (ctype * len(items))(*items)


@pytest.mark.parametrize(
    "obj, dims, expected",
    [
        (b"\x00\x7f\xff", [3], [0.0, 127.0, 255.0]),
        (bytearray(b"\x05"), [1], [5.0]),
        (array.array("H", [0, 65535]), [2], [0.0, 65535.0]),
        (array.array("d", [0.1, -2.0]), [2], [np.float32(0.1), -2.0]),
        (
            memoryview(array.array("f", [1.5, 2.5, 3.5, 4.5])).cast("B").cast("@f", (2, 2)),
            [2, 2],
            [[1.5, 2.5], [3.5, 4.5]],
        ),
        (_ctypes_array(ctypes.c_float, [1.0, -1.0]), [2], [1.0, -1.0]),  # format '<f'
        (_ctypes_array(ctypes.c_uint16, [7, 8]), [2], [7.0, 8.0]),  # format '<H'
        (_ctypes_array(ctypes.c_double, [0.5]), [1], [0.5]),  # format '<d'
        (memoryview(b"\x01\x02\x03\x04\x05\x06")[::-2], [3], [6.0, 4.0, 2.0]),
        (np.float64(2.25), [], 2.25),
        (kalvexon.view(kx.from_list([[1.0, 2.0]])), [1, 2], [[1.0, 2.0]]),
    ],
    ids=[
        "bytes",
        "bytearray",
        "array H",
        "array d",
        "memoryview @f",
        "ctypes <f",
        "ctypes <H",
        "ctypes <d",
        "memoryview reversed",
        "numpy scalar",
        "a view",
    ],
)
def test_from_array_takes_any_buffer(obj, dims, expected):
    t = kalvexon.from_array(obj)
    assert t.dims == dims
    assert values(t) == expected


@pytest.mark.parametrize(
    "obj",
    [
        *(np.zeros(3, dtype) for dtype in ["i1", "i2", "u4", "i8", "u8", "f2", "c8", "?", ">u2", ">f4", ">f8"]),
        np.zeros(2, [("x", "f4"), ("y", "f4")]),
        _ctypes_array(ctypes.c_float.__ctype_be__, [1.0]),
        memoryview(bytes(8)).cast("Q"),
        memoryview(bytes(8)).cast("c"),
    ],
    ids=lambda obj: repr(memoryview(obj).format),
)
def test_from_array_refuses_other_formats(obj):
    """The neighbours of the four element types: other sizes, signed, bool,
    complex, records, the other byte order."""
    fmt = memoryview(obj).format
    with pytest.raises(TypeError) as e:
        kalvexon.from_array(obj)
    assert str(e.value) == (
        f"from_array: unsupported element format '{fmt}'; expected uint8 ('B'), uint16 ('H'), float32 ('f') or "
        "float64 ('d') in native byte order"
    )


@pytest.mark.parametrize(
    "obj, name",
    [
        ([1.0, 2.0], "list"),
        (None, "NoneType"),
        (3.5, "float"),
        ("abc", "str"),
        (kx.from_list([1.0]), "_kalvexon.Tensor"),
    ],
    ids=lambda x: x if isinstance(x, str) else None,
)
def test_from_array_refuses_objects_without_a_buffer(obj, name):
    with pytest.raises(TypeError) as e:
        kalvexon.from_array(obj)
    assert str(e.value) == (
        "from_array: expected an object with the buffer protocol (uint8, uint16, float32 or float64 elements), "
        f"got {name}"
    )


def _strided(shape):
    """A uint8 array of `shape` that takes no memory: every element is one byte."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape=shape, strides=(0,) * len(shape))


@pytest.mark.parametrize("shape", [(2**31,), (2**31 - 1, 2), (2**16, 2**16), (3, 2**40)], ids=repr)
def test_from_array_too_large_fails_as_the_constructors_do(shape):
    with pytest.raises(MemoryError) as made:
        kx.Tensor(2**16, 2**16)
    with pytest.raises(MemoryError) as e:
        kalvexon.from_array(_strided(shape))
    assert str(e.value) == str(made.value)


def test_from_array_of_a_large_zero_strided_array_within_limits():
    """Extents up to the limit are fine, whatever the strides."""
    t = kalvexon.from_array(_strided((3, 2**20)))
    assert t.dims == [3, 2**20] and t.get(2, 2**20 - 1) == 0.0


def test_a_view_in_a_reference_cycle_is_collected():
    """A tensor of a subclass holding its own view is a cycle; the collector
    frees it like any other."""
    import weakref

    class Holder(kalvexon.Tensor):
        pass

    t = Holder(300, 300)
    t.v = kalvexon.view(t)
    alive = weakref.ref(t)
    del t
    gc.collect()
    assert alive() is None
