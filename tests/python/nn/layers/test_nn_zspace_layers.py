"""The parameter-free Z-space layer classes: ZSpaceSoftmax, ZSpaceProjector and
ZSpaceCoherenceScan (constructors, attributes, passes and their empty state)."""
import math

import numpy as np
import pytest

import quenlith
from layer_arrays import tensor_of, values
from layer_threads import raised_on_another_thread
from quenlith import Tensor

nn = quenlith.nn
inf, nan = math.inf, math.nan


def f32(value):
    return float(np.float32(value))


def topos(curvature=-1.0):
    return quenlith.OpenCartesianTopos(curvature, 1e-6, 10.0, 8, 4096)


def encoder(curvature=-1.0):
    return quenlith.LanguageWaveEncoder(curvature, 0.5)


# name, constructor, input columns, output columns
CLASSES = {
    "ZSpaceSoftmax": (lambda: nn.ZSpaceSoftmax(-1.0, 1.0), 4, 4),
    "ZSpaceProjector": (lambda: nn.ZSpaceProjector(topos(), encoder()), 4, 4),
    "ZSpaceCoherenceScan": (lambda: nn.ZSpaceCoherenceScan(2, 4, 2, -1.0, 1.0), 8, 2),
}
TOP_LEVEL = {"ZSpaceProjector"}


@pytest.fixture(params=sorted(CLASSES))
def case(request):
    return (request.param,) + CLASSES[request.param]


def sample(cols, rows=3):
    return tensor_of(np.sin(np.arange(rows * cols, dtype=np.float32).reshape(rows, cols)) * 0.8)


def test_operations_and_signatures(case):
    class_name, make, _, _ = case
    cls = type(make())
    assert cls is getattr(nn, class_name) and cls.__module__ == "quenlith.nn" and class_name in nn.__all__
    assert getattr(quenlith, class_name, None) is (cls if class_name in TOP_LEVEL else None)
    for name, signature in [("forward", "($self, input)"), ("__call__", "($self, x)"),
                            ("backward", "($self, input, grad_output)"), ("state_dict", "($self)"),
                            ("load_state_dict", "($self, _state)")]:
        assert getattr(cls, name).__text_signature__ == signature
    layer = make()
    for name in ["attach_hypergrad", "attach_realgrad", "zero_accumulators", "apply_step"]:
        with pytest.raises(AttributeError):
            getattr(layer, name)


def test_passes(case):
    _, make, cols, out_cols = case
    layer = make()
    x = sample(cols)
    want = layer.forward(x).tolist()
    assert layer(x).tolist() == want and layer(x=x).tolist() == want
    assert np.array(want).shape == (3, out_cols)
    with pytest.raises(TypeError):
        layer(input=x)
    layer.forward(x)
    assert layer.backward(x, tensor_of(np.ones((3, out_cols)))).shape() == (3, cols)
    with pytest.raises(TypeError) as err:
        layer.forward([1.0])
    assert str(err.value) == "argument 'input': 'list' object cannot be converted to 'Tensor'"
    with pytest.raises(TypeError) as err:
        layer.backward(x, 2)
    assert str(err.value) == "argument 'grad_output': 'int' object cannot be converted to 'Tensor'"


def test_state_is_empty_and_loads_are_converted_then_discarded(case):
    _, make, cols, _ = case
    layer = make()
    first = layer.state_dict()
    assert first == [] and type(first) is list
    first.append(1)
    assert layer.state_dict() == []
    x = sample(cols)
    assert layer.load_state_dict([]) is None
    assert layer.load_state_dict([("anything", x)]) is None
    assert layer.load_state_dict((("a", x), ("a", x))) is None
    assert layer.forward(x).tolist() == make().forward(x).tolist()


