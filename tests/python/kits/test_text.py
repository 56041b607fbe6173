import math
import threading

import numpy as np
import pytest

import quenlith

text = quenlith.text
Gate = text.ContextualLagrangianGate
Frame = text.ContextualPulseFrame
GATE_TYPE = "quenlith::text::PyContextualLagrangianGate"
PULSE_FIELDS = ["source", "ts", "scale", "tempo", "band_energy", "density_fluctuation", "drift", "z_bias", "support",
                "quality", "stderr", "latency_ms"]
PLACEMENTS = "placements must be 0 or 1, got {}"
RANGE = "edge indices must be within the placement range"
DISTINCT = "edge endpoints must reference distinct indices"
SCALE = "scale must have positive finite radius components"


def gate(**kwargs):
    return Gate(-1.0, 0.5, **kwargs)


def pulse_fields(pulse):
    return {name: getattr(pulse, name) for name in PULSE_FIELDS}


# ---------------------------------------------------------------- registration


def test_submodule_and_top_level_classes():
    assert text.__name__ == "quenlith.text"
    assert text.__doc__ == "Contextual resonance narrators and Lagrangian gates"
    assert text.__all__ == ["ContextualLagrangianGate", "ContextualPulseFrame"]
    from quenlith import text as imported
    assert imported is text
    assert getattr(quenlith, "quenlith.text") is text
    assert quenlith.ContextualLagrangianGate is Gate and quenlith.ContextualPulseFrame is Frame
    for cls in (Gate, Frame):
        assert cls.__module__ == "quenlith.text"
    assert Gate.__text_signature__ == (
        '(curvature, temperature, *, gauge="preserve", tempo_normaliser=None, energy_gain=1.0, drift_gain=1.0, '
        'bias_gain=1.0, support_gain=1.0, scale=None, quality_floor=0.0, stderr_gain=1.0)')
    assert not Gate.__doc__
    assert Gate.project.__text_signature__ == "($self, placements, edges=None, *, gauge=None, ts=0)"
    with pytest.raises(TypeError):
        Frame()


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("name, expected", [("preserve", "preserve"), ("keep", "preserve"), ("STABLE", "preserve"),
                                            ("Flip", "swap"), ("SWAP", "swap"), ("invert", "swap")])
def test_gauge_names(name, expected):
    assert gate(gauge=name).gauge == expected


