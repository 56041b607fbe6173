"""quenlith.nn ModuleTrainer.train_epochs: argument conversions and checks in
their order, validation, patience, min_delta, reshuffling, the restore of the
best state and the report dictionary."""
import math

import numpy as np
import pytest

import quenlith
from test_nn_training import NOT_A_LOSS, STATS_KEYS, Consumed, setup, task, tensor

nn = quenlith.nn
REPORT_KEYS = ["epochs_run", "best_epoch_index", "stopped_early", "restored_best", "best_epoch", "best_score",
               "history"]


def test_signature():
    assert nn.ModuleTrainer.train_epochs.__text_signature__ == (
        "($self, module, loss, batches, schedule, *, epochs=1, validation_batches=None, patience=None, "
        "min_delta=0.0, shuffle_seed=None, restore_best=False)")


def test_zero_epochs_still_checks_everything():
    trainer, model, loss, schedule = setup()
    report = trainer.train_epochs(model, loss, task(2), schedule, epochs=0)
    assert report == {"epochs_run": 0, "best_epoch_index": None, "stopped_early": False, "restored_best": False,
                      "best_epoch": None, "best_score": None, "history": []}
    assert list(report) == REPORT_KEYS
    with pytest.raises(TypeError, match=NOT_A_LOSS.replace("(", r"\(").replace(")", r"\)")):
        trainer.train_epochs(model, None, [], schedule, epochs=0)
    with pytest.raises(RuntimeError, match="^TypeError: module must be"):
        trainer.train_epochs(None, loss, [], schedule, epochs=0)


@pytest.mark.parametrize("kwargs, error, name", [
    ({"epochs": None}, TypeError, "epochs"),
    ({"epochs": 1.0}, TypeError, "epochs"),
    ({"epochs": -1}, OverflowError, "epochs"),
    ({"patience": -2}, OverflowError, "patience"),
    ({"patience": "1"}, TypeError, "patience"),
    ({"min_delta": None}, TypeError, "min_delta"),
    ({"shuffle_seed": 2**64}, OverflowError, "shuffle_seed"),
    ({"shuffle_seed": 1.5}, TypeError, "shuffle_seed"),
    ({"restore_best": 1}, TypeError, "restore_best"),
    ({"restore_best": None}, TypeError, "restore_best"),
    ({"epochs": None, "restore_best": 1}, TypeError, "epochs"),  # the first in signature order
    ({"schedule": None, "epochs": None}, TypeError, "schedule"),
])
def test_run_conversions_name_the_argument(kwargs, error, name):
    trainer, model, loss, schedule = setup()
    feed = Consumed(task(2))
    args = {"schedule": schedule, **kwargs}
    with pytest.raises(error, match=f"'{name}'"):
        trainer.train_epochs(model, loss, feed, **args)
    assert feed.taken == 0


@pytest.mark.parametrize("min_delta", [math.nan, math.inf, -math.inf, 1e39])
def test_min_delta_must_be_finite_before_any_batch(min_delta):
    trainer, model, loss, schedule = setup()
    feed = Consumed(task(2))
    with pytest.raises(ValueError, match=r"^min_delta must be finite$"):
        trainer.train_epochs(model, loss, feed, schedule, min_delta=min_delta, validation_batches=Consumed([]))
    assert feed.taken == 0


def test_training_batches_are_examined_before_validation_batches():
    trainer, model, loss, schedule = setup()
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        trainer.train_epochs(model, loss, 5, schedule, validation_batches=[[1, 2]])
    with pytest.raises(TypeError, match="batches"):
        trainer.train_epochs(model, loss, task(1), schedule, validation_batches=[[1, 2]])
    feed = Consumed(task(2))
    with pytest.raises(TypeError, match=NOT_A_LOSS.replace("(", r"\(").replace(")", r"\)")):
        trainer.train_epochs(model, "loss", task(1), schedule, validation_batches=feed)
    assert feed.taken == 2


def test_surplus_positional_argument_is_refused():
    trainer, model, loss, schedule = setup()
    with pytest.raises(TypeError):
        trainer.train_epochs(model, loss, [], schedule, 2)


