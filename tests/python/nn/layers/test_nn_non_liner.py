"""NonLiner: constructor rules in their order, properties, geometry switches,
forward metrics and the plain-gradient view."""
import math

import numpy as np
import pytest

import quenlith
from quenlith import Tensor

nn = quenlith.nn
inf, nan = math.inf, math.nan


def f32(value):
    return float(np.float32(value))


def test_defaults_and_signatures():
    assert nn.NonLiner.__text_signature__ == (
        '(name, features, *, activation="tanh", slope=1.0, gain=1.0, bias=0.0, curvature=None, z_scale=None, '
        'retention=0.0)')
    assert nn.NonLiner.configure_geometry.__text_signature__ == (
        "($self, *, curvature=None, z_scale=None, retention=None)")
    assert nn.NonLiner.gradients.__text_signature__ == "($self)"
    assert nn.NonLiner.reset_metrics.__text_signature__ == "($self)"
    layer = nn.NonLiner("act", 3)
    assert layer.activation == "tanh"
    assert (layer.gain.tolist(), layer.slope.tolist(), layer.bias.tolist()) == ([[1.0] * 3], [[1.0] * 3], [[0.0] * 3])
    assert (layer.curvature, layer.z_scale, layer.retention) == (None, None, None)
    assert (layer.psi_drift, layer.last_hyperbolic_radius) == (None, None)
    assert layer.gradients() == (None, None, None)
    assert [k for k, _ in layer.state_dict()] == ["act::bias", "act::gain", "act::slope"]
    # The properties share the parameters' storage.
    assert layer.gain.storage_token() == dict(layer.state_dict())["act::gain"].storage_token()
    # None equals absence for curvature and z_scale.
    assert nn.NonLiner("act", 3, curvature=None, z_scale=None).curvature is None


def test_starting_values_and_activation_spellings():
    layer = nn.NonLiner("act", 2, activation="SoftSign", slope=0.5, gain=2.0, bias=-0.25)
    assert layer.activation == "softsign"
    assert (layer.slope.tolist(), layer.gain.tolist(), layer.bias.tolist()) == ([[0.5] * 2], [[2.0] * 2],
                                                                              [[-0.25] * 2])
    assert nn.NonLiner("act", 2, activation="TANH").activation == "tanh"
    assert nn.NonLiner("act", 2, activation="sigmoid").activation == "sigmoid"


def activation_error(text):
    return f"unknown activation '{text}', expected 'tanh', 'sigmoid', or 'softsign'"


