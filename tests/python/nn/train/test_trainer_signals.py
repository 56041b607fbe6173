"""Signals during the native training loops: a handler's exception ends the
loop between two steps and reaches the caller unchanged, and a Ctrl-C that
lands in a bus listener (which drops its exceptions) still stops the run."""
import signal

import pytest

import quenlith
from signal_ticks import Late, ticking
from test_nn_training import setup, task

# Far more steps than run before the timer's third tick (60 ms). A forward
# pass alone runs 40 to 70 times as fast as a training step: 20000 of them took
# 57 ms on a Zen 3 core, so the evaluation loops get 20 times as many.
STEPS = 20000
EVAL_STEPS = 20 * STEPS


LOOPS = {
    "train_epochs": lambda trainer, model, loss, schedule, one: trainer.train_epochs(
        model, loss, one, schedule, epochs=STEPS),
    "train_epoch": lambda trainer, model, loss, schedule, one: trainer.train_epoch(
        model, loss, one * STEPS, schedule),
    "evaluate_epoch": lambda trainer, model, loss, schedule, one: trainer.evaluate_epoch(
        model, loss, one * EVAL_STEPS),
    "validation": lambda trainer, model, loss, schedule, one: trainer.train_epochs(
        model, loss, one, schedule, validation_batches=one * EVAL_STEPS),
    # The top-level linear model's trainer, one row per batch.
    "linear_model": lambda *_: quenlith.ModuleTrainer(4, 1).train_epoch(
        [[0.5, -0.25, 1.0, 0.0]] * (10 * STEPS), [[1.0]] * (10 * STEPS), 1e-3, 1),
}


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("exception", [KeyboardInterrupt(), Late("timed out")], ids=["interrupt", "exception"])
def test_a_signal_handlers_exception_ends_the_loop_unchanged(loop, exception):
    trainer, model, loss, schedule = setup()
    one = task(1)
    with ticking(3, exception) as ticks:
        with pytest.raises(type(exception)) as raised:
            LOOPS[loop](trainer, model, loss, schedule, one)
        assert len(ticks) == 3
    assert raised.value is exception
    # The trainer and the model stay usable.
    assert trainer.train_epoch(model, loss, task(2), schedule).batches == 2


def test_ctrl_c_caught_by_a_listener_still_stops_the_run(capsys):
    """The interrupt comes while a listener runs (as Ctrl-C mostly does when
    a listener hears every operation): the listener's failure is printed and
    dropped, and the run still ends with KeyboardInterrupt."""
    trainer, model, loss, schedule = setup()
    heard = []

    def listener(event):
        heard.append(None)
        if len(heard) == 50:
            raise KeyboardInterrupt

    old_int = signal.signal(signal.SIGINT, signal.default_int_handler)
    sub = quenlith.plugin.subscribe("*", listener)
    try:
        with pytest.raises(KeyboardInterrupt):
            trainer.train_epochs(model, loss, task(1), schedule, epochs=STEPS)
    finally:
        quenlith.plugin.unsubscribe("*", sub)
        signal.signal(signal.SIGINT, old_int)
    # Printed once, however many listeners the interrupt passed through
    # before it reached the loop's check.
    assert capsys.readouterr().err.count("Traceback") == 1
    assert len(heard) < STEPS
    assert trainer.train_epoch(model, loss, task(2), schedule).batches == 2
