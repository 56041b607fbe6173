"""Sequential: moving layers in, running and training the chain, modes, state
dicts, argument errors, thread checks and signatures."""
import numpy as np
import pytest

import quenlith
from layer_arrays import tensor_of, values
from layer_threads import raised_on_another_thread
from quenlith import Tensor

nn = quenlith.nn

SUPPORTED = ("Linear, LoraLinear, Embedding, FeatureReorder2d, VellixRnn, WaveGate, WaveRnn, ZSpaceMixer, "
             "ZSpaceProjector, ZSpaceSoftmax, ZSpaceCoherenceScan, ZSpaceCoherenceWaveBlock, Relu, Gelu, Identity, "
             "LayerNorm, ZSpaceLayerNorm, BatchNorm1d, ZSpaceBatchNorm1d, NonLiner, Scaler, Dropout, Pool2d, "
             "ZPooling, ZConv, ZConv6DA")
UNSUPPORTED = f"Sequential.add expects a quenlith.nn layer (supported: {SUPPORTED})"


def ramp(rows, cols, scale=0.3):
    return Tensor(rows, cols, [scale * ((i % 7) - 3) for i in range(rows * cols)])


def topos():
    return quenlith.OpenCartesianTopos(-1.0, 1e-6, 10.0, 8, 1 << 20)


def chain(*layers):
    seq = nn.Sequential()
    for layer in layers:
        seq.add(layer)
    return seq


def moved(name):
    return f"{name} was moved into a container and can no longer be used"


# Classes whose layer is moved in: constructor (deterministic, so two calls give
# twins) and an input.
MOVED = {
    "Linear": (lambda: nn.Linear(3, 2), lambda: ramp(2, 3)),
    "Dropout": (lambda: nn.Dropout(0.5, seed=11), lambda: ramp(4, 3)),
    "LoraLinear": (lambda: nn.LoraLinear(3, 3, 2, alpha=2.0, name="lo"), lambda: ramp(2, 3)),
    "Embedding": (lambda: nn.Embedding(10, 4), lambda: Tensor(2, 2, [1.0, 3.0, 0.0, 9.0])),
    "FeatureReorder2d": (lambda: nn.FeatureReorder2d(3, 1, 2, layout="NHWC"), lambda: ramp(2, 6)),
    "VellixRnn": (lambda: nn.VellixRnn("rnn", 3, 4, 2), lambda: ramp(2, 6)),
    "WaveGate": (lambda: nn.WaveGate("wg", 3, -1.0, 0.5), lambda: ramp(2, 3)),
    "WaveRnn": (lambda: nn.WaveRnn("r", 2, 3, 3, -1.0, 0.5), lambda: ramp(2, 8)),
    "ZSpaceMixer": (lambda: nn.ZSpaceMixer("mix", 3), lambda: ramp(2, 3)),
    "ZSpaceProjector": (lambda: nn.ZSpaceProjector(topos(), quenlith.LanguageWaveEncoder(-1.0, 1.0)),
                        lambda: ramp(2, 3)),
    "ZSpaceSoftmax": (lambda: nn.ZSpaceSoftmax(-1.0, 1.0), lambda: ramp(2, 3)),
    "ZSpaceCoherenceScan": (lambda: nn.ZSpaceCoherenceScan(3, 4, 2, -1.0, 1.0), lambda: ramp(2, 12)),
    "ZSpaceCoherenceWaveBlock": (lambda: nn.ZSpaceCoherenceWaveBlock(3, 4, 2, -1.0, 1.0, dilations=[1, 2]),
                                 lambda: ramp(2, 12)),
    "LayerNorm": (lambda: nn.LayerNorm("ln", 3, -1.0, 1e-5), lambda: ramp(2, 3)),
    "ZSpaceLayerNorm": (lambda: nn.ZSpaceLayerNorm("zl", 3, -1.0, 1e-5), lambda: ramp(2, 3)),
    "BatchNorm1d": (lambda: nn.BatchNorm1d("bn", 3, 0.1, 1e-5), lambda: ramp(2, 3)),
    "ZSpaceBatchNorm1d": (lambda: nn.ZSpaceBatchNorm1d("zb", 3, -1.0, 0.1, 1e-5), lambda: ramp(2, 3)),
    "NonLiner": (lambda: nn.NonLiner("act", 3), lambda: ramp(2, 3)),
    "Scaler": (lambda: nn.Scaler("s", 3), lambda: ramp(2, 3)),
    "ZPooling": (lambda: nn.ZPooling(3, (2, 2), (4, 4)), lambda: ramp(1, 48)),
    "ZPooling-avg": (lambda: nn.ZPooling(3, (2, 2), (4, 4), mode="avg"), lambda: ramp(1, 48)),
    "ZConv6DA": (lambda: nn.ZConv6DA("cv", 1, 1, (1, 1, 3)), lambda: ramp(2, 3)),
    "ZConv": (lambda: nn.ZConv("c", 2, 3, (5, 5), (3, 3), padding=(1, 1)), lambda: ramp(2, 50)),
    "Pool2d": (lambda: nn.Pool2d("max", 3, 4, 4, (2, 2)), lambda: ramp(1, 48)),
    "Pool2d-avg": (lambda: nn.Pool2d("avg", 3, 4, 4, (2, 2)), lambda: ramp(1, 48)),
}

