"""ZConv and Pool2d beside PyTorch, and the shape, swap-invariance and feature
reordering functions of quenlith.nn."""
import math
import textwrap

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import quenlith
from layer_arrays import tensor_of, values
from layer_threads import raised_on_another_thread
from quenlith import Tensor

nn = quenlith.nn
MAX_U64 = 2**64 - 1


def dims(a, b):
    return f"invalid tensor dimensions ({a} x {b})"


def mismatch(left, right):
    return f"shape mismatch: left={left}, right={right} cannot be combined"


def channel_last(array, c, h, w):
    """Rows of C·H·W values in channel-major order rearranged channel-last."""
    return np.asarray(array).reshape(-1, c, h, w).transpose(0, 2, 3, 1).reshape(len(array), -1)


def expect_raised(cases):
    """Each (call, exception type, text) raises that exception with that text."""
    for call, error, text in cases:
        with pytest.raises(error) as err:
            call()
        assert str(err.value) == text


# ---- module functions ----------------------------------------------------------------

def test_function_signatures():
    assert nn.conv_output_shape.__text_signature__ == \
        "(input_hw, kernel_hw, *, stride=None, padding=None, dilation=None)"
    assert nn.pool_output_shape.__text_signature__ == "(input_hw, kernel_hw, *, stride=None, padding=None)"
    assert nn.is_swap_invariant.__text_signature__ == "(arrangement)"
    assert nn.reorder_feature_tensor.__text_signature__ == \
        '(tensor, channels, height, width, *, layout="NCHW", direction="to_canonical")'


@pytest.mark.parametrize("args, kwargs, want", [
    (((5, 5), (3, 3)), {}, (3, 3)),
    (((5, 5), (3, 3)), {"stride": (2, 2), "padding": (1, 1)}, (3, 3)),
    (((5, 5), (3, 3)), {"dilation": (2, 2)}, (1, 1)),
    (((5, 5), (3, 3)), {"dilation": (0, 0)}, (5, 5)),
    (((5, 5), (3, 3)), {"stride": None, "padding": None, "dilation": None}, (3, 3)),
    (((0, 5), (1, 1)), {"padding": (1, 0)}, (2, 5)),
    (((7, 10), (3, 2)), {"stride": (2, 3), "padding": (1, 0), "dilation": (1, 2)}, (4, 3)),
])
def test_conv_output_shape(args, kwargs, want):
    assert nn.conv_output_shape(*args, **kwargs) == want


@pytest.mark.parametrize("args, kwargs, text", [
    (((5, 5), (0, 3)), {}, dims(0, 1)),
    (((5, 5), (3, 0)), {"dilation": (1, 4)}, dims(0, 4)),
    (((5, 5), (6, 2)), {}, dims(5, 6)),
    (((6, 4), (2, 5)), {}, dims(6, 5)),
    (((5, 5), (3, 3)), {"dilation": (3, 3)}, dims(5, 7)),
    (((0, 5), (1, 1)), {}, dims(0, 1)),
    # A zero stride is refused after the rule's own checks.
    (((5, 5), (3, 3)), {"stride": (0, 1)}, dims(1, 0)),
    (((5, 5), (3, 3)), {"stride": (1, 0)}, dims(1, 0)),
    (((5, 5), (6, 3)), {"stride": (0, 0)}, dims(5, 6)),
    (((5, 5), (0, 3)), {"stride": (0, 0)}, dims(0, 1)),
    # Sums and products that do not fit in 64 bits.
    (((MAX_U64 - 1, 5), (3, 3)), {"padding": (1, 0)}, dims(MAX_U64 - 1, 1)),
    (((5, 3), (3, 3)), {"padding": (0, 2**63)}, dims(3, 2**63)),
    (((5, 5), (3, 3)), {"dilation": (2**63, 1)}, dims(3, 2**63)),
    (((5, 5), (2, 3)), {"dilation": (MAX_U64, 1)}, dims(2, MAX_U64)),
])
def test_conv_output_shape_errors(args, kwargs, text):
    with pytest.raises(ValueError) as err:
        nn.conv_output_shape(*args, **kwargs)
    assert str(err.value) == text


@pytest.mark.parametrize("args, kwargs, want", [
    (((4, 4), (2, 2)), {}, (2, 2)),
    (((5, 5), (2, 2)), {"stride": (1, 1)}, (4, 4)),
    (((4, 4), (3, 3)), {"padding": (1, 1)}, (2, 2)),
    (((4, 4), (0, 2)), {"stride": (1, 1)}, (5, 3)),
    (((5, 5), (2, 2)), {"stride": (3, 3)}, (2, 2)),
    (((4, 6), (2, 3)), {"stride": None, "padding": None}, (2, 2)),
])
def test_pool_output_shape(args, kwargs, want):
    assert nn.pool_output_shape(*args, **kwargs) == want


