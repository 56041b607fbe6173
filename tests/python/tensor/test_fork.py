"""A child process forked after the parent opened the GPU: the parent's device
does not work there (its driver threads stayed behind), so GPU requests must
fall back to the CPU (or fail under strict GPU) instead of waiting for ever."""
import os
import subprocess
import sys

import pytest

# The parent's part of each script: waits up to 40 s for the child `pid` and
# prints its exit code, or "child hung" after killing it.
WAIT_FOR_CHILD = r"""
deadline = time.monotonic() + 40
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child", os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.05)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child hung")
"""

SCRIPT = r"""
import os, sys, time
import quenlith
from quenlith import Tensor, frac

n = 128
a = Tensor(n, n, [0.5] * (n * n))
grid = frac.MellinLogGrid(-0.5, 0.25, [1.0, 2.0 + 0.5j, 0.5, -1.0j, 0.25])
metas = []
quenlith.plugin.subscribe("TensorOpMeta", lambda e: metas.append(e["payload"]))
parent = a.matmul(a, backend="wgpu").tolist()
if metas[-1]["data"].get("backend") != "wgpu":
    print("no-gpu")
    sys.exit(0)
parent_mellin = grid.evaluate_many([0.5, 1.0 + 2.0j])
pid = os.fork()
if pid == 0:
    code = 0
    try:
        if os.environ.get("QUENLITH_STRICT_GPU"):
            try:
                a.matmul(a, backend="wgpu")
                code = 3
            except RuntimeError as exc:
                if "forked after the GPU was opened" not in str(exc):
                    code = 4
        else:
            if a.matmul(a, backend="wgpu").tolist() != parent:
                code = 5
            fallback = metas[-1]["data"].get("fallback") or {}
            if metas[-1]["data"].get("backend") == "wgpu" or "forked after the GPU" not in fallback.get("message", ""):
                code = 6
            if grid.evaluate_many([0.5, 1.0 + 2.0j]) != parent_mellin:
                code = 7
    except BaseException:
        code = 8
    if os.environ.get("CHILD_EXIT") == "interpreter":
        print("child output")  # buffered: written out by the exit
        sys.exit(code)
    os._exit(code)
""" + WAIT_FOR_CHILD


@pytest.mark.parametrize("child_exit", ["immediate", "interpreter"])
@pytest.mark.parametrize("strict", [False, True], ids=["fallback", "strict"])
def test_gpu_use_in_a_forked_child_does_not_hang(strict, child_exit):
    """The child ends with os._exit, or through the interpreter's exit, which
    runs the exit handlers the parent's drivers left behind."""
    env = dict(os.environ)
    env.pop("QUENLITH_STRICT_GPU", None)
    if strict:
        env["QUENLITH_STRICT_GPU"] = "1"
    env["CHILD_EXIT"] = child_exit
    proc = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    if proc.stdout.strip() == "no-gpu":
        pytest.skip("no GPU adapter")
    assert proc.stdout.strip().splitlines()[-1] == "child 0"
    if child_exit == "interpreter":
        assert "child output" in proc.stdout


# A thread makes the process's first product (loading the GPU library for a
# size the GPU is tried for, timing the SIMD tiles' width for a small one);
# the main thread forks while that may still run, and the child makes the
# same product.
FIRST_PRODUCT = r"""
import os, sys, threading, time
from quenlith import Tensor

delay, rows, inner, cols = float(sys.argv[1]), *map(int, sys.argv[2:])
a, b = Tensor(rows, inner, [0.5] * (rows * inner)), Tensor(inner, cols, [0.5] * (inner * cols))
first = threading.Thread(target=lambda: a.matmul(b))
first.start()
time.sleep(delay)
pid = os.fork()
if pid == 0:
    os._exit(0 if a.matmul(b).tolist() == [[0.25 * inner] * cols] * rows else 5)
""" + WAIT_FOR_CHILD + "first.join()\n"


@pytest.mark.parametrize("shape", [(256, 256, 256), (16, 32, 32)], ids=["gpu-sized", "small"])
@pytest.mark.parametrize("delay", [0.0, 0.0005, 0.001, 0.002])
def test_a_child_forked_during_the_first_product_does_not_hang(delay, shape):
    """Before, the child waited for what the parent's thread held at the fork,
    a thread the child does not have: the GPU loader's lock (most runs at
    0.5 ms), or the guard of the one-time timing of the tiles' width on
    AVX-512 (every run up to 2 ms)."""
    proc = subprocess.run([sys.executable, "-c", FIRST_PRODUCT, str(delay), *map(str, shape)], capture_output=True,
                          text=True, timeout=90)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines()[-1] == "child 0"


