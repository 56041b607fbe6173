"""The radix-4/radix-2 FFT on 2^10 .. 2^20 points against numpy.fft, in one process.

The FFT has no Python entry of its own; the published method that runs it is
CanvasProjector.refresh_vector_fft_tensor (one row of `width` points, four
channels, packed as re/im pairs into a Tensor). The peer does the same work
with numpy: four complex transforms of `width` points and the interleaved
(1, width * 8) float32 result. The canvas refresh before the transform is
linear in `width` and is included in our time.

Prints absolute times and `ratio fft_<n> <value>` lines with value =
numpy_time / quenlith_time (>= 1 means quenlith is at least as fast).
"""
import os
import sys

import numpy as np
from _timing import best_times

import quenlith

SIZES = [2 ** k for k in range(10, 21)]


def best_time(fn):
    return best_times({"fn": fn}, min_total=0.2)["fn"]


def numpy_peer(channels):
    """Four row transforms of the vector channels, interleaved as the canvas spectrum is."""
    spectrum = np.fft.fft(channels, axis=1).astype(np.complex64)  # (4, width)
    out = np.empty((1, channels.shape[1] * 8), dtype=np.float32)
    view = out.reshape(channels.shape[1], 4, 2)
    view[:, :, 0] = spectrum.real.T
    view[:, :, 1] = spectrum.imag.T
    return out


def main():
    one, five, _ = os.getloadavg()
    print(f"load average {one:.1f} (1 min), {five:.1f} (5 min) on {os.cpu_count()} cpus")
    projector_cls = getattr(quenlith, "CanvasProjector", None)
    if projector_cls is None:
        print("fft: quenlith.CanvasProjector is not built, so no published function runs the FFT; "
              "no ratio lines")
        for n in SIZES:
            channels = np.random.default_rng(n).standard_normal((4, n)).astype(np.float32)
            t_np = best_time(lambda: numpy_peer(channels))
            print(f"fft n={n}: numpy {t_np * 1e3:.3f} ms")
        return 0
    for n in SIZES:
        projector = projector_cls(width=n, height=1)
        fields = np.asarray(projector.refresh_vector_fft_tensor().tolist(), dtype=np.float32)
        assert fields.shape == (1, n * 8)
        channels = np.random.default_rng(n).standard_normal((4, n)).astype(np.float32)
        t_ours = best_time(lambda: projector.refresh_vector_fft_tensor())
        t_np = best_time(lambda: numpy_peer(channels))
        print(f"fft n={n}: quenlith {t_ours * 1e3:.3f} ms, numpy {t_np * 1e3:.3f} ms")
        print(f"ratio fft_{n} {t_np / t_ours:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
