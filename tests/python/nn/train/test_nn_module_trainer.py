"""quenlith.nn.ModuleTrainer: construction, labels and checks, its module
dispatch, and prepare, zero, step and mul_learning_rate on real modules."""
import math

import numpy as np
import pytest

import quenlith
from layer_arrays import tensor_of, values
from layer_threads import raised_on_another_thread
from quenlith import Tensor
from test_nn_sequential import MOVED, STATELESS, chain, moved, ramp

nn = quenlith.nn
inf, nan = math.inf, math.nan
LR = 0.009999999776482582
ACCEPTED = ["Linear", "LoraLinear", "Embedding", "FeatureReorder2d", "VellixRnn", "WaveGate", "WaveRnn",
            "ZSpaceMixer", "ZSpaceProjector", "ZSpaceSoftmax", "ZSpaceCoherenceScan", "ZSpaceCoherenceWaveBlock",
            "Sequential", "Identity", "Relu", "Gelu", "NonLiner", "Scaler", "LayerNorm", "ZSpaceLayerNorm",
            "BatchNorm1d", "ZSpaceBatchNorm1d", "Dropout", "ZConv", "ZConv6DA", "ZRelativityModule"]
NOT_A_MODULE = f"module must be a quenlith.nn module (supported: {', '.join(ACCEPTED)})"
PROPERTIES = ["backend", "requested_backend", "effective_backend", "curvature", "hyper_learning_rate",
              "fallback_learning_rate"]


def state(trainer):
    return {name: getattr(trainer, name) for name in PROPERTIES}


def test_defaults_signature_and_repr():
    assert nn.ModuleTrainer.__text_signature__ == (
        '(*, backend="cpu", curvature=..., hyper_learning_rate=1e-2, fallback_learning_rate=1e-2, lane_width=None, '
        "subgroup=None, max_workgroup=None, shared_mem_per_workgroup=None)")
    assert nn.ModuleTrainer is not quenlith.ModuleTrainer
    trainer = nn.ModuleTrainer()
    assert state(trainer) == {"backend": "cpu", "requested_backend": "cpu", "effective_backend": "cpu",
                              "curvature": -1.0, "hyper_learning_rate": LR, "fallback_learning_rate": LR}
    assert repr(trainer) == "ModuleTrainer(...)"
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(trainer, name, 1.0)
    with pytest.raises(TypeError):
        type("Sub", (nn.ModuleTrainer,), {})
    for name, sig in [("prepare", "($self, module, *, topos=None)"), ("zero", "($self, module)"),
                      ("step", "($self, module)"), ("mul_learning_rate", "($self, module, factor)")]:
        assert getattr(nn.ModuleTrainer, name).__text_signature__ == sig


@pytest.mark.parametrize("label, requested, effective", [
    ("AUTO", "wgpu", "wgpu"), ("WebGpu", "wgpu", "wgpu"), ("wgpu", "wgpu", "wgpu"), ("rocm", "hip", "hip"),
    ("HIP", "hip", "hip"), ("mps", "mps", "cpu"), ("MPS", "mps", "cpu"), ("cuda", "cuda", "cuda"),
    ("Cpu", "cpu", "cpu"),
])
def test_backend_labels(label, requested, effective):
    trainer = nn.ModuleTrainer(backend=label, lane_width=0, subgroup=True, max_workgroup=0,
                               shared_mem_per_workgroup=0)
    assert (trainer.backend, trainer.requested_backend, trainer.effective_backend) == (requested, requested, effective)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"backend": "GPU"}, ValueError, "unknown backend 'gpu', expected 'wgpu', 'mps', 'cuda', 'hip', or 'cpu'"),
    ({"backend": ""}, ValueError, "unknown backend '', expected 'wgpu', 'mps', 'cuda', 'hip', or 'cpu'"),
    ({"curvature": nan}, ValueError, "curvature must be finite"),
    ({"curvature": -inf}, ValueError, "curvature must be finite"),
    ({"curvature": 1e39}, ValueError, "curvature must be finite"),
    ({"hyper_learning_rate": 0.0}, ValueError, "hyper_learning_rate must be positive and finite"),
    ({"hyper_learning_rate": -0.01}, ValueError, "hyper_learning_rate must be positive and finite"),
    ({"hyper_learning_rate": 1e-50}, ValueError, "hyper_learning_rate must be positive and finite"),
    ({"fallback_learning_rate": 1e39}, ValueError, "fallback_learning_rate must be positive and finite"),
    ({"fallback_learning_rate": nan}, ValueError, "fallback_learning_rate must be positive and finite"),
    # Checked in order: curvature, hyper rate, fallback rate, then the label.
    ({"curvature": inf, "hyper_learning_rate": 0.0}, ValueError, "curvature must be finite"),
    ({"hyper_learning_rate": 0.0, "fallback_learning_rate": 0.0}, ValueError,
     "hyper_learning_rate must be positive and finite"),
    ({"hyper_learning_rate": 0.0, "backend": "nope"}, ValueError, "hyper_learning_rate must be positive and finite"),
    ({"fallback_learning_rate": 0.0, "backend": "nope"}, ValueError,
     "fallback_learning_rate must be positive and finite"),
    # Conversions come before every check.
    ({"curvature": nan, "lane_width": "x"}, TypeError, None),
    ({"lane_width": -1}, OverflowError, None),
    ({"max_workgroup": 1 << 32}, OverflowError, None),
    ({"subgroup": 1}, TypeError, "argument 'subgroup': 'int' object cannot be converted to 'PyBool'"),
    ({"curvature": None}, TypeError, "curvature"),
    ({"backend": None}, TypeError, "backend"),
    ({"hyper_learning_rate": None}, TypeError, "hyper_learning_rate"),
    ({"unknown": 1}, TypeError, None),
])
def test_constructor_checks(kwargs, error, text):
    with pytest.raises(error) as err:
        nn.ModuleTrainer(**kwargs)
    if text and error is ValueError:
        assert str(err.value) == text
    elif text:
        assert text in str(err.value)