# Classes whose objects are only read: each add appends a new layer.
STATELESS = {
    "Identity": (lambda: nn.Identity(), lambda: ramp(2, 3)),
    "Relu": (lambda: nn.Relu(), lambda: ramp(2, 3)),
    "Gelu": (lambda: nn.Gelu(), lambda: ramp(2, 3)),
}


@pytest.mark.parametrize("case", sorted(MOVED))
def test_a_moved_in_layer_runs_in_the_container_and_leaves_its_object_empty(case):
    make, make_input = MOVED[case]
    name = case.split("-")[0]
    layer, twin = make(), make()
    x = make_input()
    seq = chain(layer)
    assert len(seq) == seq.len() == 1 and not seq.is_empty()
    out = seq.forward(x)
    assert out.tolist() == twin.forward(x).tolist()
    # The backward of the same input runs on that forward (a dropout mask stays the forward's).
    g = tensor_of(np.linspace(-1.0, 1.0, values(out).size).reshape(values(out).shape))
    assert seq.backward(x, g).tolist() == twin.backward(x, g).tolist()
    assert seq(x).tolist() == twin(x).tolist()
    for call in [lambda: layer.forward(x), lambda: layer(x), lambda: seq.add(layer)]:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == moved(name)
    assert len(seq) == 1


@pytest.mark.parametrize("case", sorted(STATELESS))
def test_a_stateless_layer_object_stays_usable_and_adds_again(case):
    make, make_input = STATELESS[case]
    layer, x = make(), make_input()
    g = ramp(2, 3, 0.7)
    seq = chain(layer, layer)
    assert len(seq) == 2
    h = layer.forward(x)
    assert seq.forward(x).tolist() == layer.forward(h).tolist()
    assert seq.backward(x, g).tolist() == layer.backward(x, layer.backward(h, g)).tolist()
    seq.add(layer)
    assert len(seq) == 3 and layer(x).tolist() == make()(x).tolist()


@pytest.mark.parametrize("make, text", [
    (lambda: nn.ZPooling(3, (2, 2), (4, 4), layout="NHWC"), "Sequential.add only supports ZPooling with layout='NCHW'"),
    (lambda: nn.ZConv6DA("cv", 1, 1, (1, 1, 3), layout="NDHWC"),
     "Sequential.add only supports ZConv6DA with layout='NCDHW'"),
])
def test_a_layer_in_the_other_layout_is_refused_and_stays_usable(make, text):
    layer = make()
    seq = nn.Sequential()
    with pytest.raises(ValueError) as err:
        seq.add(layer)
    assert str(err.value) == text
    assert len(seq) == 0
    cols = 48 if isinstance(layer, nn.ZPooling) else 3
    assert layer.forward(ramp(1, cols)).tolist() == make().forward(ramp(1, cols)).tolist()


