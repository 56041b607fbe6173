import math

import numpy as np
import pytest

import quenlith
from quenlith import qr

MaxwellPulse = quenlith.vellixk.MaxwellPulse
NAMES = ["QuantumOverlayConfig", "ZResonance", "ZOverlayCircuit", "QuantumMeasurement", "QuantumRealityStudio",
         "FractalQuantumSession", "resonance_from_fractal_patch", "quantum_measurement_from_fractal",
         "quantum_measurement_from_fractal_sequence"]
PULSES_TEXT = "pulses must be iterables of quenlith.vellixk.MaxwellPulse"
f32 = np.float32


def pulse(mean=0.5, bands=(1.0, 2.0, 3.0), z_bias=0.5):
    return MaxwellPulse(1, mean, 1.0, 2.0, bands, z_bias)


def circuit(shell_weights=None, **config):
    studio = qr.QuantumRealityStudio(**config)
    return studio.overlay(qr.ZResonance([1.0] * len(shell_weights or []), 0.0, shell_weights))


class Patch:
    def __init__(self, **values):
        self.__dict__.update(values)


# ------------------------------------------------------------------ module surface

def test_submodule_and_top_level_names():
    assert qr.__doc__ == "Quantum overlay helpers"
    assert qr.__all__ == NAMES
    assert quenlith.qr is qr
    for name in NAMES:
        assert getattr(quenlith, name) is getattr(qr, name)
    for name in NAMES[:6]:
        assert getattr(qr, name).__module__ == "quenlith.qr"


@pytest.mark.parametrize("cls, signature", [
    (qr.QuantumOverlayConfig, "(curvature=..., qubits=24, packing_bias=0.35, leech_shells=24)"),
    (qr.QuantumRealityStudio, "(curvature=..., qubits=24, packing_bias=0.35, leech_shells=24)"),
    (qr.ZResonance, "(spectrum=None, eta_hint=0.0, shell_weights=None)"),
    (qr.FractalQuantumSession, "(studio, threshold=0.0, eta_scale=1.0)"),
    (qr.quantum_measurement_from_fractal_sequence, "(studio, patches, *, weights=None, threshold=0.0, eta_scale=1.0)"),
    (qr.QuantumRealityStudio.configure, "($self, curvature=None, qubits=None, packing_bias=None, leech_shells=None)"),
    (qr.FractalQuantumSession.measure, "($self, *, threshold=None)"),
])
def test_signatures(cls, signature):
    assert cls.__text_signature__ == signature


@pytest.mark.parametrize("cls", [qr.ZOverlayCircuit, qr.QuantumMeasurement])
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
        cls()


# ------------------------------------------------------------------ configuration

@pytest.mark.parametrize("kwargs, expected", [
    ({}, (-1.0, 24, 0.35, 24)),
    (dict(qubits=0, leech_shells=0, packing_bias=2.0), (-1.0, 1, 1.0, 1)),
    (dict(curvature=math.nan), (-1.0, 24, 0.35, 24)),
    (dict(curvature=-math.inf, packing_bias=-0.5), (-1.0, 24, 0.0, 24)),
    (dict(curvature=2.5, qubits=3, packing_bias=math.inf, leech_shells=7), (2.5, 3, 0.35, 7)),
])
def test_config_construction(kwargs, expected):
    c = qr.QuantumOverlayConfig(**kwargs)
    assert (c.curvature, c.qubits, c.packing_bias, c.leech_shells) == expected


def test_config_setters_rebuild_the_chain():
    c = qr.QuantumOverlayConfig(curvature=3.0, qubits=5)
    c.set_packing_bias(0.9)
    assert c.packing_bias == 0.9
    c.set_packing_bias(math.inf)
    assert c.packing_bias == 0.35
    c.set_curvature(math.nan)
    c.set_qubits(0)
    c.set_leech_shells(0)
    assert (c.curvature, c.qubits, c.packing_bias, c.leech_shells) == (-1.0, 1, 0.35, 1)
    with pytest.raises(OverflowError):
        c.set_qubits(-1)
    with pytest.raises(TypeError, match="qubits"):
        c.set_qubits(1.5)
    with pytest.raises(TypeError, match="curvature"):
        qr.QuantumOverlayConfig(curvature=None)
    with pytest.raises(OverflowError):
        qr.QuantumRealityStudio(leech_shells=-3)