def test_validation_patience_and_the_report_layout():
    trainer, model, loss, schedule = setup()
    # An empty validation list scores 0.0 every epoch: only the first improves.
    report = trainer.train_epochs(model, loss, task(2), schedule, epochs=10, validation_batches=[], patience=1)
    assert (report["epochs_run"], report["stopped_early"], report["best_epoch_index"]) == (3, True, 0)
    assert (report["best_epoch"], report["best_score"]) == (1, 0.0)
    history = report["history"]
    assert [e["epoch"] for e in history] == [1, 2, 3]
    assert [e["improved"] for e in history] == [True, False, False]
    for entry in history:
        assert list(entry) == ["epoch", "train", "validation", "score", "improved"]
        assert list(entry["train"]) == STATS_KEYS and entry["train"]["batches"] == 2
        assert entry["validation"]["batches"] == 0 and entry["validation"]["tensor_backend"]["ops_total"] == 0
        assert entry["score"] == 0.0
    # Patience 0 with two allowed epochs: the second does not improve and the run is still "stopped early".
    report = trainer.train_epochs(model, loss, task(2), schedule, epochs=2, validation_batches=[], patience=0)
    assert (report["epochs_run"], report["stopped_early"]) == (2, True)


def test_scores_without_validation_and_none_options():
    trainer, model, loss, schedule = setup(hyper_learning_rate=0.05, fallback_learning_rate=0.05)
    report = trainer.train_epochs(model, loss, task(4), schedule, epochs=4, validation_batches=None, patience=None,
                                  shuffle_seed=None)
    assert report["epochs_run"] == 4 and not report["stopped_early"]
    for entry in report["history"]:
        assert entry["validation"] is None
        assert entry["score"] == entry["train"]["average_loss"]
    improved = [i for i, e in enumerate(report["history"]) if e["improved"]]
    assert report["best_epoch_index"] == improved[-1]
    assert report["best_epoch"] == report["best_epoch_index"] + 1
    assert report["best_score"] == report["history"][improved[-1]]["score"]


def test_min_delta_demands_a_margin():
    trainer, model, loss, schedule = setup(hyper_learning_rate=0.05, fallback_learning_rate=0.05)
    report = trainer.train_epochs(model, loss, task(4), schedule, epochs=5, min_delta=1e6)
    assert [e["improved"] for e in report["history"]] == [True, False, False, False, False]
    negative = trainer.train_epochs(model, loss, task(4), schedule, epochs=3, min_delta=-5.0)
    assert negative["history"][0]["improved"]  # a negative margin acts as 0


def test_one_seed_reproduces_the_history_on_a_fresh_model():
    data, validation = task(6, seed=2), task(2, seed=3)

    def run(seed):
        trainer, model, loss, schedule = setup(hyper_learning_rate=0.05, fallback_learning_rate=0.05)
        return trainer.train_epochs(model, loss, data, schedule, epochs=4, validation_batches=validation,
                                    shuffle_seed=seed)["history"]

    first = run(7)
    assert run(7) == first
    assert [e["train"]["average_loss"] for e in run(8)] != [e["train"]["average_loss"] for e in first]


def test_restore_best_loads_the_best_state_back():
    trainer, model, loss, schedule = setup(hyper_learning_rate=0.2, fallback_learning_rate=0.2)
    validation = task(2, seed=5)
    report = trainer.train_epochs(model, loss, task(4), schedule, epochs=6, validation_batches=validation,
                                  restore_best=True)
    assert report["restored_best"]
    # A best epoch before the last one, so that the restore has epochs to undo.
    assert report["best_epoch_index"] < report["epochs_run"] - 1
    assert report["history"][-1]["score"] != report["best_score"]
    assert trainer.evaluate_epoch(model, loss, validation).average_loss == report["best_score"]
    kept = trainer.train_epochs(model, loss, task(4), schedule, epochs=2, validation_batches=validation)
    assert not kept["restored_best"]
    assert trainer.evaluate_epoch(model, loss, validation).average_loss == kept["history"][-1]["score"]


def test_a_failing_run_reports_the_core_error():
    trainer, model, loss, schedule = setup()
    wrong = [(tensor(np.zeros((2, 3))), tensor(np.zeros((2, 1))))]
    with pytest.raises(RuntimeError, match=r"^(ValueError|RuntimeError): "):
        trainer.train_epochs(model, loss, task(2), schedule, epochs=3, validation_batches=wrong)


def test_endless_epochs_with_small_patience_stop():
    trainer, model, loss, schedule = setup()
    report = trainer.train_epochs(model, loss, task(1), schedule, epochs=10**12, validation_batches=[], patience=2)
    assert (report["epochs_run"], report["stopped_early"]) == (4, True)


