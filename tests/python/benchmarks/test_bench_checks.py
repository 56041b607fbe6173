"""A benchmark whose result of ours is wrong ends with an error and prints no
figure for it: a fast wrong result must not count."""
import os
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[3] / "benchmarks"

# Runs a benchmark with one method of ours returning its result scaled by 1.01.
RUN_BROKEN = """
import runpy, sys
import quenlith
sys.path.insert(0, {bench!r})
owner = {owner}
right = getattr(owner, {method!r})
setattr(owner, {method!r}, lambda self, *args, **kwargs: right(self, *args, **kwargs).scale(1.01))
sys.argv = [{path!r}]
runpy.run_path({path!r}, run_name="__main__")
"""


@pytest.mark.parametrize(
    "bench, owner, method, figure",
    [
        ("bench_matmul.py", "quenlith.Tensor", "matmul", "ratio matmul_"),
        ("bench_elementwise.py", "quenlith.Tensor", "add", "ratio elementwise_add"),
        ("bench_rowwise.py", "quenlith.Tensor", "row_softmax", "ratio rowwise_row_softmax"),
        ("bench_rowwise.py", "quenlith.Tensor", "scaled_dot_attention", "ratio rowwise_attention"),
        ("bench_nn_layers.py", "quenlith.nn.Linear", "forward", "ratio nn_linear_forward_backward"),
        ("bench_nn_layers.py", "quenlith.nn.Linear", "backward", "ratio nn_linear_forward_backward"),
    ],
)
def test_wrong_result_is_no_figure(bench, owner, method, figure):
    if bench != "bench_matmul.py":
        pytest.importorskip("torch")  # the others check against torch
    path = str(BENCH / bench)
    code = RUN_BROKEN.format(bench=str(BENCH), owner=owner, method=method, path=path)
    env = dict(os.environ, QUENLITH_BENCH_QUICK="1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300,
                          cwd=BENCH.parent)
    assert proc.returncode != 0, proc.stdout
    assert "differs from the reference" in proc.stderr
    assert figure not in proc.stdout


# Runs a benchmark with quenlith.<module>.<name> replaced by `wrong`, which
# gets the right function as `right`.
RUN_REPLACED = """
import runpy, sys
import quenlith
sys.path.insert(0, {bench!r})
owner = {owner}
right = getattr(owner, {name!r})
setattr(owner, {name!r}, {wrong})
sys.argv = [{path!r}]
runpy.run_path({path!r}, run_name="__main__")
"""


@pytest.mark.parametrize(
    "bench, owner, name, wrong, figure",
    [
        ("bench_selfsup.py", "quenlith.selfsup", "info_nce",
         "lambda *args: dict(right(*args), loss=right(*args)['loss'] * 1.01)", "ratio selfsup_info_nce"),
        ("bench_selfsup.py", "quenlith.selfsup", "info_nce",
         "lambda *args: dict(right(*args), logits=[[v * 1.01 for v in row] for row in right(*args)['logits']])",
         "ratio selfsup_info_nce"),
        ("bench_nn_conv.py", "quenlith.nn.ZConv", "backward",
         "lambda self, *args: right(self, *args).scale(1.01)", "ratio zconv_fwd_bwd"),
        ("bench_nn_losses.py", "quenlith.nn.HyperbolicCrossEntropy", "backward",
         "lambda self, *args: right(self, *args).scale(1.01)", "ratio hce_bwd"),
        ("bench_nn_losses.py", "quenlith.nn.MeanSquaredError", "forward",
         "lambda self, *args: right(self, *args).scale(1.01)", "ratio mse_fwd"),
    ],
)
def test_wrong_loss_or_gradient_is_no_figure(bench, owner, name, wrong, figure):
    pytest.importorskip("torch")
    path = str(BENCH / bench)
    code = RUN_REPLACED.format(bench=str(BENCH), owner=owner, name=name, wrong=wrong, path=path)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, QUENLITH_BENCH_QUICK="1"), timeout=300, cwd=BENCH.parent)
    assert proc.returncode != 0, proc.stdout
    assert "info_nce" in proc.stderr or "differs from the reference" in proc.stderr
    assert figure not in proc.stdout
