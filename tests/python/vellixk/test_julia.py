import math

import pytest

import quenlith

julia = quenlith.julia
ZTigerOptim = julia.ZTigerOptim


def test_submodule_registration():
    assert julia.__doc__ == "Julia Z-space bridge helpers"
    assert julia.__all__ == ["ZTigerOptim", "tempo_latency_score"]
    assert quenlith.ZTigerOptim is ZTigerOptim
    assert quenlith.tempo_latency_score is julia.tempo_latency_score
    assert ZTigerOptim.__module__ == "quenlith.julia"
    assert ZTigerOptim.__text_signature__ == "(curvature=...)"
    assert ZTigerOptim.update.__text_signature__ == "($self, lora_pid, resonance)"


def test_native_name_shares_the_objects(run_python):
    proc = run_python(
        "import quenlith_native as n, quenlith as q\n"
        "assert n.julia.__all__ == ['ZTigerOptim', 'tempo_latency_score']\n"
        "assert n.ZTigerOptim is n.julia.ZTigerOptim is q.ZTigerOptim\n"
        "assert n.tempo_latency_score is n.julia.tempo_latency_score\n"
        "print('ok')\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("curvature, stored", [
    (None, -1.0), (0.0, -1.0), (2.0, -1.0), (math.inf, -1.0), (math.nan, -1.0), (-0.5, -0.5), (-3, -3.0),
])
def test_constructor_curvature(curvature, stored):
    z = ZTigerOptim() if curvature is None else ZTigerOptim(curvature=curvature)
    assert z.curvature == stored
    assert z.gain == 1.0


def test_update_values():
    z = ZTigerOptim()
    assert z.update(1.0, []) == 1.0
    z = ZTigerOptim()
    g = z.update(lora_pid=1.0, resonance=[1.0])
    assert g == pytest.approx(1.6420150, abs=1e-7)
    assert g == abs(math.tanh(math.tanh(1.0))) + 1.0
    assert z.gain == g
    for pid in (0.0, 1e-6, -5.0, math.nan):
        assert ZTigerOptim().update(pid, (1.0,)) == 2.0


def test_history_window_forgets_the_first_mean():
    a, b = ZTigerOptim(), ZTigerOptim()
    a.update(1.0, [50.0])
    b.update(1.0, [0.0])
    assert a.gain != b.gain
    for i in range(32):
        a.update(1.0, [0.01 * i])
        b.update(1.0, [0.01 * i])
    assert a.gain == b.gain


def test_update_argument_errors_change_nothing():
    z = ZTigerOptim()
    z.update(1.0, [1.0])
    before = z.gain
    for args, name in [(("x", [1.0]), "lora_pid"), ((1.0, "12"), "resonance"), ((1.0, [1.0, "x"]), "resonance"),
                       ((1.0, 3), "resonance")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            z.update(*args)
    assert z.gain == before
    with pytest.raises(AttributeError):
        z.gain = 1.5


@pytest.mark.parametrize("tile, slack, score", [(16, 3, 5.5), (0, 0, 0.0), (2, 1, math.sqrt(2) + 0.5)])
def test_tempo_latency_score(tile, slack, score):
    assert julia.tempo_latency_score(tile, slack) == score


@pytest.mark.parametrize("args, error", [
    ((-1, 0), OverflowError), ((4294967296, 0), OverflowError), ((0, -1), OverflowError), ((1.5, 0), TypeError),
])
def test_tempo_latency_score_errors(args, error):
    with pytest.raises(error):
        julia.tempo_latency_score(*args)