@pytest.mark.parametrize("args, kwargs, error, text", [
    # conversions, in signature order
    ((1, 3), {"activation": None}, TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (("a", 2.5), {}, TypeError, "argument 'features': 'float' object cannot be interpreted as an integer"),
    (("a", 3), {"activation": None},
     TypeError, "argument 'activation': 'NoneType' object cannot be converted to 'PyString'"),
    (("a", 3), {"slope": None, "gain": "x"}, TypeError, "argument 'slope': must be real number, not NoneType"),
    (("a", 3), {"gain": "x"}, TypeError, "argument 'gain': must be real number, not str"),
    (("a", 3), {"bias": None}, TypeError, "argument 'bias': must be real number, not NoneType"),
    (("a", 3), {"curvature": "x"}, TypeError, "argument 'curvature': must be real number, not str"),
    (("a", 3), {"z_scale": []}, TypeError, "argument 'z_scale': must be real number, not list"),
    (("a", 3), {"retention": None}, TypeError, "argument 'retention': must be real number, not NoneType"),
    (("a", 3), {"activation": "relu", "retention": None},
     TypeError, "argument 'retention': must be real number, not NoneType"),
    (("a", -1), {}, OverflowError, None),
    # activation before geometry before the layer's own tests
    (("a", 3), {"activation": " tanh"}, ValueError, activation_error(" tanh")),
    (("a", 3), {"activation": ""}, ValueError, activation_error("")),
    (("a", 3), {"activation": "ReLU", "z_scale": 1.0}, ValueError, activation_error("relu")),
    (("a", 0), {"activation": "relu"}, ValueError, activation_error("relu")),
    (("a", 0), {"z_scale": 1.0}, ValueError, "z_scale requires curvature"),
    (("a", 3), {"retention": 0.5}, ValueError, "retention requires curvature"),
    (("a", 3), {"retention": nan}, ValueError, "retention requires curvature"),
    (("a", 3), {"z_scale": 1.0, "retention": 0.5}, ValueError, "z_scale requires curvature"),
    (("a", 3), {"curvature": 0.0}, ValueError, "curvature must be non-zero for non-Euclidean geometry"),
    (("a", 3), {"curvature": -0.0}, ValueError, "curvature must be non-zero for non-Euclidean geometry"),
    (("a", 3), {"curvature": 1e-50}, ValueError, "curvature must be non-zero for non-Euclidean geometry"),
    (("a", 3), {"curvature": -1.0, "z_scale": 0.0}, ValueError, "z_scale must be positive and finite"),
    (("a", 3), {"curvature": -1.0, "z_scale": -1.0}, ValueError, "z_scale must be positive and finite"),
    (("a", 3), {"curvature": -1.0, "z_scale": inf}, ValueError, "z_scale must be positive and finite"),
    (("a", 3), {"curvature": -1.0, "z_scale": nan}, ValueError, "z_scale must be positive and finite"),
    (("a", 0), {"curvature": 1.0, "z_scale": nan}, ValueError, "z_scale must be positive and finite"),
    (("a", 3), {"curvature": -1.0, "retention": 1.5}, RuntimeError, "invalid value: non_liner_retention"),
    (("a", 3), {"curvature": 2.0, "retention": -0.5}, RuntimeError, "invalid value: non_liner_retention"),
    (("a", 3), {"curvature": -1.0, "retention": nan}, RuntimeError,
     "non-finite value detected for non_liner_retention; rewrite monad absorbed NaN"),
    (("a", 3), {"curvature": nan}, RuntimeError, "invalid value: non_liner_curvature"),
    (("a", 3), {"curvature": inf}, RuntimeError, "invalid value: non_liner_curvature"),
    (("a", 3), {"curvature": -inf}, RuntimeError, "hyperbolic operations require negative curvature; received -inf"),
    (("a", 0), {"curvature": -1.0, "retention": 2.0}, RuntimeError, "invalid value: non_liner_retention"),
    # the layer's own tests: features, slope, gain, bias
    (("a", 0), {"slope": inf}, ValueError, "invalid tensor dimensions (0 x 0)"),
    (("a", 3), {"slope": inf, "gain": nan},
     RuntimeError, "non-finite value detected for non_liner_slope; rewrite monad absorbed inf"),
    (("a", 3), {"gain": nan, "bias": inf},
     RuntimeError, "non-finite value detected for non_liner_gain; rewrite monad absorbed NaN"),
    (("a", 3), {"bias": 1e39}, RuntimeError, "non-finite value detected for non_liner_bias; rewrite monad absorbed inf"),
])
def test_constructor_errors_in_order(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.NonLiner(*args, **kwargs)
    if text is not None:
        assert str(err.value) == text


@pytest.mark.parametrize("kwargs, want", [
    ({"retention": -0.0}, (None, None, None)),
    ({"curvature": -1.0}, (-1.0, 1.0, 0.0)),
    ({"curvature": 0.5, "z_scale": 2.0, "retention": 0.25}, (0.5, 2.0, 0.25)),
    ({"curvature": -1.0, "z_scale": 1e-45, "retention": 1.0}, (-1.0, f32(1e-45), 1.0)),
    ({"curvature": -0.1}, (f32(-0.1), 1.0, 0.0)),
])
def test_accepted_geometries(kwargs, want):
    layer = nn.NonLiner("a", 2, **kwargs)
    assert (layer.curvature, layer.z_scale, layer.retention) == want


def geometry(layer):
    return layer.curvature, layer.z_scale, layer.retention


def test_reconfiguration_carries_over_the_curved_values():
    layer = nn.NonLiner("a", 3, curvature=-1.0)
    layer.configure_geometry(curvature=-1.0, z_scale=2.0, retention=0.25)
    assert geometry(layer) == (-1.0, 2.0, 0.25)
    layer.configure_geometry(curvature=0.5)
    assert geometry(layer) == (0.5, 2.0, 0.25)
    layer.configure_geometry(curvature=-2.0, retention=None)
    assert geometry(layer) == (-2.0, 2.0, 0.25)
    layer.configure_geometry(retention=0.0)
    assert geometry(layer) == (None, None, None)
    # From Euclidean nothing carries over.
    layer.configure_geometry(curvature=-1.0)
    assert geometry(layer) == (-1.0, 1.0, 0.0)
    layer.configure_geometry()
    assert geometry(layer) == (None, None, None)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"z_scale": 2.0}, ValueError, "z_scale requires curvature"),
    ({"retention": 0.5}, ValueError, "retention requires curvature"),
    ({"curvature": 0.0, "z_scale": -1.0}, ValueError, "curvature must be non-zero for non-Euclidean geometry"),
    ({"curvature": -1.0, "z_scale": 0.0}, ValueError, "z_scale must be positive and finite"),
    ({"curvature": -1.0, "retention": 1.5}, RuntimeError, "invalid value: non_liner_retention"),
    ({"curvature": nan}, RuntimeError, "invalid value: non_liner_curvature"),
    ({"curvature": "x"}, TypeError, "argument 'curvature': must be real number, not str"),
    ({"retention": []}, TypeError, "argument 'retention': must be real number, not list"),
])
def test_failed_reconfiguration_keeps_geometry_and_metrics(kwargs, error, text):
    layer = nn.NonLiner("a", 3, curvature=-1.0, z_scale=2.0, retention=0.25)
    layer.forward(Tensor(2, 3, [0.1, 0.5, -0.3, 1.0, 2.0, -1.0]))
    metrics = (layer.psi_drift, layer.last_hyperbolic_radius)
    assert None not in metrics
    with pytest.raises(error) as err:
        layer.configure_geometry(**kwargs)
    assert str(err.value) == text
    assert geometry(layer) == (-1.0, 2.0, 0.25)
    assert (layer.psi_drift, layer.last_hyperbolic_radius) == metrics