def test_default_gauge():
    assert Gate(-1.0, 0.5).gauge == "preserve"


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        # Checked in order: curvature, temperature, gauge, scale.
        ((0.0, 0.0), dict(gauge="bad", scale=(0.0, 0.0)), RuntimeError,
         "hyperbolic operations require negative curvature; received 0"),
        ((2.5, 1.0), {}, RuntimeError, "hyperbolic operations require negative curvature; received 2.5"),
        ((-1.0, 0.0), dict(gauge="bad", scale=(0.0, 0.0)), RuntimeError,
         "language wave encoder temperature must be positive, got 0"),
        ((-1.0, -0.5), {}, RuntimeError, "language wave encoder temperature must be positive, got -0.5"),
        ((-1.0, 0.5), dict(gauge="Preserved", scale=(0.0, 0.0)), ValueError,
         "unknown gauge 'preserved' (expected 'preserve' or 'swap')"),
        ((-1.0, 0.5), dict(gauge=""), ValueError, "unknown gauge '' (expected 'preserve' or 'swap')"),
        ((-1.0, 0.5), dict(scale=(0.0, 0.0)), ValueError, SCALE),
        ((-1.0, 0.5), dict(scale=(-1.0, 0.0)), ValueError, SCALE),
        ((-1.0, 0.5), dict(scale=(1.0, math.inf)), ValueError, SCALE),
        ((-1.0, 0.5), dict(scale=(math.nan, 0.0)), ValueError, SCALE),
    ],
)
def test_construction_errors_in_check_order(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Gate(*args, **kwargs)
    assert str(info.value) == message


def test_accepted_settings():
    assert gate(scale=(2.0, -5.0)).project([1, 1, 0]).pulse.scale == (2.0, -5.0)
    assert gate().project([1, 1, 0]).pulse.scale == (1.0, 0.0)
    # A NaN curvature or temperature passes its check.
    Gate(math.nan, math.nan)


@pytest.mark.parametrize(
    "kwargs, exc, name",
    [
        (dict(curvature="x", temperature=0.5), TypeError, "curvature"),
        (dict(curvature=-1.0, temperature=None), TypeError, "temperature"),
        (dict(curvature=-1.0, temperature=0.5, gauge=None), TypeError, "gauge"),
        (dict(curvature=-1.0, temperature=0.5, gauge=1), TypeError, "gauge"),
        (dict(curvature=-1.0, temperature=0.5, tempo_normaliser="fast"), TypeError, "tempo_normaliser"),
        (dict(curvature=-1.0, temperature=0.5, energy_gain=None), TypeError, "energy_gain"),
        (dict(curvature=-1.0, temperature=0.5, drift_gain=None), TypeError, "drift_gain"),
        (dict(curvature=-1.0, temperature=0.5, bias_gain="1"), TypeError, "bias_gain"),
        (dict(curvature=-1.0, temperature=0.5, support_gain=None), TypeError, "support_gain"),
        (dict(curvature=-1.0, temperature=0.5, scale=[1.0, 0.0]), TypeError, "scale"),
        (dict(curvature=-1.0, temperature=0.5, scale=(1.0,)), TypeError, "scale"),
        (dict(curvature=-1.0, temperature=0.5, scale=(1.0, 0.0, 2.0)), TypeError, "scale"),
        (dict(curvature=-1.0, temperature=0.5, scale=(1.0, "b")), TypeError, "scale"),
        (dict(curvature=-1.0, temperature=0.5, quality_floor=None), TypeError, "quality_floor"),
        (dict(curvature=-1.0, temperature=0.5, stderr_gain=None), TypeError, "stderr_gain"),
        # Conversion comes before the value checks.
        (dict(curvature=0.0, temperature=0.5, stderr_gain=None), TypeError, "stderr_gain"),
    ],
)
def test_constructor_argument_types(kwargs, exc, name):
    with pytest.raises(exc, match=name):
        Gate(**kwargs)


def test_positional_settings_are_refused():
    with pytest.raises(TypeError):
        Gate(-1.0, 0.5, "swap")


# ---------------------------------------------------------------- project


@pytest.mark.parametrize(
    "placements, summary, highlights, signature, label",
    [
        ([0, 1, 1, 0], "Contextual signature spans 4 sites with 2 boundary edges but remains gauge-free.",
         ["boundary 2", "population |\u0394| 0", "cluster imbalance -1", "dominant freq bin 3 0.707",
          "lexical weight 0.562"], (2, 0, -1), None),
        ([1, 1, 1], "Pure arrangement over 3 sites remains observationally silent.",
         ["dominant freq bin 0 1.000", "lexical weight 0.000"], None, None),
        ([1, 1, 0], "Context resolved toward b with weight 0.500 across 3 sites.",
         ["boundary 1", "population |\u0394| 1", "cluster imbalance 0", "orientation b", "dominant freq bin 2 0.667",
          "lexical weight 0.500"], (1, 1, 0), "b"),
        ([], "Pure arrangement over 0 sites remains observationally silent.", ["lexical weight 0.000"], None, None),
        ([1], "Pure arrangement over 1 sites remains observationally silent.",
         ["dominant freq bin 0 1.000", "lexical weight 0.000"], None, None),
    ],
)
def test_narration(placements, summary, highlights, signature, label):
    frame = gate().project(placements)
    assert frame.summary == summary
    assert frame.highlights == highlights
    assert frame.signature == signature
    assert frame.label == label
    assert frame.support == len(placements)


def test_gauge_per_call_leaves_the_gate_unchanged():
    g = gate()
    assert g.project([1, 1, 0]).label == "b"
    swapped = g.project([1, 1, 0], gauge="swap")
    assert swapped.label == "a"
    assert "orientation a" in swapped.highlights
    assert swapped.summary == "Context resolved toward a with weight 0.500 across 3 sites."
    assert g.gauge == "preserve"
    assert g.project([1, 1, 0]).label == "b"
    assert gate(gauge="flip").project([1, 1, 0]).label == "a"
    assert gate(gauge="flip").project([1, 1, 0], gauge="KEEP").label == "b"


def test_empty_placements():
    frame = gate().project([])
    assert (frame.support, frame.signature, frame.label, frame.lexical_weight) == (0, None, None, 0.0)
    assert frame.highlights == ["lexical weight 0.000"]


def test_empty_edges_are_no_edges_not_the_chain():
    g = gate()
    assert g.project([0, 1], []).signature is None
    assert g.project([0, 1], edges=None).signature == (1, 0, 0)
    assert g.project([0, 1]).signature == (1, 0, 0)
    assert g.project([0, 1], []).label is None and g.project([0, 1]).label is None


def test_explicit_edges():
    g = gate()
    # A repeated pair counts once, the reversed pair once more.
    assert g.project([0, 1], [(0, 1), (0, 1), (1, 0)]).signature == (2, 0, 0)
    # Clusters follow the edges: 1-sites 0 and 2 are joined, site 3 stands alone.
    frame = g.project([1, 0, 1, 1], [(0, 2), (1, 2)])
    assert frame.signature == (1, 2, 1)
    assert frame.label == "b"
    assert frame.lexical_weight == pytest.approx((1 + 0.5 * 2 + 0.25) / 4)
    assert g.project(np.array([1, 0, 1]), ((0, 1),)).signature == (1, 1, 1)


@pytest.mark.parametrize(
    "placements, edges, gauge, message",
    [
        ([0, 1, 2], None, None, PLACEMENTS.format(2)),
        ([0, -1, 3], None, None, PLACEMENTS.format(-1)),
        ([0, 1], [(0, 2)], None, RANGE),
        ([0, 1], [(2, 0)], None, RANGE),
        ([0, 1], [(1, 1)], None, DISTINCT),
        ([0, 1], [(0, 5), (1, 1)], None, RANGE),
        ([0, 1], [(1, 1), (0, 5)], None, DISTINCT),
        ([0, 1], [(5, 5)], None, RANGE),
        ([0, 1, 2], [(1, 1)], None, PLACEMENTS.format(2)),
        ([], [(0, 1)], None, RANGE),
        ([0, 1], None, "Sideways", "unknown gauge 'sideways' (expected 'preserve' or 'swap')"),
        ([0, 1], [(0, 5)], "Sideways", RANGE),
    ],
)
def test_project_errors_in_check_order(placements, edges, gauge, message):
    with pytest.raises(ValueError) as info:
        gate().project(placements, edges, gauge=gauge)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, exc, name",
    [
        (lambda g: g.project("0110"), TypeError, "placements"),
        (lambda g: g.project(5), TypeError, "placements"),
        (lambda g: g.project([0, 1.0]), TypeError, "placements"),
        (lambda g: g.project([0, 1], "01"), TypeError, "edges"),
        (lambda g: g.project([0, 1], [[0, 1]]), TypeError, "edges"),
        (lambda g: g.project([0, 1], [(0, 1, 2)]), TypeError, "edges"),
        (lambda g: g.project([0, 1], [(0, -1)]), OverflowError, None),
        (lambda g: g.project([0, 1], gauge=1), TypeError, "gauge"),
        (lambda g: g.project([0, 1], ts=-1), OverflowError, None),
        (lambda g: g.project([0, 1], ts="now"), TypeError, "ts"),
        # Conversion before the value checks: the bad placement is not reported.
        (lambda g: g.project([0, 2], "01"), TypeError, "edges"),
    ],
)
def test_project_argument_types(call, exc, name):
    with pytest.raises(exc) as info:
        call(gate())
    if name:
        assert name in str(info.value)


