"""Checks of an installed quenlith wheel, run by test_wheel.sh inside a root
that holds no build tool: both module names load one library, the examples
run, every CPU product label agrees with numpy, and the GPU paths either work
or report themselves unavailable.

usage: python wheel_checks.py EXAMPLES_DIR [--gpu]
"""

import os
import subprocess
import sys

import numpy as np


def check(condition, message):
    if not condition:
        raise SystemExit(f"FAILED: {message}")
    print(f"ok: {message}", flush=True)


def main():
    examples, gpu = sys.argv[1], "--gpu" in sys.argv[2:]
    import quenlith
    import quenlith_native

    site = os.path.dirname(quenlith.__file__)
    check("site-packages" in site, f"quenlith is the installed module ({quenlith.__file__})")
    check(quenlith_native.Tensor is quenlith.Tensor, "quenlith_native.Tensor is quenlith.Tensor")

    rng = np.random.default_rng(7)
    a = rng.uniform(-1, 1, size=(67, 129)).astype(np.float32)
    b = rng.uniform(-1, 1, size=(129, 45)).astype(np.float32)
    want = a.astype(np.float64) @ b.astype(np.float64)
    lhs, rhs = quenlith.Tensor.from_dlpack(a), quenlith.Tensor.from_dlpack(b)
    for label in ["auto", "faer", "cpu", "simd", "cpu-simd", "naive"]:
        got = np.array(lhs.matmul(rhs, backend=label).tolist(), dtype=np.float64).reshape(67, 45)
        err = float(np.max(np.abs(got - want)))
        check(err < 1e-4, f"product with backend {label!r} matches numpy (largest difference {err:.2e})")

    for name in ["quickstart.py", "train_mlp.py"]:
        run = subprocess.run([sys.executable, os.path.join(examples, name)], capture_output=True, text=True)
        sys.stdout.write(run.stdout[-600:])
        check(run.returncode == 0, f"examples/{name} runs (exit {run.returncode}) {run.stderr[-2000:]}")

    # The GPU paths: without a runtime (no extra) or without an adapter (no
    # driver) the "wgpu" product falls back to the CPU, and with
    # QUENLITH_STRICT_GPU=1 that fallback is an error naming the reason, not a
    # crash. With the extra and Mesa's software driver the GPU product runs.
    got = np.array(lhs.matmul(rhs, backend="wgpu").tolist(), dtype=np.float64).reshape(67, 45)
    err = float(np.max(np.abs(got - want)))
    check(err < 1e-3, f"the 'wgpu' product matches numpy (largest difference {err:.2e})")
    probe = subprocess.run([sys.executable, "-c", STRICT_PROBE], capture_output=True, text=True,
                           env={**os.environ, "QUENLITH_STRICT_GPU": "1"})
    print(f"strict GPU probe: exit {probe.returncode}: {(probe.stdout + probe.stderr).strip()[-400:]}")
    check(probe.returncode in (0, 3), "the strict GPU probe ends with a result or a Python error")
    mesa = any(os.path.exists(f"/usr/share/vulkan/icd.d/{f}") for f in ["lvp_icd.x86_64.json", "lvp_icd.json"])
    if gpu and mesa:
        check(probe.returncode == 0, "with the gpu extra and Mesa's driver the GPU product runs")
    else:
        check(probe.returncode == 3, "without the extra or a driver the GPU reports itself unavailable")


STRICT_PROBE = """
import sys
import numpy as np
import quenlith
a = np.arange(12, dtype=np.float32).reshape(3, 4)
b = np.arange(8, dtype=np.float32).reshape(4, 2)
try:
    got = quenlith.Tensor.from_dlpack(a).matmul(quenlith.Tensor.from_dlpack(b), backend="wgpu")
except Exception as exc:
    print("unavailable:", type(exc).__name__, exc)
    sys.exit(3)
assert np.array(got.tolist(), dtype=np.float32).reshape(3, 2).tolist() == (a @ b).tolist()
print("GPU product ran")
"""

if __name__ == "__main__":
    main()
