"""Parse-and-evaluate cost of a typical ten-line VellixK hint program.

The peer is the same hint logic written as a Python function over numpy
scalars, run in the same process; both must produce the same hint dict.
Prints the cost per call in microseconds and a `ratio <name> <value>` line
with value = peer_time / vellixk_time (>= 1 means a VellixK call, parse
included, costs no more than the hand-written peer).
"""
import time

import numpy as np
from _timing import rounds

import quenlith

PROGRAM = """
let tiles = ceil(c / 64);
let big = r * c > 65536;
wg: sel(big, 256, 128);
kl: clamp(log2(max(k, 1)), 1, 8);
ch: tiles * 4;
algo: match k { 1 | 2 => 0, 3..=32 => 1, _ => 2 };
u2: sg && sgc >= 32;
if big { ctile: 64; } else { ctile: 32; }
soft(tile_cols, tiles * 16, 0.75, kc > 512);
soft(radix, 4, 0.5, true);
"""

FIELDS = dict(rows=512, cols=384, k=16, subgroup=True, subgroup_capacity=32, kernel_capacity=1024,
              tile_cols=16, radix=4, segments=2)


def numpy_hints(f):
    tiles = np.ceil(np.float64(f["cols"]) / 64)
    big = np.float64(f["rows"]) * f["cols"] > 65536
    k = f["k"]
    algo = 0 if k in (1, 2) else 1 if 3 <= k <= 32 else 2
    hard = {
        "use_2ce": bool(f["subgroup"] and f["subgroup_capacity"] >= 32),
        "workgroup": 256 if big else 128,
        "lanes": int(np.round(np.clip(np.log2(max(k, 1)), 1, 8))),
        "channel_stride": int(tiles * 4),
        "algo": algo,
        "compaction_tile": 64 if big else 32,
    }
    soft = []
    if f["kernel_capacity"] > 512:
        soft.append({"field": "tile_cols", "value": int(tiles * 16), "weight": float(np.float32(0.75))})
    soft.append({"field": "radix", "value": 4, "weight": float(np.float32(0.5))})
    return {"hard": hard, "soft": soft}


def per_call(fn, repeat=rounds(5), number=rounds(2000)):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def main():
    ctx = quenlith.vellixk.VellixKContext(**FIELDS)
    expected = numpy_hints(FIELDS)
    got = ctx.eval(PROGRAM)
    if got != expected:
        raise SystemExit(f"hint dicts differ: {got} != {expected}")
    t_vellixk = per_call(lambda: ctx.eval(PROGRAM))
    t_peer = per_call(lambda: numpy_hints(FIELDS))
    print(f"vellixk parse+eval of a 10-line hint program: {t_vellixk * 1e6:.2f} us   "
          f"numpy/python peer: {t_peer * 1e6:.2f} us")
    print(f"ratio vellixk_eval_vs_numpy {t_peer / t_vellixk:.3f}")


if __name__ == "__main__":
    main()
