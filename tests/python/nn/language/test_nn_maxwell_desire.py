"""MaxwellDesireBridge, NarrativeHint and NarrativeSummary."""
import math
import struct

import pytest

import quenlith as q
from layer_threads import raised_on_another_thread

nn = q.nn
EPS = 2.0 ** -23

PULSE_TEXT = ("pulse must be quenlith.vellixk.MaxwellPulse, a mapping with keys "
              "'blocks','mean','standard_error','z_score','band_energy','z_bias', or an object exposing those "
              "attributes")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def pulse(z=-1.5, se=0.5, band=(1.0, 0.5, 0.5), blocks=4, mean=0.1, z_bias=0.0):
    return {"blocks": blocks, "mean": mean, "standard_error": se, "z_score": z, "band_energy": band, "z_bias": z_bias}


class AttrPulse:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def bridge(**kwargs):
    b = nn.MaxwellDesireBridge(**kwargs)
    b.register_channel_with_narrative("a", [(3, 2.0), (7, 0.0)], ["storm", "calm"])
    return b


# ---- construction and settings ---------------------------------------------------

def test_construction_and_repr():
    b = nn.MaxwellDesireBridge()
    assert repr(b) == "MaxwellDesireBridge(len=0, smoothing=0.00, magnitude_floor=0.00)"
    assert b.smoothing == f32(1e-4) and b.magnitude_floor == 0.0
    assert (b.len(), b.is_empty(), b.channel_names()) == (0, True, [])
    assert nn.MaxwellDesireBridge.__text_signature__ == "(*, smoothing=1e-4, magnitude_floor=0.0)"
    with pytest.raises(TypeError):
        nn.MaxwellDesireBridge(0.5)
    with pytest.raises(TypeError, match="argument 'magnitude_floor'"):
        nn.MaxwellDesireBridge(magnitude_floor="x")
    b2 = nn.MaxwellDesireBridge(smoothing=1.234, magnitude_floor=2.5)
    assert repr(b2) == "MaxwellDesireBridge(len=0, smoothing=1.23, magnitude_floor=2.50)"


@pytest.mark.parametrize("value, stored", [(-1.0, 0.0), (math.nan, 0.0), (math.inf, math.inf), (0.25, 0.25)])
def test_settings_are_never_negative(value, stored):
    assert nn.MaxwellDesireBridge(smoothing=value).smoothing == stored
    assert nn.MaxwellDesireBridge(magnitude_floor=value).magnitude_floor == stored
    b = nn.MaxwellDesireBridge()
    b.set_smoothing(value)
    b.set_magnitude_floor(value)
    assert (b.smoothing, b.magnitude_floor) == (stored, stored)


def test_settings_are_read_only():
    b = nn.MaxwellDesireBridge()
    for name in ("smoothing", "magnitude_floor"):
        with pytest.raises(AttributeError):
            setattr(b, name, 1.0)
    with pytest.raises(TypeError, match="argument 'floor'"):
        b.set_magnitude_floor("x")
    with pytest.raises(TypeError, match="argument 'smoothing'"):
        b.set_smoothing(None)


# ---- registration --------------------------------------------------------------------

@pytest.mark.parametrize("name, window, tags, message", [
    ("  ", [], [""], "channel name cannot be empty"),
    ("a", [], [""], "Maxwell concept window cannot be empty"),
    ("a", [(1, 1.0), (2, math.nan), (3, -1.0)], [], "window weight must be finite"),
    ("a", [(1, 1.0), (2, -0.5), (3, math.inf)], [], "window weight must be non-negative"),
    ("a", [(1, math.inf)], [], "window weight must be finite"),
    ("a", [(1, 1.0)], ["x", " "], "narrative tag cannot be empty"),
])
def test_registration_checks_in_order(name, window, tags, message):
    b = bridge()
    before = (b.channel_names(), b.narrative_tags("a"), b.narrative_gain("a"))
    with pytest.raises(RuntimeError) as info:
        b.register_channel_with_narrative(name, window, tags)
    assert str(info.value) == "invalid value: " + message
    if not tags or tags == [""]:
        with pytest.raises(RuntimeError) as info:
            b.register_channel(name, window)
        assert str(info.value) == "invalid value: " + message
    assert (b.channel_names(), b.narrative_tags("a"), b.narrative_gain("a")) == before


