"""ZSpaceCoherenceSequencer, its pre-discard and diagnostics records, and ZSpaceTraceRecorder with its trace files."""
import json
import math
import pathlib
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quenlith as q
from layer_threads import raised_on_another_thread

nn = q.nn


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def tensor(rows):
    rows = [list(map(float, r)) for r in rows]
    return q.Tensor(len(rows), len(rows[0]) if rows else 0, [v for r in rows for v in r])


def ramp(rows=2, dim=16, heads=4, scales=(1.0, 2.0, 6.0, 8.0)):
    """Channels of clearly different magnitudes (alternating signs by row)."""
    width = dim // len(scales)
    return [[0.02 * scales[c // width] * (-1.0 if r % 2 else 1.0) for c in range(dim)] for r in range(rows)]


def reference(x, dim, heads, curvature, coherence=None):
    """The pipeline without pre-discard, in float64: projection, coherence, weighted and smoothed aggregate."""
    y = np.asarray(x, dtype=np.float64)
    s = math.sqrt(-curvature)
    norms = np.linalg.norm(y, axis=1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        y = np.where(norms > 0, y * np.tanh(norms / s) / norms, y)
    channels = max(dim // 8, heads)
    width = -(-dim // channels)
    gain = min(math.sqrt(abs(curvature)), 4.0) + 1.0
    if coherence is None:
        raw = []
        for i in range(channels):
            block = y[:, i * width:min(dim, (i + 1) * width)]
            energy = math.sqrt(np.mean(block ** 2)) if block.size else 0.0
            raw.append(max(energy * gain, 1e-6))
        coherence = np.array(raw) / sum(raw)
    coherence = np.asarray(coherence)
    t, k = curvature, abs(curvature)
    few = heads <= (16 if t < -0.5 else 11)
    k, hi, lo = (k, 0.85, 0.1) if few else (0.6 * k, 0.95, 0.2)
    alpha = min(hi, max(lo, 1.0 / (k + 1.0)))
    out = y * coherence[np.arange(dim) // width] / max(coherence.sum(), 1e-6)
    for row in out:
        for j in range(1, dim):
            row[j] = row[j - 1] + alpha * (row[j] - row[j - 1])
        for j in range(dim - 2, -1, -1):
            row[j] = row[j + 1] + alpha * (row[j] - row[j + 1])
    return y, coherence, out


def topos(curvature):
    return q.OpenCartesianTopos(curvature, 1e-5, 10.0, 256, 8192)


# ---- construction -------------------------------------------------------------

@pytest.mark.parametrize("dim, heads, channels", [(16, 4, 4), (64, 2, 8), (8, 2, 2), (100, 4, 12)])
def test_channel_count(dim, heads, channels):
    s = nn.ZSpaceCoherenceSequencer(dim, heads, -1.0)
    assert s.maxwell_channels() == channels
    assert (s.dim, s.num_heads, s.curvature) == (dim, heads, -1.0)


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((10, 4, -1.0), {}, ValueError, "invalid tensor dimensions (10 x 4)"),
    ((64, 0, -1.0), {}, ValueError, "maxwell_heads"),
    ((0, 0, 1.0), {"topos": topos(-1.0)}, ValueError, "maxwell_heads"),
    ((10, 4, -0.5), {"topos": topos(-1.0)}, ValueError, "(10 x 4)"),
    ((0, 1, -1.0), {}, ValueError, "invalid tensor dimensions (0 x 0)"),
    ((8, 2, 0.5), {}, RuntimeError, "negative curvature; received 0.5"),
    ((8, 2, -0.5), {"topos": topos(-1.0)}, RuntimeError, "curvature mismatch: expected -0.5 but pipeline reports -1"),
    ((0, 1, -0.5), {"topos": topos(-1.0)}, RuntimeError, "curvature mismatch"),
    ((-1, 1, -1.0), {}, OverflowError, ""),
    (("8", 1, -1.0), {}, TypeError, "argument 'dim'"),
    ((8, 1, "x"), {}, TypeError, "argument 'curvature'"),
    ((8, 1, -1.0), {"topos": "t"}, TypeError, "argument 'topos'"),
])
def test_constructor_errors_in_order(args, kwargs, error, text):
    with pytest.raises(error) as info:
        nn.ZSpaceCoherenceSequencer(*args, **kwargs)
    assert text in str(info.value)


def test_signature_topos_and_near_curvature():
    assert nn.ZSpaceCoherenceSequencer.__text_signature__ == "(dim, num_heads, curvature, *, topos=None)"
    s = nn.ZSpaceCoherenceSequencer(8, 2, -1.0, topos=topos(f32(-1.0 - 1e-7)))
    assert s.curvature == -1.0
    t = s.topos()
    assert isinstance(t, q.OpenCartesianTopos) and t is not s.topos()
    assert s.topos().curvature() == f32(-1.0 - 1e-7)


@pytest.mark.parametrize("cls", ["PreDiscardTelemetry", "PreDiscardSnapshot", "CoherenceDiagnostics",
                                 "CoherenceObservation", "CoherenceSignature", "CoherenceChannelReport",
                                 "ZSpaceTraceRecorder"])
def test_records_have_no_constructor(cls):
    with pytest.raises(TypeError, match="^No constructor defined for " + cls + "$"):
        getattr(nn, cls)()


# ---- runs ---------------------------------------------------------------------

@pytest.mark.parametrize("dim, heads, curvature", [(16, 4, -1.0), (16, 2, -2.5), (64, 32, -0.25), (12, 3, -0.75)])
def test_pipeline_matches_a_numpy_reference(dim, heads, curvature):
    rng = np.random.default_rng(dim + heads)
    x = (rng.standard_normal((3, dim)) * np.linspace(0.1, 1.0, dim)).tolist()
    s = nn.ZSpaceCoherenceSequencer(dim, heads, curvature)
    out, coherence, diag = s.forward_with_diagnostics(tensor(x))
    y, c_ref, out_ref = reference(x, dim, heads, curvature)
    np.testing.assert_allclose(np.array(s.project_to_zspace(tensor(x)).tolist()), y, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(coherence, c_ref, rtol=1e-4)
    np.testing.assert_allclose(np.array(out.tolist()), out_ref, rtol=1e-4, atol=1e-6)
    assert coherence == diag.coherence
    assert diag.aggregated.tolist() == out.tolist()
    assert s(tensor(x)).tolist() == s.forward(x=tensor(x)).tolist() == out.tolist()
    out2, c2 = s.forward_with_coherence(tensor(x))
    assert (out2.tolist(), c2) == (out.tolist(), coherence)
    assert s.diagnostics(tensor(x)).coherence == coherence


def test_input_bounds_and_shapes():
    s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
    assert s.forward(tensor([[0.1] * 16])).shape() == (1, 16)
    with pytest.raises(RuntimeError, match="volume 9600 exceeds open-cartesian capacity 8192"):
        s.forward(q.Tensor(600, 16, [0.0] * 9600))
    short = tensor([[0.1] * 8])
    assert s.project_to_zspace(short).shape() == (1, 8)
    for run in (s.forward, s.forward_with_coherence, s.forward_with_diagnostics, s.diagnostics):
        with pytest.raises(RuntimeError, match=r"shape mismatch: left=\(1, 8\), right=\(1, 16\)"):
            run(short)
    with pytest.raises(TypeError, match="argument 'x'"):
        s.forward([[0.1] * 16])


def test_zero_input_gives_uniform_coherence():
    s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
    _, coherence = s.forward_with_coherence(q.Tensor(2, 16, [0.0] * 32))
    assert coherence == pytest.approx([0.25] * 4)
    d = s.diagnostics(q.Tensor(0, 16, []))
    assert d.coherence == pytest.approx([0.25] * 4)
    assert d.observation.label == "symmetric_pulse"


# ---- pre-discard --------------------------------------------------------------

@pytest.mark.parametrize("kwargs, expected", [
    ({"dominance_ratio": 2.0}, (1.0, 0.0, 1)),
    ({"dominance_ratio": 0.0, "min_channels": 0}, (0.0, 0.0, 1)),
    ({"dominance_ratio": -0.0, "energy_floor": 5.0, "min_channels": 3}, (0.0, 5.0, 3)),
    ({"dominance_ratio": 0.25, "energy_floor": None, "min_channels": None}, (0.25, 0.0, 1)),
])
def test_policy_values(kwargs, expected):
    p = nn.PreDiscardPolicy(**kwargs)
    assert (p.dominance_ratio, p.energy_floor, p.min_channels) == expected
    s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
    assert s.pre_discard_policy is None
    s.configure_pre_discard(**kwargs)
    got = s.pre_discard_policy
    assert (got.dominance_ratio, got.energy_floor, got.min_channels) == expected
    assert got is not s.pre_discard_policy
    s.disable_pre_discard()
    s.disable_pre_discard()
    assert s.pre_discard_policy is None


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((-0.1,), {}, RuntimeError, "coherence must be positive, got -0.1"),
    ((math.nan,), {}, RuntimeError, "coherence must be positive"),
    ((math.inf,), {}, RuntimeError, "coherence must be positive, got inf"),
    ((0.5,), {"energy_floor": math.inf}, RuntimeError, "coherence must be positive, got inf"),
    ((0.5,), {"energy_floor": -1.0}, RuntimeError, "coherence must be positive, got -1"),
    ((0.5,), {"min_channels": -1}, OverflowError, ""),
    (("x",), {"min_channels": "y"}, TypeError, "argument 'dominance_ratio'"),
    ((-1.0,), {"energy_floor": "y"}, TypeError, "argument 'energy_floor'"),
])
def test_policy_errors(args, kwargs, error, text):
    for make in (nn.PreDiscardPolicy, nn.ZSpaceCoherenceSequencer(16, 4, -1.0).configure_pre_discard):
        with pytest.raises(error) as info:
            make(*args, **kwargs)
        assert text in str(info.value)


def test_snapshot_steps_memory_and_clear():
    s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
    s.forward(tensor(ramp()))
    assert s.pre_discard_snapshots == []
    s.configure_pre_discard(0.5)
    for _ in range(3):
        s.forward(tensor(ramp()))
    assert [snap.step for snap in s.pre_discard_snapshots] == [0, 1, 2]
    s.configure_pre_discard_memory(2)
    assert [snap.step for snap in s.pre_discard_snapshots] == [1, 2]
    s.configure_pre_discard_memory(0)
    assert [snap.step for snap in s.pre_discard_snapshots] == [2]
    s.clear_pre_discard_snapshots()
    assert s.pre_discard_snapshots == []
    s.configure_pre_discard_memory(8)
    s.diagnostics(tensor(ramp()))
    (snap,) = s.pre_discard_snapshots
    assert snap.step == 3
    # Magnitudes 1, 2, 6, 8 with ratio 0.5 keep channels 2 and 3.
    assert (snap.survivors, snap.discarded) == ([2, 3], [0, 1])
    assert snap.filtered[:2] == [0.0, 0.0] and sum(snap.filtered) == pytest.approx(1.0)
    t = snap.telemetry
    assert t is not snap.telemetry
    assert (t.preserved, t.discarded, t.total, t.used_fallback) == (2, 2, 4, False)
    assert (t.preserved_ratio, t.discarded_ratio) == (0.5, 0.5)
    assert t.dominance_ratio == 0.5 and t.energy_floor == 0.0
    assert t.total_energy == f32(t.survivor_energy + t.discarded_energy)
    assert t.survivor_energy_ratio == pytest.approx(14 / 17, rel=1e-5)
    assert t.discarded_energy_ratio == f32(1.0 - t.survivor_energy_ratio)
    assert t.dominant_weight == pytest.approx(8 / 17, rel=1e-5)


def test_telemetry_of_three_kept_and_one_discarded():
    s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
    s.configure_pre_discard(0.8)  # keeps weights >= 0.2 of the strongest: 2, 6 and 8
    d = s.diagnostics(tensor(ramp()))
    t = d.pre_discard
    assert (t.preserved, t.discarded, t.preserved_ratio, t.discarded_ratio) == (3, 1, 0.75, 0.25)
    assert (d.preserved_channels, d.discarded_channels) == (3, 1)
    card = d.noncollapse_snapshot
    assert (card.preserved_channels, card.discarded_channels) == (3, 1)
    assert card.pre_discard_preserved_ratio == 0.75
    assert card.pre_discard_survivor_energy_ratio == t.survivor_energy_ratio
    assert card.phase is None and card.hypergrad_l2 is None and card.band_energy is None


# ---- diagnostics records ------------------------------------------------------

def test_diagnostics_attributes_and_fresh_objects():
    s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
    d = s.diagnostics(tensor(ramp()))
    assert d.pre_discard is None
    for name in ("coherence", "aggregated", "observation", "channel_reports", "noncollapse_snapshot"):
        assert getattr(d, name) is not getattr(d, name), name
    card = d.noncollapse_snapshot
    assert card.discarded_channels == 0
    assert card.pre_discard_preserved_ratio is None and card.pre_discard_survivor_energy_ratio is None
    assert card.dominant_channel == 3 and card.preserved_channels == 4
    reports = d.channel_reports
    assert [r.channel for r in reports] == [0, 1, 2, 3]
    assert [r.weight for r in reports] == d.coherence
    assert {(r.backend, r.dominant_concept, r.emphasis, r.descriptor) for r in reports} == {
        ("pure_native", None, 1.0, None)}
    # Channel reports may be read from any thread; the other records may not.
    assert raised_on_another_thread([lambda: reports[0].weight]) == []
    assert raised_on_another_thread([lambda: d.coherence]) == [
        ("PanicException", "quenlith::nn::PyCoherenceDiagnostics is unsendable, but sent to another thread")]


def test_aggregated_shares_storage_copy_on_write():
    s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
    d = s.diagnostics(tensor(ramp()))
    a, b = d.aggregated, d.aggregated
    assert a.storage_token() == b.storage_token()
    before = b.tolist()
    a.add_scaled_(tensor([[1.0] * 16] * 2), 1.0)
    assert b.tolist() == before and d.aggregated.tolist() == before
    assert a.tolist() != before


def test_observation_labels_and_repr():
    # One channel whose block holds no energy: no signature.
    d = nn.ZSpaceCoherenceSequencer(1, 1, -1.0).diagnostics(tensor([[0.0]]))
    o = d.observation
    assert (o.label, o.is_signature, o.signature) == ("background", False, None)
    assert repr(o) == str(o) == "CoherenceObservation(label='background', signature=None)"
    # Equal weights: swap-invariant first.
    o = nn.ZSpaceCoherenceSequencer(16, 4, -1.0).diagnostics(tensor([[0.1] * 16])).observation
    assert o.label == "symmetric_pulse" and o.signature.swap_invariant
    # A ramp: not invariant, energy ratio below 0.7.
    d = nn.ZSpaceCoherenceSequencer(16, 4, -1.0).diagnostics(tensor(ramp()))
    o = d.observation
    sig = o.signature
    assert sig is not o.signature
    assert not sig.swap_invariant and sig.energy_ratio < 0.7
    assert o.label == "diffuse_drift" and o.is_signature
    assert repr(o) == "CoherenceObservation(label='diffuse_drift', signature=...)"
    assert sig.dominant_channel == 3
    assert sig.mean_coherence == pytest.approx(0.25, rel=1e-6)
    p = np.array(d.coherence) / sum(d.coherence)
    assert sig.entropy == pytest.approx(float(-(p * np.log(p)).sum()), rel=1e-5)
    # A single dominant channel after pre-discard concentrates the energy.
    s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
    s.configure_pre_discard(0.0)
    o = s.diagnostics(tensor(ramp(scales=(1.0, 1.0, 1.0, 50.0)))).observation
    assert o.signature.energy_ratio >= 0.7 and o.label == "cascade_imbalance"


def test_is_swap_invariant():
    assert nn.is_swap_invariant([1.0, 1.00005])
    assert not nn.is_swap_invariant([1.0, 1.1])
    assert nn.is_swap_invariant([]) and nn.is_swap_invariant([math.nan, math.nan])


# ---- trace recorder -----------------------------------------------------------

CARD_KEYS = ["band_energy", "coherence_entropy", "discarded_channels", "dominant_channel", "energy_ratio",
             "hypergrad_l2", "hypergrad_linf", "hypergrad_non_finite_ratio", "hypergrad_penalty", "mean_coherence",
             "phase", "pre_discard_preserved_ratio", "pre_discard_survivor_energy_ratio", "preserved_channels",
             "z_bias"]
FILE_CARD_KEYS = ["coherence_entropy", "preserved_channels", "discarded_channels", "z_bias", "hypergrad_penalty",
                  "phase", "band_energy", "dominant_channel", "energy_ratio", "mean_coherence", "hypergrad_l2",
                  "hypergrad_linf", "hypergrad_non_finite_ratio", "pre_discard_preserved_ratio",
                  "pre_discard_survivor_energy_ratio"]


def traced(policy=True, **kwargs):
    s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
    if policy:
        s.configure_pre_discard(0.5)
    r = s.install_trace_recorder(**kwargs)
    s.forward(tensor(ramp()))
    return s, r


def test_records_and_snapshot_forms():
    s, r = traced()
    records = r.records()
    assert [rec["kind"] for rec in records] == ["Projected", "CoherenceMeasured", "PreDiscardApplied", "Aggregated"]
    for i, rec in enumerate(records):
        assert list(rec) == (["kind", "noncollapse", "payload", "schema", "schema_version", "step"]
                             if rec["kind"] in ("PreDiscardApplied", "Aggregated")
                             else ["kind", "payload", "schema", "schema_version", "step"])
        assert (rec["schema"], rec["schema_version"], rec["step"]) == ("quenlith.zspace_trace", 1, i)
        assert list(rec["payload"]) == sorted(rec["payload"])
    card = records[3]["noncollapse"]
    assert list(card) == CARD_KEYS
    assert card["dominant_channel"] == 3 and card["band_energy"] is None and card["phase"] is None
    agg = records[3]["payload"]
    assert agg["aggregated_shape"] == [2, 16]
    assert agg["diagnostics"]["label"] == "diffuse_drift"
    assert records[2]["payload"]["survivors"] == [2, 3]
    assert records[2]["noncollapse"]["pre_discard_preserved_ratio"] == 0.5

    snap = r.snapshot()
    assert list(snap) == ["dropped_events", "events"] and snap["dropped_events"] == 0
    events = snap["events"]
    assert [list(e) for e in events] == [["Projected"], ["CoherenceMeasured"], ["PreDiscardApplied"], ["Aggregated"]]
    assert events[0]["Projected"] == {"input_shape": [2, 16], "projected_shape": [2, 16], "step": 0}
    pre = events[2]["PreDiscardApplied"]
    assert list(pre) == ["discarded", "filtered", "original", "step", "survivors", "telemetry"]
    assert list(pre["telemetry"]) == sorted(["dominance_ratio", "energy_floor", "discarded", "preserved",
                                             "used_fallback", "survivor_energy", "discarded_energy",
                                             "dominant_weight", "preserved_ratio", "survivor_energy_ratio",
                                             "repaired_non_finite", "repaired_negative", "repairs_total"])
    assert pre["filtered"] == s.pre_discard_snapshots[0].filtered
    assert events[3]["Aggregated"]["coherence"] == agg["coherence"]


def test_ring_overflow_clear_and_shared_handles():
    s, r = traced(capacity=3)
    snap = r.snapshot()
    assert snap["dropped_events"] == 1
    assert [e.popitem()[1]["step"] for e in snap["events"]] == [1, 2, 3]
    a, b = s.trace_recorder, s.trace_recorder
    assert a is not b and a.records() == b.records() == r.records()
    a.clear()
    assert b.records() == [] and r.snapshot() == {"dropped_events": 0, "events": []}
    assert nn.ZSpaceCoherenceSequencer(8, 2, -1.0).trace_recorder is None


def test_second_install_replaces_the_first():
    s, first = traced(policy=False)
    assert len(first.records()) == 3
    second = s.install_trace_recorder(publish_plugin_events=False)
    s.forward(tensor(ramp()))
    assert len(first.records()) == 3
    assert [rec["step"] for rec in second.records()] == [0, 1, 2]
    with pytest.raises(TypeError, match="argument 'publish_plugin_events'"):
        s.install_trace_recorder(publish_plugin_events=1)
    with pytest.raises(OverflowError):
        s.install_trace_recorder(capacity=-1)
    assert [rec["step"] for rec in s.trace_recorder.records()] == [0, 1, 2], "a failed install keeps the recorder"


def test_write_jsonl_byte_form(tmp_path):
    _, r = traced()
    path = tmp_path / "trace.jsonl"
    assert r.write_jsonl(str(path)) is None
    data = path.read_bytes()
    lines = data.split(b"\n")
    assert lines[-1] == b"" and len(lines) == 5 and b"\r" not in data
    records = r.records()
    for line, rec in zip(lines[:-1], records):
        assert line.startswith(b'{"schema":"quenlith.zspace_trace","schema_version":1,"kind":"%s","step":%d'
                               % (rec["kind"].encode(), rec["step"]))
        assert b": " not in line and b", " not in line
        parsed = json.loads(line)
        keys = list(parsed)
        assert keys == ["schema", "schema_version", "kind", "step"] + (
            ["noncollapse"] if "noncollapse" in rec else []) + ["payload"]
        assert parsed["payload"] == rec["payload"], "payload floats keep their 64-bit shortest form"
        assert list(parsed["payload"]) == sorted(parsed["payload"])
        if "noncollapse" in rec:
            assert list(parsed["noncollapse"]) == FILE_CARD_KEYS
            for key, value in parsed["noncollapse"].items():
                expected = rec["noncollapse"][key]
                assert value == expected if not isinstance(expected, float) else f32(value) == expected, key
    # The card's 32-bit numbers are written in their own shortest digits.
    card_text = lines[3].split(b'"noncollapse":', 1)[1].split(b',"payload"', 1)[0]
    ratio = records[3]["noncollapse"]["mean_coherence"]
    assert b'"mean_coherence":' + str(np.float32(ratio)).encode() + b"," in card_text
    assert b'"band_energy":null' in card_text and b'"phase":null' in card_text


def test_write_jsonl_replaces_and_fails_cleanly(tmp_path):
    s, r = traced(policy=False)
    path = tmp_path / "t.jsonl"
    path.write_text("old content\n" * 100)
    r.write_jsonl(str(path))
    first = path.read_bytes()
    assert first.count(b"\n") == 3 and b"old" not in first
    r.write_jsonl(str(path))
    assert path.read_bytes() == first, "the file is replaced, never appended to"
    r.clear()
    r.write_jsonl(path=str(path))
    assert path.read_bytes() == b""
    missing = tmp_path / "no" / "such" / "t.jsonl"
    with pytest.raises(RuntimeError) as info:
        r.write_jsonl(str(missing))
    assert str(info.value) == "No such file or directory (os error 2)"
    assert not (tmp_path / "no").exists()
    with pytest.raises(TypeError, match="argument 'path'"):
        r.write_jsonl(pathlib.Path(path))
    with pytest.raises(RuntimeError, match=r"\(os error 21\)"):
        r.write_jsonl(str(tmp_path))
    with pytest.raises(RuntimeError, match=r"^file name contained an unexpected NUL byte$"):
        r.write_jsonl(str(tmp_path / "t.jsonl\0x"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.jsonl"], "no temporary file is left behind"


def test_trace_listener_reads_snapshots_during_a_run():
    script = textwrap.dedent("""
        import quenlith as q
        from quenlith import plugin
        nn = q.nn
        s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
        s.configure_pre_discard(0.5)
        seen = []
        def listener(event):
            seen.append((event["payload"]["kind"], len(s.pre_discard_snapshots)))
            try:
                s.configure_pre_discard(0.1)
            except RuntimeError as e:
                seen.append(str(e))
        token = plugin.subscribe("ZSpaceTrace", listener)
        s.install_trace_recorder()
        for _ in range(2):
            s.forward(q.Tensor(2, 16, [0.01 * i for i in range(32)]))
        plugin.unsubscribe("ZSpaceTrace", token)
        print(repr(seen))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = eval(done.stdout.strip())
    kinds = [item[0] for item in seen if isinstance(item, tuple)]
    assert kinds == ["Projected", "CoherenceMeasured", "PreDiscardApplied", "Aggregated"] * 2
    snaps = [item[1] for item in seen if isinstance(item, tuple)]
    assert snaps == [0, 0, 0, 1, 1, 1, 1, 2]
    assert set(item for item in seen if isinstance(item, str)) == {"Already borrowed"}


def test_sequencer_is_bound_to_its_thread():
    s = nn.ZSpaceCoherenceSequencer(16, 4, -1.0)
    r = s.install_trace_recorder()
    errors = raised_on_another_thread([lambda: s.dim, lambda: r.records()])
    assert [e[1] for e in errors] == [
        "quenlith::nn::PyZSpaceCoherenceSequencer is unsendable, but sent to another thread",
        "quenlith::nn::PyZSpaceTraceRecorder is unsendable, but sent to another thread"]
