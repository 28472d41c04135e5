"""The edge-detection functions as Python sees them: arguments, defaults,
checks, messages, the blur's progress lines on file descriptor 1, shapes and
the worked examples. Bit-exactness over many images is the C++ tests' job."""

import math

import pytest
from helpers import f32, values

import _kalvexon as kx

NAN = float("nan")
INF = float("inf")


def image(rows):
    return kx.from_list([list(map(float, r)) for r in rows])


def filled(n_rows, n_cols, value=0.0):
    return image([[value] * n_cols for _ in range(n_rows)])


def rank3(*dims):
    return kx.Tensor(*dims)


# --- gaussian_blur ----------------------------------------------------------


def test_blur_worked_examples():
    centre = filled(5, 5)
    centre.set(2, 2, 1.0)
    assert values(kx.gaussian_blur(centre)) == [[f32(15 / 159)]]
    # The 25 rounded weights add up to 1 - 2**-23, not 1.
    assert values(kx.gaussian_blur(filled(5, 5, 1.0))) == [[1 - 2**-23]]


@pytest.mark.parametrize(
    "shape, kwargs, out_dims, passes",
    [
        ((5, 5), {}, [1, 1], 1),
        ((4, 9), {"times": 1}, [0, 5], 1),
        ((13, 20), {"times": 3}, [1, 8], 3),
        ((9, 9), {"times": 2}, [1, 1], 2),
    ],
)
def test_blur_shapes_and_one_line_per_pass(capfd, shape, kwargs, out_dims, passes):
    out = kx.gaussian_blur(filled(*shape, 3.0), **kwargs)
    assert out.dims == out_dims
    assert capfd.readouterr().out == "gaussian_blur\n" * passes


def test_blur_keywords():
    a = kx.gaussian_blur(image=filled(9, 9, 2.0), times=2)
    b = kx.gaussian_blur(filled(9, 9, 2.0), 2)
    assert values(a) == values(b)


@pytest.mark.parametrize(
    "make, times, message, lines",
    [
        (lambda: filled(9, 9), 0, "gaussian_blur: times must be >= 1", 0),
        (lambda: filled(9, 9), -2, "gaussian_blur: times must be >= 1", 0),
        # Out of image in pass 3, after that pass's line.
        (lambda: filled(10, 10), 3, "conv: image is smaller than the kernel", 3),
        (lambda: filled(3, 30), 1, "conv: image is smaller than the kernel", 1),
        (lambda: kx.scalar(1.0), 1, "conv: must have rank 2", 1),
        (lambda: kx.from_list([1.0, 2.0, 3.0]), 2, "conv: must have rank 2", 1),
        (lambda: rank3(6, 6, 6), 1, "conv: must have rank 2", 1),
    ],
)
def test_blur_errors(capfd, make, times, message, lines):
    t = make()
    with pytest.raises(RuntimeError) as e:
        kx.gaussian_blur(t, times)
    assert str(e.value) == message
    assert capfd.readouterr().out == "gaussian_blur\n" * lines


@pytest.mark.parametrize("args", [(None,), (None, 1), (None, 0), ("x",)])
def test_blur_image_must_be_tensor(capfd, args):
    with pytest.raises(TypeError):
        kx.gaussian_blur(*args)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("times", [1.0, "2", 2**31])
def test_blur_times_must_be_int32(times):
    with pytest.raises(TypeError):
        kx.gaussian_blur(filled(9, 9), times)


# --- sobel_operator ---------------------------------------------------------


def test_sobel_worked_examples():
    ((a,),) = values(kx.sobel_operator(image([[1, 2, 3], [4, 5, 6], [7, 8, 9]])))
    assert a == f32(254.99998) and a != 255.0
    b = values(kx.sobel_operator(image([[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 8, 8], [0, 0, 8, 8]])))
    # Magnitudes sqrt(128), sqrt(640), sqrt(640), sqrt(1152) times 255 / sqrt(1152): rounding every
    # step to float32 leaves 85 and 85 * sqrt(5) each one ulp above their nearest floats.
    assert b[0] + b[1] == [f32(85.00001), f32(190.0658), f32(190.0658), 255.0]
    assert b[1][1] == 255.0