@pytest.mark.parametrize("window, error", [
    ("ab", TypeError), ([[1, 1.0]], TypeError), ([(1, 1.0, 2)], ValueError), ([(-1, 1.0)], OverflowError),
    ([(1.5, 1.0)], TypeError), ([(1, "w")], TypeError),
])
def test_window_argument_errors(window, error):
    b = nn.MaxwellDesireBridge()
    with pytest.raises(error):
        b.register_channel("a", window)
    assert b.is_empty()


def test_names_tags_and_replacement():
    b = nn.MaxwellDesireBridge()
    b.register_channel(" a ", [(1, -0.0), (2, 1)])
    assert b.contains(" a ") and not b.contains("a")
    with pytest.raises(TypeError, match="argument 'channel'"):
        b.contains(1)
    b.register_channel_with_narrative("b", [(1, 1.0)], [" b", "a", "b"])
    assert b.narrative_tags("b") == ["a", "b"]
    tags = b.narrative_tags("b")
    tags.append("z")
    assert b.narrative_tags("b") == ["a", "b"]
    with pytest.raises(RuntimeError, match="^invalid value: narrative tag cannot be empty$"):
        b.set_narrative_tags("b", ["x", " "])
    assert b.narrative_tags("b") == ["a", "b"]
    for tags in (["x"], [], [" "]):
        with pytest.raises(RuntimeError, match="^invalid value: channel is not registered$"):
            b.set_narrative_tags("missing", tags)
    with pytest.raises(TypeError, match="argument 'tags'"):
        b.set_narrative_tags("b", "ab")
    b.set_narrative_tags("b", ["z", "y", "z"])
    assert b.narrative_tags("b") == ["y", "z"]
    assert b.narrative_tags("missing") is None and b.narrative_gain("missing") is None

    b.set_narrative_gain("b", -3.0)
    assert b.narrative_gain("b") == 0.0
    b.set_narrative_gain("b", math.nan)
    assert b.narrative_gain("b") == 0.0
    b.set_narrative_gain("b", 2.5)
    assert b.narrative_gain("b") == 2.5
    with pytest.raises(TypeError, match="argument 'gain'"):
        b.set_narrative_gain("missing", "x")
    with pytest.raises(RuntimeError, match="^invalid value: channel is not registered$"):
        b.set_narrative_gain("missing", 1.0)

    # Registering again replaces the whole entry.
    b.register_channel("b", [(9, 1.0)])
    assert b.narrative_tags("b") == [] and b.narrative_gain("b") == 1.0
    assert sorted(b.channel_names()) == [" a ", "b"] and b.len() == 2
    assert repr(b).startswith("MaxwellDesireBridge(len=2,")


# ---- hints ------------------------------------------------------------------------------

def test_concept_hint_rules():
    b = nn.MaxwellDesireBridge(smoothing=0.0)
    b.register_channel("a", [(3, 2.0), (7, 0.0)])
    assert b.hint_for("a", pulse(z=-1.5)) == [(3, 3.0)]
    assert b.hint_for("missing", pulse()) is None
    # z 0 and no smoothing: step 2 ends it.
    assert b.hint_for("a", pulse(z=0.0)) is None
    # Default smoothing: every product is 0 at z 0.
    d = nn.MaxwellDesireBridge()
    d.register_channel("a", [(3, 2.0), (7, 0.0)])
    assert d.hint_for("a", pulse(z=0.0)) is None
    got = d.hint_for("a", pulse(z=2.0))
    s = f32(1e-4)
    assert got == [(3, f32(f32(2.0 + s) * 2.0)), (7, f32(s * 2.0))]
    # A NaN z uses the floor.
    f = nn.MaxwellDesireBridge(smoothing=0.0, magnitude_floor=0.5)
    f.register_channel("a", [(3, 2.0)])
    assert f.hint_for("a", pulse(z=math.nan)) == [(3, 1.0)]
    assert f.hint_for("a", pulse(z=0.1)) == [(3, 1.0)]
    assert f.hint_for("a", pulse(z=-4.0)) == [(3, 8.0)]


