"""GPU products whose tile comes from the autotune store: a stored tile is
read back in a later process and must still give the right product."""
import json

import pytest

# One deep product; the second run reads the tile the first one stored.
SNIPPET = (
    "import numpy as np\n"
    "from quenlith import Tensor, plugin\n"
    "seen = []\n"
    "plugin.subscribe('TensorOpMeta', seen.append)\n"
    "rng = np.random.default_rng(7)\n"
    "a = rng.uniform(-1, 1, (4, 25600)).astype(np.float32)\n"
    "b = rng.uniform(-1, 1, (25600, 1)).astype(np.float32)\n"
    "got = np.asarray(Tensor(a).matmul(Tensor(b), backend='wgpu').tolist())\n"
    "print([m['payload']['data'].get('backend') for m in seen if m['payload']['op_name'] == 'matmul'])\n"
    "print(float(np.max(np.abs(got - a.astype(np.float64) @ b))))\n"
)


# A tile with per-step loops too long to unroll (depth 64) fits the device's
# workgroup limits; on a software adapter 400 of its steps exceed the loop
# budget of an invocation, and the product once came back cut short (errors
# of about 50) as a success.
def test_a_stored_tile_too_deep_for_the_product_is_not_used(run_python, tmp_path):
    store = tmp_path / "kernels.json"
    env = {"QUENLITH_AUTOTUNE_STORE": str(store), "QUENLITH_AUTOTUNE": "1", "QUENLITH_WGPU_QUANTIZE_RHS": "0"}
    first = run_python(SNIPPET, env)
    assert first.returncode == 0, first.stderr
    backends, error = first.stdout.splitlines()
    if backends != "['wgpu']" or not store.exists():
        pytest.skip("the product was not tuned on a GPU: " + backends)
    assert float(error) < 1e-2
    data = json.loads(store.read_text())
    keys = [k for k in data if k.startswith("wgpu.matmul.")]
    assert len(keys) == 1, keys
    for entry in data[keys[0]]["entries"]:
        entry["params"] = {"tile_m": 1, "tile_n": 1, "tile_k": 64}
        entry["score"] = 1e-9
    store.write_text(json.dumps(data))
    second = run_python(SNIPPET, env)
    assert second.returncode == 0, second.stderr
    backends, error = second.stdout.splitlines()
    assert backends == "['wgpu']"
    assert float(error) < 1e-2
