"""The ops submodule: Python-defined operators over the custom-operator registry."""

import gc
import json
import subprocess
import sys
import threading
import weakref

import pytest

import quenlith
from quenlith import Tensor, ops


@pytest.fixture
def name(request):
    """A fresh operator name, unregistered after the test."""
    n = "test_ops." + request.node.name
    ops.unregister(n)
    yield n
    ops.unregister(n)


def t(rows):
    return Tensor(rows)


def test_submodule_shape():
    assert quenlith.ops.__doc__ == "Custom operator registry (Python callbacks)"
    assert ops.__all__ == ["register", "execute", "backward", "list_operators", "unregister", "metadata"]
    assert ops.execute.__text_signature__ == "(name, inputs, *, return_single=False)"
    assert ops.backward.__text_signature__ == "(name, inputs, outputs, grad_outputs, *, return_single=False)"
    import quenlith_native
    assert quenlith_native.ops.register.__text_signature__ == ops.register.__text_signature__


def test_forward_and_backward_run(name):
    seen = []

    def forward(xs):
        seen.append(xs)
        return xs[0].scale(2.0)

    def backward(inputs, outputs, grads):
        return [g.scale(2.0) for g in grads]

    ops.register(name, 1, 1, forward, backward=backward, description="doubles")
    x = t([[1.0, 2.0], [3.0, 4.0]])
    out = ops.execute(name, [x])
    assert isinstance(out, list) and len(out) == 1
    assert out[0].tolist() == [[2.0, 4.0], [6.0, 8.0]]
    assert isinstance(seen[0], list) and len(seen[0]) == 1 and seen[0][0] is not x
    assert seen[0][0].tolist() == x.tolist()
    single = ops.execute(name, x, return_single=True)
    assert isinstance(single, Tensor) and single.tolist() == [[2.0, 4.0], [6.0, 8.0]]
    grads = ops.backward(name, [x], out, [t([[1.0, 1.0], [1.0, 1.0]])], return_single=True)
    assert grads.tolist() == [[2.0, 2.0], [2.0, 2.0]]
    assert ops.metadata(name) == {
        "name": name, "num_inputs": 1, "num_outputs": 1, "supports_inplace": False, "differentiable": True,
        "description": "doubles", "backends": ["python"], "attributes": {},
    }
    assert name in ops.list_operators()
    assert ops.unregister(name) is True
    assert ops.unregister(name) is False
    assert name not in ops.list_operators()


@pytest.mark.parametrize("kwargs, differentiable, backends", [
    ({}, False, ["python"]),
    ({"backends": []}, False, []),
    ({"backends": ("cpu", "cpu")}, False, ["cpu", "cpu"]),
    ({"differentiable": True}, True, ["python"]),
    ({"backward": lambda i, o, g: g}, True, ["python"]),
    ({"backward": lambda i, o, g: g, "differentiable": True}, True, ["python"]),
])
def test_metadata_forms(name, kwargs, differentiable, backends):
    ops.register(name, 0, 0, lambda xs: xs, attributes={"k": "v"}, supports_inplace=True, **kwargs)
    meta = ops.metadata(name)
    assert meta["differentiable"] is differentiable
    assert meta["backends"] == backends
    assert meta["attributes"] == {"k": "v"}
    assert meta["supports_inplace"] is True
    assert list(meta) == ["name", "num_inputs", "num_outputs", "supports_inplace", "differentiable",
                          "description", "backends", "attributes"]


def test_differentiable_without_backward_cannot_differentiate(name):
    ops.register(name, 1, 1, lambda xs: xs, differentiable=True)
    x = t([[1.0]])
    with pytest.raises(RuntimeError) as err:
        ops.backward(name, [x], [x], [x])
    assert str(err.value) == f"Operator '{name}' does not support gradient computation"


def _gen_empty(xs):
    return (x for x in [])