@pytest.mark.parametrize("args, kwargs, text", [
    (((4, 4), (5, 5)), {}, dims(4, 5)),
    (((6, 4), (2, 5)), {}, dims(6, 5)),
    # Kernel 0 with the stride left to the kernel, and given zero strides.
    (((4, 4), (0, 2)), {}, dims(1, 0)),
    (((4, 4), (2, 2)), {"stride": (1, 0)}, dims(1, 0)),
    (((4, 4), (5, 5)), {"stride": (0, 0)}, dims(4, 5)),
    (((MAX_U64, 4), (2, 2)), {"padding": (1, 0)}, dims(MAX_U64, 1)),
    (((4, 2), (2, 2)), {"padding": (0, 2**63 - 1)}, dims(2, 2**63 - 1)),
])
def test_pool_output_shape_errors(args, kwargs, text):
    with pytest.raises(ValueError) as err:
        nn.pool_output_shape(*args, **kwargs)
    assert str(err.value) == text


@pytest.mark.parametrize("call, error, text", [
    (lambda: nn.conv_output_shape([5, 5], (3, 3)), TypeError,
     "argument 'input_hw': 'list' object cannot be converted to 'PyTuple'"),
    (lambda: nn.conv_output_shape((5, 5), (3, 3, 3)), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda: nn.conv_output_shape((5, -1), (3, 3)), OverflowError, None),
    (lambda: nn.pool_output_shape((4, 4), "ab"), TypeError,
     "argument 'kernel_hw': 'str' object cannot be converted to 'PyTuple'"),
    (lambda: nn.pool_output_shape((4, 4), (2, 2), stride=(1.5, 1)), TypeError, None),
    (lambda: nn.is_swap_invariant("12"), TypeError, None),
    (lambda: nn.is_swap_invariant(None), TypeError, None),
])
def test_function_argument_errors(call, error, text):
    with pytest.raises(error) as err:
        call()
    if text is not None:
        assert str(err.value) == text


@pytest.mark.parametrize("arrangement, want", [
    ([], True), ([3.0], True), ([1.0, 1.00005], True), ([math.nan, 2.0, math.inf], True),
    ([0.0, 1e-7], True), ([math.nan, -math.inf], True), ((2.0, 2.0, 2.0), True), ([-1.0, -1.00009], True),
    ([1.0, 1.001], False), ([0.0, 2e-6], False), ([5.0, math.nan, 5.1], False), ([-1.0, -1.0002], False),
])
def test_is_swap_invariant(arrangement, want):
    assert nn.is_swap_invariant(arrangement) is want


@pytest.mark.parametrize("row, kwargs, want", [
    ([1, 2, 3, 4, 5, 6], {"layout": "NHWC", "direction": "from_canonical"}, [1, 4, 2, 5, 3, 6]),
    ([1, 4, 2, 5, 3, 6], {"layout": "NHWC"}, [1, 2, 3, 4, 5, 6]),
    ([1, 2, 3, 4, 5, 6], {"layout": "nhwc", "direction": "FROM"}, [1, 4, 2, 5, 3, 6]),
    ([1, 2, 3, 4, 5, 6], {"layout": "NCHW", "direction": "from"}, [1, 2, 3, 4, 5, 6]),
    ([1, 2, 3, 4, 5, 6], {}, [1, 2, 3, 4, 5, 6]),
])
def test_reorder_feature_tensor(row, kwargs, want):
    x = Tensor(2, 6, [float(v) for v in row] * 2)
    out = nn.reorder_feature_tensor(x, 2, 1, 3, **kwargs)
    assert out.tolist() == [[float(v) for v in want]] * 2
    if kwargs.get("layout", "NCHW").upper() == "NCHW":
        assert out.storage_token() == x.storage_token()


