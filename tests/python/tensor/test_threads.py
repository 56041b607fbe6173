"""Several Python threads share tensors and run operations with the interpreter
lock released; every result must equal the single-threaded one."""

import threading

import pytest

import quenlith
from quenlith import Tensor

THREADS = 6
ROUNDS = 20


def workload(a, b, bias):
    """A mix of operations that release the interpreter lock."""
    return [
        a.matmul(b).tolist(),
        a.add(a).tolist(),
        a.scale(0.5).tolist(),
        a.hadamard(a).tolist(),
        a.transpose().tolist(),
        a.row_softmax().tolist(),
        a.layer_norm_affine(bias, bias).tolist(),
        a.matmul_bias_relu(b, bias.tolist()[0]).tolist(),
    ]


def test_shared_tensors_give_the_single_threaded_results():
    a = Tensor.randn(64, 64, seed=11)
    b = Tensor.randn(64, 64, seed=12)
    bias = Tensor.rand(1, 64, min=0.5, max=1.5, seed=13)
    expected = workload(a, b, bias)
    errors, results = [], []

    def run():
        try:
            for _ in range(ROUNDS):
                results.append(workload(a, b, bias))
        except BaseException as exc:  # surfaced below
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert len(results) == THREADS * ROUNDS
    for r in results:
        assert r == expected
    # The shared inputs were only read.
    assert a.tolist() == Tensor.randn(64, 64, seed=11).tolist()


def test_in_place_writes_race_only_through_borrow_errors():
    """Writers and readers of one tensor either run or fail with a borrow error; no other outcome."""
    target = Tensor.zeros(256, 256)
    other = Tensor.rand(256, 256, seed=3)
    outcomes, lock = [], threading.Lock()

    def writer():
        for _ in range(ROUNDS):
            try:
                target.add_scaled_(other, 1.0)
                with lock:
                    outcomes.append("wrote")
            except RuntimeError as exc:
                assert str(exc) in ("Already borrowed", "Already mutably borrowed")
                with lock:
                    outcomes.append("busy")

    def reader():
        for _ in range(ROUNDS):
            try:
                target.matmul(other)
                with lock:
                    outcomes.append("read")
            except RuntimeError as exc:
                assert str(exc) in ("Already borrowed", "Already mutably borrowed")
                with lock:
                    outcomes.append("busy")

    threads = [threading.Thread(target=f) for f in (writer, writer, reader, reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(outcomes) == 4 * ROUNDS
    writes = outcomes.count("wrote")
    # Every successful write added `other` exactly once.
    expected = other.scale(float(writes)).tolist() if writes else Tensor.zeros(256, 256).tolist()
    got = target.tolist()
    assert max(abs(x - y) for rx, ry in zip(got, expected) for x, y in zip(rx, ry)) < 1e-3





# Daemon threads keep calling operations that release the interpreter lock
# while the main thread ends the interpreter. A finalizer run after shutdown
# has begun sleeps, so the daemons take the lock back then (or an operation's
# event listener takes it), and Python ends each one there; the process must
# still exit cleanly, with no thread left inside the library's native state.
EXIT_WITH_DAEMONS = """
import os, sys, threading, time, types
from quenlith import Tensor, plugin, psi

a = Tensor.randn(8, 8, seed=1)
circle = psi.CircleLockMapConfig(lam_bins=3, wd_bins=3, burn_in=5, samples=10)
config = psi.PsiSynchroConfig(step=0.05, samples=10, min_ident_points=4, max_ident_points=8, circle_map=circle)
branches = [psi.PsiBranchState("a")]
seen = []
{setup}

class SleepsAtShutdown:
    def __del__(self, sleep=time.sleep, write=os.write, finalizing=sys.is_finalizing):
        write(1, b"finalizer ran while finalizing: %d" % finalizing())
        sleep(0.1)
holder = types.ModuleType("holds_a_finalizer")
holder.keep = SleepsAtShutdown()
sys.modules[holder.__name__] = holder
del holder

started = threading.Event()
def work():
    started.set()
    while True:
        {call}
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
started.wait()
"""


@pytest.mark.parametrize("setup, call", [
    ("", "a.matmul(a)"),
    ("", "psi.run_zspace_learning(branches, config)"),
    ("plugin.subscribe('TensorOp', lambda event: seen.append(1))", "a.matmul(a)"),
])
def test_exit_while_daemon_threads_compute(setup, call):
    import subprocess
    import sys

    proc = subprocess.run([sys.executable, "-c", EXIT_WITH_DAEMONS.format(setup=setup, call=call)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert "finalizer ran while finalizing: 1" in proc.stdout


# The main thread ends while daemon threads are still inside their first
# operations (the first product may be opening the GPU adapter, loading its
# driver). The process's exit waits for those calls before it tears down.
EXIT_DURING_FIRST_CALLS = """
import threading, time
from quenlith import Tensor, plugin

a = Tensor.randn(64, 64, seed=1)
seen = []
plugin.subscribe("TensorOp", lambda event: seen.append(1))
started = threading.Event()
def work():
    started.set()
    while True:
        a.matmul(a)
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.05)
"""


def test_exit_during_the_first_calls_of_daemon_threads():
    import subprocess
    import sys

    for _ in range(10):
        proc = subprocess.run([sys.executable, "-c", EXIT_DURING_FIRST_CALLS], capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])