@pytest.mark.parametrize("value", [
    None, 3, "Linear", nn.Sequential(), nn.Sequential, nn.LayerNorm, object(),
    quenlith.OpenCartesianTopos(-1.0, 1e-6, 10.0, 8, 64),
])
def test_unsupported_objects_get_the_list_of_classes(value):
    seq = nn.Sequential()
    with pytest.raises(TypeError) as err:
        seq.add(value)
    assert str(err.value) == UNSUPPORTED
    assert len(seq) == 0


def test_a_container_refuses_itself_relativity_modules_and_losses():
    from zrel_models import assemble

    seq = chain(nn.Identity())
    refused = [seq, nn.ZRelativityModule(assemble()), nn.MeanSquaredError()]
    for value in refused:
        with pytest.raises(TypeError) as err:
            seq.add(value)
        assert str(err.value) == UNSUPPORTED
    assert len(seq) == 1


def test_an_object_made_without_its_constructor_is_refused():
    seq = nn.Sequential()
    for cls in [nn.LayerNorm, nn.Identity]:
        with pytest.raises(TypeError) as err:
            seq.add(cls.__new__(cls))
        assert str(err.value) == f"{cls.__name__} instance is not initialised"
    assert len(seq) == 0


def test_a_new_container():
    seq = nn.Sequential()
    assert (len(seq), seq.len(), seq.is_empty(), seq.training, seq.state_dict()) == (0, 0, True, True, [])
    x, g = ramp(2, 3), ramp(2, 3, 0.7)
    assert seq.forward(x).tolist() == seq(x).tolist() == x.tolist()
    assert seq.backward(x, g).tolist() == g.tolist()
    seq.eval()
    assert seq.training is False
    seq.train()
    assert seq.training is True
    seq.set_training(False)
    assert seq.training is False


# --- training ---------------------------------------------------------------

# Layer lists (twins on each call) and their input and output widths.
REGRESSIONS = {
    "linear-relu-norm": (lambda: [nn.Linear(4, 5), nn.Relu(), nn.LayerNorm("ln", 5, -1.0, 1e-5)], 4, 5),
    "norm-scaler-mixer": (lambda: [nn.LayerNorm("ln", 4, -1.0, 1e-5), nn.Scaler("s", 4), nn.ZSpaceMixer("mix", 4)],
                          4, 4),
}


def mse(out, y):
    diff = values(out) - y
    return float((diff ** 2).mean()), tensor_of(2.0 * diff / diff.size)


@pytest.mark.parametrize("case", sorted(REGRESSIONS))
def test_training_the_chain_equals_the_same_steps_layer_by_layer(case):
    make, cols_in, cols_out = REGRESSIONS[case]
    rng = np.random.default_rng(7)
    x = tensor_of(rng.normal(size=(6, cols_in)))
    y = rng.normal(size=(6, cols_out))
    seq = chain(*make())
    layers = make()
    trained = [layer for layer in layers if hasattr(layer, "apply_step")]
    seq.attach_realgrad(0.05)
    for layer in trained:
        layer.attach_realgrad(0.05)
    chain_losses, layer_losses = [], []
    for _ in range(8):
        loss, g = mse(seq.forward(x), y)
        seq.backward(x, g)
        seq.apply_step(0.05)
        chain_losses.append(loss)

        inputs = [x]
        for layer in layers:
            inputs.append(layer.forward(inputs[-1]))
        loss, g = mse(inputs[-1], y)
        for layer, inp in reversed(list(zip(layers, inputs))):
            g = layer.backward(inp, g)
        for layer in trained:
            layer.apply_step(0.05)
        layer_losses.append(loss)
    assert chain_losses == layer_losses
    assert chain_losses[-1] < chain_losses[0]
    expected = sorted((k, v.tolist()) for layer in trained for k, v in layer.state_dict())
    assert [(k, v.tolist()) for k, v in seq.state_dict()] == expected


