"""Desire pipeline and coherence sequencer metadata events seen from Python through a "TensorOpMeta" listener."""
import math

import pytest

import quenlith as q
from meta_events import metas, named  # noqa: F401 (metas is a fixture)

nn = q.nn


@pytest.mark.parametrize("vocab, concepts", [(5, 3), (2, 1)])
def test_pipeline_build_reports_one_kernel_row_per_identity_row(metas, vocab, concepts):
    nn.DesirePipeline(vocab, concepts=concepts)
    rows = named(metas, "sparse_kernel_probability_row")
    # Two vocabulary kernels and one concept kernel, each of identity rows.
    assert [r["row_index"] for r in rows] == list(range(vocab)) * 2 + list(range(concepts))
    for r in rows:
        assert r["kind"] == "language_sparse_kernel_probability_row"
        assert r["entries"] == 1
        assert r["distribution_sum"] == 1.0 and r["dominant_probability"] == 1.0


def test_step_reports_the_event_of_its_hint_kind(metas):
    p = nn.DesirePipeline(5, concepts=3)
    logits = [0.1 * i for i in range(5)]
    cases = [
        ({}, {"source": "distribution", "empty_hint": True, "uniform_fallback": True, "input_len": 0}),
        ({"concept": [0.2, 0.3, 0.5]}, {"source": "distribution", "empty_hint": False, "input_len": 3,
                                        "raw_sum": 1.0, "dominant_probability": 0.5}),
        ({"window": [(1, 0.5), (2, 0.5)]}, {"source": "window", "input_len": 2, "uniform_fallback": False}),
    ]
    for kwargs, expected in cases:
        metas.clear()
        p.step(logits, 0, **kwargs)
        (hint,) = named(metas, "concept_hint_distribution")
        assert hint["kind"] == "language_concept_hint_distribution" and hint["concepts"] == 3
        assert {k: hint[k] for k in expected} == expected, kwargs
        bridge = named(metas, "semantic_bridge_window_distribution")
        if "window" in kwargs:
            (b,) = bridge
            assert b["kind"] == "language_semantic_bridge_window_distribution"
            assert (b["window_len"], b["vocab_size"], b["concepts"]) == (2, 5, 3)
            assert b["distribution_sum"] == pytest.approx(1.0, abs=1e-6)
        else:
            assert bridge == []


def test_sequencer_run_reports_its_coherence_reduction_and_pulse(metas):
    s = nn.ZSpaceCoherenceSequencer(16, 2, -1.0)
    _, coherence = s.forward_with_coherence(q.Tensor(2, 16, [0.01 * i for i in range(32)]))
    (reduction,) = named(metas, "coherence_measure_phases")
    assert reduction["kind"] == "coherence_reduction"
    assert (reduction["backend"], reduction["requested_backend"]) == ("cpu", "pure_native")
    assert (reduction["rows"], reduction["cols"], reduction["values"]) == (2, 16, 32)
    assert (reduction["channels"], reduction["channel_width"], reduction["output_cols"]) == (2, 8, 2)
    assert reduction["curvature_bias"] == 2.0 and reduction["backend_bias"] == 1.0
    assert reduction["accelerated_requested"] is False and reduction["linguistic_profiles"] == 0
    assert reduction["dominant_weight"] == max(coherence)
    assert reduction["entropy"] == pytest.approx(-sum(c * math.log(c) for c in coherence), rel=1e-6)
    (pulse,) = named(metas, "zspace_maxwell_pulse_summary")
    assert pulse["kind"] == "sequencer_maxwell_pulse_summary" and len(pulse) == 15
    assert pulse["coherence_channels"] == 2
    assert pulse["band_above"] == coherence[0] and pulse["band_here"] == coherence[1]
    assert pulse["band_beneath"] == 0.0 and math.copysign(1.0, pulse["band_beneath"]) == -1.0