@pytest.mark.parametrize("shape", [(256, 256, 256), (16, 32, 32)], ids=["gpu-sized", "small"])
def test_children_forked_as_the_first_product_starts_do_not_hang(shape):
    """Fork handlers were registered at a thread's first use (the first lock
    of those a fork waits for, the GPU loader's first load), and those locks
    were made at their first use: a fork that began meanwhile ran without the
    handlers, or found a lock being made, and its child waited for ever (a
    quarter of the small runs, 2 in 5 of the GPU-sized ones). Each run is a new
    process, whose first product starts with the fork."""
    for run in range(12):
        proc = subprocess.run([sys.executable, "-c", FIRST_PRODUCT, "0.0", *map(str, shape)], capture_output=True,
                              text=True, timeout=90)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip().splitlines()[-1] == "child 0", f"run {run}"


# Another thread starts the process's first use of something while the fork
# runs the C library's prepare handlers: a handler of the script's (`prepare`)
# lets the thread go and returns once `started()` holds. A fork handler that
# the library registered at that first use, rather than while it loaded, was
# missed by such a fork.
LATE_START = r"""
import ctypes, os, sys, threading, time
import quenlith
from quenlith import Tensor

go = threading.Event()

def at_fork_prepare(started, job):
    worker = threading.Thread(target=lambda: (go.wait(), job()))
    worker.start()

    @ctypes.CFUNCTYPE(None)
    def prepare():
        go.set()
        deadline = time.monotonic() + 20
        while not started() and worker.is_alive() and time.monotonic() < deadline:
            time.sleep(0.0005)

    at_fork_prepare.kept = prepare
    ctypes.CDLL(None).__register_atfork(prepare, None, None, None)
    return worker
"""

FIRST_INSTANCE_LATE = LATE_START + r"""
n = 128
a = Tensor(n, n, [0.5] * (n * n))
a.matmul(a, backend="naive")  # the CPU pool's one-time set-up (it loads libraries) before the fork
metas = []
quenlith.plugin.subscribe("TensorOpMeta", lambda e: metas.append(e["payload"]["data"]))

def vulkan_mapped():
    with open("/proc/self/maps") as f:
        return "libvulkan" in f.read()

worker = at_fork_prepare(vulkan_mapped, lambda: a.matmul(a, backend="wgpu"))
pid = os.fork()
if pid == 0:
    code = 0
    try:
        a.matmul(a, backend="wgpu")
        fallback = metas[-1].get("fallback") or {}
        if metas[-1].get("backend") == "wgpu" or "forked after the GPU" not in fallback.get("message", ""):
            code = 6
    except BaseException:
        code = 8
    os._exit(code)
""" + WAIT_FOR_CHILD + r"""
worker.join()
if metas[0].get("backend") != "wgpu":
    print("no-gpu")
"""

FIRST_POOL_LATE = LATE_START + r"""
n = 256
a = Tensor(n, n, [0.5] * (n * n))
before = len(os.listdir("/proc/self/task"))
worker = at_fork_prepare(lambda: len(os.listdir("/proc/self/task")) >= before + 3,
                         lambda: a.matmul(a, backend="simd"))
pid = os.fork()
if pid == 0:
    right = a.matmul(a, backend="simd").tolist() == [[0.25 * n] * n] * n
    os._exit(0 if right and len(os.listdir("/proc/self/task")) >= 4 else 5)
""" + WAIT_FOR_CHILD + "worker.join()\n"


def test_a_child_forked_as_the_first_gpu_instance_is_made_runs_its_requests_on_the_cpu():
    """The child used to skip the handler that marks it (registered just before
    the first instance, as the fork began) and made an instance of its own
    from the parent's half-initialised Vulkan loader: it waited for ever on the
    loader's lock or the dynamic linker aborted it."""
    proc = subprocess.run([sys.executable, "-c", FIRST_INSTANCE_LATE], capture_output=True, text=True, timeout=90)
    assert proc.returncode == 0, proc.stderr
    if proc.stdout.strip().splitlines()[-1] == "no-gpu":
        pytest.skip("no GPU adapter")
    assert "child 0" in proc.stdout.splitlines()


def test_a_child_forked_as_the_first_pool_is_made_makes_its_own_workers():
    """The child used to keep the parent's new pool, whose workers it does not
    have, and ran every parallel call on its one thread."""
    env = dict(os.environ, QUENLITH_NUM_THREADS="4")
    proc = subprocess.run([sys.executable, "-c", FIRST_POOL_LATE], capture_output=True, text=True, timeout=90, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines()[-1] == "child 0"