def test_narrative_hint_maths():
    b = bridge(smoothing=0.0)
    h = b.narrative_for("a", pulse(z=-1.5, se=0.5, band=(1.0, 0.5, 0.5)))
    assert h.channel == "a" and h.tags == ["calm", "storm"]
    assert h.intensity == h.amplitude == 1.5
    assert h.phase == f32(math.atan(-1.5) * 2)
    assert h.coherence == pytest.approx(1.5 / 2.000001, rel=1e-6)
    assert h.decoherence == f32(0.5 / 1.5)
    assert h.quantum_emphasis() == pytest.approx(1.5 * h.coherence * (1 - h.decoherence), rel=1e-6)
    # The collapsed tag is the best-scoring one.
    scores = [abs(math.sin(1.618034 * i + h.phase)) + 0.5 for i in range(2)]
    assert h.collapsed_tag() == h.tags[scores.index(max(scores))] == h.dominant_tag()

    b.set_narrative_gain("a", 2.0)
    assert b.narrative_for("a", pulse(z=-1.5)).amplitude == 3.0
    b.set_narrative_gain("a", 0.0)
    assert b.narrative_for("a", pulse(z=-1.5)) is None
    assert b.narrative_for("missing", pulse()) is None
    assert b.narrative_for("a", pulse(z=0.0)) is None


@pytest.mark.parametrize("fields, coherence, decoherence", [
    ({"se": math.nan}, None, 1.0),
    ({"se": math.inf}, None, 1.0),
    ({"se": -1.0}, None, 0.5),
    ({"band": (0.0, 0.0, 0.0)}, 0.0, None),
    ({"band": (math.nan, 1.0, 1.0)}, math.nan, None),
    ({"band": (-5.0, 10.0, 1.0)}, 0.0, None),
    ({"band": (-5.0, 1.0, 1.0)}, 1.0, None),
])
def test_narrative_nan_cases(fields, coherence, decoherence):
    b = bridge(smoothing=0.0)
    kw = {"z": 1.0}
    kw.update(fields)
    h = b.narrative_for("a", pulse(**kw))
    if coherence is not None:
        assert (math.isnan(h.coherence) and math.isnan(coherence)) or h.coherence == coherence
    if decoherence is not None:
        assert h.decoherence == decoherence
    if math.isnan(h.coherence):
        assert math.isnan(h.quantum_emphasis())
        assert "coh NaN" in h.describe()
        # No score is a number: the first tag is taken.
        assert h.collapsed_tag() == "calm"


def test_emit():
    b = bridge(smoothing=0.0)
    b.register_channel("plain", [(1, 1.0)])
    e = b.emit("a", pulse(z=-1.5))
    assert list(e) == ["window", "narrative"]
    assert e["window"] == [(3, 3.0)]
    assert isinstance(e["narrative"], nn.NarrativeHint)
    assert repr(e["narrative"]) == repr(b.narrative_for("a", pulse(z=-1.5)))
    # A channel without tags: hint but no narrative.
    assert b.hint_for("plain", pulse()) == [(1, 1.5)]
    assert b.narrative_for("plain", pulse()) is None
    assert b.emit("plain", pulse()) == {"window": [(1, 1.5)], "narrative": None}
    assert b.emit("a", pulse(z=0.0)) is None and b.emit("missing", pulse()) is None


# ---- pulse conversion ---------------------------------------------------------------------

def test_pulse_forms_agree():
    b = bridge(smoothing=0.0)
    fields = pulse(z=-1.5)
    native = q.vellixk.MaxwellPulse(**fields)
    expected = b.emit("a", fields)
    for form in (native, fields, AttrPulse(**fields)):
        got = b.emit("a", form)
        assert got["window"] == expected["window"]
        assert repr(got["narrative"]) == repr(expected["narrative"])


@pytest.mark.parametrize("form, error, text", [
    ({k: v for k, v in pulse().items() if k != "z_bias"}, ValueError, "pulse missing field 'z_bias'"),
    ({k: v for k, v in pulse().items() if k not in ("mean", "z_bias")}, ValueError, "pulse missing field 'mean'"),
    (dict(pulse(), band_energy=[1.0, 0.5, 0.5]), TypeError, "band_energy"),
    (dict(pulse(), band_energy=(1.0, 0.5)), None, None),
    (dict(pulse(), blocks=-1), OverflowError, ""),
    (dict(pulse(), blocks=1.0), TypeError, "blocks"),
    (dict(pulse(), z_score="x"), TypeError, "z_score"),
    (AttrPulse(**{k: v for k, v in pulse().items() if k != "blocks"}), TypeError, PULSE_TEXT),
    (AttrPulse(**dict(pulse(), band_energy=[1.0, 0.5, 0.5])), TypeError, PULSE_TEXT),
    (None, TypeError, PULSE_TEXT),
    (3.0, TypeError, PULSE_TEXT),
])
def test_pulse_conversion_errors(form, error, text):
    b = bridge()
    if error is None:
        with pytest.raises((TypeError, ValueError)):
            b.hint_for("a", form)
        return
    for call in (b.hint_for, b.narrative_for, b.emit):
        with pytest.raises(error) as info:
            call("a", form)
        if error is ValueError or text == PULSE_TEXT:
            assert str(info.value) == text
        else:
            assert text in str(info.value)


