"""quenlith.nn ModuleTrainer.train_epoch, evaluate_epoch and train_epochs:
batch collection, the loss and module dispatch with the failure fold, the
EpochStats results and the multi-epoch report."""
import collections
import math
import subprocess
import sys

import numpy as np
import pytest

import quenlith
from layer_threads import raised_on_another_thread
from quenlith import Tensor

nn = quenlith.nn
plugin = quenlith.plugin
LOSSES = "MeanSquaredError, CategoricalCrossEntropy, HyperbolicCrossEntropy, FocalLoss, ContrastiveLoss, TripletLoss"
NOT_A_LOSS = f"loss must be a quenlith.nn loss (supported: {LOSSES})"
STATS_KEYS = ["batches", "total_loss", "average_loss", "tensor_backend"]
Pair = collections.namedtuple("Pair", "input target")


def tensor(array):
    array = np.asarray(array, dtype=np.float32)
    return Tensor(array.shape[0], array.shape[1], array.ravel().tolist())


def task(batches=8, batch=8, seed=0):
    """Batches of a smooth regression task y = sin(x0) + 0.5 x1 - 0.25 x2 x3."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(batches):
        x = rng.uniform(-1.0, 1.0, size=(batch, 4)).astype(np.float32)
        y = np.sin(x[:, :1]) + 0.5 * x[:, 1:2] - 0.25 * x[:, 2:3] * x[:, 3:4]
        out.append((tensor(x), tensor(y)))
    return out


def mlp(trainer=None):
    model = nn.Sequential()
    for layer in (nn.Linear("hidden", 4, 16), nn.Relu(), nn.Linear("out", 16, 1)):
        model.add(layer)
    (trainer or nn.ModuleTrainer()).prepare(model)
    return model


def setup(**trainer_kwargs):
    trainer = nn.ModuleTrainer(**trainer_kwargs)
    model = mlp(trainer)
    return trainer, model, nn.MeanSquaredError(), trainer.roundtable(8, 1)


class Consumed:
    """An iterable that counts the items taken from it."""

    def __init__(self, items):
        self.items, self.taken = list(items), 0

    def __iter__(self):
        for item in self.items:
            self.taken += 1
            yield item


# ---- EpochStats -----------------------------------------------------------------

def test_epoch_stats_frame_and_signatures():
    with pytest.raises(TypeError, match="No constructor defined for EpochStats"):
        nn.EpochStats()
    with pytest.raises(TypeError):
        type("Sub", (nn.EpochStats,), {})
    assert nn.ModuleTrainer.train_epoch.__text_signature__ == "($self, module, loss, batches, schedule)"
    assert nn.ModuleTrainer.evaluate_epoch.__text_signature__ == "($self, module, loss, batches)"
    trainer, model, loss, schedule = setup()
    stats = trainer.train_epoch(model, loss, task(2), schedule)
    for name in ["batches", "total_loss", "average_loss", "tensor_backend"]:
        with pytest.raises(AttributeError):
            setattr(stats, name, 1)
    assert stats.batches == 2
    assert stats.average_loss == pytest.approx(stats.total_loss / 2, rel=1e-6)
    report = stats.tensor_backend
    assert report is not stats.tensor_backend and report == stats.tensor_backend
    assert len(report) == 30 and report["ops_total"] > 0
    assert repr(stats) == "EpochStats(batches=2, total_loss={}, average_loss={}, tensor_ops_total={})".format(
        str(np.float32(stats.total_loss)), str(np.float32(stats.average_loss)), report["ops_total"])
    assert raised_on_another_thread([lambda: stats.batches]) == [
        ("PanicException", "quenlith::nn::PyEpochStats is unsendable, but sent to another thread")]


def test_empty_epochs_and_the_evaluation_report():
    trainer, model, loss, schedule = setup()
    for stats in (trainer.train_epoch(model, loss, [], schedule), trainer.evaluate_epoch(model, loss, ())):
        assert (stats.batches, stats.total_loss, stats.average_loss) == (0, 0.0, 0.0)
        assert repr(stats) == "EpochStats(batches=0, total_loss=0, average_loss=0, tensor_ops_total=0)"
    evaluated = trainer.evaluate_epoch(model, loss, task(3))
    assert evaluated.batches == 3 and evaluated.total_loss > 0
    report = evaluated.tensor_backend
    assert all(report[k] is None for k in report if k.endswith("_rate"))
    assert all(report[k] == 0 for k in report if not k.endswith("_rate"))


# ---- training over any iterable --------------------------------------------------

@pytest.mark.parametrize("form", ["list", "tuple", "generator", "named tuples"])
def test_mlp_loss_falls(form):
    trainer, model, loss, schedule = setup(hyper_learning_rate=0.05, fallback_learning_rate=0.05)
    data = task(8)
    before = trainer.evaluate_epoch(model, loss, data).average_loss
    for _ in range(15):
        batches = {"list": lambda: list(data), "tuple": lambda: tuple(data),
                   "generator": lambda: (pair for pair in data),
                   "named tuples": lambda: [Pair(*pair) for pair in data]}[form]()
        stats = trainer.train_epoch(model, loss, batches, schedule)
        assert stats.batches == 8
    after = trainer.evaluate_epoch(model, loss, data).average_loss
    assert after < 0.5 * before


def test_data_loader_batches():
    x = np.random.default_rng(1).uniform(-1, 1, size=(64, 4)).astype(np.float32)
    y = (x[:, :1] - x[:, 1:2]).astype(np.float32)
    samples = [(tensor(x[i:i + 1]), tensor(y[i:i + 1])) for i in range(64)]
    loader = nn.Dataset.from_pairs(samples).loader().batched(16)
    trainer, model, loss, schedule = setup(hyper_learning_rate=0.05, fallback_learning_rate=0.05)
    first = trainer.train_epoch(model, loss, loader, schedule)
    for _ in range(10):
        last = trainer.train_epoch(model, loss, loader, schedule)
    assert first.batches == last.batches == 4
    assert last.average_loss < first.average_loss


def test_one_tensor_in_several_places():
    trainer, model, loss, schedule = setup()
    x = tensor(np.full((2, 4), 0.5))
    target = tensor(np.zeros((2, 1)))
    assert trainer.train_epoch(model, loss, [(x, target), (x, target)], schedule).batches == 2
    ones = tensor(np.ones((1, 1)))
    single = nn.Linear(1, 1)
    trainer.prepare(single)
    assert trainer.train_epoch(single, loss, [(ones, ones)], trainer.roundtable(1, 1)).batches == 1
    assert x.tolist() == [[0.5] * 4] * 2  # the batch tensors stay as they were


def test_a_spectral_rate_change_inside_a_step_keeps_that_steps_forward():
    # The spectral policy scales the learning rates between the forward and
    # the band backward of a step; the backward used to run the forward again,
    # so the running statistics moved twice in such a step.
    x = tensor(np.random.default_rng(0).normal(size=(8, 3)) + 2.0)
    y = tensor(np.zeros((8, 1)))

    def running_mean(spectral):
        trainer = nn.ModuleTrainer()
        model = nn.Sequential()
        for layer in (nn.BatchNorm1d("bn", 3, 0.5, 1e-5), nn.Linear("o", 3, 1)):
            model.add(layer)
        trainer.prepare(model)
        trainer.enable_zspace_trace_coherence_bridge()
        if spectral:
            trainer.enable_spectral_learning_rate(nn.SpectralLearningRatePolicy())
        sequencer = nn.ZSpaceCoherenceSequencer(8, 2, -1.0)
        sequencer.install_trace_recorder(capacity=16)
        sequencer.forward_with_coherence(tensor(np.linspace(-1.0, 1.0, 16).reshape(2, 8)))
        trainer.train_epoch(model, nn.MeanSquaredError(), [(x, y)], trainer.roundtable(8, 1))
        return dict(model.state_dict())["bn::running_mean"].tolist(), trainer.hyper_learning_rate

    plain, plain_rate = running_mean(False)
    scaled, scaled_rate = running_mean(True)
    assert scaled_rate != plain_rate  # the policy did scale the rates in the step
    assert scaled == plain


# ---- the order of checks ------------------------------------------------------------

class Boom(Exception):
    pass


def exploding():
    yield task(1)[0]
    raise Boom("from the iterator")


@pytest.mark.parametrize("batches, error, text", [
    (5, TypeError, "'int' object is not iterable"),
    ([[Tensor(1, 4, [0.0] * 4), Tensor(1, 1, [0.0])]], TypeError, "batches"),
    ([(Tensor(1, 4, [0.0] * 4),) * 3], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([(Tensor(1, 4, [0.0] * 4), 1.0)], TypeError, "target"),
    ([(None, Tensor(1, 1, [0.0]))], TypeError, "input"),
    (exploding(), Boom, "from the iterator"),
])
def test_batch_errors_pass_unchanged_before_the_loss(batches, error, text):
    trainer, model, _, schedule = setup()
    with pytest.raises(error, match=text):
        trainer.train_epoch(model, "not a loss", batches, schedule)


def test_the_whole_iterable_is_read_before_the_loss_and_module():
    trainer, model, loss, schedule = setup()
    feed = Consumed(task(3))
    with pytest.raises(TypeError, match=r"^" + NOT_A_LOSS.replace("(", r"\(").replace(")", r"\)") + "$"):
        trainer.train_epoch("not a module", nn.Linear(2, 2), feed, schedule)
    assert feed.taken == 3
    # The schedule is converted before the batches are looked at.
    feed = Consumed(task(3))
    for bad in (None, nn.RoundtableConfig()):
        with pytest.raises(TypeError, match="schedule"):
            trainer.train_epoch(model, loss, feed, bad)
    assert feed.taken == 0


class Sized:
    """Batches whose length hint raises `error` (a method name selects the hint)."""

    def __init__(self, items, error, hint):
        self.items, self.error = list(items), error
        setattr(type(self), hint, lambda _: (_ for _ in ()).throw(error))

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("hint", ["__len__", "__length_hint__"])
def test_a_length_hint_error_is_dropped_but_an_interrupt_is_kept(hint):
    trainer, model, loss, schedule = setup()
    calls = [lambda b: trainer.train_epoch(model, loss, b, schedule),
             lambda b: trainer.evaluate_epoch(model, loss, b),
             lambda b: trainer.train_epochs(model, loss, b, schedule)]
    for call in calls:
        cls = type("Feed", (Sized,), {})
        assert call(cls(task(2), ValueError("a broken hint"), hint)) is not None
        for interrupt in (KeyboardInterrupt(), SystemExit(3)):
            cls = type("Feed", (Sized,), {})
            with pytest.raises(type(interrupt)):
                call(cls(task(2), interrupt, hint))


class Overstated:
    """Batches whose length hint claims far more items than they yield."""

    def __init__(self, items, hint, count):
        self.items = list(items)
        setattr(type(self), hint, lambda _: count)

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("hint", ["__len__", "__length_hint__"])
@pytest.mark.parametrize("count", [10**9, 2**62, sys.maxsize])
def test_an_overstated_length_hint_is_no_failure(hint, count):
    """Only the items the iteration yields count: a hint too large to reserve
    (a lazy view's length, a wrong __length_hint__) changes nothing."""
    trainer, model, loss, schedule = setup()
    calls = [lambda b: trainer.train_epoch(model, loss, b, schedule).batches,
             lambda b: trainer.evaluate_epoch(model, loss, b).batches,
             lambda b: trainer.train_epochs(model, loss, b, schedule)["history"][0]["train"]["batches"]]
    for call in calls:
        assert call(type("Feed", (Overstated,), {})(task(2), hint, count)) == 2


def test_module_and_core_failures_are_folded():
    trainer, model, loss, schedule = setup()
    with pytest.raises(RuntimeError, match=r"^TypeError: module must be a quenlith.nn module \(supported: Linear, "):
        trainer.train_epoch(Tensor(1, 1, [0.0]), loss, [], schedule)
    layer = nn.Linear(4, 1)
    nn.Sequential().add(layer)
    with pytest.raises(RuntimeError, match=r"^ValueError: Linear was moved into a container and can no longer be "
                                           r"used$"):
        trainer.evaluate_epoch(layer, loss, [])
    wrong = [(tensor(np.zeros((2, 3))), tensor(np.zeros((2, 1))))]  # 3 features into a 4-input layer
    with pytest.raises(RuntimeError, match=r"^(ValueError|RuntimeError): "):
        trainer.train_epoch(model, loss, wrong, schedule)
    # The trainer stays usable.
    assert trainer.train_epoch(model, loss, task(1), schedule).batches == 1


def test_evaluation_returns_to_training_mode():
    trainer = nn.ModuleTrainer()
    loss = nn.MeanSquaredError()
    dropout = nn.Dropout(0.5, seed=3)
    dropout.eval()
    x = tensor(np.ones((2, 3)))
    assert trainer.evaluate_epoch(dropout, loss, [(x, x)]).total_loss == 0.0  # identity while evaluating
    assert dropout.training
    dropout.eval()
    bad = tensor([[math.nan, 1.0, 1.0], [1.0, 1.0, 1.0]])
    with pytest.raises(RuntimeError, match=r"^RuntimeError: non-finite value detected for trainer_eval_input; "
                                           r"rewrite monad absorbed NaN$"):
        trainer.evaluate_epoch(dropout, loss, [(x, x), (bad, x)])
    assert dropout.training
    trainer, model, loss, _ = setup()
    model.eval()
    assert not model.training
    trainer.evaluate_epoch(model, loss, [])
    assert model.training  # the container reports the mode the pass left


def test_panic_inside_an_epoch_is_not_folded():
    """A module borrowed by a running epoch: the nested dispatch raises the panic
    exception, which reaches the caller as itself, not as a RuntimeError."""
    trainer, model, loss, schedule = setup()
    other = nn.ModuleTrainer()
    seen = []

    def listener(_event):
        for call in (lambda: other.evaluate_epoch(model, loss, []), trainer.curvature_metrics):
            try:
                call()
            except BaseException as exc:  # the panic exception is no Exception
                seen.append((type(exc).__name__, str(exc)))

    sid = plugin.subscribe("EpochStart", listener)
    try:
        trainer.train_epoch(model, loss, task(1), schedule)
    finally:
        plugin.unsubscribe("EpochStart", sid)
    assert seen[0][0] == "PanicException" and seen[0][1].startswith("Already borrowed")
    assert seen[1] == ("RuntimeError", "Already mutably borrowed")


def test_epoch_methods_belong_to_the_trainer_thread():
    trainer, model, loss, schedule = setup()
    errors = raised_on_another_thread([lambda: trainer.train_epoch(model, loss, [], schedule),
                                       lambda: trainer.evaluate_epoch(model, loss, [])])
    assert errors == [("PanicException", "quenlith::nn::PyNnModuleTrainer is unsendable, but sent to another "
                                         "thread")] * 2


WAIT_SCRIPT = r"""
import threading, time
import quenlith
nn = quenlith.nn
gate = threading.Event()

def listener(event):
    if threading.current_thread().name == "a" and not gate.is_set():
        gate.set()  # a's epoch holds the op-metadata capture now
        time.sleep(0.3)  # the interpreter lock goes to b, whose epoch must wait for a's

def run(name, out):
    trainer = nn.ModuleTrainer()
    model = nn.Linear(2, 1)
    trainer.prepare(model)
    schedule = trainer.roundtable(4, 1)
    x = quenlith.Tensor(4, 2, [0.5] * 8)
    y = quenlith.Tensor(4, 1, [1.0] * 4)
    if name == "b":
        gate.wait()
    out[name] = trainer.train_epoch(model, nn.MeanSquaredError(), [(x, y)] * 3, schedule).batches

quenlith.plugin.subscribe("TrainerStep", listener)
out = {}
threads = [threading.Thread(target=run, name=n, args=(n, out), daemon=True) for n in "ab"]
for t in threads:
    t.start()
for t in threads:
    t.join(20)
print("alive" if any(t.is_alive() for t in threads) else out["a"] + out["b"])
"""


def test_an_epoch_waiting_for_another_threads_epoch_releases_the_interpreter():
    proc = subprocess.run([sys.executable, "-c", WAIT_SCRIPT], capture_output=True, text=True, timeout=40)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "6"


def test_metrics_appear_once_an_epoch_ran_with_the_switches():
    trainer, model, loss, schedule = setup()
    trainer.enable_curvature_scheduler(nn.CurvatureScheduler())
    trainer.enable_spectral_learning_rate()
    assert trainer.curvature_metrics() is None and trainer.spectral_metrics() is None
    trainer.train_epoch(model, loss, task(3), schedule)
    curvature = trainer.curvature_metrics()
    assert list(curvature) == ["raw_pressure", "smoothed_pressure", "curvature"]
    assert all(math.isfinite(v) for v in curvature.values())
    spectral = trainer.spectral_metrics()
    assert spectral["source"] in ("band_energy", "combined", "coherence_adjustment")
    assert len(spectral) == {"coherence_adjustment": 16, "band_energy": 19, "combined": 29}[spectral["source"]]
    assert trainer.spectral_metrics() is not spectral  # a new dict at every call
    trainer.disable_curvature_scheduler()
    assert trainer.curvature_metrics() is None