def test_constructor_accepts_any_finite_curvature_and_subnormal_rates():
    for curvature in [0.0, 2.0, -3.5]:
        assert nn.ModuleTrainer(curvature=curvature).curvature == curvature
    assert 0 < nn.ModuleTrainer(hyper_learning_rate=1e-40).hyper_learning_rate < 1e-38
    with pytest.raises(TypeError):
        nn.ModuleTrainer("cpu")


def test_a_foreign_thread_gets_the_panic_exception():
    trainer = nn.ModuleTrainer()
    errors = raised_on_another_thread([lambda: trainer.curvature, lambda: trainer.zero(nn.Relu()), lambda: repr(trainer)])
    assert errors == [("PanicException", "quenlith::nn::PyNnModuleTrainer is unsendable, but sent to another thread")] * 3
    assert trainer.curvature == -1.0


# ---- the module dispatch -----------------------------------------------------------


def every_module():
    """One object of every class the dispatch can meet, by name (the pooling rows
    of the container table included)."""
    from zrel_models import assemble

    objs = {case: make() for case, (make, _) in {**MOVED, **STATELESS}.items()}
    objs["Sequential"] = chain(nn.Linear(3, 2))
    objs["ZRelativityModule"] = nn.ZRelativityModule(assemble())
    return objs


def test_the_dispatch_accepts_exactly_the_listed_classes():
    trainer = nn.ModuleTrainer()
    seen = set()
    for case, obj in every_module().items():
        name = case.split("-")[0]
        if name in ACCEPTED:
            seen.add(name)
            for call in [trainer.prepare, trainer.zero, trainer.step, lambda m: trainer.mul_learning_rate(m, 1.0)]:
                assert call(obj) is None
        else:
            for call in [trainer.prepare, trainer.zero, trainer.step, lambda m: trainer.mul_learning_rate(m, 0.0)]:
                with pytest.raises(TypeError) as err:
                    call(obj)
                assert str(err.value) == NOT_A_MODULE
    # Every accepted class was reached.
    assert seen == set(ACCEPTED)


@pytest.mark.parametrize("value", [
    None, 3, "Linear", Tensor(1, 1, [0.0]), nn.Linear, nn.MeanSquaredError(), nn.HyperbolicCrossEntropy(-1.0),
    nn.ModuleTrainer(), object(),
])
def test_anything_else_gets_the_full_list(value):
    trainer = nn.ModuleTrainer()
    for call in [lambda: trainer.prepare(value), lambda: trainer.zero(value), lambda: trainer.step(value),
                 lambda: trainer.mul_learning_rate(value, nan), lambda: trainer.mul_learning_rate(module=value, factor=2)]:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == NOT_A_MODULE