def test_studio_configure():
    studio = qr.QuantumRealityStudio(curvature=-2.0, qubits=4, packing_bias=0.5, leech_shells=6)
    before = studio.overlay(qr.ZResonance()).weights()
    studio.configure()
    assert studio.overlay(qr.ZResonance()).weights() == before
    studio.configure(qubits=8)
    after = studio.overlay(qr.ZResonance()).weights()
    assert len(after) == 8 and after[:4] == before
    with pytest.raises(TypeError, match="leech_shells"):
        studio.configure(qubits=2, leech_shells="x")
    assert len(studio.overlay(qr.ZResonance()).weights()) == 8  # nothing changed


# ------------------------------------------------------------------ resonances

def test_resonance_construction():
    empty = qr.ZResonance()
    assert (empty.spectrum, empty.shell_weights, empty.eta_hint) == ([], [], 0.0)
    assert qr.ZResonance([1.0, -2.0]).shell_weights == [1.0, 4.0]
    kept = qr.ZResonance([1.0], -3.0, [5.0, 6.0])
    assert (kept.spectrum, kept.shell_weights, kept.eta_hint) == ([1.0], [5.0, 6.0], 0.0)
    assert qr.ZResonance.from_spectrum([3.0], None).eta_hint == 0.0
    assert qr.ZResonance.from_spectrum((1.0, -1.0)).shell_weights == [1.0, 2.0]
    assert qr.ZResonance([1.0], 0.1).eta_hint == 0.10000000149011612
    assert qr.ZResonance([1.0], math.nan, [1.0]).eta_hint == 0.0
    lists = qr.ZResonance([1.0, 2.0])
    lists.spectrum.append(9.0)
    assert lists.spectrum == [1.0, 2.0]


@pytest.mark.parametrize("call, match", [
    (lambda: qr.ZResonance("12"), "spectrum.*Can't extract `str` to `Vec`"),
    (lambda: qr.ZResonance([1.0], None), "eta_hint"),
    (lambda: qr.ZResonance([1.0], 0.0, "ab"), "shell_weights.*Can't extract `str` to `Vec`"),
    (lambda: qr.ZResonance([1.0, "x"]), "spectrum"),
    (lambda: qr.ZResonance.from_spectrum(None), "spectrum"),
    (lambda: qr.ZResonance.from_pulses("abc"), PULSES_TEXT),
    (lambda: qr.ZResonance.from_pulses([1.0]), PULSES_TEXT),
    (lambda: qr.ZResonance.from_pulses([pulse(), None]), PULSES_TEXT),
    (lambda: qr.ZResonance.from_pulses(5), PULSES_TEXT),
    (lambda: qr.QuantumRealityStudio().overlay([1.0]), "resonance"),
    (lambda: qr.QuantumRealityStudio().record_quantum_policy("abc"), PULSES_TEXT),
    (lambda: qr.QuantumRealityStudio().record_quantum_policy("abc", threshold="x"), "threshold"),
])
def test_argument_errors(call, match):
    with pytest.raises(TypeError, match=match):
        call()


def test_from_pulses():
    p = pulse(mean=-1.5, bands=(1.0, 2.0, -4.0), z_bias=-3.0)
    one = qr.ZResonance.from_pulses(p)
    listed = qr.ZResonance.from_pulses([p])
    assert (one.spectrum, one.shell_weights, one.eta_hint) == (listed.spectrum, listed.shell_weights,
                                                                listed.eta_hint)
    assert one.spectrum == [-1.5] and one.shell_weights == [0.0] and one.eta_hint == 2.0
    two = qr.ZResonance.from_pulses((pulse(z_bias=1.0), pulse(z_bias=math.nan)))
    assert two.eta_hint == 0.5 and two.shell_weights == [6.0, 6.0]
    assert qr.ZResonance.from_pulses([]).spectrum == []


# ------------------------------------------------------------------ overlay and measurement

def test_default_case():
    c = qr.QuantumRealityStudio().overlay(qr.ZResonance())
    assert c.packing_pressure() == pytest.approx(0.1573316, abs=5e-8)
    assert c.eta_bar() == pytest.approx(0.1560462, abs=5e-8)
    w = c.weights()
    assert len(w) == 24
    assert w[0] == pytest.approx(0.4950362, abs=5e-8) and w[1] == pytest.approx(0.3320815, abs=5e-8)
    m = c.measure(0.3)
    assert m.active_qubits == [0, 1]
    assert len(m.policy_logits) == 24
    assert m.policy_logits[:2] == [float(f32(w[0])), float(f32(w[1]))]
    assert m.eta_bar == float(f32(c.eta_bar())) and m.packing_pressure == float(f32(c.packing_pressure()))
    from_empty_pulses = qr.QuantumRealityStudio().overlay(qr.ZResonance.from_pulses([]))
    assert from_empty_pulses.weights() == w