@pytest.mark.parametrize("attach", [
    lambda m: m.attach_hypergrad(-1.0, 0.05),
    lambda m: m.attach_hypergrad(-1.0, 0.05, topos=quenlith.OpenCartesianTopos(-1.0, 1e-6, 0.02, 8, 64)),
], ids=["plain", "topos"])
def test_hypergrad_steps_equal_those_of_the_layers(attach):
    x, g = ramp(3, 4), ramp(3, 4, 0.2)
    seq = chain(nn.LayerNorm("ln", 4, -1.0, 1e-5), nn.ZSpaceMixer("mix", 4))
    ln, mix = nn.LayerNorm("ln", 4, -1.0, 1e-5), nn.ZSpaceMixer("mix", 4)
    for module in (seq, ln, mix):
        attach(module)
    for _ in range(3):
        seq.forward(x)
        seq.backward(x, g)
        seq.apply_step(0.05)
        h = ln.forward(x)
        mix.forward(h)
        ln.backward(x, mix.backward(h, g))
        ln.apply_step(0.05)
        mix.apply_step(0.05)
    expected = sorted((k, v.tolist()) for layer in (ln, mix) for k, v in layer.state_dict())
    assert [(k, v.tolist()) for k, v in seq.state_dict()] == expected


def test_zero_accumulators_drops_the_gathered_update():
    x, g = ramp(3, 4), ramp(3, 4, 0.2)
    seq = chain(nn.Scaler("s", 4))
    seq.attach_realgrad(0.1)
    before = seq.state_dict()[0][1].tolist()
    seq.forward(x)
    seq.backward(x, g)
    seq.zero_accumulators()
    seq.apply_step(0.1)
    assert seq.state_dict()[0][1].tolist() == before


def test_a_failing_step_raises_and_names_its_cause():
    seq = chain(nn.Scaler("s", 4))
    with pytest.raises(RuntimeError):
        seq.apply_step(0.0)


def test_backward_after_forward_reuses_that_forward():
    # Running statistics move once per forward pass: a backward given the same
    # input runs no second forward, any other input does.
    x = ramp(4, 3)
    g = ramp(4, 3, 0.5)
    seq = chain(nn.BatchNorm1d("bn", 3, 0.1, 1e-5))
    twin = nn.BatchNorm1d("bn", 3, 0.1, 1e-5)
    seq.forward(x)
    twin.forward(x)
    assert seq.backward(x, g).tolist() == twin.backward(x, g).tolist()
    assert [(k, v.tolist()) for k, v in seq.state_dict()] == [(k, v.tolist()) for k, v in twin.state_dict()]
    other = ramp(4, 3, 0.9)
    seq.backward(other, g)
    twin.forward(other)
    assert [(k, v.tolist()) for k, v in seq.state_dict()] == [(k, v.tolist()) for k, v in twin.state_dict()]


def numpy_shared(values):
    """A tensor over a numpy array's buffer, and a writer through the array."""
    array = np.array(values, dtype=np.float32)
    return quenlith.from_dlpack(array), lambda new: array.__setitem__(slice(None), new)


def torch_shared(values):
    """A tensor over a torch tensor's buffer, and a writer through torch."""
    torch = pytest.importorskip("torch")
    source = torch.tensor(np.asarray(values, dtype=np.float32))
    return quenlith.from_dlpack(source), lambda new: source.copy_(torch.from_numpy(np.asarray(new, dtype=np.float32)))


@pytest.mark.parametrize("share", [numpy_shared, torch_shared], ids=["numpy buffer", "torch buffer"])
def test_input_changed_through_a_shared_buffer_after_forward_is_recomputed(share):
    # The same tensor, its values rewritten by the other holder of the buffer
    # between forward and backward: the backward sees the new values only, as
    # if it were given a copy of them (no output of the old values is reused).
    def net():
        return chain(nn.Linear("a", 3, 3), nn.Relu(), nn.BatchNorm1d("bn", 3, 0.5, 1e-5), nn.Linear("b", 3, 2))

    before = values(ramp(4, 3))
    after = before[::-1] * 2.0 + 0.5
    x, write = share(before)
    g = ramp(4, 2, 0.5)
    seq, twin = net(), net()
    seq.forward(x)
    twin.forward(tensor_of(before))
    write(after)
    assert values(x).tolist() == after.astype(np.float32).tolist()
    assert seq.backward(x, g).tolist() == twin.backward(tensor_of(after), g).tolist()
    seq.apply_step(0.1)
    twin.apply_step(0.1)
    assert [(k, v.tolist()) for k, v in seq.state_dict()] == [(k, v.tolist()) for k, v in twin.state_dict()]