# ---------------------------------------------------------------- pulse


def test_pulse_is_a_new_equal_snapshot_on_every_read():
    frame = gate().project([1, 1, 0, 1], ts=1234)
    first, second = frame.pulse, frame.pulse
    assert first is not second
    assert isinstance(first, quenlith.psi.ZPulseSnapshot)
    assert pulse_fields(first) == pulse_fields(second)
    assert first.source == "contextual-lagrangian"
    assert first.ts == 1234
    assert first.latency_ms == 0.0
    assert gate().project([1, 1, 0]).pulse.ts == 0
    assert gate().project([1], ts=2**64 - 1).pulse.ts == 2**64 - 1


def test_pulse_without_signature():
    p = gate(stderr_gain=1.1, quality_floor=0.05).project([1, 1, 1]).pulse
    assert p.band_energy == (0.0, 0.0, 0.0)
    assert p.density_fluctuation == 0.0
    assert p.quality == pytest.approx(0.05 + 0.1 * math.log(2.0), abs=1e-6)
    assert p.quality == pytest.approx(0.119315, abs=1e-6)
    assert p.stderr == pytest.approx(1.1, abs=1e-6)
    assert p.support == (0.0, 0.0, 0.0)
    assert (p.drift, p.z_bias, p.tempo) == (0.0, 0.0, 0.0)