def test_pooling_layers_are_rejected_alone_and_reached_inside_a_container():
    trainer = nn.ModuleTrainer()
    for name in ["Pool2d", "ZPooling"]:
        make, _ = MOVED[name]
        with pytest.raises(TypeError) as err:
            trainer.step(make())
        assert str(err.value) == NOT_A_MODULE
        seq = chain(make())
        assert trainer.step(seq) is None and trainer.prepare(seq) is None


def test_a_moved_layer_is_reported_and_its_container_is_stepped():
    trainer = nn.ModuleTrainer()
    linear = nn.Linear(3, 2)
    relu, identity, gelu = nn.Relu(), nn.Identity(), nn.Gelu()
    seq = chain(linear, relu, identity, gelu)
    for call in [trainer.prepare, trainer.zero, trainer.step, lambda m: trainer.mul_learning_rate(m, 0.5),
                 lambda m: trainer.mul_learning_rate(m, nan)]:
        with pytest.raises(ValueError) as err:
            call(linear)
        assert str(err.value) == moved("Linear")
        # The stateless objects stay accepted after they were added.
        for obj in [relu, identity, gelu]:
            assert call(obj) is None
    x = ramp(2, 3)
    before = seq(x).tolist()
    seq.backward(x, ramp(2, 2, 0.5))
    trainer.step(seq)
    assert seq(x).tolist() != before


def test_argument_errors_come_before_the_module():
    trainer = nn.ModuleTrainer()
    for call, needle in [(lambda: trainer.mul_learning_rate(None, "x"), "factor"),
                         (lambda: trainer.prepare(None, topos=5), "topos"),
                         (lambda: trainer.prepare(nn.Relu(), topos=5), "topos")]:
        with pytest.raises(TypeError) as err:
            call()
        assert needle in str(err.value) and "module must be" not in str(err.value)
    with pytest.raises(TypeError):
        trainer.prepare(nn.Relu(), None)  # topos is keyword-only
    with pytest.raises(TypeError):
        trainer.step()


def test_a_module_borrowed_during_the_call_fails_through_the_panic_exception():
    trainer = nn.ModuleTrainer()
    layer = nn.Linear(2, 2)
    seen = []

    class Reentrant:
        """A state list whose item lookup runs while the layer is borrowed."""

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            for call in [trainer.step, trainer.zero, trainer.prepare]:
                try:
                    call(layer)
                except BaseException as exc:  # the panic exception is no Exception
                    seen.append((type(exc).__name__, str(exc)))
            return ("unused", Tensor(1, 1, [0.0]))

    with pytest.raises(RuntimeError):  # the item names no parameter of the layer
        layer.load_state_dict(Reentrant())
    assert [(name, text.startswith("Already borrowed")) for name, text in seen] == [("PanicException", True)] * 3
    # The borrow was released: the layer and the trainer still work.
    assert trainer.step(layer) is None


def test_prepare_with_a_non_hyperbolic_curvature_fails_only_for_parameters():
    trainer = nn.ModuleTrainer(curvature=0.0)
    with pytest.raises(RuntimeError) as err:
        trainer.prepare(nn.Linear(2, 2))
    assert str(err.value) == "hyperbolic operations require negative curvature; received 0"
    for obj in [nn.Relu(), nn.Gelu(), nn.Identity()]:
        assert trainer.prepare(obj) is None


def test_prepare_with_a_topos_leaves_it_usable():
    topos = quenlith.OpenCartesianTopos(-1.0, 1e-6, 10.0, 8, 1 << 20)
    trainer = nn.ModuleTrainer()
    layer = nn.Linear(2, 2)
    assert trainer.prepare(layer, topos=topos) is None
    assert trainer.prepare(nn.Linear(2, 2), topos=topos) is None


@pytest.mark.parametrize("factor", [0.0, -2.0, nan, inf, 1e-50])
def test_ignored_factors_change_nothing(factor):
    trainer = nn.ModuleTrainer()
    assert trainer.mul_learning_rate(nn.Relu(), factor) is None
    assert (trainer.hyper_learning_rate, trainer.fallback_learning_rate) == (LR, LR)


def test_products_out_of_range_fail_and_change_nothing():
    trainer = nn.ModuleTrainer(fallback_learning_rate=10.0)
    with pytest.raises(RuntimeError) as err:
        trainer.mul_learning_rate(nn.Relu(), 1e38)
    assert str(err.value) == "learning rate must be positive, got inf"
    assert (trainer.hyper_learning_rate, trainer.fallback_learning_rate) == (LR, 10.0)
    trainer = nn.ModuleTrainer()
    with pytest.raises(RuntimeError) as err:
        trainer.mul_learning_rate(nn.Relu(), 1e-45)
    assert str(err.value) == "learning rate must be positive, got 0"
    assert (trainer.hyper_learning_rate, trainer.fallback_learning_rate) == (LR, LR)