def test_reorder_feature_tensor_matches_numpy_both_ways():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((5, 7 * 6 * 9)).astype(np.float32)
    last = nn.reorder_feature_tensor(tensor_of(x), 7, 6, 9, layout="NHWC", direction="from_canonical")
    np.testing.assert_array_equal(values(last), channel_last(x, 7, 6, 9))
    back = nn.reorder_feature_tensor(last, 7, 6, 9, layout="NHWC", direction="to_canonical")
    np.testing.assert_array_equal(values(back), x)


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((Tensor(3, 5, [0.0] * 15), 2, 1, 3), {}, RuntimeError, mismatch("(1, 5)", "(1, 6)")),
    ((Tensor(3, 5, [0.0] * 15), 2, 1, 3), {"layout": "NHWC"}, RuntimeError, mismatch("(1, 5)", "(1, 6)")),
    ((Tensor(1, 4, [0.0] * 4), 2**33, 2**33, 1), {"layout": "NHWC"}, RuntimeError,
     mismatch("(1, 4)", f"(1, {MAX_U64})")),
    ((Tensor(1, 6, [0.0] * 6), 2, 1, 3), {"direction": "up"}, ValueError,
     "unknown direction 'up', expected 'to_canonical' or 'from_canonical'"),
    ((Tensor(1, 6, [0.0] * 6), 2, 1, 3), {"layout": "nwhc", "direction": "up"}, ValueError,
     "unsupported layout 'NWHC', expected 'NCHW' or 'NHWC'"),
    # The texts are read before the column count.
    ((Tensor(1, 5, [0.0] * 5), 2, 1, 3), {"direction": "Sideways"}, ValueError,
     "unknown direction 'sideways', expected 'to_canonical' or 'from_canonical'"),
    ((Tensor(1, 6, [0.0] * 6), 2, 1, 3), {"layout": None}, TypeError,
     "argument 'layout': 'NoneType' object cannot be converted to 'PyString'"),
    ((Tensor(1, 6, [0.0] * 6), 2, 1, 3), {"direction": None}, TypeError,
     "argument 'direction': 'NoneType' object cannot be converted to 'PyString'"),
    ((Tensor(1, 6, [0.0] * 6), -2, 1, 3), {}, OverflowError, None),
])
def test_reorder_feature_tensor_errors(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.reorder_feature_tensor(*args, **kwargs)
    if text is not None:
        assert str(err.value) == text


# ---- ZConv -----------------------------------------------------------------------------

def conv_with_weights(rng, c_in, c_out, hw, kernel, **kwargs):
    layer = nn.ZConv("c", c_in, c_out, hw, kernel, **kwargs)
    w = rng.standard_normal((c_out, c_in, *kernel)).astype(np.float32) * 0.3
    b = rng.standard_normal((1, c_out)).astype(np.float32)
    layer.load_state_dict([("c::weight", tensor_of(w.reshape(c_out, -1))), ("c::bias", tensor_of(b))])
    return layer, w, b


def test_zconv_defaults_and_state():
    layer = nn.ZConv("c", 2, 3, (5, 5), (3, 3))
    assert nn.ZConv.__text_signature__ == ('(name, in_channels, out_channels, input_hw, kernel, *, stride=None, '
                                           'padding=..., dilation=..., layout="NCHW")')
    assert (layer.in_channels, layer.out_channels, layer.input_hw, layer.output_hw, layer.kernel, layer.stride,
            layer.padding, layer.dilation, layer.layout) == (2, 3, (5, 5), (3, 3), (3, 3), (1, 1), (0, 0), (1, 1),
                                                              "NCHW")
    assert layer.forward(Tensor(2, 50, [0.5] * 100)).shape() == (2, 27)
    assert [(k, v.shape()) for k, v in layer.state_dict()] == [("c::bias", (1, 3)), ("c::weight", (3, 18))]
    assert nn.ZConv("c", 2, 3, (5, 5), (3, 3), stride=(2, 2), padding=(1, 1)).output_hw == (3, 3)
    assert nn.ZConv("c", 1, 1, (5, 5), (3, 3), layout="nhwc").layout == "NHWC"
    for name in ["set_layout", "load_state_dict_checked", "infuse_text"]:
        assert not hasattr(layer, name)
    with pytest.raises(RuntimeError) as err:
        layer.load_state_dict([])
    assert str(err.value) == "missing parameter 'c::weight' while loading module state"


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("c", 2, 3, (5, 5), (3, 3)), {"layout": "ncwh"}, ValueError,
     "unsupported layout 'NCWH', expected 'NCHW' or 'NHWC'"),
    # The layout is read before the layer is built.
    (("c", 0, 3, (5, 5), (3, 3)), {"layout": "x"}, ValueError, "unsupported layout 'X', expected 'NCHW' or 'NHWC'"),
    (("c", 2, 3, (5, 5), (3, 3)), {"padding": None}, TypeError,
     "argument 'padding': 'NoneType' object cannot be converted to 'PyTuple'"),
    (("c", 2, 3, (5, 5), (3, 3)), {"dilation": None}, TypeError,
     "argument 'dilation': 'NoneType' object cannot be converted to 'PyTuple'"),
    (("c", 2, 3, [5, 5], (3, 3)), {}, TypeError, "argument 'input_hw': 'list' object cannot be converted to 'PyTuple'"),
    (("c", 2, 3, (5, 5), (3, 3)), {"stride": (1, 1, 1)}, ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ((5, 2, 3, (5, 5), (3, 3)), {}, TypeError, None),
    (("c", 0, 3, (5, 5), (3, 3)), {}, ValueError, dims(1, 0)),
    (("c", 2, 0, (5, 5), (3, 3)), {}, ValueError, dims(1, 0)),
    (("c", 2, 3, (0, 5), (3, 3)), {}, ValueError, dims(1, 0)),
    (("c", 2, 3, (5, 5), (3, 0)), {}, ValueError, dims(1, 0)),
    (("c", 2, 3, (5, 5), (3, 3)), {"stride": (0, 1)}, ValueError, dims(1, 0)),
    (("c", 2, 3, (5, 5), (3, 3)), {"dilation": (1, 0)}, ValueError, dims(1, 0)),
    (("c", 2, 3, (5, 5), (3, 3)), {"dilation": (3, 3)}, ValueError, dims(5, 7)),
    (("c", 2, 3, (5, 5), (6, 2)), {}, ValueError, dims(5, 6)),
    (("c", 2, 3, (5, 5), (3, 3)), {"padding": (2**63, 0)}, ValueError, dims(5, 2**63)),
])
def test_zconv_constructor_errors(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.ZConv(*args, **kwargs)
    if text is not None:
        assert str(err.value) == text


@pytest.mark.parametrize("c_in, c_out, hw, kernel, stride, padding, dilation", [
    (2, 3, (5, 5), (3, 3), (1, 1), (0, 0), (1, 1)),
    (3, 4, (7, 6), (3, 2), (2, 1), (1, 0), (1, 1)),
    (1, 2, (8, 8), (3, 3), (1, 2), (2, 1), (2, 2)),
    (4, 2, (6, 9), (2, 3), (3, 2), (0, 2), (2, 1)),
    (2, 5, (4, 4), (1, 1), (1, 1), (1, 1), (1, 1)),
])
def test_zconv_matches_torch(c_in, c_out, hw, kernel, stride, padding, dilation):
    rng = np.random.default_rng(sum(hw) + c_in)
    layer, w, b = conv_with_weights(rng, c_in, c_out, hw, kernel, stride=stride, padding=padding, dilation=dilation)
    rows = 3
    x = rng.standard_normal((rows, c_in * hw[0] * hw[1])).astype(np.float32)
    xt = torch.tensor(x.reshape(rows, c_in, *hw), requires_grad=True)
    wt = torch.tensor(w, requires_grad=True)
    bt = torch.tensor(b.ravel(), requires_grad=True)
    yt = F.conv2d(xt, wt, bt, stride=stride, padding=padding, dilation=dilation)
    assert layer.output_hw == tuple(yt.shape[2:])
    y = layer(tensor_of(x))
    np.testing.assert_allclose(values(y), yt.detach().numpy().reshape(rows, -1), rtol=1e-5, atol=1e-5)

    g = rng.standard_normal(yt.shape).astype(np.float32)
    yt.backward(torch.tensor(g))
    dx = layer.backward(tensor_of(x), tensor_of(g.reshape(rows, -1)))
    np.testing.assert_allclose(values(dx), xt.grad.numpy().reshape(rows, -1), rtol=1e-4, atol=1e-5)
    # A plain step of rate 1 subtracts the accumulated (batch-mean) gradients.
    before = dict(layer.state_dict())
    layer.apply_step(1.0)
    after = dict(layer.state_dict())
    dw = values(before["c::weight"]) - values(after["c::weight"])
    db = values(before["c::bias"]) - values(after["c::bias"])
    np.testing.assert_allclose(dw, wt.grad.numpy().reshape(c_out, -1) / rows, rtol=1e-3, atol=1e-5)
    np.testing.assert_allclose(db, bt.grad.numpy().reshape(1, -1) / rows, rtol=1e-3, atol=1e-5)


def test_zconv_channel_last_gives_the_channel_last_arrangement():
    rng = np.random.default_rng(11)
    kwargs = {"stride": (2, 1), "padding": (1, 1)}
    first, w, b = conv_with_weights(rng, 3, 4, (6, 5), (3, 3), **kwargs)
    last = nn.ZConv("c", 3, 4, (6, 5), (3, 3), layout="NHWC", **kwargs)
    last.load_state_dict(first.state_dict())
    oh, ow = first.output_hw
    x = rng.standard_normal((2, 90)).astype(np.float32)
    g = rng.standard_normal((2, 4 * oh * ow)).astype(np.float32)
    y_first = values(first(tensor_of(x)))
    y_last = values(last.forward(tensor_of(channel_last(x, 3, 6, 5))))
    np.testing.assert_array_equal(y_last, channel_last(y_first, 4, oh, ow))
    dx_first = values(first.backward(tensor_of(x), tensor_of(g)))
    dx_last = values(last.backward(tensor_of(channel_last(x, 3, 6, 5)), tensor_of(channel_last(g, 4, oh, ow))))
    np.testing.assert_array_equal(dx_last, channel_last(dx_first, 3, 6, 5))
    first.apply_step(0.5)
    last.apply_step(0.5)
    for (k1, v1), (k2, v2) in zip(first.state_dict(), last.state_dict()):
        assert k1 == k2 and v1.tolist() == v2.tolist()


@pytest.mark.parametrize("layout", ["NCHW", "NHWC"])
def test_zconv_column_checks(layout):
    layer = nn.ZConv("c", 2, 3, (5, 5), (3, 3), layout=layout)
    with pytest.raises(RuntimeError) as err:
        layer.forward(Tensor(1, 49, [0.0] * 49))
    assert str(err.value) == mismatch("(1, 49)", "(1, 50)")
    x = Tensor(2, 50, [0.1] * 100)
    with pytest.raises(RuntimeError) as err:
        layer.backward(x, Tensor(2, 26, [0.0] * 52))
    assert str(err.value) == mismatch("(1, 26)", "(1, 27)")
    with pytest.raises(RuntimeError) as err:
        layer.backward(x, Tensor(3, 27, [0.0] * 81))
    assert str(err.value) == mismatch("(3, 27)", "(2, 27)")


def test_zconv_set_dilation():
    layer = nn.ZConv("c", 2, 3, (5, 5), (3, 3))
    assert nn.ZConv.set_dilation.__text_signature__ == "($self, dilation)"
    for dilation, text in [((0, 1), dims(1, 0)), ((3, 3), dims(5, 7))]:
        with pytest.raises(ValueError) as err:
            layer.set_dilation(dilation)
        assert str(err.value) == text
        assert (layer.dilation, layer.output_hw) == ((1, 1), (3, 3))
        # The layer kept its dilation too: rows of 27 values still come out.
        assert layer.forward(Tensor(1, 50, [1.0] * 50)).shape() == (1, 27)
    assert layer.set_dilation((2, 2)) is None
    assert (layer.dilation, layer.output_hw, layer.input_hw, layer.kernel) == ((2, 2), (1, 1), (5, 5), (3, 3))
    assert layer.forward(Tensor(1, 50, [1.0] * 50)).shape() == (1, 3)
    assert [v.shape() for _, v in layer.state_dict()] == [(1, 3), (3, 18)]


def test_zconv_after_the_container_took_it():
    layer = nn.ZConv("c", 2, 3, (5, 5), (3, 3), padding=(1, 1))
    seq = nn.Sequential()
    seq.add(layer)
    moved = "ZConv was moved into a container and can no longer be used"
    expect_raised([
        (lambda: layer.forward(Tensor(1, 50, [0.0] * 50)), ValueError, moved),
        (lambda: layer(Tensor(1, 50, [0.0] * 50)), ValueError, moved),
        (lambda: layer.forward(Tensor(1, 4, [0.0] * 4)), RuntimeError, mismatch("(1, 4)", "(1, 50)")),
        (lambda: layer.backward(Tensor(1, 50, [0.0] * 50), Tensor(1, 75, [0.0] * 75)), ValueError, moved),
        (lambda: layer.backward(Tensor(1, 50, [0.0] * 50), Tensor(1, 7, [0.0] * 7)), RuntimeError,
         mismatch("(1, 7)", "(1, 75)")),
        (lambda: layer.set_dilation((1, 1)), ValueError, moved),
        (lambda: layer.set_dilation([1, 1]), TypeError,
         "argument 'dilation': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: layer.state_dict(), ValueError, moved),
        (lambda: layer.apply_step(0.1), ValueError, moved),
        (lambda: seq.add(layer), ValueError, moved),
    ])
    assert (layer.output_hw, layer.padding, layer.layout) == ((5, 5), (1, 1), "NCHW")
    assert seq.forward(Tensor(1, 50, [1.0] * 50)).shape() == (1, 75)


# ---- Pool2d ----------------------------------------------------------------------------

def test_pool2d_defaults():
    pool = nn.Pool2d("max", 1, 4, 4, (2, 2))
    assert nn.Pool2d.__text_signature__ == \
        '(mode, channels, height, width, kernel, *, stride=None, padding=None, layout="NCHW")'
    assert (pool.mode, pool.layout, pool.kernel, pool.stride, pool.padding, pool.input_shape, pool.output_shape) == \
        ("max", "NCHW", (2, 2), (2, 2), (0, 0), (1, 4, 4), (1, 2, 2))
    assert pool.forward(Tensor(2, 16, [float(v) for v in range(32)])).tolist() == \
        [[5.0, 7.0, 13.0, 15.0], [21.0, 23.0, 29.0, 31.0]]
    assert nn.Pool2d("max", 3, 4, 4, (3, 3), padding=(1, 1), stride=(1, 1)).output_shape == (3, 4, 4)
    assert nn.Pool2d("avg", 3, 5, 5, (2, 2), stride=(3, 3)).output_shape == (3, 2, 2)
    assert nn.Pool2d("Average", 1, 2, 2, (1, 1)).mode == "avg"
    assert nn.Pool2d("MAX", 1, 2, 2, (1, 1), padding=None).mode == "max"
    for name in ["state_dict", "apply_step", "attach_realgrad", "set_dilation"]:
        assert not hasattr(pool, name)


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("min", 1, 4, 4, (2, 2)), {}, ValueError, "unknown pooling mode 'min', expected 'max' or 'avg'"),
    (("MEAN", 1, 4, 4, (2, 2)), {}, ValueError, "unknown pooling mode 'mean', expected 'max' or 'avg'"),
    (("max", 1, 4, 4, (2, 2)), {"layout": "chw"}, ValueError, "unsupported layout 'CHW', expected 'NCHW' or 'NHWC'"),
    # The layout is read before the mode.
    (("min", 1, 4, 4, (2, 2)), {"layout": "chw"}, ValueError, "unsupported layout 'CHW', expected 'NCHW' or 'NHWC'"),
    (("max", 1, 4, 4, (2, 2)), {"layout": None}, TypeError,
     "argument 'layout': 'NoneType' object cannot be converted to 'PyString'"),
    (("max", 1, 4, 4, [2, 2]), {}, TypeError, "argument 'kernel': 'list' object cannot be converted to 'PyTuple'"),
    ((None, 1, 4, 4, (2, 2)), {}, TypeError, "argument 'mode': 'NoneType' object cannot be converted to 'PyString'"),
    (("max", 0, 4, 4, (2, 2)), {}, ValueError, dims(1, 0)),
    (("max", 1, 0, 4, (2, 2)), {}, ValueError, dims(1, 0)),
    (("avg", 1, 4, 4, (0, 2)), {}, ValueError, dims(1, 0)),
    (("max", 1, 4, 4, (2, 2)), {"stride": (0, 1)}, ValueError, dims(1, 0)),
])
def test_pool2d_constructor_errors(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.Pool2d(*args, **kwargs)
    assert str(err.value) == text


@pytest.mark.parametrize("kernel, height, width, text", [((5, 5), 4, 4, dims(4, 5)), ((2, 5), 6, 4, dims(6, 5))])
def test_pool2d_window_beyond_the_input(kernel, height, width, text):
    pool = nn.Pool2d("max", 1, height, width, kernel)
    x = Tensor(1, height * width, [0.0] * (height * width))
    for call in [lambda: pool.output_shape, lambda: pool.forward(x), lambda: pool.backward(x, Tensor(1, 1, [0.0]))]:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == text


@pytest.mark.parametrize("kernel", [(2**32, 2**32), (2**33, 2**32 + 1), (2**16, 2**16)])
def test_avg_pool2d_divides_by_the_whole_window_past_64_bits(kernel):
    # A window that fits only a huge padding: its one in-range cell is the
    # single input value, and the divisor is the window's full tap count,
    # however far past 64 bits kernel_h * kernel_w goes.
    kh, kw = kernel
    area = np.float32(float(kh * kw))
    pool = nn.Pool2d("avg", 1, 1, 1, kernel, stride=(2**40, 2**40), padding=(kh // 2, kw // 2))
    assert pool.output_shape == (1, 1, 1)
    x = Tensor(1, 1, [3.0])
    np.testing.assert_array_equal(values(pool.forward(x)), [[np.float32(3.0) / area]])
    np.testing.assert_array_equal(values(pool.backward(x, Tensor(1, 1, [1.0]))), [[np.float32(1.0) / area]])
    z = nn.ZPooling(1, kernel, (1, 1), stride=(2**40, 2**40), padding=(kh // 2, kw // 2), mode="avg")
    np.testing.assert_array_equal(values(z.forward(x)), [[np.float32(3.0) / area]])


@pytest.mark.parametrize("mode, want", [("max", [3.0, 10.0]), ("avg", [2.0, 7.0])])
def test_pool2d_channel_last_row(mode, want):
    pool = nn.Pool2d(mode, 2, 1, 2, (1, 2), layout="NHWC")
    assert pool.forward(Tensor(1, 4, [1.0, 10.0, 3.0, 4.0])).tolist() == [want]


@pytest.mark.parametrize("mode", ["max", "avg"])
@pytest.mark.parametrize("c, hw, kernel, stride, padding", [
    (2, (6, 6), (2, 2), None, (0, 0)),
    (3, (7, 5), (3, 3), (2, 2), (1, 1)),
    (1, (8, 9), (3, 2), (1, 3), (1, 0)),
    (2, (5, 5), (2, 2), (3, 3), (0, 0)),
])
def test_pool2d_matches_torch(mode, c, hw, kernel, stride, padding):
    rng = np.random.default_rng(c * 7 + hw[1])
    rows = 3
    x = rng.standard_normal((rows, c * hw[0] * hw[1])).astype(np.float32)
    pool = nn.Pool2d(mode, c, *hw, kernel, stride=stride, padding=padding)
    xt = torch.tensor(x.reshape(rows, c, *hw), requires_grad=True)
    if mode == "max":
        yt = F.max_pool2d(xt, kernel, stride=stride or kernel, padding=padding)
    else:
        yt = F.avg_pool2d(xt, kernel, stride=stride or kernel, padding=padding, count_include_pad=True)
    assert pool.output_shape == tuple(yt.shape[1:])
    y = pool(tensor_of(x))
    np.testing.assert_allclose(values(y), yt.detach().numpy().reshape(rows, -1), rtol=1e-6, atol=1e-6)
    g = rng.standard_normal(yt.shape).astype(np.float32)
    yt.backward(torch.tensor(g))
    dx = pool.backward(tensor_of(x), tensor_of(g.reshape(rows, -1)))
    np.testing.assert_allclose(values(dx), xt.grad.numpy().reshape(rows, -1), rtol=1e-5, atol=1e-6)

    # Channel-last rows of the same values give the channel-last arrangement.
    last = nn.Pool2d(mode, c, *hw, kernel, stride=stride, padding=padding, layout="NHWC")
    oc, oh, ow = pool.output_shape
    y_last = values(last(tensor_of(channel_last(x, c, *hw))))
    np.testing.assert_array_equal(y_last, channel_last(values(y), oc, oh, ow))
    dx_last = last.backward(tensor_of(channel_last(x, c, *hw)), tensor_of(channel_last(g.reshape(rows, -1), c, oh, ow)))
    np.testing.assert_array_equal(values(dx_last), channel_last(values(dx), c, *hw))


def test_pool2d_set_layout():
    pool = nn.Pool2d("max", 2, 1, 2, (1, 2))
    row = Tensor(1, 4, [1.0, 10.0, 3.0, 4.0])
    assert pool.forward(row).tolist() == [[10.0, 4.0]]
    assert pool.set_layout("nhwc") is None
    assert pool.layout == "NHWC"
    assert pool.forward(row).tolist() == [[3.0, 10.0]]
    with pytest.raises(ValueError) as err:
        pool.set_layout("nchw ")
    assert str(err.value) == "unsupported layout 'NCHW ', expected 'NCHW' or 'NHWC'"
    assert pool.layout == "NHWC"
    with pytest.raises(TypeError):
        pool.set_layout(None)
    # Sequential takes channel-major objects only; the refusal takes nothing.
    seq = nn.Sequential()
    with pytest.raises(ValueError) as err:
        seq.add(pool)
    assert str(err.value) == "Sequential.add only supports Pool2d with layout='NCHW'"
    assert pool.forward(row).tolist() == [[3.0, 10.0]]
    pool.set_layout("NCHW")
    seq.add(pool)
    assert seq.forward(row).tolist() == [[10.0, 4.0]]


def test_pool2d_after_the_container_took_it():
    pool = nn.Pool2d("avg", 1, 4, 4, (2, 2))
    nn.Sequential().add(pool)
    moved = "Pool2d was moved into a container and can no longer be used"
    x = Tensor(1, 16, [0.0] * 16)
    expect_raised([
        (lambda: pool.forward(x), ValueError, moved),
        (lambda: pool(Tensor(1, 3, [0.0] * 3)), RuntimeError, mismatch("(1, 3)", "(1, 16)")),
        (lambda: pool.backward(x, Tensor(1, 4, [0.0] * 4)), ValueError, moved),
        (lambda: pool.backward(x, Tensor(1, 5, [0.0] * 5)), RuntimeError, mismatch("(1, 5)", "(1, 4)")),
        (lambda: pool.set_layout("NCHW"), ValueError, moved),
        (lambda: pool.set_layout("bad"), ValueError, moved),
    ])
    assert (pool.mode, pool.layout, pool.input_shape, pool.output_shape) == ("avg", "NCHW", (1, 4, 4), (1, 2, 2))
    # The geometry error comes before the moved check in backward.
    too_big = nn.Pool2d("max", 1, 4, 4, (5, 5))
    nn.Sequential().add(too_big)
    with pytest.raises(ValueError) as err:
        too_big.backward(x, Tensor(1, 1, [0.0]))
    assert str(err.value) == dims(4, 5)


def test_zconv_and_sequential_refuse_channel_last():
    layer = nn.ZConv("c", 1, 1, (3, 3), (1, 1), layout="NHWC")
    with pytest.raises(ValueError) as err:
        nn.Sequential().add(layer)
    assert str(err.value) == "Sequential.add only supports ZConv with layout='NCHW'"
    assert layer.forward(Tensor(1, 9, [1.0] * 9)).shape() == (1, 9)


def test_foreign_thread():
    conv = nn.ZConv("c", 1, 1, (3, 3), (1, 1))
    pool = nn.Pool2d("max", 1, 2, 2, (1, 1))
    x = Tensor(1, 9, [1.0] * 9)
    errors = raised_on_another_thread([lambda: conv.forward(x), lambda: conv.output_hw, lambda: pool.mode,
                                       lambda: pool.set_layout("NCHW")])
    assert [name for name, _ in errors] == ["PanicException"] * 4
    assert "quenlith::nn::PyZConv is unsendable, but sent to another thread" in errors[0][1]
    assert "quenlith::nn::PyPool2d is unsendable, but sent to another thread" in errors[3][1]


# ---- faults in a child interpreter ----------------------------------------------------------

FAULTS = textwrap.dedent("""
    import quenlith
    from quenlith import Tensor
    nn = quenlith.nn
    M = 2**64 - 1
    def show(call):
        try:
            call()
            print("ok")
        except Exception as e:
            print(type(e).__name__, e)
    show(lambda: nn.conv_output_shape((5, 5), (3, 3), stride=(0, 1)))
    show(lambda: nn.conv_output_shape((0, 0), (1, 1), stride=(0, 0)))
    show(lambda: nn.pool_output_shape((4, 4), (0, 2)))
    show(lambda: nn.pool_output_shape((4, 4), (2, 0), stride=(1, 0)))
    show(lambda: nn.ZConv("c", 1, 1, (5, 5), (3, 3), stride=(1, 0)))
    show(lambda: nn.Pool2d("avg", 1, 4, 4, (2, 2), stride=(0, 2)))
    show(lambda: nn.conv_output_shape((M, 5), (3, 3), padding=(1, 1)))
    show(lambda: nn.pool_output_shape((4, M), (2, 2), padding=(0, 1)))
    show(lambda: nn.ZConv("c", 1, 1, (M, 5), (3, 3), padding=(1, 0)))
    big = nn.Pool2d("max", 1, M, 5, (2, 2), padding=(1, 0))
    show(lambda: big.output_shape)
    show(lambda: big.forward(Tensor(1, 4, [0.0] * 4)))
    wide = nn.Pool2d("avg", 2**33, 2**33, 1, (1, 1))
    show(lambda: wide.forward(Tensor(1, 4, [0.0] * 4)))
    show(lambda: nn.reorder_feature_tensor(Tensor(1, 4, [0.0] * 4), 2**40, 2**40, 2**40, layout="NHWC"))
    pool = nn.Pool2d("max", 1, 4, 4, (2, 2))
    show(lambda: pool.backward(Tensor(2, 16, [0.0] * 32), Tensor(2, 4, [1.0] * 8)))
    pool.forward(Tensor(1, 16, [0.0] * 16))
    show(lambda: pool.backward(Tensor(2, 16, [0.0] * 32), Tensor(2, 4, [1.0] * 8)))
    pool.forward(Tensor(2, 16, [float(v) for v in range(32)]))
    print(pool.backward(Tensor(2, 16, [0.0] * 32), Tensor(2, 4, [1.0] * 8)).tolist()[1][5])
    print("end")
""")

FAULT_LINES = [
    "ValueError " + dims(1, 0),
    "ValueError " + dims(0, 1),
    "ValueError " + dims(1, 0),
    "ValueError " + dims(1, 0),
    "ValueError " + dims(1, 0),
    "ValueError " + dims(1, 0),
    "ValueError " + dims(MAX_U64, 1),
    "ValueError " + dims(MAX_U64, 1),
    "ValueError " + dims(MAX_U64, 1),
    "ValueError " + dims(MAX_U64, 1),
    "RuntimeError " + mismatch("(1, 4)", f"(1, {MAX_U64})"),
    "RuntimeError " + mismatch("(1, 4)", f"(1, {MAX_U64})"),
    "RuntimeError " + mismatch("(1, 4)", f"(1, {MAX_U64})"),
    "RuntimeError invalid value: max_pool2d_argmax_cache",
    "RuntimeError invalid value: max_pool2d_argmax_cache",
    "1.0",
    "end",
]


def test_faults_raise_without_a_signal(run_python):
    proc = run_python(FAULTS)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == FAULT_LINES
