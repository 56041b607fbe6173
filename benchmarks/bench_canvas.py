"""Row-wise spectrum of a 512 x 512 canvas projector against numpy in one
process: `refresh_vector_fft_tensor` (a refresh of the projector plus the
forward FFT of every row of its four vector channels) beside `numpy.fft.fft`
over the same 4 x 512 rows of 512 points.

Prints the times and `ratio canvas_fft_512 <numpy time / quenlith time>`.
"""

import numpy as np
from _timing import best_times, load_line

import quenlith as q

N = 512


def main():
    rng = np.random.default_rng(3)
    canvas = q.CanvasProjector(N, N)
    canvas.push_patch(q.Tensor(rng.standard_normal((N, N), dtype=np.float32).tolist()))
    canvas.refresh_vector_fft_tensor()
    field = np.array(canvas.emit_wasm_trail(1.0)["samples"].tolist(), dtype=np.float32)[:, 3:7]
    channels = np.ascontiguousarray(field.reshape(N, N, 4).transpose(2, 0, 1)).astype(np.complex64)
    times = best_times({
        "quenlith": lambda: canvas.refresh_vector_fft_tensor(),
        "numpy": lambda: np.fft.fft(channels, axis=2),
    }, repeats=7)
    print(load_line())
    print(f"quenlith refresh_vector_fft_tensor {times['quenlith'] * 1e3:.2f} ms, "
          f"numpy.fft.fft {times['numpy'] * 1e3:.2f} ms")
    print(f"ratio canvas_fft_512 {times['numpy'] / times['quenlith']:.3f}")


if __name__ == "__main__":
    main()
