"""ZSpaceLayerNorm and ZSpaceBatchNorm1d: gains, telemetry, modes and state."""
import numpy as np
import pytest

import quenlith
from quenlith import Tensor

nn = quenlith.nn

# class, label prefix, constructor with a gain keyword, telemetry statistics per row (else per feature)
CLASSES = {
    "ZSpaceLayerNorm": ("zspace_layernorm_", lambda **kw: nn.ZSpaceLayerNorm("zl", 4, -1.0, 1e-5, **kw), True),
    "ZSpaceBatchNorm1d": ("zspace_batchnorm_", lambda **kw: nn.ZSpaceBatchNorm1d("zb", 4, -1.0, 0.1, 1e-5, **kw),
                          False),
}


@pytest.fixture(params=sorted(CLASSES))
def zcase(request):
    return CLASSES[request.param]


def batch(rows=3, cols=4):
    return Tensor(rows, cols, [((i * 7) % 5) * 0.4 - 0.9 for i in range(rows * cols)])


def test_signatures():
    assert nn.ZSpaceLayerNorm.__text_signature__ == "(name, features, curvature, epsilon, *, projector_gain=1.0)"
    assert nn.ZSpaceBatchNorm1d.__text_signature__ == \
        "(name, features, curvature, momentum, epsilon, *, projector_gain=1.0, training=True)"
    for cls in [nn.ZSpaceLayerNorm, nn.ZSpaceBatchNorm1d]:
        assert cls.set_projector_gain.__text_signature__ == "($self, gain)"
        assert cls.adapt_projector_gain.__text_signature__ == "($self, target_radius, smoothing)"
        assert cls.telemetry.__text_signature__ == "($self, *, full=False)"


@pytest.mark.parametrize("gain", [0.0, 1.0, -0.0, 0.25])
def test_gains_accepted_and_read_back(zcase, gain):
    _, make, _ = zcase
    layer = make(projector_gain=gain)
    assert layer.projector_gain == gain and np.signbit(layer.projector_gain) == np.signbit(gain)
    other = make()
    assert other.projector_gain == 1.0
    other.set_projector_gain(gain)
    assert other.projector_gain == gain and np.signbit(other.projector_gain) == np.signbit(gain)


@pytest.mark.parametrize("gain", [1.0000001, -1e-45, float("nan"), float("inf"), 1.5])
def test_gains_refused(zcase, gain):
    prefix, make, _ = zcase
    with pytest.raises(RuntimeError, match=prefix + "projector_gain"):
        make(projector_gain=gain)
    layer = make(projector_gain=0.5)
    with pytest.raises(RuntimeError, match=prefix + "projector_gain"):
        layer.set_projector_gain(gain)
    assert layer.projector_gain == 0.5


def test_argument_errors(zcase):
    _, make, _ = zcase
    with pytest.raises(TypeError, match="^argument 'projector_gain': must be real number, not NoneType$"):
        make(projector_gain=None)
    layer = make()
    for call, text in [
        (lambda: layer.set_projector_gain("x"), "argument 'gain': must be real number, not str"),
        (lambda: layer.adapt_projector_gain(None, "s"), "argument 'target_radius': must be real number, not NoneType"),
        (lambda: layer.adapt_projector_gain(1.0, "s"), "argument 'smoothing': must be real number, not str"),
        (lambda: layer.telemetry(full=1), "argument 'full': 'int' object cannot be converted to 'PyBool'"),
        (lambda: layer.telemetry(full=None), "argument 'full': 'NoneType' object cannot be converted to 'PyBool'"),
    ]:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == text


def test_telemetry_shape_and_keys(zcase):
    prefix, make, per_row = zcase
    layer = make()
    assert layer.telemetry() is None
    with pytest.raises(RuntimeError, match=prefix + "telemetry"):
        layer.adapt_projector_gain(1.0, 0.1)
    layer(batch())
    t = layer.telemetry()
    assert list(t) == ["batch", "features", "mean", "inv_std", "radius"]
    assert (t["batch"], t["features"]) == (3, 4)
    stat = 3 if per_row else 4
    assert all(len(t[k]) == stat for k in ["mean", "inv_std", "radius"])
    full = layer.telemetry(full=np.bool_(True))
    assert list(full) == ["batch", "features", "mean", "inv_std", "radius", "normed", "projected", "jacobian"]
    assert all(len(full[k]) == 12 for k in ["normed", "projected", "jacobian"])
    assert layer.telemetry(full=False) == t
    # A failed pass keeps the earlier telemetry; backward leaves it.
    with pytest.raises(RuntimeError):
        layer(Tensor(2, 3, [0.0] * 6))
    layer.backward(batch(), batch())
    assert layer.telemetry() == t


def test_adapt_projector_gain_follows_the_recorded_radius(zcase):
    prefix, make, _ = zcase
    layer = make(projector_gain=0.5)
    layer(batch())
    radius = np.array(layer.telemetry()["radius"], dtype=np.float32)
    mean = np.float32(np.float32(radius.astype(np.float64).sum()) / np.float32(len(radius)))
    for target, smoothing in [(1.2, 0.1), (100.0, 1.0), (0.0, 50.0)]:
        gain = np.float32(layer.projector_gain)
        want = np.float32(gain + np.float32((np.float32(target) - mean) * np.float32(smoothing)))
        want = min(max(float(want), 0.0), 1.0)
        assert layer.adapt_projector_gain(target, smoothing) == pytest.approx(want, abs=1e-7)
        assert layer.projector_gain == pytest.approx(want, abs=1e-7)
    gain = layer.projector_gain
    for args, label in [((-1.0, 0.0), "target_radius"), ((1.0, 0.0), "smoothing"),
                        ((float("nan"), 0.1), "target_radius"), ((1.0, float("inf")), "smoothing")]:
        with pytest.raises(RuntimeError, match=prefix + label):
            layer.adapt_projector_gain(*args)
        assert layer.projector_gain == gain