REGISTER_FAILURES = [
    (dict(forward=5), TypeError, "forward must be a callable"),
    (dict(backward=5), TypeError, "backward must be a callable"),
    (dict(backward=lambda *a: a[2], differentiable=False), ValueError,
     "differentiable=false conflicts with a provided backward callback"),
    (dict(attributes=[("a", "b")]), TypeError, "attributes must be a dict[str, str]"),
    (dict(attributes={"a": 1}), TypeError, "attributes must map string keys to string values"),
    (dict(attributes={1: "a"}), TypeError, None),
    (dict(backends="cpu"), TypeError, None),
]


@pytest.mark.parametrize("kwargs, exc, text", REGISTER_FAILURES)
def test_failed_register_leaves_nothing(name, kwargs, exc, text):
    class Holder:
        def __call__(self, xs):
            return xs

    holder = Holder()
    ref = weakref.ref(holder)
    forward = kwargs.pop("forward", holder)
    with pytest.raises(exc) as err:
        ops.register(name, 1, 1, forward, **kwargs)
    if text is not None:
        assert str(err.value) == text
    assert name not in ops.list_operators()
    del holder, forward
    gc.collect()
    assert ref() is None


def test_duplicate_register_keeps_the_first(name):
    ops.register(name, 1, 1, lambda xs: xs[0].scale(3.0))
    with pytest.raises(RuntimeError) as err:
        ops.register(name, 1, 1, lambda xs: xs)
    assert str(err.value) == f"Operator '{name}' is already registered"
    assert ops.execute(name, t([[1.0]]), return_single=True).tolist() == [[3.0]]


def _raise_value_error(xs):
    raise ValueError("bad input")


class _BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no str")


def _raise_bad_str(xs):
    raise _BadStr()


EXECUTE_FAILURES = [
    # (num_inputs, num_outputs, forward, inputs, exception type, text ("{n}" is the name))
    (1, 1, lambda xs: xs, 5, TypeError, "inputs must be a Tensor or an iterable of Tensor objects"),
    (1, 1, lambda xs: xs, [1.0], TypeError, "inputs must contain only Tensor objects"),
    (2, 1, lambda xs: xs, "T3", RuntimeError, "Operator '{n}' expects 2 inputs, got 3"),
    (1, 1, lambda xs: (xs[0], xs[0]), "T1", RuntimeError, "operator forward returned 2 outputs, expected 1"),
    (1, 0, _gen_empty, "T1", RuntimeError,
     "operator forward callback failed: ValueError: operator output must not be empty"),
    (1, 0, lambda xs: 5, "T1", RuntimeError,
     "operator forward callback failed: TypeError: operator output must be a Tensor or iterable"),
    (1, 0, lambda xs: [xs[0], 1], "T1", RuntimeError,
     "operator forward callback failed: TypeError: operator output must contain only Tensor objects"),
    (1, 0, lambda xs: "ab", "T1", RuntimeError,
     "operator forward callback failed: TypeError: operator output must contain only Tensor objects"),
    (1, 1, _raise_value_error, "T1", RuntimeError, "operator forward callback failed: ValueError: bad input"),
    (1, 1, _raise_bad_str, "T1", RuntimeError,
     "operator forward callback failed: _BadStr: <exception str() failed>"),
]


@pytest.mark.parametrize("num_inputs, num_outputs, forward, inputs, exc, text", EXECUTE_FAILURES)
def test_execute_failures(name, num_inputs, num_outputs, forward, inputs, exc, text):
    ops.register(name, num_inputs, num_outputs, forward)
    if isinstance(inputs, str) and inputs.startswith("T"):
        inputs = [t([[1.0]]) for _ in range(int(inputs[1:]))]
    with pytest.raises(exc) as err:
        ops.execute(name, inputs)
    assert str(err.value) == text.format(n=name)


class _Interrupting:
    """Forward and backward callables that raise `error` once, from `where`
    ("call": the callable itself, "output": the iterable it returns), and then
    double their first argument."""

    def __init__(self, error, where):
        self.error, self.where = error, where

    def _once(self, result):
        error, self.error = self.error, None
        if error is None:
            return result
        if self.where == "call":
            raise error

        def items():
            yield result[0]
            raise error
        return items()

    def forward(self, xs):
        return self._once([xs[0].scale(2.0)])

    def backward(self, inputs, outputs, grads):
        return self._once([grads[0].scale(2.0)])