@pytest.mark.parametrize("state, error, text", [
    ("ab", TypeError, "argument '_state': Can't extract `str` to `Vec`"),
    ({"a": None}, TypeError, "argument '_state': 'dict' object cannot be converted to 'Sequence'"),
    (5, TypeError, "argument '_state': 'int' object cannot be converted to 'Sequence'"),
    ([["a", None]], TypeError, "argument '_state': 'list' object cannot be converted to 'PyTuple'"),
    ([(1, None)], TypeError, "argument '_state': 'int' object cannot be converted to 'PyString'"),
    ([("a", 1.0)], TypeError, "argument '_state': 'float' object cannot be converted to 'Tensor'"),
    ([("a", None, 1)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
])
def test_load_state_conversion_errors(case, state, error, text):
    _, make, _, _ = case
    with pytest.raises(error) as err:
        make().load_state_dict(state)
    assert str(err.value) == text


def test_foreign_thread_gets_the_panic_exception(case):
    class_name, make, cols, _ = case
    layer = make()
    x = sample(cols)
    errors = raised_on_another_thread(
        [lambda: layer.forward(x), lambda: layer.state_dict(), lambda: layer.load_state_dict([])])
    assert len(errors) == 3
    for type_name, text in errors:
        assert type_name == "PanicException"
        assert f"quenlith::nn::Py{class_name} is unsendable, but sent to another thread" in text
    assert layer(x).tolist() == layer.forward(x).tolist()


# --- ZSpaceSoftmax -----------------------------------------------------------

def softmax_rows(x, scale):
    z = x * scale
    p = np.exp(z - z.max(axis=1, keepdims=True))
    return p / p.sum(axis=1, keepdims=True)


def test_softmax_signature_and_fixed_temperature_passes():
    assert nn.ZSpaceSoftmax.__text_signature__ == (
        "(curvature, temperature, *, entropy_target=None, entropy_tolerance=1e-4, entropy_gain=0.5, "
        "min_temperature=None, max_temperature=None)")
    for name in ["reset_metrics", "last_entropies", "last_temperatures"]:
        assert getattr(nn.ZSpaceSoftmax, name).__text_signature__ == "($self)"
    layer = nn.ZSpaceSoftmax(-4.0, 2.0)  # scale sqrt(4) / 2 = 1
    x_np = np.array([[1.0, 2.0, 0.5], [0.0, 0.0, 3.0]])
    g_np = np.array([[1.0, -1.0, 0.5], [0.2, 0.4, -0.6]])
    x = tensor_of(x_np)
    p = softmax_rows(x_np, 1.0)
    np.testing.assert_allclose(values(layer.forward(x)), p, rtol=1e-5)
    np.testing.assert_allclose(layer.last_entropies(), -(p * np.log(p)).sum(axis=1), rtol=1e-5)
    assert layer.last_temperatures() == [2.0, 2.0]
    dx = values(layer.backward(x, tensor_of(g_np)))
    np.testing.assert_allclose(dx, p * (g_np - (g_np * p).sum(axis=1, keepdims=True)), rtol=1e-5, atol=1e-7)


def test_softmax_records_one_entropy_and_temperature_per_row():
    layer = nn.ZSpaceSoftmax(-1.0, 1.0)
    assert (layer.last_entropies(), layer.last_temperatures()) == ([], [])
    layer(sample(4))
    entropies, temperatures = layer.last_entropies(), layer.last_temperatures()
    assert len(entropies) == 3 and len(temperatures) == 3 and all(type(v) is float for v in entropies)
    entropies.clear()
    assert len(layer.last_entropies()) == 3  # the list belongs to the caller
    layer.reset_metrics()
    assert (layer.last_entropies(), layer.last_temperatures()) == ([], [])
    adaptive = nn.ZSpaceSoftmax(-1.0, 1.0, entropy_target=0.2, min_temperature=0.05, max_temperature=5.0)
    adaptive.forward(sample(4, rows=5))
    temperatures = adaptive.last_temperatures()
    assert len(adaptive.last_entropies()) == 5 and len(temperatures) == 5
    # Steering towards a low entropy lowers the temperature, within the bounds.
    assert all(0.05 <= t < 1.0 for t in temperatures)


def target_error(label, value):
    return f"non-finite value detected for {label}; rewrite monad absorbed {value}"


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((None, 1.0), {}, TypeError, "argument 'curvature': must be real number, not NoneType"),
    ((-1.0, "t"), {}, TypeError, "argument 'temperature': must be real number, not str"),
    ((-1.0, 1.0), {"entropy_target": "x"}, TypeError, "argument 'entropy_target': must be real number, not str"),
    ((-1.0, 1.0), {"entropy_tolerance": None},
     TypeError, "argument 'entropy_tolerance': must be real number, not NoneType"),
    ((-1.0, 1.0), {"entropy_gain": None}, TypeError, "argument 'entropy_gain': must be real number, not NoneType"),
    ((0.0, 0.0), {"min_temperature": []}, TypeError, "argument 'min_temperature': must be real number, not list"),
    ((-1.0, 1.0), {"max_temperature": "x"}, TypeError, "argument 'max_temperature': must be real number, not str"),
    ((0.0, 1.0), {}, RuntimeError, "hyperbolic operations require negative curvature; received 0"),
    ((0.5, 1.0), {}, RuntimeError, "hyperbolic operations require negative curvature; received 0.5"),
    ((nan, 1.0), {}, RuntimeError, "hyperbolic operations require negative curvature; received NaN"),
    ((0.0, 0.0), {}, RuntimeError, "hyperbolic operations require negative curvature; received 0"),
    ((-1.0, 0.0), {}, RuntimeError, target_error("zspace_softmax_temperature", 0)),
    ((-1.0, -2.0), {}, RuntimeError, target_error("zspace_softmax_temperature", -2)),
    ((-1.0, 1e39), {}, RuntimeError, target_error("zspace_softmax_temperature", "inf")),
    ((-1.0, 1.0), {"entropy_target": 1.0, "entropy_tolerance": -1.0},
     RuntimeError, target_error("zspace_softmax_entropy_tolerance", -1)),
    ((-1.0, 1.0), {"entropy_target": 1.0, "entropy_gain": nan},
     RuntimeError, target_error("zspace_softmax_entropy_gain", "NaN")),
    ((-1.0, 1.0), {"entropy_target": inf, "min_temperature": 0.5},
     RuntimeError, target_error("zspace_softmax_entropy_target", "inf")),
    ((-1.0, 1.0), {"min_temperature": 0.5}, ValueError, "max_temperature must be provided when setting bounds"),
    ((-1.0, 1.0), {"max_temperature": 0.5, "min_temperature": None},
     ValueError, "min_temperature must be provided when setting bounds"),
    ((-1.0, 1.0), {"min_temperature": 2.5, "max_temperature": 1.5}, ValueError, "invalid tensor dimensions (2 x 1)"),
    ((-1.0, 1.0), {"min_temperature": 0.0, "max_temperature": 1.0},
     RuntimeError, target_error("zspace_softmax_min_temperature", 0)),
    ((-1.0, 1.0), {"min_temperature": 1.0, "max_temperature": inf},
     RuntimeError, target_error("zspace_softmax_max_temperature", "inf")),
    # A base temperature below 1e-4 inverts the default bounds.
    ((-1.0, 1e-5), {}, RuntimeError, "invalid value: zspace_softmax_temperature_bounds"),
])
def test_softmax_constructor_errors_in_order(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.ZSpaceSoftmax(*args, **kwargs)
    assert str(err.value) == text


@pytest.mark.parametrize("kwargs", [
    {"entropy_tolerance": -1.0, "entropy_gain": -5.0},  # unused without a target
    {"entropy_target": 1.0, "entropy_tolerance": 0.0, "entropy_gain": 0.0},
    {"entropy_target": -1.0},
    {"min_temperature": None, "max_temperature": None},
    {"min_temperature": 1.0, "max_temperature": 1.0},
    {"entropy_target": None, "min_temperature": 1e-5, "max_temperature": 1e-5},
])
def test_softmax_accepted_options(kwargs):
    layer = nn.ZSpaceSoftmax(-1.0, 1.0, **kwargs)
    assert len(layer.forward(sample(4)).tolist()) == 3


def test_softmax_bounds_clamp_the_fixed_temperature():
    # Bounds 1.0 and 1.0 pin the temperature whatever the base temperature says.
    layer = nn.ZSpaceSoftmax(-1.0, 3.0, min_temperature=1.0, max_temperature=1.0)
    x_np = np.array([[1.0, 2.0, 0.5]])
    np.testing.assert_allclose(values(layer.forward(tensor_of(x_np))), softmax_rows(x_np, 1.0), rtol=1e-5)
    assert layer.last_temperatures() == [1.0]


# --- ZSpaceProjector ---------------------------------------------------------

def test_projector_properties():
    assert nn.ZSpaceProjector.__text_signature__ == "(topos, encoder, *, strength=1.0)"
    layer = nn.ZSpaceProjector(topos(-0.5), encoder(-0.5))
    assert (layer.curvature, layer.strength) == (-0.5, 1.0)
    layer = nn.ZSpaceProjector(topos=topos(), encoder=encoder(), strength=0.1)
    assert (layer.curvature, layer.strength) == (-1.0, f32(0.1))
    for strength in [0.0, -0.0]:
        assert nn.ZSpaceProjector(topos(), encoder(), strength=strength).strength == 0.0
    assert nn.ZSpaceProjector(topos(-1.0), encoder(-1.0000001)).curvature == -1.0
    with pytest.raises(AttributeError):
        layer.strength = 0.5


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((1, None), {}, TypeError, "argument 'topos': 'int' object cannot be converted to 'OpenCartesianTopos'"),
    ((topos(), topos()), {}, TypeError,
     "argument 'encoder': 'OpenCartesianTopos' object cannot be converted to 'LanguageWaveEncoder'"),
    ((topos(), encoder(-2.0)), {"strength": None}, TypeError,
     "argument 'strength': must be real number, not NoneType"),
    ((topos(), encoder(-1.01)), {"strength": -1.0}, RuntimeError,
     "curvature mismatch: expected -1 but pipeline reports -1.01"),
    ((topos(), encoder()), {"strength": -1e-45}, RuntimeError, "invalid value: zspace_projector_strength"),
    ((topos(), encoder()), {"strength": nan}, RuntimeError, "invalid value: zspace_projector_strength"),
    ((topos(), encoder()), {"strength": inf}, RuntimeError, "invalid value: zspace_projector_strength"),
])
def test_projector_constructor_errors_in_order(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.ZSpaceProjector(*args, **kwargs)
    assert str(err.value) == text


def test_projector_strength_blends_the_projection():
    x_np = np.array([[3.0, 4.0, 0.0], [0.1, -0.2, 0.05]])
    x = tensor_of(x_np)
    np.testing.assert_allclose(values(nn.ZSpaceProjector(topos(), encoder(), strength=0.0)(x)), x_np, rtol=1e-6)
    full = values(nn.ZSpaceProjector(topos(), encoder())(x))
    assert np.linalg.norm(full, axis=1).max() <= 1.0 + 1e-6
    half = values(nn.ZSpaceProjector(topos(), encoder(), strength=0.5)(x))
    np.testing.assert_allclose(half, 0.5 * x_np + 0.5 * full, rtol=1e-5, atol=1e-6)


def test_projector_keyword_only_strength():
    with pytest.raises(TypeError):
        nn.ZSpaceProjector(topos(), encoder(), 0.5)


# --- ZSpaceCoherenceScan -----------------------------------------------------

def test_scan_attributes():
    assert nn.ZSpaceCoherenceScan.__text_signature__ == "(dim, steps, memory, curvature, temperature)"
    layer = nn.ZSpaceCoherenceScan(8, 4, 4, -1.0, 1.0)
    assert (layer.dim, layer.steps, layer.memory, layer.curvature, layer.temperature) == (8, 4, 4, -1.0, 1.0)
    other = nn.ZSpaceCoherenceScan(temperature=0.3, curvature=-0.1, memory=1, steps=2, dim=3)
    assert (other.curvature, other.temperature) == (f32(-0.1), f32(0.3)) and other.curvature != -0.1
    with pytest.raises(AttributeError):
        layer.steps = 2
    assert layer.steps == 4


def dims_error(rows, cols):
    return f"invalid tensor dimensions ({rows} x {cols})"


@pytest.mark.parametrize("args, error, text", [
    ((8.0, 4, 4, -1.0, 1.0), TypeError, "argument 'dim': 'float' object cannot be interpreted as an integer"),
    ((8, None, 4, -1.0, 1.0), TypeError, "argument 'steps': 'NoneType' object cannot be interpreted as an integer"),
    ((8, 4, "4", -1.0, 1.0), TypeError, "argument 'memory': 'str' object cannot be interpreted as an integer"),
    ((8, 4, 4, None, 1.0), TypeError, "argument 'curvature': must be real number, not NoneType"),
    ((8, 4, 4, -1.0, "t"), TypeError, "argument 'temperature': must be real number, not str"),
    ((-1, 4, 4, -1.0, 1.0), OverflowError, None),
    ((0, 4, 4, -1.0, 1.0), ValueError, dims_error(4, 1)),
    ((8, 0, 1, -1.0, 1.0), ValueError, dims_error(1, 8)),
    ((8, 4, 0, -1.0, 1.0), ValueError, dims_error(4, 8)),
    ((8, 4, 5, 0.5, 0.0), ValueError, dims_error(5, 4)),
    ((8, 4, 4, 0.0, 1.0), RuntimeError, "hyperbolic operations require negative curvature; received 0"),
    ((8, 4, 4, 0.5, -1.0), RuntimeError, "hyperbolic operations require negative curvature; received 0.5"),
    ((8, 4, 4, -1.0, 0.0), RuntimeError, target_error("zspace_coherence_scan_temperature", 0)),
    ((8, 4, 4, -1.0, -1.0), RuntimeError, target_error("zspace_coherence_scan_temperature", -1)),
    ((8, 4, 4, -1.0, nan), RuntimeError, target_error("zspace_coherence_scan_temperature", "NaN")),
])
def test_scan_constructor_errors_in_order(args, error, text):
    with pytest.raises(error) as err:
        nn.ZSpaceCoherenceScan(*args)
    if text is not None:
        assert str(err.value) == text


def test_scan_passes():
    layer = nn.ZSpaceCoherenceScan(8, 4, 4, -1.0, 1.0)
    with pytest.raises(RuntimeError) as err:
        layer.forward(Tensor(2, 16, [0.0] * 32))
    assert str(err.value) == "shape mismatch: left=(2, 16), right=(2, 32) cannot be combined"
    # A window of equal vectors gives that vector back: the weights sum to one.
    vector = np.linspace(-1.0, 1.0, 8)
    x = tensor_of(np.tile(vector, (2, 4)))
    np.testing.assert_allclose(values(layer(x)), np.tile(vector, (2, 1)), rtol=1e-5, atol=1e-6)
    g = tensor_of(np.ones((2, 8)))
    assert layer.backward(x, g).shape() == (2, 32)
    # The kept weights serve one backward only.
    with pytest.raises(ValueError):
        layer.backward(x, g)