# A chain with a dropout mask and running statistics before its last layer;
# the scan drops its own cache when it refuses a gradient.
REFUSING_CHAINS = {
    "linear last": (lambda: chain(nn.Dropout(0.5, seed=7), nn.BatchNorm1d("bn", 3, 0.1, 1e-5), nn.Linear("o", 3, 2)),
                    ramp(4, 3), 2),
    "scan last": (lambda: chain(nn.Dropout(0.5, seed=7), nn.BatchNorm1d("bn", 12, 0.1, 1e-5),
                                nn.ZSpaceCoherenceScan(3, 4, 2, -1.0, 1.0)), ramp(4, 12), 3),
}


@pytest.mark.parametrize("chain_name, bad", [("linear last", "other columns"), ("linear last", "other rows"),
                                             ("linear last", "nan"), ("scan last", "other columns"),
                                             ("scan last", "other rows")])
def test_a_refused_gradient_leaves_the_forward_for_the_retried_backward(chain_name, bad):
    # The retried backward runs on the forward that made the output: the same
    # dropout mask, running statistics moved once; as if the refused call had
    # never been made.
    make, x, out_cols = REFUSING_CHAINS[chain_name]
    g = ramp(4, out_cols, 0.5)
    bad_g = {"other columns": ramp(4, out_cols + 1), "other rows": ramp(3, out_cols),
             "nan": Tensor(4, out_cols, [float("nan")] * (4 * out_cols))}[bad]
    seq, twin = make(), make()
    seq.forward(x)
    twin.forward(x)
    with pytest.raises((RuntimeError, ValueError)):
        seq.backward(x, bad_g)
    assert seq.backward(x, g).tolist() == twin.backward(x, g).tolist()
    seq.apply_step(0.1)
    twin.apply_step(0.1)
    assert [(k, v.tolist()) for k, v in seq.state_dict()] == [(k, v.tolist()) for k, v in twin.state_dict()]


@pytest.mark.parametrize("between", ["mul_learning_rate", "prepare", "zero"])
def test_trainer_calls_that_keep_the_values_keep_the_forward(between):
    # A learning-rate scale (the spectral policy's, inside a training step),
    # fresh tapes or cleared accumulators change no value: the backward still
    # runs on the forward that made the output, its dropout mask and its
    # running statistics moved once.
    def net():
        return chain(nn.Dropout(0.5, seed=7), nn.BatchNorm1d("bn", 3, 0.5, 1e-5), nn.Linear("o", 3, 2))

    call = {"mul_learning_rate": lambda tr, m: tr.mul_learning_rate(m, 0.5), "prepare": lambda tr, m: tr.prepare(m),
            "zero": lambda tr, m: tr.zero(m)}[between]
    x, g = ramp(4, 3), ramp(4, 2, 0.5)
    seq, twin = net(), net()
    trainer, twin_trainer = nn.ModuleTrainer(), nn.ModuleTrainer()
    trainer.prepare(seq)
    twin_trainer.prepare(twin)
    seq.forward(x)
    call(trainer, seq)
    call(twin_trainer, twin)
    twin.forward(x)
    assert seq.backward(x, g).tolist() == twin.backward(x, g).tolist()
    assert [(k, v.tolist()) for k, v in seq.state_dict()] == [(k, v.tolist()) for k, v in twin.state_dict()]


# --- modes and text ---------------------------------------------------------