INTERRUPTS = [
    # (the call that runs the callable, where it raises, the exception)
    ("execute", "call", KeyboardInterrupt("stop")),
    ("execute", "call", SystemExit(3)),
    ("execute", "output", KeyboardInterrupt("stop")),
    ("backward", "call", KeyboardInterrupt("stop")),
    ("backward", "output", SystemExit(3)),
]


@pytest.mark.parametrize("call, where, error", INTERRUPTS)
def test_an_interrupt_in_a_callable_reaches_the_caller_unchanged(name, call, where, error):
    cb = _Interrupting(error, where)
    ops.register(name, 1, 1, cb.forward, backward=cb.backward)
    x = t([[1.0, 2.0]])

    def run():
        if call == "execute":
            return ops.execute(name, [x], return_single=True)
        return ops.backward(name, [x], [x], [x], return_single=True)

    with pytest.raises(BaseException) as err:
        run()
    assert err.value is error
    # The callable's lock is free again and the operator runs as before.
    assert run().tolist() == [[2.0, 4.0]]


def test_an_interrupt_in_a_nested_operator_reaches_the_outer_caller(name):
    inner = name + ".inner"
    ops.unregister(inner)
    error = KeyboardInterrupt("inner")
    cb = _Interrupting(error, "call")
    ops.register(inner, 1, 1, cb.forward)
    ops.register(name, 1, 1, lambda xs: ops.execute(inner, xs))
    x = t([[1.0]])
    with pytest.raises(KeyboardInterrupt) as err:
        ops.execute(name, [x])
    assert err.value is error
    assert ops.execute(name, [x], return_single=True).tolist() == [[2.0]]
    ops.unregister(inner)


def test_unknown_names():
    missing = "test_ops.never_registered"
    with pytest.raises(TypeError, match="inputs must be a Tensor or an iterable"):
        ops.execute(missing, 5)
    with pytest.raises(RuntimeError) as err:
        ops.execute(missing, [t([[1.0]])])
    assert str(err.value) == f"Operator '{missing}' not found"
    for call in (lambda: ops.metadata(missing), lambda: ops.backward(missing, [], [], [])):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == f"operator '{missing}' not found"


def test_empty_results_and_inputs(name):
    ops.register(name, 0, 0, lambda xs: [])
    assert ops.execute(name, []) == []
    assert ops.execute(name, [], return_single=True) == []


def test_backward_gradient_count(name):
    ops.register(name, 1, 1, lambda xs: xs, backward=lambda i, o, g: [g[0], g[0]])
    x = t([[1.0]])
    with pytest.raises(RuntimeError) as err:
        ops.backward(name, [x], [x], [x])
    assert str(err.value) == "operator backward returned 2 gradients, expected 1"


def test_callable_changing_its_input_leaves_the_caller_unchanged(name):
    def forward(xs):
        xs[0].add_scaled_(Tensor([[1.0, 2.0]]), 1.0)
        return xs[0]

    ops.register(name, 1, 1, forward)
    x = t([[1.0, 2.0]])
    out = ops.execute(name, [x], return_single=True)
    assert out.tolist() == [[2.0, 4.0]]
    assert x.tolist() == [[1.0, 2.0]]


def test_two_threads_execute_one_operator(name):
    inside = threading.Barrier(2, timeout=10)
    calls = []

    def forward(xs):
        calls.append(threading.get_ident())
        return xs[0]

    ops.register(name, 1, 1, forward)
    results, errors = [], []

    def worker():
        try:
            inside.wait()
            for _ in range(50):
                results.append(ops.execute(name, [t([[1.0]])], return_single=True).tolist())
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=30)
    assert not any(th.is_alive() for th in threads)
    assert errors == []
    assert results == [[[1.0]]] * 100
    assert len(calls) == 100


