"""Module state files beside the usual Python peers, in one process:

- a 16M-value state saved and loaded with save_bincode/load_bincode beside
  numpy.save/numpy.load of the same float32 array (a plain copy of the values);
- the same 16M floats saved and loaded with save_json/load_json beside
  json.dumps/json.loads of them as a list of floats, written to and read from
  a file;
- a Sequential of Linear layers with 10M parameters saved with save_bincode
  and loaded back into it with load_bincode, beside torch.save/torch.load of
  the same state dict.

Each side's time is one save plus one load, the best of many single runs
that alternate between the two sides (a pause before each), so that a burst of
machine load or of file write-out weighs on one run, not on the figure. Prints
seconds per run and `ratio <name> <peer time / our time>` for
state_bincode_vs_numpy, state_json_vs_json and state_bincode_vs_torch.
"""

import json
import os
import shutil
import tempfile

import numpy as np

from _timing import QUICK, best_times, load_line, load_torch

import quenlith
from quenlith import Tensor

nn = quenlith.nn
# Quick mode takes a sixteenth: at full size the JSON round trips alone take some 30 s.
VALUES = 16 * 1024 * 1024 // (16 if QUICK else 1)
# Single timed runs (no loops of back-to-back calls) and how many of them.
SINGLE = {"min_total": 0.0, "repeats": 15}
LAYERS = [(2048, 2048), (2048, 2048), (2048, 768)]  # 9.96M weights and 4864 biases


def bench_bincode(tmp):
    rng = np.random.default_rng(7)
    array = rng.standard_normal((4096, VALUES // 4096), dtype=np.float32)
    state = [("w", Tensor.from_dlpack(array))]
    ours_path, peer_path = os.path.join(tmp, "state.bin"), os.path.join(tmp, "state.npy")

    def ours():
        nn.save_bincode(state, ours_path)
        return nn.load_bincode(None, ours_path)

    def peer():
        np.save(peer_path, array)
        return np.load(peer_path)

    (name, loaded), = ours()
    assert name == "w" and np.array_equal(np.from_dlpack(loaded), array)
    best = best_times({"ours": ours, "numpy": peer}, **SINGLE)
    print(f"{VALUES} values, binary: save_bincode + load_bincode {best['ours']:.4f} s, "
          f"numpy.save + numpy.load {best['numpy']:.4f} s")
    return best["numpy"] / best["ours"]


def bench_json(tmp):
    rng = np.random.default_rng(8)
    array = rng.standard_normal((4096, VALUES // 4096), dtype=np.float32)
    floats = array.ravel().tolist()
    state = [("w", Tensor.from_dlpack(array))]
    ours_path, peer_path = os.path.join(tmp, "state.json"), os.path.join(tmp, "peer.json")

    def ours():
        nn.save_json(state, ours_path)
        return nn.load_json(None, ours_path)

    def peer():
        with open(peer_path, "w") as f:
            f.write(json.dumps(floats))
        with open(peer_path) as f:
            return json.loads(f.read())

    (name, loaded), = ours()
    assert name == "w" and np.array_equal(np.from_dlpack(loaded), array)
    best = best_times({"ours": ours, "json": peer}, min_total=1.0, repeats=3)
    print(f"{VALUES} values, JSON: save_json + load_json {best['ours']:.3f} s, "
          f"json.dumps + json.loads {best['json']:.3f} s")
    return best["json"] / best["ours"]


def bench_torch(tmp, torch):
    rng = np.random.default_rng(9)
    seq = nn.Sequential()
    torch_state = {}
    for i, (n_in, n_out) in enumerate(LAYERS):
        name = f"l{i}"
        layer = nn.Linear(name, n_in, n_out)
        w = rng.standard_normal((n_in, n_out), dtype=np.float32) * 0.02
        b = rng.standard_normal((1, n_out), dtype=np.float32) * 0.02
        layer.load_state_dict([(f"{name}::weight", Tensor.from_dlpack(w)), (f"{name}::bias", Tensor.from_dlpack(b))])
        seq.add(layer)
        torch_state[f"{name}.weight"] = torch.from_numpy(w.T.copy())
        torch_state[f"{name}.bias"] = torch.from_numpy(b.ravel().copy())
    params = sum(t.numel() for t in torch_state.values())
    ours_path, peer_path = os.path.join(tmp, "model.bin"), os.path.join(tmp, "model.pt")

    def ours():
        nn.save_bincode(seq, ours_path)
        nn.load_bincode(seq, ours_path)

    def peer():
        torch.save(torch_state, peer_path)
        return torch.load(peer_path)

    ours()
    assert sum(t.rows * t.cols for _, t in seq.state_dict()) == params
    best = best_times({"ours": ours, "torch": peer}, **SINGLE)
    print(f"Sequential of {len(LAYERS)} Linear layers, {params} parameters: save_bincode + load_bincode "
          f"{best['ours']:.4f} s, torch.save + torch.load {best['torch']:.4f} s")
    return best["torch"] / best["ours"]


def main():
    tmp = tempfile.mkdtemp(prefix="qn-bench-state-")
    try:
        ratios = {"state_bincode_vs_numpy": bench_bincode(tmp), "state_json_vs_json": bench_json(tmp)}
        torch = load_torch()
        if torch is not None:
            ratios["state_bincode_vs_torch"] = bench_torch(tmp, torch)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(load_line())
    for name, value in ratios.items():
        print(f"ratio {name} {value:.3f}")


if __name__ == "__main__":
    main()