def test_tiny_gain_records_zero_radius(zcase):
    _, make, _ = zcase
    layer = make(projector_gain=2.0 ** -24)
    layer(batch())
    assert set(layer.telemetry()["radius"]) == {0.0}
    assert layer.adapt_projector_gain(0.5, 0.2) == pytest.approx(float(np.float32(2.0 ** -24) + np.float32(0.1)))


def test_layer_norm_state_keys_differ_from_layer_norm():
    z = nn.ZSpaceLayerNorm("n", 2, -1.0, 1e-5)
    assert [k for k, _ in z.state_dict()] == ["n::beta", "n::gamma"]
    plain = nn.LayerNorm("n", 2, -1.0, 1e-5)
    with pytest.raises(RuntimeError):
        plain.load_state_dict(z.state_dict())
    layer = nn.ZSpaceLayerNorm("n", 2, -1.0, 1e-5)
    assert (layer.features, layer.curvature, layer.epsilon) == (2, -1.0, float(np.float32(1e-5)))


@pytest.mark.parametrize("args, error, needle", [
    (("z", 0, 0.5, 1e-5), ValueError, None),
    (("z", 4, 0.0, 1e-5), RuntimeError, None),
    (("z", 4, -1.0, 0.0), RuntimeError, "zspace_layernorm_epsilon"),
])
def test_zspace_layer_norm_constructor_errors(args, error, needle):
    with pytest.raises(error) as err:
        nn.ZSpaceLayerNorm(*args)
    if needle:
        assert needle in str(err.value)


def test_zspace_batch_norm_getters_modes_and_state():
    zb = nn.ZSpaceBatchNorm1d("zb", 4, -1.0, 0.1, 1e-5)
    assert (zb.features, zb.curvature, zb.momentum, zb.training, zb.projector_gain) == \
        (4, -1.0, float(np.float32(0.1)), True, 1.0)
    assert nn.ZSpaceBatchNorm1d("zb", 4, -1.0, 0.1, 1e-5, training=False).training is False
    zb.eval()
    assert zb.training is False
    zb.train()
    assert zb.training is True
    zb.set_projector_gain(0.75)
    state = zb.state_dict()
    assert [k for k, _ in state] == ["zb::beta", "zb::gamma", "zb::projector_gain", "zb::running_mean",
                                     "zb::running_var"]
    assert dict(state)["zb::projector_gain"].tolist() == [[0.75]]
    ones = Tensor(1, 4, [1.0] * 4)
    zb.load_state_dict([("zb::gamma", ones), ("zb::beta", ones)])
    assert zb.projector_gain == 0.75
    twos = Tensor(1, 4, [2.0] * 4)
    with pytest.raises(RuntimeError, match="zspace_batchnorm_projector_gain"):
        zb.load_state_dict([("zb::gamma", twos), ("zb::beta", twos), ("zb::running_var", twos),
                            ("zb::projector_gain", Tensor(1, 1, [2.0]))])
    after = {k: v.tolist() for k, v in zb.state_dict()}
    assert after["zb::gamma"] == [[2.0] * 4] and after["zb::running_var"] == [[2.0] * 4]
    assert zb.projector_gain == 0.75
    with pytest.raises(RuntimeError) as err:
        zb.load_state_dict([("zb::gamma", twos), ("zb::beta", twos), ("zb::projector_gain", Tensor(1, 2, [0.5, 0.5]))])
    assert str(err.value).index("(1, 2)") < str(err.value).index("(1, 1)")
    zb.load_state_dict([("zb::gamma", twos), ("zb::beta", twos), ("zb::projector_gain", Tensor(1, 1, [0.25]))])
    assert zb.projector_gain == 0.25


@pytest.mark.parametrize("args, kwargs, error, needle", [
    (("zb", 0, 0.5, 0.1, 1e-5), {}, ValueError, None),
    (("zb", 4, 0.5, 0.1, 1e-5), {}, RuntimeError, None),
    (("zb", 4, -1.0, 1.5, 1e-5), {}, RuntimeError, "zspace_batchnorm_momentum"),
    (("zb", 4, -1.0, 0.1, 0.0), {}, RuntimeError, "zspace_batchnorm_epsilon"),
    (("zb", 4, -1.0, 0.1, 1e-5), {"projector_gain": 1.5}, RuntimeError, "zspace_batchnorm_projector_gain"),
    (("zb", 4, -1.0, 0.1, 1e-5), {"training": 1}, TypeError, "PyBool"),
    (("zb", 4, -1.0, 0.1, 1e-5, 1.0), {}, TypeError, None),
])
def test_zspace_batch_norm_constructor_errors(args, kwargs, error, needle):
    with pytest.raises(error) as err:
        nn.ZSpaceBatchNorm1d(*args, **kwargs)
    if needle:
        assert needle in str(err.value)
