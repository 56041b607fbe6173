"""The calling thread's floating-point control state (rounding mode,
flush-to-zero, denormals-are-zero) and the pool's workers: a caller that
changes it after the pool's workers exist gets the same bits on every thread
count."""

import platform

import pytest

pytestmark = pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="reads the x86 MXCSR")

# Child program: one pass in the default state starts the pool's workers,
# then the thread switches its own state and runs the operations.
CHILD = r"""
import ctypes, hashlib, os, struct
import numpy as np
import quenlith
from quenlith import Tensor

libm = ctypes.CDLL("libm.so.6")

def set_mxcsr(bits, mask):
    env = ctypes.create_string_buffer(32)  # glibc's x86-64 fenv_t, MXCSR at byte 28
    assert libm.fegetenv(env) == 0
    old = struct.unpack_from("<I", env.raw, 28)[0]
    struct.pack_into("<I", env, 28, (old & ~mask) | bits)
    assert libm.fesetenv(env) == 0

def T(a):
    a = np.ascontiguousarray(a, np.float32)
    return Tensor(a.shape[0], a.shape[1], a.ravel().tolist())

rng = np.random.default_rng(5)
x = rng.standard_normal((256, 384)).astype(np.float32)
w = rng.standard_normal((384, 192)).astype(np.float32)
small, small_w = x * np.float32(1e-19), w * np.float32(1e-19)
gamma, beta = T(rng.standard_normal((1, 384))), T(rng.standard_normal((1, 384)))
OPS = {
    "matmul_cpu": lambda: T(x).matmul(T(w), backend="cpu"),
    "matmul_faer": lambda: T(x).matmul(T(w), backend="faer"),
    "matmul_small_cpu": lambda: T(small).matmul(T(small_w), backend="cpu"),
    "matmul_small_faer": lambda: T(small).matmul(T(small_w), backend="faer"),
    "matmul_naive": lambda: T(x).matmul(T(w), backend="naive"),
    "matmul_small_naive": lambda: T(small).matmul(T(small_w), backend="naive"),
    "row_softmax": lambda: T(x * 8).row_softmax(backend="cpu"),
    "layer_norm": lambda: T(x).layer_norm_affine(gamma, beta),
    "gelu": lambda: quenlith.nn.Gelu().forward(T(x)),
}
for op in OPS.values():
    op()
bits, mask = int(os.environ["FP_BITS"]), int(os.environ["FP_MASK"])
if mask:
    set_mxcsr(bits, mask)
for name, op in OPS.items():
    got = np.asarray(op().tolist(), np.float32)
    print(name, hashlib.sha256(got.tobytes()).hexdigest())
"""

ROUND_MASK, FTZ, DAZ = 0x6000, 0x8000, 0x0040
STATES = [
    ("round_up", 0x4000, ROUND_MASK),
    ("round_down", 0x2000, ROUND_MASK),
    ("round_toward_zero", 0x6000, ROUND_MASK),
    ("flush_to_zero", FTZ | DAZ, FTZ | DAZ),
]


def digests(run_python, bits, mask, threads):
    proc = run_python(CHILD, env={"QUENLITH_NUM_THREADS": str(threads), "FP_BITS": str(bits), "FP_MASK": str(mask)})
    assert proc.returncode == 0, proc.stderr
    return dict(line.split() for line in proc.stdout.splitlines() if line.strip())


@pytest.mark.parametrize("bits, mask", [s[1:] for s in STATES], ids=[s[0] for s in STATES])
def test_changed_state_gives_the_same_bits_on_every_thread_count(run_python, bits, mask):
    one = digests(run_python, bits, mask, 1)
    default = digests(run_python, 0, 0, 1)
    # Each state changes some result, so the comparison below sees the
    # workers' state.
    assert one != default
    for threads in (2, 3):
        assert digests(run_python, bits, mask, threads) == one, threads


# Child program: the thread unmasks the invalid, divide-by-zero and overflow
# exceptions, then runs an operation on finite data whose results are finite;
# a SIGFPE means the library made an inf or NaN of its own on the way.
TRAPPING_CHILD = r"""
import ctypes, os
import numpy as np
import quenlith
from quenlith import Tensor

def T(a):
    a = np.ascontiguousarray(a, np.float32)
    return Tensor(a.shape[0], a.shape[1], a.ravel().tolist())

big = np.array([[150.0, -150.0, 3e4, -1e5, 0.3, 2.0, 40.0, -7.0] * 9] * 4, np.float32)
gelu = quenlith.nn.Gelu()
OPS = {
    "gelu_forward": lambda: gelu.forward(T(big)),
    "gelu_backward": lambda: gelu.backward(T(big), T(np.ones_like(big))),
}
op = OPS[os.environ["FP_OP"]]
op()
ctypes.CDLL("libm.so.6").feenableexcept(0x01 | 0x04 | 0x08)
got = np.asarray(op().tolist(), np.float32)
assert np.isfinite(got).all()
print("finite")
"""


@pytest.mark.parametrize("op", ["gelu_forward", "gelu_backward"])
def test_large_finite_inputs_raise_no_unmasked_exception(run_python, op):
    proc = run_python(TRAPPING_CHILD, env={"FP_OP": op})
    assert proc.returncode == 0 and proc.stdout.strip() == "finite", (proc.returncode, proc.stderr[-2000:])
