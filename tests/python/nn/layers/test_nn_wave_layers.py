"""WaveRnn and ZSpaceCoherenceWaveBlock: constructors, forward caches, text and state."""
import math

import numpy as np
import pytest

import quenlith
from layer_arrays import tensor_of, values
from layer_threads import raised_on_another_thread
from quenlith import Tensor

nn = quenlith.nn
inf, nan = math.inf, math.nan


def listed(layer):
    return [(k, v.tolist()) for k, v in layer.state_dict()]


def sample(rows, cols, seed=0):
    return tensor_of(np.random.default_rng(seed).normal(size=(rows, cols)) * 0.5)


# --- WaveRnn -----------------------------------------------------------------

def rnn(**kwargs):
    return nn.WaveRnn("r", 2, 3, 3, -1.0, 0.5, **kwargs)


def test_wave_rnn_signature_state_and_defaults():
    assert nn.WaveRnn.__text_signature__ == (
        "(name, in_channels, hidden_dim, kernel_size, curvature, temperature, *, stride=1, padding=0)")
    assert nn.WaveRnn.infuse_text.__text_signature__ == "($self, text)"
    assert quenlith.WaveRnn is nn.WaveRnn
    layer = rnn()
    assert [k for k, _ in layer.state_dict()] == [
        "r::bias", "r::conv::bias", "r::conv::weight", "r::gate::bias", "r::gate::gate", "r::readout"]
    explicit = rnn(stride=1, padding=0)
    assert listed(explicit) == listed(layer)
    x = sample(2, 8)
    assert explicit.forward(x).tolist() == layer.forward(x).tolist()
    assert layer.forward(x).shape() == (2, 3)


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((1, 2, 3, 3, -1.0, 0.5), {}, TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (("r", 2.0, 3, 3, -1.0, 0.5), {}, TypeError,
     "argument 'in_channels': 'float' object cannot be interpreted as an integer"),
    (("r", 2, None, 3, -1.0, 0.5), {}, TypeError,
     "argument 'hidden_dim': 'NoneType' object cannot be interpreted as an integer"),
    (("r", 2, 3, "3", -1.0, 0.5), {}, TypeError,
     "argument 'kernel_size': 'str' object cannot be interpreted as an integer"),
    (("r", 2, 3, 3, None, 0.5), {}, TypeError, "argument 'curvature': must be real number, not NoneType"),
    (("r", 2, 3, 3, -1.0, []), {}, TypeError, "argument 'temperature': must be real number, not list"),
    (("r", 2, 3, 3, -1.0, 0.5), {"stride": None}, TypeError,
     "argument 'stride': 'NoneType' object cannot be interpreted as an integer"),
    (("r", 2, 3, 3, -1.0, 0.5), {"padding": 1.5}, TypeError,
     "argument 'padding': 'float' object cannot be interpreted as an integer"),
    (("r", 2, -3, 3, -1.0, 0.5), {}, OverflowError, None),
    (("r", 2, 0, 3, 0.5, 0.0), {}, ValueError, "invalid tensor dimensions (1 x 0)"),
    (("r", 0, 3, 3, -1.0, 0.5), {}, ValueError, "invalid tensor dimensions (1 x 0)"),
    (("r", 2, 3, 0, -1.0, 0.5), {}, ValueError, "invalid tensor dimensions (1 x 0)"),
    (("r", 2, 3, 3, -1.0, 0.5), {"stride": 0}, ValueError, "invalid tensor dimensions (1 x 0)"),
    (("r", 2, 3, 3, 0.0, 0.0), {}, RuntimeError, "hyperbolic operations require negative curvature; received 0"),
    (("r", 2, 3, 3, 0.5, 0.5), {}, RuntimeError, "hyperbolic operations require negative curvature; received 0.5"),
    (("r", 2, 3, 3, -1.0, 0.0), {}, RuntimeError, "language wave encoder temperature must be positive, got 0"),
])
def test_wave_rnn_constructor_errors_in_order(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.WaveRnn(*args, **kwargs)
    if text is not None:
        assert str(err.value) == text


@pytest.mark.parametrize("args", [("r", 2, 2 ** 62, 3, -1.0, 0.5), ("r", 2, 3, 2 ** 62, -1.0, 0.5),
                                  ("r", 2 ** 62, 2 ** 62, 3, -1.0, 0.5)])
def test_wave_rnn_huge_sizes_raise(args):
    with pytest.raises(ValueError):
        nn.WaveRnn(*args)


def step_delta(backwards):
    layer = rnn()
    before = {k: values(v) for k, v in layer.state_dict()}
    x = sample(2, 8, seed=1)
    layer.forward(x)
    g = sample(2, 3, seed=2)
    for _ in range(backwards):
        layer.backward(x, g)
    layer.apply_step(0.1)
    return {k: values(v) - before[k] for k, v in layer.state_dict()}


def test_wave_rnn_backward_reads_the_kept_cache():
    layer = rnn()
    with pytest.raises(ValueError) as err:
        layer.backward(sample(2, 8), sample(2, 3))
    assert "wave_rnn_cache" in str(err.value)
    x, g = sample(2, 8, seed=1), sample(2, 3, seed=2)
    layer.forward(x)
    first = layer.backward(x, g).tolist()
    # The cache stays, and the input argument's values are not read.
    assert layer.backward(tensor_of(np.zeros((2, 8))), g).tolist() == first
    # A second backward accumulates again: the plain step doubles.
    once, twice = step_delta(1), step_delta(2)
    for name in once:
        np.testing.assert_allclose(twice[name], 2 * once[name], rtol=1e-4, atol=1e-7, err_msg=name)
    assert any(np.abs(d).max() > 0 for d in once.values())


def test_wave_rnn_infuse_text_changes_nothing():
    layer = rnn()
    before = listed(layer)
    assert layer.infuse_text("some text") is None
    layer.apply_step(0.5)
    assert listed(layer) == before
    with pytest.raises(TypeError) as err:
        layer.infuse_text(3)
    assert str(err.value) == "argument 'text': 'int' object cannot be converted to 'PyString'"
    assert "changes nothing" in nn.WaveRnn.infuse_text.__doc__


def test_wave_rnn_partial_load_keeps_the_earlier_parameters():
    layer = rnn()
    before = dict(listed(layer))
    weight = Tensor(3, 6, [0.5] * 18)
    with pytest.raises(RuntimeError) as err:
        layer.load_state_dict([("r::conv::weight", weight), ("r::readout", Tensor(3, 3, [2.0] * 9))])
    assert str(err.value) == "missing parameter 'r::conv::bias' while loading module state"
    after = dict(listed(layer))
    assert after["r::conv::weight"] == weight.tolist()
    assert {k: v for k, v in after.items() if k != "r::conv::weight"} == {
        k: v for k, v in before.items() if k != "r::conv::weight"}


# --- ZSpaceCoherenceWaveBlock ------------------------------------------------

BLOCK_KEYS = ["coherence_wave_resonator::bias", "coherence_wave_resonator::gate"] + [
    f"wave_scan_{i}::{part}" for i in range(2) for part in ["conv::bias", "conv::weight", "gate::bias", "gate::gate"]]


def block(**kwargs):
    return nn.ZSpaceCoherenceWaveBlock(4, 4, 2, -1.0, 1.0, **kwargs)


def test_block_signature_getters_and_state():
    cls = nn.ZSpaceCoherenceWaveBlock
    assert cls.__text_signature__ == "(dim, steps, memory, curvature, temperature, *, kernel_size=3, dilations=None)"
    assert cls.infuse_text.__text_signature__ == "($self, text)"
    assert cls.load_state_dict.__text_signature__ == "($self, state)"
    assert getattr(quenlith, "ZSpaceCoherenceWaveBlock", None) is None
    layer = block()
    assert (layer.dim, layer.steps, layer.memory) == (4, 4, 2)
    assert [k for k, _ in layer.state_dict()] == BLOCK_KEYS
    for name in ["attach_hypergrad", "attach_realgrad", "zero_accumulators", "apply_step"]:
        assert not hasattr(layer, name)
    assert len(block(dilations=[1, 2, 4]).state_dict()) == 14
    assert len(block(dilations=(3,)).state_dict()) == 6
    assert listed(block(kernel_size=3, dilations=None)) == listed(layer)
    x = sample(2, 16)
    assert block(kernel_size=3).forward(x).tolist() == layer.forward(x).tolist()
    assert nn.ZSpaceCoherenceWaveBlock(4, 4, 4, -1.0, 1.0).memory == 4
    with pytest.raises(AttributeError):
        layer.dim = 2


def dims(rows, cols):
    return f"invalid tensor dimensions ({rows} x {cols})"


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((4.0, 4, 2, -1.0, 1.0), {}, TypeError, "argument 'dim': 'float' object cannot be interpreted as an integer"),
    ((4, 4, 2, "c", 1.0), {}, TypeError, "argument 'curvature': must be real number, not str"),
    ((4, 4, 2, -1.0, 1.0), {"kernel_size": None}, TypeError,
     "argument 'kernel_size': 'NoneType' object cannot be interpreted as an integer"),
    ((4, 4, 2, -1.0, 1.0), {"dilations": "12"}, TypeError, "argument 'dilations': Can't extract `str` to `Vec`"),
    ((4, 4, 2, -1.0, 1.0), {"dilations": [1, 2.0]}, TypeError,
     "argument 'dilations': 'float' object cannot be interpreted as an integer"),
    ((4, 4, 2, -1.0, 1.0), {"dilations": 2}, TypeError, None),
    ((4, 4, 0, -1.0, 1.0), {}, ValueError, dims(4, 4)),
    ((0, 0, 2, -1.0, 1.0), {}, ValueError, dims(1, 1)),
    ((4, 4, 5, 0.0, 1.0), {}, ValueError, dims(5, 4)),
    ((4, 4, 2, 0.0, 1.0), {"kernel_size": 0}, ValueError, dims(1, 0)),
    ((4, 4, 2, 0.0, 1.0), {"dilations": []}, ValueError, "wave_dilations must not be empty for this computation"),
    ((4, 4, 2, 0.0, 0.0), {}, RuntimeError, "hyperbolic operations require negative curvature; received 0"),
    ((4, 4, 2, nan, 1.0), {}, RuntimeError, "hyperbolic operations require negative curvature; received NaN"),
    ((4, 4, 2, -1.0, 0.0), {}, RuntimeError,
     "non-finite value detected for zspace_coherence_scan_temperature; rewrite monad absorbed 0"),
    ((4, 4, 2, -1.0, inf), {}, RuntimeError,
     "non-finite value detected for zspace_coherence_scan_temperature; rewrite monad absorbed inf"),
    # A row of steps x dim values beyond the size range is refused, not wrapped.
    ((4, 2 ** 62, 2, -1.0, 1.0), {}, ValueError, dims(2 ** 62, 4)),
])
def test_block_constructor_errors_in_order(args, kwargs, error, text):
    with pytest.raises(error) as err:
        nn.ZSpaceCoherenceWaveBlock(*args, **kwargs)
    if text is not None:
        assert str(err.value) == text