WEIGHTS = [("a::weight", Tensor(3, 2, [0.1, 0.2, -0.3, 0.4, 0.5, -0.1])), ("a::bias", Tensor(1, 2, [0.0, 0.1]))]


def stepped(trainer, scale_by=None):
    """The layer's state after one prepared step with the trainer."""
    layer = nn.Linear("a", 3, 2)
    layer.load_state_dict(WEIGHTS)
    trainer.prepare(layer)
    if scale_by is not None:
        trainer.mul_learning_rate(layer, scale_by)
    x = Tensor(2, 3, [1.0, 2.0, 3.0, -1.0, 0.5, 2.0])
    layer.forward(x)
    layer.backward(x, Tensor(2, 2, [1.0, -1.0, 0.5, 0.2]))
    trainer.step(layer)
    return [(k, v.tolist()) for k, v in layer.state_dict()]


def test_halving_the_rates_halves_the_trainer_and_every_tape():
    trainer = nn.ModuleTrainer()
    seq = chain(nn.Linear(3, 2))
    assert trainer.mul_learning_rate(seq, 0.5) is None
    half = float(np.float32(LR) * np.float32(0.5))
    assert (trainer.hyper_learning_rate, trainer.fallback_learning_rate) == (half, half)
    # Tapes made at 0.01 and halved step exactly like tapes made at 0.005.
    halved = stepped(nn.ModuleTrainer(), 0.5)
    assert halved == stepped(nn.ModuleTrainer(hyper_learning_rate=0.005, fallback_learning_rate=0.005))
    assert halved != stepped(nn.ModuleTrainer())


@pytest.mark.parametrize("prepare", [False, True])
def test_training_a_small_regression_by_hand_lowers_the_loss(prepare):
    rng = np.random.default_rng(3)
    x = rng.uniform(-1.0, 1.0, (32, 4)).astype(np.float32)
    y = (np.tanh(x @ np.array([[0.6], [-0.4], [0.3], [0.8]], dtype=np.float32)) * 0.5).astype(np.float32)
    inputs, targets = tensor_of(x), tensor_of(y)
    layers = [nn.Linear("l1", 4, 8), nn.Relu(), nn.Linear("l2", 8, 1)]
    # Weights well inside the Poincare ball, so the hypergrad step's projection
    # leaves them alone and only the gradient moves them.
    for layer in (layers[0], layers[2]):
        layer.load_state_dict([(k, tensor_of(values(v) * 0.3)) for k, v in layer.state_dict()])
    model = chain(*layers)
    trainer = nn.ModuleTrainer(hyper_learning_rate=4.0, fallback_learning_rate=4.0)
    loss = nn.MeanSquaredError()
    if prepare:
        trainer.prepare(model)
    losses = []
    for _ in range(50):
        out = model.forward(inputs)
        losses.append(values(loss(out, targets))[0, 0])
        model.backward(inputs, loss.backward(out, targets))
        trainer.step(model)
        trainer.zero(model)
    assert all(math.isfinite(v) for v in losses)
    assert losses[-1] < 0.8 * losses[0]


def test_the_dispatch_checks_the_module_objects_thread_and_construction():
    from zrel_models import assemble

    modules = {"Linear": nn.Linear(2, 2), "Sequential": chain(nn.Relu()), "Relu": nn.Relu(),
               "Identity": nn.Identity(), "ZRelativityModule": nn.ZRelativityModule(assemble())}
    results = []

    def on_worker():
        # A trainer of the worker thread meets modules of the main thread.
        trainer = nn.ModuleTrainer()
        for obj in modules.values():
            try:
                trainer.zero(obj)
            except BaseException as exc:
                results.append((type(exc).__name__, str(exc)))

    raised_on_another_thread([on_worker])
    assert results == [("PanicException", f"quenlith::nn::Py{name} is unsendable, but sent to another thread")
                       for name in modules]
    trainer = nn.ModuleTrainer()
    for obj in modules.values():
        assert trainer.zero(obj) is None
    for cls in [nn.Linear, nn.Identity, nn.Relu]:
        with pytest.raises(TypeError) as err:
            trainer.step(cls.__new__(cls))
        assert str(err.value) == f"{cls.__name__} instance is not initialised"
