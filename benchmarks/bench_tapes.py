"""Gradient tapes against numpy computing the same formulas in float32, in one
process: Hypergrad.accumulate_wave, Hypergrad.apply and Realgrad.apply at
256 x 256 and 2048 x 2048.

numpy runs each formula with the checks the tape makes (every value finite)
and the topos saturation; the hyperbolic apply includes the row projection onto
the Poincare ball. Prints times and `ratio <name> <value>` lines with value =
numpy_time / quenlith_time (>= 1 means quenlith is at least as fast).
"""

import numpy as np
from _timing import best_times, load_line, sizes

from quenlith import Hypergrad, Realgrad, Tensor

CURVATURE = np.float32(-1.0)
LEARNING_RATE = np.float32(0.01)
TOLERANCE = np.float32(1e-6)
WINDOW = np.float32(1e6)
POROSITY = np.float32(0.2)
ONE = np.float32(1.0)


def saturate(x):
    a = np.abs(x)
    r = np.minimum((a - WINDOW) / (a + WINDOW), ONE)
    s = np.maximum(ONE - r * (np.float32(0.25) * POROSITY), np.float32(0.0))
    return np.where(a <= WINDOW, x, np.copysign(s * WINDOW, x))


def damping(w):
    return np.maximum(np.abs(ONE - CURVATURE * w * w), TOLERANCE)


class NumpyTapes:
    def __init__(self, gradient, wave, weights):
        self.g = gradient.copy()
        self.wave = wave
        self.w = weights.copy()
        self.s = np.float32(np.sqrt(-CURVATURE))

    def accumulate_wave(self):
        s = self.wave / damping(self.wave) + self.g
        if not np.isfinite(s).all():
            raise FloatingPointError("hypergrad_accumulate_wave")
        self.g = saturate(s)

    def hyper_apply(self):
        w, g = self.w, self.g
        step = LEARNING_RATE / damping(w)
        delta = step * g
        u = w - delta
        if not (np.isfinite(step).all() and np.isfinite(delta).all() and np.isfinite(u).all()):
            raise FloatingPointError("hypergrad_update")
        u = saturate(u)
        norm = np.sqrt(np.sum(u * u, axis=1, keepdims=True))
        safe = np.where(norm > 0, norm, ONE)
        self.w = np.where(norm > 0, u * (np.tanh(safe / self.s) / safe), u)
        self.g.fill(0)

    def real_apply(self):
        delta = self.g * LEARNING_RATE
        u = self.w - delta
        if not (np.isfinite(delta).all() and np.isfinite(u).all()):
            raise FloatingPointError("realgrad_update")
        self.w = u
        self.g.fill(0)


def tensor_of(array):
    return Tensor(array.shape[0], array.shape[1], array.ravel().tolist())


def main():
    print(f"gradient tapes f32 (numpy {np.__version__}); {load_line()}")
    for n in sizes((256, 2048)):
        rng = np.random.default_rng(n)
        wave = rng.standard_normal((n, n), dtype=np.float32)
        weights = (rng.standard_normal((n, n), dtype=np.float32) * np.float32(0.01)).astype(np.float32)
        zeros = np.zeros((n, n), dtype=np.float32)
        wave_t, weights_t = tensor_of(wave), tensor_of(weights)

        hyper = Hypergrad(float(CURVATURE), float(LEARNING_RATE), n, n)
        hyper.accumulate_wave(wave_t)
        hyper_w = tensor_of(weights)
        real = Realgrad(float(LEARNING_RATE), n, n)
        real.accumulate_wave(wave_t)
        real_w = tensor_of(weights)
        peer = NumpyTapes(zeros, wave, weights)
        peer.accumulate_wave()

        cases = [
            ("hypergrad_accumulate_wave", lambda: hyper.accumulate_wave(wave_t), peer.accumulate_wave),
            ("hypergrad_apply", lambda: hyper.apply(hyper_w), peer.hyper_apply),
            ("realgrad_apply", lambda: real.apply(real_w), peer.real_apply),
        ]
        for name, ours, theirs in cases:
            times = best_times({"quenlith": ours, "numpy": theirs}, repeats=9)
            t_ours, t_peer = times["quenlith"], times["numpy"]
            print(f"  {name:26s} {n}x{n} quenlith {t_ours * 1e3:8.3f} ms   numpy {t_peer * 1e3:8.3f} ms")
            print(f"ratio tapes_{name}_{n}_vs_numpy {t_peer / t_ours:.3f}")


if __name__ == "__main__":
    main()
