"""Quick start: tensors, then a linear model trained on a small synthetic
regression problem, with the loss per epoch and the fitted weights next to the
true ones."""

import sys

import quenlith as qn

TRUE_WEIGHTS = [[1.5, -2.0], [0.5, 3.0], [-1.0, 0.25]]  # 3 inputs -> 2 outputs
TRUE_BIAS = [0.5, -1.0]


def make_data(n, seed):
    x = qn.Tensor.rand(n, 3, min=-1.0, max=1.0, seed=seed).tolist()
    noise = qn.Tensor.randn(n, 2, mean=0.0, std=0.01, seed=seed + 1).tolist()
    y = [[sum(xi[k] * TRUE_WEIGHTS[k][j] for k in range(3)) + TRUE_BIAS[j] + noise[i][j] for j in range(2)]
         for i, xi in enumerate(x)]
    return x, y


def progress(epoch, epochs, loss, width=30):
    """A progress bar redrawn in place on a terminal, one line per 10 epochs otherwise."""
    filled = int(width * epoch / epochs)
    line = f"epoch {epoch:3d}/{epochs} [{'#' * filled}{'-' * (width - filled)}] loss {loss:.6f}"
    if sys.stdout.isatty():
        sys.stdout.write("\r" + line + ("\n" if epoch % 10 == 0 else ""))
    elif epoch % 10 == 0 or epoch == 1:
        sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    a = qn.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    print("a tensor", a.shape(), a.tolist())
    try:
        qn.Tensor(2, 3, [1, 2, 3, 4, 5])
    except ValueError as error:
        print("a clear error:", error)

    x, y = make_data(256, seed=7)
    trainer = qn.ModuleTrainer(3, 2)
    epochs = 60
    print(f"\ntraining a linear model on {len(x)} samples (3 inputs, 2 outputs)")
    for epoch in range(1, epochs + 1):
        loss = trainer.train_epoch(x, y, learning_rate=0.2, batch_size=32)
        progress(epoch, epochs, loss)
    test_x, test_y = make_data(64, seed=99)
    print(f"held-out mean squared error: {trainer.evaluate(test_x, test_y):.6f}")

    fitted = trainer.weights().tolist()
    print("\nweights  fitted    true")
    for k in range(3):
        for j in range(2):
            print(f"w[{k}][{j}]  {fitted[k][j]:+.4f}   {TRUE_WEIGHTS[k][j]:+.4f}")
    for j, (b, t) in enumerate(zip(trainer.bias(), TRUE_BIAS)):
        print(f"b[{j}]     {b:+.4f}   {t:+.4f}")


if __name__ == "__main__":
    main()