def test_dict_subclass_pulse():
    class D(dict):
        pass
    b = bridge(smoothing=0.0)
    assert b.hint_for("a", D(pulse(z=-1.5))) == [(3, 3.0)]


# ---- narrative records ------------------------------------------------------------------------

def test_records_cannot_be_constructed():
    for cls in (nn.NarrativeHint, nn.NarrativeSummary):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()


def test_summary_and_describe():
    b = bridge(smoothing=0.0)
    h = b.narrative_for("a", pulse(z=-1.5))
    s = h.summary()
    assert isinstance(s, nn.NarrativeSummary)
    assert (s.channel, s.tags, s.dominant_tag) == (h.channel, h.tags, h.dominant_tag())
    assert (s.intensity, s.amplitude, s.phase, s.coherence, s.decoherence) == (
        h.intensity, h.amplitude, h.phase, h.coherence, h.decoherence)
    assert s.emphasis == h.quantum_emphasis()
    text = (f"[a] tag `{h.dominant_tag()}` emphasis {s.emphasis:.3f} (amp 1.500, coh {h.coherence:.2f}, "
            f"deco {h.decoherence:.2f})")
    assert h.describe() == s.describe() == text
    assert repr(h) == f"NarrativeHint({text})" and repr(s) == f"NarrativeSummary({text})"
    for obj in (h, s):
        with pytest.raises(AttributeError):
            obj.channel = "b"
    s.tags.append("x")
    assert s.tags == ["calm", "storm"]


def test_emphasis_examples():
    # Amplitude -2.0, coherence 0.5, decoherence 0.25 come from a pulse with
    # z -2, band energies (0.5, 1.5, 0.5) and standard error 1/3; the gain
    # cannot make an amplitude negative, so the sign test uses the magnitude.
    b = nn.MaxwellDesireBridge(smoothing=0.0)
    b.register_channel_with_narrative("alpha", [(0, 1.0)], ["storm"])
    h = b.narrative_for("alpha", pulse(z=-2.0, se=1.0 / 3.0, band=(0.5, 1.0, 0.5)))
    assert h.amplitude == 2.0
    assert h.coherence == pytest.approx(0.5, rel=1e-5) and h.decoherence == pytest.approx(0.25, rel=1e-6)
    assert h.quantum_emphasis() == pytest.approx(0.75, rel=1e-5)
    assert h.describe() == "[alpha] tag `storm` emphasis 0.750 (amp 2.000, coh 0.50, deco 0.25)"
    assert h.dominant_tag() == h.collapsed_tag() == "storm"
    # A floor-less pulse of magnitude at most 2^-23 makes no narrative at all.
    assert b.narrative_for("alpha", pulse(z=EPS)) is None


def test_records_work_from_any_thread():
    b = bridge(smoothing=0.0)
    h = b.narrative_for("a", pulse(z=-1.5))
    s = h.summary()
    results = []
    errors = raised_on_another_thread([
        lambda: results.append((h.describe(), h.tags, h.summary().describe(), s.describe(), repr(s),
                                h.quantum_emphasis(), s.dominant_tag)),
    ])
    assert errors == []
    assert results == [(h.describe(), h.tags, s.describe(), s.describe(), repr(s), h.quantum_emphasis(),
                        s.dominant_tag)]


def test_bridge_is_thread_bound():
    b = bridge()
    calls = [lambda: b.len(), lambda: b.emit("a", pulse()), lambda: b.register_channel("x", [(1, 1.0)]),
             lambda: b.smoothing, lambda: repr(b)]
    errors = raised_on_another_thread(calls)
    assert len(errors) == len(calls)
    for name, text in errors:
        assert name == "PanicException"
        assert "quenlith::nn::PyMaxwellDesireBridge is unsendable, but sent to another thread" in text
    assert b.len() == 1
