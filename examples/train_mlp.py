"""Train a small quenlith.nn MLP with ModuleTrainer.train_epochs on a synthetic
regression task: per-epoch progress from the plugin bus, validation loss,
early stopping with the best state restored, and a loss-curve picture.

    python examples/train_mlp.py [picture.png]
"""

import sys
import time

import numpy as np

import quenlith as qn

nn = qn.nn
FEATURES, HIDDEN, BATCH = 4, 32, 16


def make_batches(count, seed):
    """Batches of y = sin(x0) - 0.5 x1 + 0.3 x2 x3 with a little noise."""
    rng = np.random.default_rng(seed)
    batches = []
    for _ in range(count):
        x = rng.uniform(-1.0, 1.0, size=(BATCH, FEATURES)).astype(np.float32)
        y = np.sin(x[:, :1]) - 0.5 * x[:, 1:2] + 0.3 * x[:, 2:3] * x[:, 3:4]
        y = (y + rng.normal(0.0, 0.01, size=y.shape)).astype(np.float32)
        batches.append((qn.Tensor.from_dlpack(x), qn.Tensor.from_dlpack(y)))
    return batches


def target_variance(batches):
    """Variance of the targets: the MSE of always predicting their mean."""
    return float(np.concatenate([np.from_dlpack(y) for _, y in batches]).var())


def main():
    picture = sys.argv[1] if len(sys.argv) > 1 else "mlp_loss_curve.png"
    train, validation = make_batches(64, seed=1), make_batches(16, seed=2)
    variance = target_variance(validation)

    # nn.Linear averages its weight gradient over the batch rows on top of the
    # loss's own mean, and the hypergrad tape divides each step by
    # |1 - curvature * w^2|, then rescales every weight row to the norm
    # tanh(norm / sqrt(-curvature)). At the default curvature -1 no learning
    # rate from 0.5 to 4 brought the validation MSE here below 13% of the
    # target's variance; at -0.01 a rate of 0.25 trains smoothly on each of
    # eight shuffles tried (0.5 diverged on one), and 200 epochs with a patience
    # of 20 let it settle.
    trainer = nn.ModuleTrainer(curvature=-0.01, hyper_learning_rate=0.25, fallback_learning_rate=0.25)
    model = nn.Sequential()
    # Distinct layer names keep the state keys apart (restore_best snapshots them).
    for layer in (nn.Linear("hidden", FEATURES, HIDDEN), nn.Relu(), nn.Linear("out", HIDDEN, 1)):
        model.add(layer)
    trainer.prepare(model)
    loss = nn.MeanSquaredError()
    schedule = trainer.roundtable(BATCH, 1)

    epochs = 200
    untrained = trainer.evaluate_epoch(model, loss, validation).average_loss
    print(f"target variance (validation): {variance:.5f}; a good fit ends below 3% of it ({0.03 * variance:.5f})")
    print(f"validation loss before training: {untrained:.5f}")
    started = time.perf_counter()

    def progress(event):
        # EpochEnd arrives after each training pass, before its validation.
        done = int(30 * event["epoch"] / epochs)
        line = f"epoch {event['epoch']:3d} [{'#' * done}{'-' * (30 - done)}] train loss {event['loss']:.5f}"
        if sys.stdout.isatty():
            sys.stdout.write("\r" + line)
        elif event["epoch"] % 20 == 0:
            sys.stdout.write(line + "\n")
        sys.stdout.flush()

    print(f"training a {FEATURES}-{HIDDEN}-1 MLP on {len(train)} batches of {BATCH} "
          f"(validation: {len(validation)} batches)")
    sid = qn.plugin.subscribe("EpochEnd", progress)
    try:
        report = trainer.train_epochs(model, loss, train, schedule, epochs=epochs, validation_batches=validation,
                                      patience=20, min_delta=1e-5, shuffle_seed=11, restore_best=True)
    finally:
        qn.plugin.unsubscribe("EpochEnd", sid)
    print(f"{chr(10) if sys.stdout.isatty() else ''}{report['epochs_run']} epochs in {time.perf_counter() - started:.1f} s")

    def share(mse):
        return f"{100 * mse / variance:6.2f}% of the variance"

    # Every tenth epoch, the best one (*) and the last.
    history = report["history"]
    best = report["best_epoch_index"]
    print(" epoch   train loss   validation loss")
    for i, entry in enumerate(history):
        if entry["epoch"] % 10 and i != best and i != len(history) - 1:
            continue
        mark = "  *" if i == best else ""
        mse = entry["validation"]["average_loss"]
        print(f" {entry['epoch']:5d}   {entry['train']['average_loss']:10.5f}   {mse:15.5f}   ({share(mse)}){mark}")
    print(f"best epoch {report['best_epoch']} (validation loss {report['best_score']:.5f}); "
          f"stopped early: {report['stopped_early']}; best state restored: {report['restored_best']}")
    check = trainer.evaluate_epoch(model, loss, validation)
    print(f"validation MSE of the restored model: {check.average_loss:.5f} = "
          f"{100 * check.average_loss / variance:.2f}% of the target's variance {variance:.5f}")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    epochs_run = [e["epoch"] for e in report["history"]]
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot(epochs_run, [e["train"]["average_loss"] for e in report["history"]], label="train")
    ax.plot([0] + epochs_run, [untrained] + [e["validation"]["average_loss"] for e in report["history"]],
            label="validation (epoch 0: untrained)")
    if report["best_epoch"] is not None:
        ax.axvline(report["best_epoch"], color="grey", linestyle=":", label="best epoch")
    ax.set_xlabel("epoch")
    ax.set_ylabel("mean squared error")
    ax.set_yscale("log")
    ax.set_title("quenlith.nn MLP: ModuleTrainer.train_epochs")
    ax.legend()
    fig.tight_layout()
    fig.savefig(picture, dpi=100)
    print(f"loss curve written to {picture}")


if __name__ == "__main__":
    main()
