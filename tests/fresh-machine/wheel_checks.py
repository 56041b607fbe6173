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

    report = quenlith.describe_device("wgpu")
    print("describe_device('wgpu'):", report)
    available = bool(report.get("available"))
    got = np.array(lhs.matmul(rhs, backend="wgpu").tolist(), dtype=np.float64).reshape(67, 45)
    err = float(np.max(np.abs(got - want)))
    if gpu and available:
        check(err < 1e-3, f"the GPU product matches numpy (largest difference {err:.2e})")
    else:
        # No runtime (no extra) or no adapter (no driver): the GPU path reports
        # itself unavailable and the product runs on the CPU.
        check(not available or gpu, "without the gpu extra the GPU reports itself unavailable")
        check(err < 1e-4, f"the 'wgpu' product falls back to the CPU (largest difference {err:.2e})")


if __name__ == "__main__":
    main()
