"""Cost of one rank-kernel plan with no observer installed, against a budget of
20 microseconds per call, without and with a sweet.json (read on every plan).

The plans cover the three kinds on the wgpu defaults (the tuner table is asked)
and a low-latency mid-k plan, whose latency windows run the temporal fusion.
Prints microseconds per call and `ratio plan_call_vs_20us[_sweet] <value>` with
value = 20 us / time of one call (>= 1 means a plan costs at most 20 us). A
numpy reference line shows the cost of a comparable small numpy call.
"""

import os
import tempfile

import numpy as np
from _timing import best_times, load_line

import quenlith

BUDGET = 20e-6
CASES = [("topk", 1, 1000, 10), ("midk", 1, 1000, 10), ("bottomk", 300, 4096, 64), ("topk", 2000, 100000, 4096)]


def plan_all():
    for kind, rows, cols, k in CASES:
        quenlith.plan(kind, rows, cols, k)


def measure(label):
    values = np.arange(1000, dtype=np.float32)
    times = best_times({"plan": plan_all, "numpy": lambda: np.argpartition(values, 10)})
    per_plan = times["plan"] / len(CASES)
    print(f"  {label}: plan {per_plan * 1e6:.2f} us per call; numpy argpartition(1000, 10) "
          f"{times['numpy'] * 1e6:.2f} us")
    return per_plan


def main():
    os.environ.pop("VELLIX_HEUR_K", None)
    print(f"rank-kernel plan cost; {load_line()}")
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        print(f"ratio plan_call_vs_20us {BUDGET / measure('no sweet.json'):.3f}")
        os.makedirs(os.path.join(home, ".quenlith"))
        with open(os.path.join(home, ".quenlith", "sweet.json"), "w") as f:
            f.write('{"topk": {"small": 64, "mid": 512, "large": 4096}, "midk": [32, 256, 1024]}')
        print(f"ratio plan_call_vs_20us_sweet {BUDGET / measure('with sweet.json'):.3f}")


if __name__ == "__main__":
    main()