def test_eval_switches_the_layers_and_later_layers_keep_their_mode():
    first = nn.BatchNorm1d("a", 3, 0.1, 1e-5)
    seq = chain(first)
    seq.eval()
    assert seq.training is False
    late = nn.BatchNorm1d("b", 3, 0.1, 1e-5)
    seq.add(late)
    x = ramp(4, 3)
    # In evaluation "a" keeps its running statistics; "b" still trains and moves them.
    before = dict((k, v.tolist()) for k, v in seq.state_dict())
    seq.forward(x)
    after = dict((k, v.tolist()) for k, v in seq.state_dict())
    assert after["a::running_mean"] == before["a::running_mean"]
    assert after["b::running_mean"] != before["b::running_mean"]
    seq.train()
    seq.forward(x)
    assert dict((k, v.tolist()) for k, v in seq.state_dict())["a::running_mean"] != before["a::running_mean"]


def test_infuse_text_reaches_every_layer_and_raises_the_first_error():
    seq = chain(nn.LayerNorm("ln", 4, -1.0, 1e-5), nn.WaveGate("wg", 4, -1.0, 0.5), nn.WaveGate("wh", 4, -1.0, 0.5))
    twins = [nn.WaveGate("wg", 4, -1.0, 0.5), nn.WaveGate("wh", 4, -1.0, 0.5)]
    seq.infuse_text("ab")
    seq.apply_step(0.1)
    for twin in twins:
        twin.infuse_text("ab")
        twin.apply_step(0.1)
    expected = sorted([(k, v.tolist()) for t in twins for k, v in t.state_dict()]
                      + [(k, v.tolist()) for k, v in nn.LayerNorm("ln", 4, -1.0, 1e-5).state_dict()])
    assert [(k, v.tolist()) for k, v in seq.state_dict()] == expected
    # A text whose wave does not fit the gates.
    with pytest.raises(RuntimeError, match="shape mismatch"):
        seq.infuse_text("quenlith")


# --- state dicts ------------------------------------------------------------

def test_state_dict_is_sorted_by_name_bytes_and_round_trips():
    def build():
        return chain(nn.LayerNorm("ln", 3, -1.0, 1e-5), nn.ZSpaceMixer("ln", 3), nn.Scaler("Sc", 3))

    seq = build()
    state = seq.state_dict()
    assert isinstance(state, list) and all(isinstance(p, tuple) and len(p) == 2 for p in state)
    assert [k for k, _ in state] == ["Sc::gain", "ln", "ln_beta", "ln_gamma"]
    changed = [(k, tensor_of(values(v) + 0.25 * (i + 1))) for i, (k, v) in enumerate(state)]
    for given in [changed, tuple(changed), changed + [("unused", ramp(1, 1))]]:
        other = build()
        other.load_state_dict(given)
        assert [(k, v.tolist()) for k, v in other.state_dict()] == [(k, v.tolist()) for k, v in changed]
    # A later pair of one name replaces an earlier one.
    other = build()
    other.load_state_dict([("Sc::gain", ramp(1, 3))] + changed)
    assert other.state_dict()[0][1].tolist() == changed[0][1].tolist()


def test_two_layers_yielding_one_key_fail():
    seq = chain(nn.ZSpaceMixer("mix", 3), nn.ZSpaceMixer("mix", 3))
    with pytest.raises(RuntimeError, match="duplicate state key 'mix' in container"):
        seq.state_dict()


def test_a_failing_load_keeps_what_earlier_layers_loaded():
    seq = chain(nn.Scaler("a", 3), nn.Scaler("b", 3))
    with pytest.raises(RuntimeError, match="b::gain"):
        seq.load_state_dict([("a::gain", ramp(1, 3))])
    assert dict(seq.state_dict())["a::gain"].tolist() == ramp(1, 3).tolist()


# --- argument errors --------------------------------------------------------