def test_scan_refuses_a_row_width_beyond_the_size_range():
    with pytest.raises(ValueError) as err:
        nn.ZSpaceCoherenceScan(4, 2 ** 62, 2, -1.0, 1.0)
    assert str(err.value) == dims(2 ** 62, 4)


def test_block_backward_consumes_its_cache():
    layer = block()
    x1, x2, g = sample(2, 16, seed=1), sample(2, 16, seed=2), sample(2, 4, seed=3)
    with pytest.raises(ValueError) as err:
        layer.backward(x1, g)
    assert "coherence_wave_cache" in str(err.value)
    layer.forward(x1)
    assert layer.backward(x1, g).shape() == (2, 16)
    with pytest.raises(ValueError):
        layer.backward(x1, g)
    # forward, forward, backward differentiates the second pass.
    layer.forward(x1)
    layer.forward(x2)
    fresh = block()
    fresh.forward(x2)
    np.testing.assert_allclose(values(layer.backward(x2, g)), values(fresh.backward(x2, g)), rtol=1e-6)


def test_block_infuse_text():
    layer = block()
    before = listed(layer)
    assert layer.infuse_text("a") is None
    assert layer.infuse_text("a much longer text than dim / 2") is None
    assert listed(layer) == before  # text goes into the gradients, not the values
    with pytest.raises(ValueError) as err:
        layer.infuse_text("")
    assert "infuse_text" in str(err.value)
    with pytest.raises(ValueError) as err:
        nn.ZSpaceCoherenceWaveBlock(3, 4, 2, -1.0, 1.0).infuse_text("ab")
    assert str(err.value) == dims(3, 2)
    with pytest.raises(TypeError) as err:
        layer.infuse_text(None)
    assert str(err.value) == "argument 'text': 'NoneType' object cannot be converted to 'PyString'"


