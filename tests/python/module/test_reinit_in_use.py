"""Calling __init__ again on an object destroys its value. An op-event listener
runs inside the call that emitted the event, so a listener that initialises the
object of that call again must be refused ("Already borrowed") instead of
destroying what the call is using; the call then finishes with its own result
and the object keeps its layers. Each case runs in a child process, since the
fault it guards against was a segmentation fault."""
import json

import pytest

CHILD = r"""
import json
import numpy as np
import quenlith as q

nn = q.nn
rng = np.random.default_rng(3)
x_np = rng.standard_normal((16, 32)).astype(np.float32)
y_np = rng.standard_normal((16, 8)).astype(np.float32)
x, y, g = q.Tensor(x_np.tolist()), q.Tensor(y_np.tolist()), q.Tensor(np.ones((16, 8)).tolist())

def seq3():
    s = nn.Sequential()
    s.add(nn.Linear("a", 32, 32))
    s.add(nn.Relu())
    s.add(nn.Linear("b", 32, 8))
    return s

def reference(s):
    p = {k: np.array(v.tolist(), dtype=np.float64) for k, v in s.state_dict()}
    h = np.maximum(x_np @ p["a::weight"] + p["a::bias"], 0.0)
    return h @ p["b::weight"] + p["b::bias"]

seq, lin, loss, trainer = seq3(), nn.Linear("l", 32, 8), nn.MeanSquaredError(), nn.ModuleTrainer()
schedule = trainer.roundtable(16, 8)
CASES = {
    "sequential_forward": (seq, lambda: seq.__init__(), lambda: seq.forward(x)),
    "sequential_backward": (seq, lambda: seq.__init__(), lambda: seq.backward(x, g)),
    "linear_forward": (lin, lambda: lin.__init__("l", 2, 2), lambda: lin.forward(x)),
    "trainer_module": (seq, lambda: seq.__init__(), lambda: trainer.train_epoch(seq, loss, [(x, y)], schedule)),
    "trainer_loss": (seq, lambda: loss.__init__(), lambda: trainer.train_epoch(seq, loss, [(x, y)], schedule)),
    "trainer_itself": (seq, lambda: trainer.__init__(), lambda: trainer.train_epoch(seq, loss, [(x, y)], schedule)),
}
owner, reinit, call = CASES[CASE]
raised = []

def listener(*_):
    global reinit
    if reinit is None:
        return
    again, reinit = reinit, None
    try:
        again()
        raised.append(None)
    except RuntimeError as exc:
        raised.append(str(exc))

q.plugin.subscribe("TensorOp", listener)
result = call()
reinit = None
out = {"raised": raised}
if CASE == "sequential_forward":
    out["matches"] = bool(np.allclose(np.array(result.tolist()), reference(seq), atol=1e-4))
if owner is seq:
    out["layers"] = seq.len()
    out["still_runs"] = bool(np.allclose(np.array(seq.forward(x).tolist()), reference(seq), atol=1e-4))
else:
    out["shape"] = list(lin.forward(x).shape())
print(json.dumps(out))
"""

CASES = ["sequential_forward", "sequential_backward", "linear_forward", "trainer_module", "trainer_loss",
         "trainer_itself"]


@pytest.mark.parametrize("case", CASES)
def test_initialising_an_object_in_use_again_is_refused(run_python, case):
    proc = run_python(f"CASE = {case!r}\n" + CHILD)
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["raised"] == ["Already borrowed"]
    assert out.get("matches", True)
    if "layers" in out:
        assert out["layers"] == 3 and out["still_runs"]
    else:
        assert out["shape"] == [16, 8]