@pytest.mark.parametrize("shape, out_dims", [((3, 3), [1, 1]), ((2, 7), [0, 5]), ((7, 2), [5, 0]), ((6, 9), [4, 7])])
def test_sobel_shapes(shape, out_dims):
    assert kx.sobel_operator(filled(*shape, 1.0)).dims == out_dims


def test_sobel_zero_gradient_gives_zeros_not_nan():
    assert values(kx.sobel_operator(filled(5, 6, 42.0))) == [[0.0] * 4] * 3


def test_sobel_negated_image_same_result():
    rows = [[(i * 7 + j * 3) % 11 - 5 for j in range(6)] for i in range(5)]
    neg = [[-v for v in r] for r in rows]
    assert values(kx.sobel_operator(image(rows))) == values(kx.sobel_operator(image(neg)))


def test_sobel_zero_weight_times_infinity_is_nan():
    t = filled(3, 3)
    t.set(1, 1, INF)
    assert math.isnan(kx.sobel_operator(t).get(0, 0))


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: filled(1, 5), "conv: image is smaller than the kernel"),
        (lambda: filled(5, 1), "conv: image is smaller than the kernel"),
        (lambda: kx.scalar(3.0), "conv: must have rank 2"),
        (lambda: kx.from_list([1.0, 2.0, 3.0, 4.0]), "conv: must have rank 2"),
        (lambda: rank3(4, 4, 4), "conv: must have rank 2"),
    ],
)
def test_sobel_errors(make, message):
    with pytest.raises(RuntimeError) as e:
        kx.sobel_operator(make())
    assert str(e.value) == message


# --- non_max_suppression ----------------------------------------------------


@pytest.mark.parametrize(
    "rows, expected",
    [
        (
            [[1, 8, 9, 7], [7, 5, 6, 6], [4, 3, 4, 7], [0, 0, 0, 0]],
            [[0, 0, 0, 0], [0, 5, 6, 0], [0, 0, 0, 0], [0, 0, 0, 0]],
        ),
        (
            [[0, 5, 10, 5, 0], [0, 6, 10, 6, 0]] * 2 + [[0, 5, 10, 5, 0]],
            [[0] * 5, [0, 6, 10, 6, 0], [0, 0, 10, 0, 0], [0, 6, 10, 6, 0], [0] * 5],
        ),
        ([[-5, -5, -5], [-5, -1, -5], [-5, -5, -5]], [[0, 0, 0], [0, -1, 0], [0, 0, 0]]),
        ([[0, 0, 0], [0, NAN, 0], [0, 0, 0]], [[0, 0, 0]] * 3),
        ([[7] * 4] * 2, [[0] * 4] * 2),
    ],
)
def test_nms_examples(rows, expected):
    assert values(kx.non_max_suppression(image(rows))) == expected


# --- double_threshold and hysterisis ------------------------------------------


@pytest.mark.parametrize(
    "rows, low, high, expected",
    [
        ([[10, 60, 200], [49.5, 50, 255]], 50, 200, [[0, 50, 255], [0, 50, 255]]),
        ([[99, 100, 101]], 100, 100, [[0, 255, 255]]),
        ([[50, 150, 250]], 200, 100, [[0, 255, 255]]),
        ([[-1, 999, 1000]], -1, 1000, [[50, 50, 255]]),
        ([[NAN, 0, 7]], 0, NAN, [[0, 50, 50]]),
        ([[1e30, 3]], NAN, NAN, [[0, 0]]),
    ],
)
def test_double_threshold(rows, low, high, expected):
    assert values(kx.double_threshold(image(rows), low, high)) == expected
    assert values(kx.double_threshold(image=image(rows), low=low, high=high)) == expected


