"""The summary of run_all.py gives each figure the aim of benchmarks/aims.json
meant for it."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "benchmarks"))
import run_all  # noqa: E402

CONV = "zconv_fwd_bwd_vs_torch"  # printed by bench_nn_conv.py and by cpp/bench_conv_torch, aimed for the latter


@pytest.mark.parametrize(
    "collected, expected",
    [
        # Both ran (Python benchmarks first): the C++ figure is told apart by its source.
        ([("bench_nn_conv.py", [(CONV, "0.9")]), ("cpp/bench_conv_torch", [(CONV, "1.1")])],
         {CONV: None, f"{CONV} [cpp/bench_conv_torch]": 1.0}),
        # The C++ benchmark alone (--only, or the Python one printed nothing): its aim still holds.
        ([("cpp/bench_conv_torch", [(CONV, "1.1")])], {CONV: 1.0}),
        ([("bench_nn_conv.py", [(CONV, "0.9")])], {CONV: None}),
    ],
)
def test_aim_of_a_figure_two_benchmarks_print(collected, expected):
    figures = run_all.figures_of(collected, run_all.load_aims())
    assert {f["figure"]: f["aim"] for f in figures} == expected
