"""Sizes whose storage cannot be allocated (or whose element count overflows)
raise MemoryError, an Exception a caller can catch, never the panic exception."""

import pytest

import quenlith as q

BIG, HUGE = 2**31, 2**63

CASES = [
    ("qnAgent", lambda: q.vellix_rl.qnAgent(2**40, 2**40, 0.5, 0.5)),
    ("qnAgent wide", lambda: q.vellix_rl.qnAgent(BIG, BIG, 0.5, 0.5)),
    ("PpoAgent", lambda: q.PpoAgent(BIG, BIG, 0.01, 0.2)),
    ("SacAgent", lambda: q.SacAgent(BIG, BIG, 0.5)),
    ("Realgrad", lambda: q.Realgrad(0.01, BIG, BIG)),
    ("Recommender", lambda: q.Recommender(BIG, 2, BIG)),
    ("CanvasTransformer", lambda: q.CanvasTransformer(BIG, BIG)),
    ("LoraLinear", lambda: q.LoraLinear(BIG, BIG, BIG)),
    ("MellinBasis.constant", lambda: q.MellinBasis.constant(HUGE, 1.0)),
    ("MellinBasis.ramp", lambda: q.MellinBasis.ramp(HUGE, 0.0, 1.0)),
    ("DesirePipeline", lambda: q.nn.DesirePipeline(HUGE)),
    ("expected_z_curve", lambda: q.vellixk.expected_z_curve(HUGE, 1.0, 1.0, 1.0)),
    ("simulate_z_curve", lambda: q.vellixk.simulate_z_curve(HUGE, 1.0, 1.0, 1.0, 1)),
    ("branching_field", lambda: q.frac.FractalFieldGenerator(2).branching_field(0.0, 0.1, HUGE)),
    ("spawn_grid", lambda: q.frac.FractalFieldGenerator(2).spawn_grid(0.0, 0.1, HUGE)),
    ("MellinLogGrid.exp_decay", lambda: q.frac.MellinLogGrid.exp_decay(0.0, 0.1, HUGE)),
    ("MellinLogGrid.exp_decay_scaled", lambda: q.frac.MellinLogGrid.exp_decay_scaled(0.0, 0.1, HUGE, 1.0)),
    ("mellin_exp_decay_samples", lambda: q.frac.mellin_exp_decay_samples(0.0, 0.1, HUGE)),
    ("mellin_exp_decay_samples_scaled", lambda: q.frac.mellin_exp_decay_samples_scaled(0.0, 0.1, HUGE, 1.0)),
]


@pytest.mark.parametrize("name, call", CASES, ids=[c[0] for c in CASES])
def test_an_oversized_request_raises_memory_error(name, call):
    try:
        call()
    except MemoryError:
        return
    except BaseException as exc:  # the panic exception derives from BaseException
        pytest.fail(f"{name} raised {type(exc).__name__}: {exc}")
    pytest.fail(f"{name} returned")


@pytest.mark.parametrize("call", [
    lambda: q.vellix_rl.qnAgent(3, 2, 0.5, 0.5),
    lambda: q.PpoAgent(3, 2, 0.01, 0.2),
    lambda: q.SacAgent(3, 2, 0.5),
    lambda: q.Recommender(3, 2, 4),
    lambda: q.Realgrad(0.01, 3, 2),
])
def test_small_sizes_still_build(call):
    assert call() is not None