@pytest.mark.parametrize(
    "rows, low, high, expected",
    [
        (
            [[0, 80, 0, 0, 60], [0, 0, 90, 0, 0], [0, 250, 0, 70, 0]],
            50,
            200,
            [[0, 255, 0, 0, 0], [0, 0, 255, 0, 0], [0, 255, 0, 255, 0]],
        ),
        ([[250, 60], [60, 60]], 50, 200, [[255, 255], [255, 255]]),
        ([[60, 0, 0], [0, 0, 0], [0, 0, 250]], 50, 200, [[0, 0, 0], [0, 0, 0], [0, 0, 255]]),
        ([[70]], 50, 200, [[0]]),
        ([[0, 0], [0, 0]], 0, 0, [[255, 255], [255, 255]]),
        ([[0, 0], [0, 0]], 0, 1, [[0, 0], [0, 0]]),
        ([[300, 100]], -1e-50, 200, [[255, 255]]),  # narrows to -0.0, which is not < 0
        ([[300, 100]], 0, NAN, [[0, 0]]),
    ],
)
def test_hysterisis(rows, low, high, expected):
    assert values(kx.hysterisis(image(rows), low, high)) == expected
    assert values(kx.hysterisis(image=image(rows), low=low, high=high)) == expected


@pytest.mark.parametrize(
    "low, high, message",
    [
        (-0.5, 10, "hysterisis: thresholds must be >= 0"),
        (0, -1, "hysterisis: thresholds must be >= 0"),
        (10, 5, "hysterisis: low must be <= high"),
    ],
)
def test_hysterisis_threshold_checks(low, high, message):
    with pytest.raises(RuntimeError) as e:
        kx.hysterisis(filled(2, 2), low, high)
    assert str(e.value) == message


# --- what the steps share ------------------------------------------------------

STEPS = {
    "gaussian_blur": lambda t: kx.gaussian_blur(t),
    "sobel_operator": kx.sobel_operator,
    "non_max_suppression": kx.non_max_suppression,
    "double_threshold": lambda t: kx.double_threshold(t, 1, 2),
    "hysterisis": lambda t: kx.hysterisis(t, 1, 2),
}
PIXEL_STEPS = ["non_max_suppression", "double_threshold", "hysterisis"]


@pytest.mark.parametrize("name", PIXEL_STEPS)
@pytest.mark.parametrize("make", [lambda: kx.scalar(1.0), lambda: kx.from_list([1.0, 2.0]), lambda: rank3(3, 3, 2)])
def test_pixel_steps_refuse_other_ranks(name, make):
    with pytest.raises(RuntimeError) as e:
        STEPS[name](make())
    assert str(e.value) == "Error: incorrect number of indexes"


def test_nms_of_rank3_with_short_extent_reads_nothing():
    out = kx.non_max_suppression(rank3(2, 5, 5))
    assert out.dims == [2, 5]
    assert values(out) == [[0.0] * 5] * 2


@pytest.mark.parametrize("name", PIXEL_STEPS)
def test_pixel_steps_keep_extents(name):
    assert STEPS[name](filled(3, 7, 100.0)).dims == [3, 7]


@pytest.mark.parametrize("name", sorted(STEPS))
def test_none_is_type_error(name):
    with pytest.raises(TypeError):
        getattr(kx, name)(None, *([1, 2] if name in ("double_threshold", "hysterisis") else []))


@pytest.mark.parametrize("name", ["double_threshold", "hysterisis"])
def test_threshold_must_be_number(name):
    with pytest.raises(TypeError):
        getattr(kx, name)(filled(2, 2), "low", 2)


@pytest.mark.parametrize("name", sorted(STEPS))
def test_input_unchanged_and_result_new(capfd, name):
    rows = [[(i * 5 + j * 3) % 7 * 40.0 for j in range(9)] for i in range(9)]
    t = image(rows)
    out = STEPS[name](t)
    assert out is not t
    assert values(t) == rows
    capfd.readouterr()


def test_road():
    """Blur, Sobel, suppression and tracking of a bright square: a closed edge."""
    n = 24
    t = image([[200.0 if 8 <= i < 16 and 8 <= j < 16 else 10.0 for j in range(n)] for i in range(n)])
    edges = kx.hysterisis(kx.non_max_suppression(kx.sobel_operator(kx.gaussian_blur(t))), 20, 60)
    assert edges.dims == [n - 6, n - 6]
    marks = {v for r in values(edges) for v in r}
    assert marks == {0.0, 255.0}
    marked = [(i, j) for i, r in enumerate(values(edges)) for j, v in enumerate(r) if v]
    # The edge surrounds the square's centre (at 12 - 3 in the result).
    assert min(i for i, _ in marked) < 9 < max(i for i, _ in marked)
    assert min(j for _, j in marked) < 9 < max(j for _, j in marked)
