"""Rows on which a layer norm must match an f64 reference, shared by the
tensor and network tests: rows, cols, offset, spread, and the tolerance on the
normalised values (about twice what PyTorch's f32 layer norm shows on such
rows)."""

OFFSET_ROWS = [
    (5, 64, 1e3, 1.0, 1e-4),
    (3, 1024, 1e4, 1.0, 2e-3),
    (2, 4096, 1e6, 1.0, 0.1),
    (3, 64, 1e19, 3e17, 1e-5),
    (1, 1_000_000, 1e-3, 1.0, 6.8e-7),
]
