"""WaveGate: constructor rules and text infusion into the gradient or the tapes."""
import math

import numpy as np
import pytest

import quenlith
from quenlith import Tensor

nn = quenlith.nn
inf, nan = math.inf, math.nan


def values(t):
    return np.array(t.tolist(), dtype=np.float64)


def state(layer):
    return {k: values(v) for k, v in layer.state_dict()}


def listed(layer):
    return [(k, v.tolist()) for k, v in layer.state_dict()]


def test_signature_and_starting_state():
    assert nn.WaveGate.__text_signature__ == "(name, features, curvature, temperature)"
    assert nn.WaveGate.infuse_text.__text_signature__ == "($self, text)"
    layer = nn.WaveGate("g", 4, -1.0, 0.5)
    pairs = layer.state_dict()
    assert [k for k, _ in pairs] == ["g::bias", "g::gate"]
    assert pairs[0][1].tolist() == [[0.0] * 4]
    cols = np.arange(1, 5, dtype=np.float32)
    want = np.float32(0.1) * np.sin(np.float32(0.01) * cols, dtype=np.float32)
    np.testing.assert_allclose(values(pairs[1][1])[0], want, rtol=1e-6)
    keyword = nn.WaveGate(temperature=1.0, curvature=-2.0, features=2, name="k")
    assert [k for k, _ in keyword.state_dict()] == ["k::bias", "k::gate"]


@pytest.mark.parametrize("args, error, text", [
    ((1, 4, -1.0, 0.5), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (("g", 4.0, -1.0, 0.5), TypeError, "argument 'features': 'float' object cannot be interpreted as an integer"),
    (("g", 4, None, 0.5), TypeError, "argument 'curvature': must be real number, not NoneType"),
    (("g", 4, 0.0, "t"), TypeError, "argument 'temperature': must be real number, not str"),
    (("g", -4, -1.0, 0.5), OverflowError, None),
    (("g", 0, 1.0, -1.0), ValueError, "invalid tensor dimensions (1 x 0)"),
    (("g", 4, 0.0, 0.5), RuntimeError, "hyperbolic operations require negative curvature; received 0"),
    (("g", 4, -0.0, 0.5), RuntimeError, "hyperbolic operations require negative curvature; received -0"),
    (("g", 4, 0.5, 0.5), RuntimeError, "hyperbolic operations require negative curvature; received 0.5"),
    (("g", 4, inf, 0.5), RuntimeError, "hyperbolic operations require negative curvature; received inf"),
    (("g", 4, 1.0, 0.0), RuntimeError, "hyperbolic operations require negative curvature; received 1"),
    # NaN is refused at construction, curvature first.
    (("g", 4, nan, nan), RuntimeError, "hyperbolic operations require negative curvature; received NaN"),
    (("g", 4, -1.0, nan), RuntimeError, "language wave encoder temperature must be positive, got NaN"),
    (("g", 4, -1.0, 0.0), RuntimeError, "language wave encoder temperature must be positive, got 0"),
    (("g", 4, -1.0, -2.0), RuntimeError, "language wave encoder temperature must be positive, got -2"),
])
def test_constructor_errors(args, error, text):
    with pytest.raises(error) as err:
        nn.WaveGate(*args)
    if text is not None:
        assert str(err.value) == text


def wave(text, curvature=-1.0, temperature=0.5):
    return values(quenlith.LanguageWaveEncoder(curvature, temperature).encode_z_space(text))


def test_infuse_text_feeds_the_plain_gradient():
    layer = nn.WaveGate("g", 4, -1.0, 0.5)
    before, listed_before = state(layer), listed(layer)
    layer.infuse_text("ab")
    layer.infuse_text("ab")  # adds into the gradient of the first call
    assert listed(layer) == listed_before
    layer.apply_step(0.1)
    after = state(layer)
    encoded = wave("ab")
    for name in ("g::gate", "g::bias"):
        np.testing.assert_allclose(after[name], before[name] - 0.1 * 2 * encoded, rtol=1e-5, atol=1e-7)
    assert not np.array_equal(after["g::gate"], before["g::gate"])


@pytest.mark.parametrize("attach, reference", [
    (lambda l: l.attach_realgrad(0.2), lambda: quenlith.Realgrad(0.2, 1, 4)),
    (lambda l: l.attach_hypergrad(-1.0, 0.05), lambda: quenlith.Hypergrad(-1.0, 0.05, 1, 4)),
    (lambda l: l.attach_hypergrad(-1.0, 0.05, topos=quenlith.OpenCartesianTopos(-1.0, 1e-6, 0.3, 8, 64)),
     lambda: quenlith.Hypergrad(-1.0, 0.05, 1, 4, topos=quenlith.OpenCartesianTopos(-1.0, 1e-6, 0.3, 8, 64))),
])
def test_infuse_text_feeds_the_attached_tapes(attach, reference):
    layer = nn.WaveGate("g", 4, -1.0, 0.5)
    attach(layer)
    before = state(layer)
    layer.infuse_text("ab")
    layer.apply_step(0.1)
    after = state(layer)
    encoder = quenlith.LanguageWaveEncoder(-1.0, 0.5)
    for name in ("g::gate", "g::bias"):
        tape = reference()
        tape.absorb_text(encoder, "ab")
        w = Tensor(1, 4, [float(v) for v in before[name][0]])
        tape.apply(w)
        np.testing.assert_allclose(after[name], values(w), rtol=1e-5, atol=1e-7)
    assert not np.array_equal(after["g::gate"], before["g::gate"])


def test_infuse_text_errors_leave_the_gate_unchanged():
    layer = nn.WaveGate("g", 4, -1.0, 0.5)
    before = listed(layer)
    with pytest.raises(TypeError) as err:
        layer.infuse_text(5)
    assert str(err.value) == "argument 'text': 'int' object cannot be converted to 'PyString'"
    with pytest.raises(RuntimeError) as err:
        layer.infuse_text("abc")
    assert str(err.value) == "shape mismatch: left=(1, 4), right=(1, 6) cannot be combined"
    layer.apply_step(0.1)
    assert listed(layer) == before


def test_forward_stays_inside_the_ball():
    layer = nn.WaveGate("g", 3, -1.0, 0.5)
    layer.load_state_dict([("g::gate", Tensor(1, 3, [1.0, 2.0, -1.0])), ("g::bias", Tensor(1, 3, [0.0] * 3))])
    out = values(layer(Tensor(2, 3, [100.0, 200.0, -50.0, 0.01, 0.02, 0.0])))
    # The Poincare ball of curvature -1 has radius 1 (up to f32 rounding).
    assert np.linalg.norm(out, axis=1).max() <= 1.0 + 1e-6
    # The projection keeps each row's direction.
    np.testing.assert_allclose(out[0] / np.linalg.norm(out[0]), np.array([100.0, 400.0, 50.0]) / np.linalg.norm(
        [100.0, 400.0, 50.0]), rtol=1e-5)