def test_nested_self_call_raises_instead_of_hanging(name):
    caught = []

    def forward(xs):
        try:
            ops.execute(name, xs)
        except RuntimeError as e:
            caught.append(str(e))
        return xs[0]

    ops.register(name, 1, 1, forward)
    result = []
    th = threading.Thread(target=lambda: result.append(ops.execute(name, [t([[1.0]])])))
    th.start()
    th.join(timeout=30)
    assert not th.is_alive()
    assert caught == ["operator callback is already running on this thread"]
    assert len(result) == 1


def test_two_callables_executing_each_other_on_two_threads_do_not_deadlock(name):
    # Each thread runs one operator's callable, which executes the other
    # operator while the other thread runs it: waiting would never end, so the
    # thread whose wait closes the cycle gets an error and the other finishes.
    first, second = name + ".a", name + ".b"
    both_inside = threading.Barrier(2, timeout=10)
    nested = threading.local()
    caught = []

    def forward_calling(other):
        def forward(xs):
            if getattr(nested, "on", False):
                return xs[0]
            nested.on = True
            try:
                both_inside.wait()
                ops.execute(other, xs)
            except RuntimeError as e:
                caught.append(str(e))
            finally:
                nested.on = False
            return xs[0]

        return forward

    for op in (first, second):
        ops.unregister(op)
    ops.register(first, 1, 1, forward_calling(second))
    ops.register(second, 1, 1, forward_calling(first))
    results = []
    try:
        # Daemon threads: a deadlock fails the test instead of holding the run.
        threads = [threading.Thread(target=lambda op=op: results.append(ops.execute(op, [t([[2.0]])])), daemon=True)
                   for op in (first, second)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(timeout=30)
        assert not any(th.is_alive() for th in threads)
    finally:
        for op in (first, second):
            ops.unregister(op)
    assert len(caught) == 1
    assert caught[0].endswith(
        "operator callback is running on another thread that waits for a callback running on this thread")
    assert [r[0].tolist() for r in results] == [[[2.0]], [[2.0]]]


# Run in a child. "crossed": each of two threads holds one lock of its kind
# (inside an operator's callable, a trainer epoch's TrainerStep listener or a
# SearchLoop tracker) and then takes the other thread's; a deadlock leaves the
# daemon threads alive, which the child reports instead of hanging the test
# run. "forked": a thread holds the lock while the process forks, and the
# forked child takes it (a hang there ends by the alarm). "forked-late": the
# thread takes its lock, the first of the process, while the fork runs the C
# library's prepare handlers (a handler of the script's lets it start and
# waits until it holds the lock).
CROSSED_LOCKS = r"""
import ctypes, json, os, signal, sys, threading
from quenlith import Tensor, hpo, nn, ops, plugin

mode, first, second = sys.argv[1], sys.argv[2], sys.argv[3]
both_inside = threading.Barrier(2, timeout=10)
inner, seen = {}, {}

def run_inner():  # the thread's job, once, while it holds its lock
    job = inner.pop(threading.current_thread().name, None)
    if job:
        job()

def epoch():
    trainer = nn.ModuleTrainer()
    model = nn.Linear(2, 1)
    trainer.prepare(model)
    x, y = Tensor(4, 2, [0.5] * 8), Tensor(4, 1, [1.0] * 4)
    trainer.train_epoch(model, nn.MeanSquaredError(), [(x, y)] * 2, trainer.roundtable(4, 1))

class Tracker:
    def on_trial_start(self, trial):
        run_inner()

ops.register("crossed.op", 1, 1, lambda xs: (run_inner(), xs[0])[1])
plugin.subscribe("TrainerStep", lambda event: run_inner())
loop = hpo.SearchLoop.create([{"name": "x", "type": "float", "low": 0.0, "high": 1.0}], {"name": "bayesian"},
                             resource={"max_concurrent": 100}, tracker=Tracker())
hold = {"op": lambda: ops.execute("crossed.op", [Tensor([[1.0]])]), "epoch": epoch, "loop": loop.suggest}
take = {"op": hold["op"], "epoch": epoch, "loop": loop.pending}

def thread(me, mine, other):
    def job():
        both_inside.wait()
        try:
            take[other]()
            seen[me] = "ok"
        except RuntimeError as exc:
            seen[me] = str(exc)
    inner[me] = job
    hold[mine]()

def forked(late):
    inside, done, go = threading.Event(), threading.Event(), threading.Event()
    inner["a"] = lambda: (inside.set(), done.wait(20))
    holder = threading.Thread(target=lambda: (go.wait(10), hold[first]()), name="a", daemon=True)
    holder.start()
    if late:
        @ctypes.CFUNCTYPE(None)
        def prepare():
            go.set()
            inside.wait(10)
        forked.prepare = prepare  # kept alive with the handler
        ctypes.CDLL(None).__register_atfork(prepare, None, None, None)
    else:
        go.set()
        inside.wait(10)
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        try:
            take[first]()
            print(json.dumps("ok"), flush=True)
        except RuntimeError as exc:
            print(json.dumps(str(exc)), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
    done.set()
    holder.join(20)
    os._exit(0)

if mode.startswith("forked"):
    forked(mode == "forked-late")
threads = [threading.Thread(target=thread, name=n, args=(n, a, b), daemon=True)
           for n, a, b in (("a", first, second), ("b", second, first))]
for t in threads:
    t.start()
for t in threads:
    t.join(20)
print("deadlocked" if any(t.is_alive() for t in threads) else json.dumps(sorted(seen.values())), flush=True)
os._exit(0)
"""

# What a thread gets when its wait for a lock of this kind would close the
# cycle, and how the lock it holds itself is named.
CROSSED_REFUSAL = {"op": "operator callback is running on another thread that waits for ",
                   "epoch": "RuntimeError: trainer epoch is running on another thread that waits for ",
                   "loop": "SearchLoop is held by another thread that waits for "}
CROSSED_HELD = {"op": "a callback running on this thread", "epoch": "a trainer epoch running on this thread",
                "loop": "a SearchLoop held by this thread"}


@pytest.mark.parametrize("kinds", [("op", "epoch"), ("op", "loop"), ("loop", "epoch")])
def test_a_cycle_of_waits_through_locks_of_two_kinds_fails_instead_of_deadlocking(kinds):
    # The thread whose wait closes the cycle gets the error; the other one
    # then takes the freed lock and finishes.
    proc = subprocess.run([sys.executable, "-c", CROSSED_LOCKS, "crossed", *kinds], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    first, second = kinds
    closing = {CROSSED_REFUSAL[second] + CROSSED_HELD[first], CROSSED_REFUSAL[first] + CROSSED_HELD[second]}
    outcome = proc.stdout.strip()
    assert outcome != "deadlocked"
    refused, ok = json.loads(outcome)
    assert ok == "ok" and refused in closing


@pytest.mark.parametrize("kind, refusal", [
    ("op", "operator callback was running on another thread when the process forked"),
    ("epoch", "RuntimeError: trainer epoch was running on another thread when the process forked"),
    ("loop", "SearchLoop was held by another thread when the process forked"),
])
@pytest.mark.parametrize("mode", ["forked", "forked-late"])
def test_a_lock_held_by_another_thread_at_a_fork_is_refused_in_the_child(kind, refusal, mode):
    # The holding thread does not exist in the child, so waiting would never end.
    # "forked-late": the child used to count no fork (the fork counter's handler
    # was registered at the first lock, which the fork then skipped) and waited.
    proc = subprocess.run([sys.executable, "-c", CROSSED_LOCKS, mode, kind, kind], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == json.dumps(refusal)


def test_callable_may_use_the_registry(name):
    other = name + ".other"
    ops.unregister(other)
    ops.register(other, 1, 1, lambda xs: xs[0].scale(5.0))

    def forward(xs):
        out = ops.execute(other, xs, return_single=True)
        ops.unregister(name)
        return out

    ops.register(name, 1, 1, forward)
    assert ops.execute(name, [t([[1.0]])], return_single=True).tolist() == [[5.0]]
    assert name not in ops.list_operators()
    ops.unregister(other)