def test_shell_profile_rules():
    zero = circuit([0.0, 0.0, 0.0], curvature=0.0, qubits=4, packing_bias=0.0, leech_shells=6)
    assert zero.packing_pressure() == 1.0
    assert zero.weights() == [math.tanh(1e-6)] * 4
    neg = circuit([-1.0, 1.0, 2.0], qubits=3, packing_bias=0.0, leech_shells=3)
    pos = circuit([1.0, 1.0, 2.0], qubits=3, packing_bias=0.0, leech_shells=3)
    assert neg.packing_pressure() < pos.packing_pressure()
    assert neg.weights() == pos.weights()  # the sign reaches only the pressure
    longer = circuit([1.0, 2.0, 3.0, 4.0], curvature=2.0, qubits=2, packing_bias=0.0, leech_shells=2)
    assert longer.packing_pressure() == pytest.approx(0.25)
    assert longer.weights() == pytest.approx([math.tanh(0.2), math.tanh(0.4)])
    full = circuit(None, qubits=8, packing_bias=1.0, leech_shells=8).weights()
    assert full[0] == 0.0
    assert full == pytest.approx([abs(math.sin(2 * math.pi * i / 8)) for i in range(8)])


@pytest.mark.parametrize("threshold, active", [
    (0.3, [0, 1]), (0.9, [0]), (math.nan, list(range(24))), (math.inf, list(range(24))),
])
def test_measurement_thresholds(threshold, active):
    m = qr.QuantumRealityStudio().overlay(qr.ZResonance()).measure(threshold)
    assert sorted(m.active_qubits) == sorted(active)
    assert m.active_qubits[0] == 0


def test_measurement_members():
    c = qr.QuantumRealityStudio(qubits=6).overlay(qr.ZResonance([1.0, 2.0]))
    m = c.measure(0.0)
    logits = m.policy_logits
    assert logits == sorted(logits, reverse=True)
    assert m.top_qubits(0) == [(0, logits[0])]
    assert m.top_qubits() == list(enumerate(logits))
    assert m.top_qubits(2) == list(enumerate(logits))[:2]
    assert m.activation_density() == 1.0
    update = m.to_policy_update()
    assert set(update) == {"learning_rate", "gauge", "eta_bar", "packing_pressure", "activation_density"}
    assert update["learning_rate"] >= 1.0
    for base in (-2.0, math.nan):
        assert m.to_policy_update(base)["learning_rate"] == pytest.approx(
            abs(m.eta_bar) + 0.5 * abs(m.packing_pressure), rel=1e-6)
    with pytest.raises(OverflowError):
        m.top_qubits(-1)
    assert c.measure(0.0).policy_logits == logits  # the circuit is unchanged


def test_overlay_and_overlay_zspace_and_recorded_policy():
    studio = qr.QuantumRealityStudio(qubits=5)
    r = qr.ZResonance([0.5, -1.0, 2.0], 0.25)
    assert studio.overlay(r).weights() == studio.overlay_zspace(r).weights()
    assert len(studio.record_quantum_policy([]).policy_logits) == 5
    pulses = [pulse(mean=0.1), pulse(mean=0.7, z_bias=-0.25)]
    recorded = studio.record_quantum_policy(pulses, 0.2)
    direct = studio.overlay(qr.ZResonance.from_pulses(pulses)).measure(0.2)
    assert recorded.policy_logits == direct.policy_logits and recorded.active_qubits == direct.active_qubits


