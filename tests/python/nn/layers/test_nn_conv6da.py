"""ZConv6DA: constructor, copies beside the layer, volume layouts and the Leech values."""
import math

import numpy as np
import pytest

import quenlith
from quenlith import Tensor

nn = quenlith.nn
DEFAULT_OFFSETS = [(0, 0, 0), (1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)]


def test_defaults():
    conv = nn.ZConv6DA("conv", 2, 3, (2, 2, 2))
    assert nn.ZConv6DA.__text_signature__ == \
        '(name, in_channels, out_channels, grid, *, leech_rank=24, leech_weight=1.0, layout="NCDHW", neighbors=None)'
    assert (conv.layout, conv.neighbor_count, conv.neighbor_offsets, conv.grid, conv.in_channels,
            conv.out_channels, conv.input_shape, conv.output_shape, conv.leech_rank, conv.leech_weight) == \
        ("NCDHW", 7, DEFAULT_OFFSETS, (2, 2, 2), 2, 3, (2, 2, 2, 2), (3, 2, 2, 2), 24, 1.0)
    assert conv(Tensor(5, 16, [0.1 * i for i in range(80)])).shape() == (5, 24)
    assert [k for k, _ in conv.state_dict()] == ["conv::bias", "conv::weight"]
    assert nn.ZConv6DA("c", 1, 1, (1, 1, 1), leech_weight=0.30000000001).leech_weight == 0.30000000001


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("c", 2, 3, (2, 2, 2)), {"layout": "NHWC"}, ValueError, "unsupported layout 'NHWC', expected 'NCDHW' or 'NDHWC'"),
    (("c", 2, 3, (2, 2, 2)), {"layout": None}, TypeError,
     "argument 'layout': 'NoneType' object cannot be converted to 'PyString'"),
    (("c", 2, 3, (2, 2, 2)), {"neighbors": []}, ValueError, "conv6da_neighbors"),
    (("c", 0, 3, (2, 2, 2)), {"neighbors": []}, ValueError, "(1 x 0)"),
    (("c", 2, 3, (2, 0, 2)), {}, ValueError, "(1 x 0)"),
    (("c", 2, 3, (2, 2, 2)), {"neighbors": "abc"}, TypeError, "argument 'neighbors': Can't extract `str` to `Vec`"),
    (("c", 2, 3, (2, 2, 2)), {"neighbors": [(1, 2)]}, ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    (("c", 2, 3, (2, 2)), {}, ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (("c", 2, 3, [2, 2, 2]), {}, TypeError, "argument 'grid': 'list' object cannot be converted to 'PyTuple'"),
    (("c", 2, 3, (2, 2, 2)), {"leech_rank": None}, TypeError, "argument 'leech_rank'"),
    (("c", 2, 3, (2, 2, 2)), {"leech_weight": None}, TypeError, "argument 'leech_weight'"),
])
def test_constructor_errors(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.ZConv6DA(*args, **kwargs)
    assert text in str(err.value)


def test_given_offsets_are_kept_as_given():
    conv = nn.ZConv6DA("c", 1, 1, (2, 2, 2), neighbors=[(5, 5, 5), (5, 5, 5)], layout="ndhwc")
    assert conv.layout == "NDHWC" and conv.neighbor_offsets == [(5, 5, 5), (5, 5, 5)]
    assert conv(Tensor(1, 8, [1.0] * 8)).shape() == (1, 8)


def channel_last(rows, c, d, h, w):
    return np.asarray(rows).reshape(-1, c, d, h, w).transpose(0, 2, 3, 4, 1).reshape(len(rows), -1)


def test_channel_last_equals_channel_major():
    rng = np.random.default_rng(11)
    c_in, c_out, grid = 2, 3, (2, 1, 3)
    cells = 6
    x = rng.normal(size=(2, c_in * cells)).astype(np.float32)
    g = rng.normal(size=(2, c_out * cells)).astype(np.float32)
    major = nn.ZConv6DA("c", c_in, c_out, grid)
    last = nn.ZConv6DA("c", c_in, c_out, grid, layout="NDHWC")
    t = lambda a: Tensor(a.shape[0], a.shape[1], [float(v) for v in a.ravel()])
    out_major = np.array(major(t(x)).tolist())
    out_last = np.array(last(t(channel_last(x, c_in, *grid))).tolist())
    np.testing.assert_allclose(out_last, channel_last(out_major, c_out, *grid), rtol=1e-6, atol=1e-6)
    dx_major = np.array(major.backward(t(x), t(g)).tolist())
    dx_last = np.array(last.backward(t(channel_last(x, c_in, *grid)), t(channel_last(g, c_out, *grid))).tolist())
    np.testing.assert_allclose(dx_last, channel_last(dx_major, c_in, *grid), rtol=1e-6, atol=1e-6)
    # Same parameter gradients whatever the caller's layout.
    major.apply_step(0.1)
    last.apply_step(0.1)
    assert [v.tolist() for _, v in major.state_dict()] == [v.tolist() for _, v in last.state_dict()]


@pytest.mark.parametrize("layout", ["NCDHW", "NDHWC"])
def test_column_checks_in_either_layout(layout):
    conv = nn.ZConv6DA("c", 1, 1, (1, 1, 2), layout=layout)
    x = Tensor(1, 2, [1.0, 2.0])
    with pytest.raises(RuntimeError) as err:
        conv(Tensor(1, 3, [0.0] * 3))
    assert str(err.value).index("(1, 3)") < str(err.value).index("(1, 2)")
    with pytest.raises(RuntimeError) as err:
        conv.backward(x, Tensor(1, 5, [0.0] * 5))
    assert str(err.value).index("(1, 5)") < str(err.value).index("(1, 2)")


@pytest.mark.parametrize("weight, geodesic, want", [
    (1.0, 1.0, float(np.float32(0.0019295743094039225 * math.sqrt(24)))),
    (1.0, 0.0, 0.0),
    (1.0, -1.0, 0.0),
    (1.0, float("nan"), 0.0),
    (0.0, 1.0, 0.0),
    (-2.0, 1.0, 0.0),
    (float("nan"), 1.0, 0.0),
    (2.0, 3.0, float(np.float32(2.0 * 0.0019295743094039225 * 3.0 * math.sqrt(24)))),
])
def test_leech_enrich(weight, geodesic, want):
    conv = nn.ZConv6DA("c", 1, 1, (1, 1, 1), leech_weight=weight)
    assert conv.leech_enrich(geodesic) == want


def test_leech_enrich_uses_the_rank():
    conv = nn.ZConv6DA("c", 1, 1, (1, 1, 1), leech_rank=0)
    assert conv.leech_enrich(1.0) == float(np.float32(0.0019295743094039225))
    with pytest.raises(TypeError, match="argument 'geodesic'"):
        conv.leech_enrich("x")


def test_ramanujan_values():
    conv = nn.ZConv6DA("c", 1, 1, (1, 1, 1))
    boost = nn.ZConv6DA.ramanujan_pi_boost()
    assert boost == conv.ramanujan_pi_boost() and abs(boost - math.pi) < 1e-12
    assert conv.ramanujan_pi_delta == float(np.float32(boost - 3.141592653589793))