def test_positional_geometry_arguments_are_refused():
    with pytest.raises(TypeError):
        nn.NonLiner("a", 3).configure_geometry(-1.0)
    with pytest.raises(TypeError):
        nn.NonLiner("a", 3, "tanh")


def test_metrics_are_set_by_forward_and_cleared_by_reset_and_reconfiguration():
    x_np = np.array([[0.1, 0.5, -0.3], [1.0, 2.0, -1.0]], dtype=np.float32)
    x = Tensor(2, 3, [float(v) for v in x_np.ravel()])
    layer = nn.NonLiner("a", 3, slope=0.5, gain=2.0)
    out = np.array(layer(x).tolist())
    np.testing.assert_allclose(out, 2.0 * np.tanh(0.5 * x_np), rtol=1e-6)
    np.testing.assert_allclose(layer.psi_drift, np.abs(out).mean(), rtol=1e-6)
    assert layer.last_hyperbolic_radius is None  # Euclidean geometry measures no radius
    layer.reset_metrics()
    assert (layer.psi_drift, layer.last_hyperbolic_radius) == (None, None)
    layer.configure_geometry(curvature=-1.0)
    layer.forward(x)
    assert isinstance(layer.psi_drift, float) and isinstance(layer.last_hyperbolic_radius, float)
    layer.configure_geometry(curvature=-1.0, retention=0.5)
    assert (layer.psi_drift, layer.last_hyperbolic_radius) == (None, None)


def test_gradients_follow_the_tapes():
    x = Tensor(2, 3, [0.1, 0.5, -0.3, 1.0, 2.0, -1.0])
    g = Tensor(2, 3, [1.0, -1.0, 0.5, 0.25, 2.0, 1.0])
    layer = nn.NonLiner("a", 3, slope=0.7)
    layer.backward(x, g)
    first = layer.gradients()
    assert type(first) is tuple and [t.shape() for t in first] == [(1, 3)] * 3
    layer.backward(x, g)
    # A second backward adds into the same plain gradients.
    np.testing.assert_allclose(np.array([t.tolist() for t in layer.gradients()]),
                               2 * np.array([t.tolist() for t in first]), rtol=1e-6)
    layer.attach_realgrad(0.1)
    assert layer.gradients() == (None, None, None)
    layer.backward(x, g)
    assert layer.gradients() == (None, None, None)
    hyper = nn.NonLiner("a", 3)
    hyper.attach_hypergrad(-1.0, 0.05)
    hyper.backward(x, g)
    assert hyper.gradients() == (None, None, None)


@pytest.mark.parametrize("rows, cols", [(2, 3), (64, 128)], ids=["checked", "pooled"])
def test_backward_reports_the_first_overflowing_chain_in_storage_order(rows, cols):
    # grad_output * gain overflows at two places; the earlier one (+inf) is
    # reported, on small inputs and on inputs large enough for the pool alike,
    # and no gradient is accumulated.
    n = rows * cols
    x = Tensor(rows, cols, [0.25] * n)
    g = [1.0] * n
    g[n // 2], g[n - 1] = 3e38, -3e38
    layer = nn.NonLiner("a", cols, gain=10.0)
    with pytest.raises(RuntimeError) as err:
        layer.backward(x, Tensor(rows, cols, g))
    assert str(err.value) == "non-finite value detected for non_liner_backward_chain; rewrite monad absorbed inf"
    assert layer.gradients() == (None, None, None)
    # The same values made finite give every delta: gain * 3e37 * (1 - tanh(0.25)^2).
    g[n // 2], g[n - 1] = 3e37, -3e37
    out = np.array(layer.backward(x, Tensor(rows, cols, g)).tolist(), dtype=np.float32).reshape(-1)
    d = np.float32(1) - np.float32(np.tanh(np.float32(0.25))) ** 2
    assert out[n // 2] == np.float32(np.float32(3e37) * np.float32(10.0)) * d
    assert out[0] == np.float32(10.0) * d
