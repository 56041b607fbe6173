"""The benchmarks run every library on the same number of threads."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[3] / "benchmarks"

# In a child on a CPU set of `cpus` processors: the thread count of the
# benchmarks, torch's pool after load_torch(), and bench_matmul's count and
# the OpenBLAS count it hands numpy.
PROBE = """
import json, os, sys
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cpus}])
sys.path.insert(0, {bench!r})
from _timing import load_torch, thread_count
torch = load_torch()
import bench_matmul
print(json.dumps({{"threads": thread_count(), "torch": torch.get_num_threads(), "matmul": bench_matmul.THREADS,
                  "openblas": os.environ["OPENBLAS_NUM_THREADS"]}}))
"""


@pytest.mark.parametrize(
    "cpus, env, expected",
    [
        (1, None, 1),   # a CPU set smaller than the machine: one thread each, not one per processor of the machine
        (2, None, 2),
        (2, "1", 1),    # QUENLITH_NUM_THREADS sizes our pool, and so torch's and OpenBLAS's
        (1, "2", 2),
        (2, "0", 2),    # not a thread count: the pool's default
        (2, "two", 2),
    ],
)
def test_peers_run_on_our_thread_count(cpus, env, expected):
    pytest.importorskip("torch")
    if len(os.sched_getaffinity(0)) < 2 or (os.cpu_count() or 1) <= cpus:
        pytest.skip("needs a machine of more processors than the CPU set")
    child_env = {k: v for k, v in os.environ.items() if k not in ("QUENLITH_NUM_THREADS", "OPENBLAS_NUM_THREADS")}
    if env is not None:
        child_env["QUENLITH_NUM_THREADS"] = env
    proc = subprocess.run([sys.executable, "-c", PROBE.format(cpus=cpus, bench=str(BENCH))], capture_output=True,
                          text=True, env=child_env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got == {"threads": expected, "torch": expected, "matmul": expected, "openblas": str(expected)}


@pytest.mark.parametrize("bench", ["bench_op_events"])
def test_benchmarks_importing_torch_themselves_size_its_pool(bench):
    pytest.importorskip("torch")
    code = (f"import sys; sys.path.insert(0, {str(BENCH)!r}); import torch, {bench}; "
            "print(torch.get_num_threads())")
    env = dict(os.environ, QUENLITH_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[-1] == "1"