def test_pulse_with_signature_and_orientation():
    # [1, 1, 0, 1] on the chain: B 2, |Δ| 2, imbalance 2 - 1 = 1, orientation 1, λ = (2 + 1 + 0.25)/4.
    frame = gate(energy_gain=1.5, drift_gain=0.7, bias_gain=0.3, tempo_normaliser=2.0).project([1, 1, 0, 1])
    p = frame.pulse
    lam = 0.8125
    a = (2 + 0.5 * 2) * 1.5
    assert frame.lexical_weight == lam
    assert p.drift == pytest.approx(a * 0.7, abs=1e-6)
    assert p.z_bias == pytest.approx(lam * 0.3, abs=1e-6)
    assert p.band_energy == pytest.approx((lam * 0.3 + 0.5 * a, lam + 0.1, 0.5 * a), abs=1e-6)
    ell = math.log(4.0)
    assert p.support == pytest.approx(((0.5 + lam + lam * 0.3) * ell, 0.5 + lam + 0.1, (0.5 + lam) * ell), abs=1e-5)
    # tempo = (dominant bin / sites) · tempo_normaliser.
    dominant = [h for h in frame.highlights if h.startswith("dominant freq bin ")]
    assert len(dominant) == 1
    bin_index = int(dominant[0].split()[3])
    assert p.tempo == bin_index / 4 * 2.0
    mirrored = gate(energy_gain=1.5, drift_gain=0.7, bias_gain=0.3, tempo_normaliser=2.0,
                    gauge="swap").project([1, 1, 0, 1]).pulse
    assert mirrored.drift == -p.drift and mirrored.z_bias == -p.z_bias
    assert mirrored.band_energy == (p.band_energy[2], p.band_energy[1], p.band_energy[0])


# ---------------------------------------------------------------- threads


def run_in_thread(fn):
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    return out


@pytest.mark.parametrize("use", [lambda g: g.project([1, 1, 0]), lambda g: g.gauge])
def test_gate_refuses_other_threads(use):
    g = gate()
    out = run_in_thread(lambda: use(g))
    assert isinstance(out.get("error"), RuntimeError)
    assert str(out["error"]) == f"{GATE_TYPE} is unsendable, but sent to another thread"
    assert use(g) is not None  # the owner thread still works


def test_frames_cross_threads():
    frame = gate().project([1, 1, 0])
    out = run_in_thread(lambda: (frame.label, frame.pulse.source))
    assert out["value"] == ("b", "contextual-lagrangian")