def test_block_state_round_trip_and_partial_load():
    layer = block()
    state = layer.state_dict()
    layer.load_state_dict(state)
    assert listed(layer) == [(k, v.tolist()) for k, v in state]
    weight = Tensor(4, 12, [0.25] * 48)
    with pytest.raises(RuntimeError) as err:
        layer.load_state_dict([("wave_scan_0::conv::weight", weight)])
    # The block visits each wave scan's conv weight, conv bias, gate, gate bias, then the resonator.
    assert str(err.value) == "missing parameter 'wave_scan_0::conv::bias' while loading module state"
    assert dict(listed(layer))["wave_scan_0::conv::weight"] == weight.tolist()


@pytest.mark.parametrize("make, cols, type_path", [
    (rnn, 8, "quenlith::nn::PyWaveRnn"),
    (block, 16, "quenlith::nn::PyZSpaceCoherenceWaveBlock"),
])
def test_foreign_thread_gets_the_panic_exception(make, cols, type_path):
    layer = make()
    x = sample(2, cols)
    errors = raised_on_another_thread([lambda: layer.forward(x), lambda: layer.state_dict(),
                                       lambda: layer.infuse_text("ab")])
    assert len(errors) == 3
    for type_name, text in errors:
        assert type_name == "PanicException"
        assert f"{type_path} is unsendable, but sent to another thread" in text
    assert layer(x).tolist() == layer.forward(x).tolist()