@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.set_training(1), TypeError, "argument 'training': 'int' object cannot be converted to 'PyBool'"),
    (lambda s: s.set_training(None), TypeError, "argument 'training': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda s: s.load_state_dict("ab"), TypeError, "argument 'state': Can't extract `str` to `Vec`"),
    (lambda s: s.load_state_dict({"s::gain": ramp(1, 3)}), TypeError,
     "argument 'state': 'dict' object cannot be converted to 'Sequence'"),
    (lambda s: s.load_state_dict([("s::gain", ramp(1, 3), 1)]), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda s: s.forward(3), TypeError, "argument 'input': 'int' object cannot be converted to 'Tensor'"),
    (lambda s: s(3), TypeError, "argument 'x': 'int' object cannot be converted to 'Tensor'"),
    (lambda s: s.backward(ramp(1, 3), [1.0]), TypeError,
     "argument 'grad_output': 'list' object cannot be converted to 'Tensor'"),
    (lambda s: s.attach_hypergrad(-1.0, 0.1, topos=3), TypeError,
     "argument 'topos': 'int' object cannot be converted to 'OpenCartesianTopos'"),
    (lambda s: s.infuse_text(3), TypeError, "argument 'text': 'int' object cannot be converted to 'PyString'"),
    (lambda s: s.attach_realgrad("x"), TypeError, None),
    (lambda s: s.add(), TypeError, None),
    (lambda s: s.attach_hypergrad(-1.0, 0.1, nn.Identity()), TypeError, None),
])
def test_argument_errors_name_their_parameter(call, error, text):
    seq = chain(nn.Scaler("s", 3))
    before = [(k, v.tolist()) for k, v in seq.state_dict()]
    with pytest.raises(error) as err:
        call(seq)
    if text is not None:
        assert str(err.value) == text
    assert seq.training is True and len(seq) == 1
    assert [(k, v.tolist()) for k, v in seq.state_dict()] == before


# --- threads and signatures -------------------------------------------------

def test_every_method_refuses_another_thread():
    seq = chain(nn.Scaler("s", 3))
    x = ramp(2, 3)
    identity = nn.Identity()
    calls = [
        lambda: seq.add(identity), lambda: seq.forward(x), lambda: seq(x), lambda: seq.backward(x, x),
        lambda: seq.attach_hypergrad(-1.0, 0.1), lambda: seq.attach_realgrad(0.1), lambda: seq.zero_accumulators(),
        lambda: seq.apply_step(0.1), lambda: seq.infuse_text("a"), lambda: seq.set_training(False),
        lambda: seq.train(), lambda: seq.eval(), lambda: seq.training, lambda: seq.state_dict(),
        lambda: seq.load_state_dict([]), lambda: seq.len(), lambda: len(seq), lambda: seq.is_empty(),
    ]
    errors = raised_on_another_thread(calls)
    assert len(errors) == len(calls)
    for type_name, text in errors:
        assert type_name == "PanicException"
        assert text == "quenlith::nn::PySequential is unsendable, but sent to another thread"
    assert len(seq) == 1 and seq.training is True
    assert seq.forward(x).tolist() == x.tolist()


SIGNATURES = {
    "add": "($self, layer)", "forward": "($self, input)", "__call__": "($self, x)",
    "backward": "($self, input, grad_output)",
    "attach_hypergrad": "($self, curvature, learning_rate, *, topos=None)",
    "attach_realgrad": "($self, learning_rate)", "zero_accumulators": "($self)",
    "apply_step": "($self, fallback_lr)", "infuse_text": "($self, text)", "set_training": "($self, training)",
    "train": "($self)", "eval": "($self)", "state_dict": "($self)", "load_state_dict": "($self, state)",
    "len": "($self)", "is_empty": "($self)",
}


def test_text_signatures():
    assert nn.Sequential.__text_signature__ == "()"
    for name, signature in SIGNATURES.items():
        method = getattr(nn.Sequential, name)
        assert method.__text_signature__ == signature, name
    seq = nn.Sequential()
    for name, kwargs in [("forward", {"input": ramp(1, 1)}), ("set_training", {"training": True}),
                         ("load_state_dict", {"state": []}), ("apply_step", {"fallback_lr": 0.1})]:
        getattr(seq, name)(**kwargs)
    with pytest.raises(TypeError):
        seq.attach_hypergrad(-1.0, 0.1, None)
    with pytest.raises(TypeError):
        nn.Sequential(nn.Identity())
