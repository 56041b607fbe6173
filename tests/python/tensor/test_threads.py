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
