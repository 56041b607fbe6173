"""The FFT on 2^10 .. 2^20 points against numpy.fft, in one process.

The FFT has no Python entry of its own; the published method that runs it is
CanvasProjector.refresh_vector_fft_tensor: it refreshes the canvas from its
patch queue (one random relation row of `width` values here), then transforms
each of the four vector-field channels (energy, chroma r, g, b) of that row
and returns them packed as re/im pairs in a (1, width * 8) Tensor. The peer
does the same work with numpy on the same vector field (read back from the
canvas's trail packet): four complex transforms of `width` points and the
interleaved (1, width * 8) float32 result. The canvas refresh before the
transform is linear in `width` and is included in our time. Each size first
checks that both spectra agree.

Prints absolute times and `ratio fft_<n> <value>` lines with value =
numpy_time / quenlith_time (>= 1 means quenlith is at least as fast).
"""
import sys

import numpy as np
from _timing import best_times, check_close, load_line, sizes

import quenlith

SIZES = sizes([2 ** k for k in range(10, 21)])


def best_time(fn):
    return best_times({"fn": fn}, min_total=0.2)["fn"]


def numpy_peer(channels):
    """Four row transforms of the vector channels, interleaved as the canvas spectrum is."""
    # (4, width); numpy transforms float32 in complex64 already: no copy.
    spectrum = np.fft.fft(channels, axis=1).astype(np.complex64, copy=False)
    out = np.empty((1, channels.shape[1] * 8), dtype=np.float32)
    view = out.reshape(channels.shape[1], 4, 2)
    view[:, :, 0] = spectrum.real.T
    view[:, :, 1] = spectrum.imag.T
    return out


def projector_of(n):
    """A one-row canvas of width n holding one random patch, and its vector field as (4, n) channels."""
    projector = quenlith.CanvasProjector(width=n, height=1)
    relation = np.random.default_rng(n).standard_normal((1, n)).astype(np.float32)
    projector.push_patch(quenlith.Tensor.from_dlpack(relation))
    # Trail rows are (x, y, tanh(curvature) * e, e, r, g, b) per vector entry.
    # Each refresh blends the normaliser's range into its state, which may move
    # a colour byte; starting both refreshes from no state gives one field.
    projector.reset_normalizer()
    samples = np.from_dlpack(projector.emit_wasm_trail()["samples"])
    return projector, np.ascontiguousarray(samples[:, 3:7].T)


def main():
    print(f"fft through CanvasProjector.refresh_vector_fft_tensor beside numpy.fft.fft; {load_line()}")
    for n in SIZES:
        projector, channels = projector_of(n)
        projector.reset_normalizer()
        ours = np.from_dlpack(projector.refresh_vector_fft_tensor())
        peer = numpy_peer(channels)
        assert ours.shape == (1, n * 8), ours.shape
        error = check_close(f"fft n={n}", ours, peer)
        t_ours = best_time(lambda: projector.refresh_vector_fft_tensor())
        t_np = best_time(lambda: numpy_peer(channels))
        print(f"fft n={n}: quenlith {t_ours * 1e3:.3f} ms, numpy {t_np * 1e3:.3f} ms, largest difference {error:.2g}")
        print(f"ratio fft_{n} {t_np / t_ours:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