def test_nan_shell_weights_measure_in_a_subprocess(run_python):
    code = (
        "import math, quenlith as q\n"
        "s = q.QuantumRealityStudio(qubits=6, leech_shells=6)\n"
        "for shells in ([math.nan, 1.0], [math.nan] * 3, [1.0, math.nan, 2.0, math.nan]):\n"
        "    m = s.overlay(q.ZResonance([1.0], 0.0, shells)).measure(0.1)\n"
        "    assert len(m.policy_logits) == 6 and len(m.active_qubits) >= 1\n"
        "    m.top_qubits(); m.top_qubits(3); m.to_policy_update(0.5); m.activation_density()\n"
        "print('ok')\n"
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


# ------------------------------------------------------------------ fractal bridge

def test_plain_object_patch():
    r = qr.resonance_from_fractal_patch(object())
    assert (r.spectrum, r.shell_weights, r.eta_hint) == ([0.0], [0.0], 0.0)
    m = qr.quantum_measurement_from_fractal(qr.QuantumRealityStudio(), object())
    ones = qr.QuantumRealityStudio().overlay(qr.ZResonance([0.0], 0.0, [0.0])).measure(0.0)
    assert m.policy_logits == ones.policy_logits


def test_single_density_value():
    r = qr.resonance_from_fractal_patch(Patch(density=[2.0]))
    assert r.spectrum == [0.0] and r.shell_weights == [10.0]
    assert r.eta_hint == pytest.approx(0.9993293, abs=1e-7)


@pytest.mark.parametrize("support, means", [
    ((2.0, 0.0), [0.0, 1.0, 2.0]),
    ((3.0, 3.0), [3.0, 3.5, 4.0]),
    ((0.0, math.inf), [0.0, 0.5, 1.0]),
    ((-math.inf, 4.0), [0.0, 2.0, 4.0]),
    ([2.0, 0.0], [0.0, 0.5, 1.0]),
    ((1.0, 2.0, 3.0), [0.0, 0.5, 1.0]),
    (("a", 1.0), [0.0, 0.5, 1.0]),
])
def test_patch_support(support, means):
    assert qr.resonance_from_fractal_patch(Patch(density=[1.0, 1.0, 1.0], support=support)).spectrum == means


@pytest.mark.parametrize("attrs, shell_weight", [
    (dict(dimension=0.5), (1 + 1.0) * 1 + 1 + 1),
    (dict(dimension=-0.5), (1 + 1.0) * 1 + 1 + 1),
    (dict(dimension=-3.0), (1 + 3.0) * 1 + 1 + 1),
    (dict(dimension=math.nan), (1 + 1.0) * 1 + 1 + 1),
    (dict(dimension="2"), (1 + 2.0) * 1 + 1 + 1),
])
def test_patch_dimension_floor(attrs, shell_weight):
    r = qr.resonance_from_fractal_patch(Patch(density=[1.0], **attrs))
    assert r.shell_weights == [shell_weight]


def test_patch_zoom_density_and_eta_scale():
    tiny = qr.resonance_from_fractal_patch(Patch(density=[1.0], zoom=0.0))
    assert tiny.eta_hint == pytest.approx(math.tanh(2.0 * 1e-6), rel=1e-5)
    assert qr.resonance_from_fractal_patch(Patch(density=[math.inf, 1.0])).shell_weights[0] == 0.0
    for eta_scale in (0.0, -1.0, math.nan):
        assert qr.resonance_from_fractal_patch(Patch(density=[1.0, 2.0]), eta_scale).eta_hint == 0.0
    assert qr.resonance_from_fractal_patch(Patch(density="12")).spectrum == [0.0]  # a str reads as empty


def test_patch_reads_each_attribute_once_and_swallows_only_exceptions():
    class Counting:
        def __init__(self):
            self.seen = []

        def __getattr__(self, name):
            self.seen.append(name)
            if name == "support":
                raise ValueError("broken property")
            return {"density": [1.0], "dimension": 3.0, "zoom": 2.0}.get(name, 0)

    patch = Counting()
    qr.resonance_from_fractal_patch(patch)
    assert patch.seen == ["density", "support", "dimension", "zoom"]

    class Raising:
        def __init__(self, exc):
            self.exc = exc

        @property
        def zoom(self):
            raise self.exc

    for exc in (KeyboardInterrupt(), SystemExit(3)):
        with pytest.raises(type(exc)):
            qr.resonance_from_fractal_patch(Raising(exc))
    assert qr.resonance_from_fractal_patch(Raising(RuntimeError("x"))).spectrum == [0.0]


def test_session_ingest_and_weighted_mean():
    studio = qr.QuantumRealityStudio(qubits=6, leech_shells=6)
    session = qr.FractalQuantumSession(studio, threshold=0.2, eta_scale=1.0)
    assert (session.threshold, session.eta_scale, session.ingested) == (0.2, 1.0, 0)
    a, b = Patch(density=[1.0, 2.0]), Patch(density=[3.0])
    for w in (0.0, -1.0, math.nan):
        assert session.ingest(a, w).spectrum == qr.resonance_from_fractal_patch(a).spectrum
    assert session.ingested == 0 and session.resonance().spectrum == []
    ra = session.ingest(a)
    rb = session.ingest(b, 3.0)
    assert session.ingested == 2
    mean = session.resonance()
    assert mean.spectrum == [(ra.spectrum[0] + 3 * rb.spectrum[0]) / 4, ra.spectrum[1] / 4]
    assert mean.shell_weights == [(ra.shell_weights[0] + 3 * rb.shell_weights[0]) / 4, ra.shell_weights[1] / 4]
    assert mean.eta_hint == pytest.approx((ra.eta_hint + 3 * rb.eta_hint) / 4, rel=1e-6)
    expected = studio.overlay(mean)
    assert session.measure().active_qubits == expected.measure(0.2).active_qubits
    assert len(session.measure(threshold=100.0).active_qubits) == 1
    assert session.measure().active_qubits == expected.measure(0.2).active_qubits  # the override was for one call
    with pytest.raises(TypeError):
        session.measure(0.5)
    session.clear()
    assert session.ingested == 0 and session.threshold == 0.2
    assert session.measure().policy_logits == studio.overlay(qr.ZResonance()).measure(0.2).policy_logits


def test_session_configuration_and_arguments():
    studio = qr.QuantumRealityStudio(qubits=3)
    session = qr.FractalQuantumSession(studio, 0.0, -2.0)
    assert session.eta_scale == 0.0
    studio.configure(qubits=9)
    assert len(session.measure().policy_logits) == 3  # the session kept its own copy
    with pytest.raises(TypeError, match="studio"):
        qr.FractalQuantumSession(qr.QuantumOverlayConfig())
    with pytest.raises(TypeError, match="weight"):
        session.ingest(Patch(density=[1.0]), None)
    with pytest.raises(TypeError, match="threshold"):
        qr.quantum_measurement_from_fractal(studio, object(), None)


def test_session_is_held_while_the_patch_runs():
    session = qr.FractalQuantumSession(qr.QuantumRealityStudio())
    seen = []

    class Nosy:
        @property
        def density(self):
            try:
                session.ingested
            except RuntimeError as e:
                seen.append(str(e))
                raise
            return [1.0]

    r = session.ingest(Nosy())
    assert seen == ["Already mutably borrowed"]
    assert r.spectrum == [0.0]  # the failed read took the default
    assert session.ingested == 1


def test_fractal_sequence():
    studio = qr.QuantumRealityStudio(qubits=5)
    patches = [Patch(density=[1.0]), Patch(density=[2.0, 0.5]), Patch(density=[0.25])]
    session = qr.FractalQuantumSession(studio, 0.1, 1.0)
    for p, w in zip(patches, [1.0, 2.0, 0.5]):
        session.ingest(p, w)
    weighted = qr.quantum_measurement_from_fractal_sequence(studio, iter(patches), weights=(1.0, 2.0, 0.5),
                                                            threshold=0.1)
    assert weighted.policy_logits == session.measure().policy_logits
    unweighted = qr.quantum_measurement_from_fractal_sequence(studio, (p for p in patches))
    plain = qr.FractalQuantumSession(studio)
    for p in patches:
        plain.ingest(p)
    assert unweighted.policy_logits == plain.measure().policy_logits
    empty = qr.quantum_measurement_from_fractal_sequence(studio, [])
    assert empty.policy_logits == studio.overlay(qr.ZResonance()).measure(0.0).policy_logits
    for n_patches, n_weights in ((3, 2), (2, 3)):
        with pytest.raises(ValueError, match="^patches and weights must have the same length$"):
            qr.quantum_measurement_from_fractal_sequence(studio, patches[:n_patches], weights=[1.0] * n_weights)
    with pytest.raises(TypeError):
        qr.quantum_measurement_from_fractal_sequence(studio, 5)
    with pytest.raises(TypeError, match="must be real number"):
        qr.quantum_measurement_from_fractal_sequence(studio, patches, weights=[1.0, "x", 2.0])

    def failing():
        yield patches[0]
        raise LookupError("patch source failed")

    with pytest.raises(LookupError, match="patch source failed"):
        qr.quantum_measurement_from_fractal_sequence(studio, failing(), weights=[1.0, 1.0])
