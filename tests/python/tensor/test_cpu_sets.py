"""Results do not depend on the CPUs a process may use.

A process pinned to one core (a container limited to one CPU) computes the
same bits as one that may use every core of the machine, with the thread
count left to its default or set above the CPUs it has.
"""
import json
import os

import pytest

# Prints a digest of each result after confining the process to `cpus` CPUs
# of its set (None: the set it was given).
CHILD = r"""
import hashlib, json, os
cpus = {cpus!r}
if cpus is not None:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
import numpy as np
import quenlith

def digest(t):
    return hashlib.sha256(np.asarray(t.tolist(), dtype=np.float32).tobytes()).hexdigest()

rng = np.random.default_rng(11)
out = {{}}
# Products whose tiles of the dense library differ with the core count the
# grid is cut for.
for m, k, n in [(257, 511, 129), (512, 512, 512), (1000, 64, 1000), (64, 1024, 1024)]:
    a = quenlith.Tensor(rng.standard_normal((m, k)).astype(np.float32))
    b = quenlith.Tensor(rng.standard_normal((k, n)).astype(np.float32))
    for label in ("faer", "auto", "simd"):
        out[f"matmul {{label}} {{m}}x{{k}}x{{n}}"] = digest(a.matmul(b, backend=label))
# Rows enough for the row-parallel hardmax modes, whose mode weighs the
# enrichment of the consensus.
x = quenlith.Tensor(rng.standard_normal((64, 512)).astype(np.float32))
softmax, hardmax, vellix, consensus = x.row_softmax_hardmax_vellix(backend="cpu")
out["vellix"] = [digest(softmax), digest(hardmax), digest(vellix)]
out["consensus"] = consensus
print(json.dumps(out, sort_keys=True))
"""


def run_child(run_python, tmp_path, cpus, threads):
    env = {"QUENLITH_AUTOTUNE": "0", "QUENLITH_AUTOTUNE_STORE": str(tmp_path / f"kernels-{cpus}-{threads}.json")}
    if threads is not None:
        env["QUENLITH_NUM_THREADS"] = threads
    proc = run_python(CHILD.format(cpus=cpus), env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("threads", [None, "2", "16"])
def test_one_cpu_gives_the_bits_of_the_whole_cpu_set(run_python, tmp_path, threads, monkeypatch):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("the process may use a single CPU")
    monkeypatch.delenv("QUENLITH_NUM_THREADS", raising=False)
    whole = run_child(run_python, tmp_path, None, threads)
    pinned = run_child(run_python, tmp_path, 1, threads)
    if threads is None:
        # The default thread count is the CPU set's: one CPU runs the
        # sequential hardmax mode, whose enrichment weight differs by design.
        del whole["consensus"], pinned["consensus"]
    assert pinned == whole
