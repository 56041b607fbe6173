"""The contextual projection of 4096 placements against numpy's float32 direct transform, in one process.

ContextualLagrangianGate.project builds the graph, counts boundary and clusters,
and computes the magnitude spectrum of the ±1 signal by the direct O(n²)
transform (one sine and cosine per site and bin, bins spread over the CPU pool),
then narrates and emits the pulse. The peer computes the same float32
transform with numpy: the angle matrix ((k·(−2π))·i)/n, its cosine and sine,
the signal-weighted row sums and the scaled magnitudes. Everything except the
transform is linear in the sites and is included in our time.

Prints absolute times and `ratio contextual_spectrum_4096 <value>` with value =
numpy_time / quenlith_time (>= 1 means quenlith is at least as fast). The
machine may be shared: the load average is printed first, and figures taken
under load are noisy.
"""
import sys

import numpy as np
from _timing import best_times, load_line

import quenlith

SITES = 4096
TWO_PI = np.float32(6.2831855)


def numpy_spectrum(signal):
    n = signal.shape[0]
    idx = np.arange(n, dtype=np.float32)
    angles = ((idx * -TWO_PI)[:, None] * idx[None, :]) / np.float32(n)
    re = (np.cos(angles) * signal[None, :]).sum(axis=1, dtype=np.float32)
    im = (np.sin(angles) * signal[None, :]).sum(axis=1, dtype=np.float32)
    return np.hypot(re, im) * np.float32(1.0 / n)


def dominant_line(frame):
    lines = [h for h in frame.highlights if h.startswith("dominant freq bin ")]
    assert len(lines) == 1, frame.highlights
    _, _, _, index, magnitude = lines[0].split()
    return int(index), float(magnitude)


def main():
    print(load_line())
    rng = np.random.default_rng(4096)
    placements = rng.integers(0, 2, SITES).tolist()
    signal = np.where(np.array(placements) == 1, 1.0, -1.0).astype(np.float32)
    gate = quenlith.text.ContextualLagrangianGate(-1.0, 0.5)

    # Both compute the same transform: our dominant bin's magnitude is numpy's value there.
    frame = gate.project(placements)
    index, magnitude = dominant_line(frame)
    reference = numpy_spectrum(signal)
    assert abs(reference[index] - magnitude) <= 1e-3, (index, magnitude, reference[index])
    assert abs(float(reference.max()) - magnitude) <= 1e-3, (reference.max(), magnitude)

    times = best_times({"quenlith": lambda: gate.project(placements), "numpy": lambda: numpy_spectrum(signal)},
                       min_total=0.5, repeats=5)
    t_ours, t_np = times["quenlith"], times["numpy"]
    print(f"contextual spectrum n={SITES}: quenlith {t_ours * 1e3:.2f} ms, numpy {t_np * 1e3:.2f} ms")
    print(f"ratio contextual_spectrum_{SITES} {t_np / t_ours:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
