"""Z-relativity models for the nn and trainer tests.

The models come from the top-level `assemble_zrelativity_model`.
"""

import quenlith

MINKOWSKI = [[-1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], [0.0, 0.0, 0.0, 1.0]]
INTERNAL = [[2.0, 0.0], [0.0, 3.0]]
# 4 x 2 cross terms with distinct values.
MIXED = [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6], [0.7, 0.8]]


def assemble(warp=None, mixed=MIXED, internal=INTERNAL):
    kwargs = dict(gravitational_constant=1.0, speed_of_light=1.0, internal_volume=1.0)
    if warp is not None:
        kwargs["warp"] = warp
    if mixed is not None:
        kwargs["mixed"] = mixed
    return quenlith.assemble_zrelativity_model(MINKOWSKI, internal, **kwargs)


def expected_row(warp=None, mixed=MIXED, internal=INTERNAL):
    """The module row for a model with no learnable flags: block, gauge, moduli, warp."""
    n = len(internal)
    size = n + 4
    scale = 1.0 if warp is None else warp
    cross = mixed if mixed is not None else [[0.0] * n for _ in range(4)]
    block = [[0.0] * size for _ in range(size)]
    for r in range(4):
        block[r][r] = scale * MINKOWSKI[r][r]
    for a in range(n):
        for b in range(n):
            block[4 + a][4 + b] = internal[a][b]
    for r in range(4):
        for a in range(n):
            block[r][4 + a] = block[4 + a][r] = cross[r][a]
    row = [v for r in block for v in r]
    row += [v for r in cross for v in r]
    row += [v for r in internal for v in r]
    if warp is not None:
        row.append(warp)
    return row
