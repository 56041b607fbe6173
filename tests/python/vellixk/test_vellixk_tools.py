import math
import re

import pytest

import quenlith
from clearing import clearing_list

vk = quenlith.vellixk

F32_072 = 0.7200000286102295
PARSE_ERROR = r"^(unexpected token|parse error at pos \d+)$"


def ctx(tile_cols=16, radix=2, segments=0):
    return vk.VellixKContext(128, 64, 8, True, 32, 1024, tile_cols, radix, segments)


def hint(field="radix", value="4", weight=0.8, condition="true"):
    return vk.VellixKHeuristicHint(field, value, weight, condition)


def hint_fields(h):
    return (h.field, h.value_expr, h.weight_expr, h.condition_expr)


# ---------------------------------------------------------------- registration

VELLIXK_ALL = [
    "VellixKFftPlan", "MaxwellVellixKHint", "MaxwellVellixKBridge", "MaxwellFingerprint", "MeaningGate",
    "SequentialZ", "MaxwellPulse", "MaxwellProjector", "required_blocks", "expected_z_curve", "simulate_z_curve",
    "polarisation_slope", "VellixKContext", "VellixKHeuristicHint", "VellixKWilsonMetrics",
    "VellixKAiRewriteConfig", "VellixKAiRewritePrompt", "wilson_lower_bound", "should_rewrite",
    "synthesize_program", "rewrite_with_wilson", "rewrite_with_ai",
]
TOP_LEVEL = [
    "VellixKFftPlan", "MaxwellVellixKHint", "MaxwellVellixKBridge", "VellixKContext", "VellixKHeuristicHint",
    "VellixKWilsonMetrics", "VellixKAiRewriteConfig", "VellixKAiRewritePrompt", "wilson_lower_bound",
    "should_rewrite", "synthesize_program", "rewrite_with_wilson", "rewrite_with_ai",
]
CLASSES = ["VellixKFftPlan", "VellixKContext", "VellixKHeuristicHint", "VellixKWilsonMetrics",
           "VellixKAiRewriteConfig", "VellixKAiRewritePrompt", "MaxwellVellixKHint", "MaxwellVellixKBridge",
           "MaxwellFingerprint", "MeaningGate", "SequentialZ", "MaxwellPulse", "MaxwellProjector"]


def test_submodule_contents_and_top_level_names():
    assert vk.__doc__ == "VellixK DSL helpers & Maxwell bridges"
    assert vk.__all__ == VELLIXK_ALL
    assert quenlith.vellixk is vk
    for name in VELLIXK_ALL:
        assert hasattr(vk, name), name
    for name in TOP_LEVEL:
        assert getattr(quenlith, name) is getattr(vk, name), name
    for name in set(VELLIXK_ALL) - set(TOP_LEVEL):
        assert not hasattr(quenlith, name), name
    for name in CLASSES:
        assert getattr(vk, name).__module__ == "quenlith.vellixk", name


def test_both_module_names_share_the_submodule_objects(run_python):
    code = (
        "import quenlith_native as n, quenlith as q\n"
        f"assert n.vellixk.__all__ == {VELLIXK_ALL!r}\n"
        "assert n.vellixk is not q.vellixk\n"
        f"for name in {TOP_LEVEL!r}:\n"
        "    assert getattr(n, name) is getattr(n.vellixk, name), name\n"
        f"for name in {CLASSES!r}:\n"
        "    assert getattr(n.vellixk, name) is getattr(q.vellixk, name), name\n"
        "print('ok')\n")
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("obj, signature", [
    (vk.VellixKFftPlan, "(radix, tile_cols, segments, subgroup)"),
    (vk.VellixKHeuristicHint, "(field, value_expr, weight, condition_expr)"),
    (vk.VellixKWilsonMetrics, "(baseline_latency, candidate_latency, wins, trials)"),
    (vk.VellixKAiRewriteConfig, "(model, max_hints=None, default_weight=None, eta_floor=None)"),
    (vk.VellixKAiRewritePrompt, "(base_program, ctx, eta_bar=0.5, device_guard=None)"),
    (vk.MaxwellVellixKBridge, "(base_program=None, min_weight=0.55, max_weight=0.95)"),
    (vk.MeaningGate, "(physical_gain, semantic_gain)"),
    (vk.SequentialZ, "()"),
    (vk.MaxwellPulse, "(blocks, mean, standard_error, z_score, band_energy, z_bias)"),
    (vk.MaxwellProjector, "(rank, weight, bias_gain=1.0, min_blocks=2, min_z=0.0)"),
    (vk.MaxwellFingerprint, "(gamma, modulation_depth, tissue_response, shielding_db, transmit_gain, "
                            "polarization_angle, distance_m)"),
    (vk.rewrite_with_ai, "(base_src, ctx, config, prompt, generator=None)"),
    (vk.rewrite_with_wilson, "(base_src, ctx, metrics, hints, min_gain=0.02, min_confidence=0.5)"),
    (vk.simulate_z_curve, "(blocks, sigma, kappa, lambda_, seed)"),
    (vk.polarisation_slope, "(fingerprint, samples=16)"),
    (vk.MaxwellVellixKBridge.push_pulse,
     "($self, channel, blocks, mean, standard_error, z_score, band_energy, z_bias)"),
    (vk.MaxwellVellixKBridge.set_base_program, "($self, program=None)"),
    (vk.VellixKFftPlan.from_rank_plan, "(plan)"),
])
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


def test_maxwell_hint_class_has_no_constructor_or_documentation():
    assert vk.MaxwellVellixKHint.__text_signature__ is None
    with pytest.raises(TypeError, match="^No constructor defined for MaxwellVellixKHint$"):
        vk.MaxwellVellixKHint()


# ------------------------------------------------------------------- FFT plan

def test_fft_plan_constructor_and_texts():
    plan = vk.VellixKFftPlan(2, 64, 4, False)
    assert (plan.radix, plan.tile_cols, plan.segments, plan.subgroup) == (2, 64, 4, False)
    assert plan.workgroup_size() == 64
    assert plan.emit_vellixk_hint() == (
        "soft (tile_cols, 64, 0.85, c >= 64);\nsoft (radix, 2, 0.90, true);\nsoft (segments, 4, 0.75, true);")
    lines = plan.emit_wgsl().split("\n")
    assert lines[-1] == "" and len(lines) == 36
    assert lines[0] == "// Auto-generated WGSL kernel (radix 2, tile 64, segments 4)"
    assert lines[16] == "@compute @workgroup_size(64)"
    sub = vk.VellixKFftPlan(8, 0, 0, True)
    assert (sub.radix, sub.tile_cols, sub.segments) == (8, 0, 0)  # stored unclamped
    assert sub.workgroup_size() == 32
    assert "@compute @workgroup_size(32)" in sub.emit_wgsl().split("\n")
    with pytest.raises(AttributeError):
        plan.radix = 4


@pytest.mark.parametrize("args, error, name", [
    ((-1, 1, 1, False), OverflowError, None),
    ((2, 4294967296, 1, False), OverflowError, None),
    ((2, 1, "1", False), TypeError, "segments"),
    ((2, 1, 1, 1), TypeError, "subgroup"),
])
def test_fft_plan_argument_errors(args, error, name):
    with pytest.raises(error) as info:
        vk.VellixKFftPlan(*args)
    if name:
        assert f"argument '{name}'" in str(info.value)


def test_fft_plan_from_rank_plan():
    with pytest.raises(TypeError, match="argument 'plan'"):
        vk.VellixKFftPlan.from_rank_plan(object())

    # A stand-in with the planner class's name and FFT properties.
    def rank_plan(radix, tile, segments, subgroup):
        cls = type("RankPlan", (), {"__module__": "quenlith"})
        p = cls()
        p.fft_radix, p.fft_tile, p.fft_segments, p.subgroup = radix, tile, segments, subgroup
        return p

    for fields, expected in [((0, 0, 0, False), (2, 1, 1, False)), ((8, 16, 2, True), (4, 16, 2, True)),
                             ((3, 5, 7, False), (3, 5, 7, False))]:
        plan = vk.VellixKFftPlan.from_rank_plan(rank_plan(*fields))
        assert (plan.radix, plan.tile_cols, plan.segments, plan.subgroup) == expected


# ------------------------------------------------------------ heuristic hints

@pytest.mark.parametrize("given, stored", [
    ("u2", "u2"), ("use_2ce", "u2"), ("workgroup", "wg"), ("wg", "wg"), ("lanes", "kl"), ("channel_stride", "ch"),
    ("merge", "algo"), ("midk_mode", "midk"), ("bottomk_mode", "bottomk"), ("compaction_tile", "ctile"),
    ("tile_cols", "tile_cols"), ("radix", "radix"), ("segments", "segments"),
])
def test_hint_field_names(given, stored):
    assert hint(given).field == stored


@pytest.mark.parametrize("field", ["Workgroup", "wg ", "", "tile"])
def test_hint_unknown_field(field):
    with pytest.raises(ValueError) as info:
        hint(field)
    assert str(info.value) == f"unknown VellixK field '{field}'"


@pytest.mark.parametrize("weight, text", [
    (1.0, "1"), (0.1, "0.1"), (0.75, "0.75"), (2.5e-5, "0.000025"), (1e10, "10000000000"), (-0.5, "-0.5"),
    (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"),
])
def test_hint_weight_text(weight, text):
    h = hint(weight=weight)
    assert h.weight_expr == text
    assert not hasattr(h, "weight")


def test_hint_texts_are_kept_as_given_and_arguments_checked_in_order():
    h = vk.VellixKHeuristicHint("wg", " 1 + ", 0.5, "  c > 2")
    assert hint_fields(h) == ("wg", " 1 + ", "0.5", "  c > 2")
    with pytest.raises(TypeError, match="argument 'value_expr'"):
        vk.VellixKHeuristicHint("bogus", 3, "x", None)
    with pytest.raises(TypeError, match="argument 'weight'"):
        vk.VellixKHeuristicHint("bogus", "3", "x", None)
    with pytest.raises(AttributeError):
        h.field = "radix"


# ------------------------------------------------------------- Wilson metrics

def test_wilson_metrics_properties_and_gain():
    m = vk.VellixKWilsonMetrics(10, 8, 8, 10)
    assert (m.baseline_latency, m.candidate_latency, m.wins, m.trials) == (10.0, 8.0, 8, 10)
    assert m.gain() == pytest.approx(0.2) and m.gain() == 0.20000000298023224
    assert vk.VellixKWilsonMetrics(0.1, 0, 0, 0).baseline_latency == 0.10000000149011612
    assert vk.VellixKWilsonMetrics(0, 8, 0, 0).gain() == 0.0
    assert vk.VellixKWilsonMetrics(-1, 8, 0, 0).gain() == 0.0
    assert math.isnan(vk.VellixKWilsonMetrics(math.nan, 8, 0, 0).gain())
    assert vk.VellixKWilsonMetrics(1, 1, 20, 3).wins == 20  # no check
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError):
            vk.VellixKWilsonMetrics(1, 1, bad, 3)


@pytest.mark.parametrize("wins, trials, z, expected", [
    (0, 0, 1.96, 0.0), (5, 10, 0.0, 0.5), (8, 10, 1.96, 0.4902), (10, 10, 1.96, 0.7225), (9, 10, 1.96, 0.596),
    (5, 10, 1.96, 0.237),
])
def test_wilson_lower_bound(wins, trials, z, expected):
    assert vk.wilson_lower_bound(wins, trials, z) == pytest.approx(expected, abs=1e-3)


def test_wilson_lower_bound_without_clamp():
    assert math.isnan(vk.wilson_lower_bound(11, 10, 1.96))
    with pytest.raises(TypeError, match="argument 'z'"):
        vk.wilson_lower_bound(1, 2, "z")


@pytest.mark.parametrize("metrics, kwargs, expected", [
    ((10, 8, 8, 10), {}, False),
    ((10, 8, 8, 10), {"min_confidence": 0.4}, True),
    ((10, 8, 10, 10), {}, True),
    ((10, 1, 0, 0), {}, False),
    ((10, 9.9, 10, 10), {}, False),
    ((10, 9.9, 10, 10), {"min_gain": 0.0}, True),
    ((0, 8, 10, 10), {"min_gain": 0.0}, True),
])
def test_should_rewrite(metrics, kwargs, expected):
    assert vk.should_rewrite(vk.VellixKWilsonMetrics(*metrics), **kwargs) is expected


def test_should_rewrite_argument_errors():
    m = vk.VellixKWilsonMetrics(10, 8, 10, 10)
    with pytest.raises(TypeError, match="argument 'min_gain'"):
        vk.should_rewrite(m, None)
    with pytest.raises(TypeError, match="argument 'metrics'"):
        vk.should_rewrite((10, 8, 10, 10))


# ----------------------------------------------------- synthesis and rewrites

def test_synthesize_program():
    assert vk.synthesize_program("  wg: 64  ", [hint("radix", "4", 0.8, "true")]) == (
        "wg: 64;\nsoft (radix, 4, 0.8, true);")
    assert vk.synthesize_program("wg: 1;   ", ()) == "wg: 1;"
    assert vk.synthesize_program("   ", (hint(),)) == "\nsoft (radix, 4, 0.8, true);"


@pytest.mark.parametrize("hints", ["abc", iter([]), [hint(), "x"], 5])
def test_synthesize_program_rejects_bad_hints(hints):
    with pytest.raises(TypeError, match="argument 'hints'"):
        vk.synthesize_program("wg: 1;", hints)


def test_rewrite_with_wilson_gate():
    base = "  wg: 64;  "
    hints = [hint("radix", "4", 0.8, "true")]
    kept, text = vk.rewrite_with_wilson(base, ctx(), vk.VellixKWilsonMetrics(10, 8, 5, 10), hints)
    assert text == base
    assert kept == {"hard": {"workgroup": 64}, "soft": []}
    taken, text = vk.rewrite_with_wilson(base, ctx(), vk.VellixKWilsonMetrics(10, 8, 9, 10), hints)
    assert text == "wg: 64;\nsoft (radix, 4, 0.8, true);"
    assert taken["hard"] == {"workgroup": 64}
    assert taken["soft"] == [{"field": "radix", "value": 4, "weight": pytest.approx(0.8)}]
    _, text = vk.rewrite_with_wilson(base, ctx(), vk.VellixKWilsonMetrics(10, 8, 9, 10), hints, 0.5, 0.5)
    assert text == base


def test_rewrite_with_wilson_errors():
    open_gate = vk.VellixKWilsonMetrics(10, 8, 10, 10)
    closed = vk.VellixKWilsonMetrics(10, 8, 0, 10)
    bad_hint = [hint("radix", ")", 0.8, "true")]
    assert vk.rewrite_with_wilson("wg: 64;", ctx(), closed, bad_hint)[1] == "wg: 64;"
    with pytest.raises(ValueError, match=PARSE_ERROR):
        vk.rewrite_with_wilson("wg: 64;", ctx(), open_gate, bad_hint)
    with pytest.raises(ValueError, match=r"^parse error at pos 7$"):
        vk.rewrite_with_wilson("wg: 64 @;", ctx(), closed, [])
    with pytest.raises(BaseException, match="cannot coerce list to number") as info:
        vk.rewrite_with_wilson("let xs = [1]; wg: xs;", ctx(), closed, [])
    assert type(info.value).__name__ == "PanicException"
    for args, name in [(("wg: 1;", object(), closed, []), "ctx"), (("wg: 1;", ctx(), None, []), "metrics"),
                       ((1, ctx(), closed, []), "base_src")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            vk.rewrite_with_wilson(*args)


# ------------------------------------------------------------------ AI rewrite

@pytest.mark.parametrize("kwargs, expected", [
    ({}, (4, F32_072, 0.3499999940395355)),
    ({"max_hints": 0}, (1, F32_072, 0.3499999940395355)),
    ({"max_hints": 7, "default_weight": 0.5, "eta_floor": 2.0}, (7, 0.5, 2.0)),
    ({"max_hints": None, "default_weight": None, "eta_floor": None}, (4, F32_072, 0.3499999940395355)),
    ({"default_weight": 0.0, "eta_floor": 0.0}, (4, F32_072, 0.3499999940395355)),
    ({"default_weight": -1.0, "eta_floor": math.inf}, (4, F32_072, 0.3499999940395355)),
    ({"default_weight": math.nan, "eta_floor": -math.inf}, (4, F32_072, 0.3499999940395355)),
])
def test_ai_config_defaults_and_clamps(kwargs, expected):
    c = vk.VellixKAiRewriteConfig("gpt", **kwargs)
    assert c.model == "gpt"
    assert (c.max_hints, c.default_weight, c.eta_floor) == expected


def test_ai_config_argument_errors():
    with pytest.raises(OverflowError):
        vk.VellixKAiRewriteConfig("m", -1)
    with pytest.raises(TypeError, match="argument 'model'"):
        vk.VellixKAiRewriteConfig(None)
    with pytest.raises(TypeError, match="argument 'default_weight'"):
        vk.VellixKAiRewriteConfig("m", 2, "x")


def test_ai_prompt_fields():
    p = vk.VellixKAiRewritePrompt("wg: 1;", ctx())
    assert (p.base_program, p.eta_bar, p.device_guard) == ("wg: 1;", 0.5, None)
    assert vk.VellixKAiRewritePrompt("x", ctx(), 0.25, "sg == true").device_guard == "sg == true"
    assert vk.VellixKAiRewritePrompt("x", ctx(), 0.1).eta_bar == 0.10000000149011612
    for eta in (0.0, -2.0, math.nan, math.inf):
        assert vk.VellixKAiRewritePrompt("x", ctx(), eta).eta_bar == 0.5
    for kwargs, name in [({"eta_bar": None}, "eta_bar"), ({"device_guard": 3}, "device_guard")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            vk.VellixKAiRewritePrompt("x", ctx(), **kwargs)
    with pytest.raises(TypeError, match="argument 'ctx'"):
        vk.VellixKAiRewritePrompt("x", None)
    with pytest.raises(TypeError, match="argument 'metrics'"):
        p.set_metrics((10, 8, 1, 1))
    with pytest.raises(TypeError, match="argument 'note'"):
        p.add_note(5)
    assert not hasattr(p, "notes") and not hasattr(p, "metrics") and not hasattr(p, "ctx")


def test_ai_rewrite_builtin_proposal():
    config = vk.VellixKAiRewriteConfig("m")
    prompt = vk.VellixKAiRewritePrompt("ignored", ctx(16, 2, 0))
    hints_dict, text, hints = vk.rewrite_with_ai("wg: 64;", ctx(64, 8, 8), config, prompt)
    assert [hint_fields(h) for h in hints] == [
        ("tile_cols", "max(16, 32)", "0.72", "true"), ("radix", "2", "0.72", "true"), ("segments", "1", "0.72", "true")]
    assert text == ("wg: 64;\nsoft (tile_cols, max(16, 32), 0.72, true);\nsoft (radix, 2, 0.72, true);\n"
                    "soft (segments, 1, 0.72, true);")
    assert hints_dict["hard"] == {"workgroup": 64}
    assert [(s["field"], s["value"], s["weight"]) for s in hints_dict["soft"]] == [
        ("tile_cols", 32, F32_072), ("radix", 2, F32_072), ("segments", 1, F32_072)]

    prompt.set_metrics(vk.VellixKWilsonMetrics(10, 8, 0, 0))
    _, _, hints = vk.rewrite_with_ai("wg: 64;", ctx(), config, prompt)
    assert [h.value_expr for h in hints] == ["max(16, 38)", "4", "2"]
    prompt.clear_metrics()
    _, _, hints = vk.rewrite_with_ai("wg: 64;", ctx(), config, prompt)
    assert [h.value_expr for h in hints] == ["max(16, 32)", "2", "1"]

    guarded = vk.VellixKAiRewritePrompt("x", ctx(), device_guard="sg == true")
    _, _, hints = vk.rewrite_with_ai("", ctx(), vk.VellixKAiRewriteConfig("m", default_weight=0.25), guarded)
    assert [(h.condition_expr, h.weight_expr) for h in hints] == [
        ("sg == true", "0.25"), ("true", "0.25"), ("sg == true", "0.25")]

    with pytest.raises(ValueError, match="^AI rewrite generated 3 hints exceeding the configured maximum$"):
        vk.rewrite_with_ai("wg: 64;", ctx(), vk.VellixKAiRewriteConfig("m", 2), prompt)


def test_ai_rewrite_generator_receives_copies():
    config = vk.VellixKAiRewriteConfig("model-x", 3, 0.5, 0.9)
    prompt = vk.VellixKAiRewritePrompt("base text", ctx(), 0.7, "sg")
    yielded = [hint("radix", "4", 0.5, "true"), hint("wg", "32", 1.0, "true")]
    seen = []

    def generator(*args, **kwargs):
        seen.append((args, kwargs))
        c, p = args
        p.add_note("from generator")
        return iter(yielded)

    hints_dict, text, hints = vk.rewrite_with_ai("u2: true;", ctx(), config, prompt, generator)
    (c, p), kwargs = seen[0]
    assert kwargs == {}
    assert c is not config and p is not prompt
    assert (c.model, c.max_hints, c.default_weight, c.eta_floor) == ("model-x", 3, 0.5, pytest.approx(0.9))
    assert (p.base_program, p.eta_bar, p.device_guard) == ("base text", pytest.approx(0.7), "sg")
    assert text == "u2: true;\nsoft (radix, 4, 0.5, true);\nsoft (wg, 32, 1, true);"
    assert hints_dict["hard"] == {"use_2ce": True}
    assert [hint_fields(h) for h in hints] == [hint_fields(h) for h in yielded]
    assert all(a is not b for a, b in zip(hints, yielded))


def test_ai_rewrite_generator_changes_stay_on_its_copies():
    prompt = vk.VellixKAiRewritePrompt("x", ctx(16, 2, 0))
    config = vk.VellixKAiRewriteConfig("m")

    def change_copy(c, p):
        p.set_metrics(vk.VellixKWilsonMetrics(10, 5, 0, 0))
        p.add_note("from generator")
        return [hint()]

    vk.rewrite_with_ai("", ctx(), config, prompt, change_copy)
    # The caller's prompt still has no metrics: the built-in proposal shows it.
    _, _, hints = vk.rewrite_with_ai("", ctx(), config, prompt)
    assert [h.value_expr for h in hints] == ["max(16, 32)", "2", "1"]


def test_ai_rewrite_generator_copies_carry_notes_and_metrics():
    # The copy of the prompt shows the caller's metrics through the built-in
    # proposal run on it.
    prompt = vk.VellixKAiRewritePrompt("x", ctx(16, 2, 0))
    prompt.set_metrics(vk.VellixKWilsonMetrics(10, 8, 0, 0))
    config = vk.VellixKAiRewriteConfig("m")

    def delegate(c, p):
        return vk.rewrite_with_ai("", ctx(), c, p)[2]

    _, _, hints = vk.rewrite_with_ai("", ctx(), config, prompt, delegate)
    assert [h.value_expr for h in hints] == ["max(16, 38)", "4", "2"]


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raising_iterator():
    yield hint()
    raise KeyError("late")


@pytest.mark.parametrize("generator, error, text", [
    (lambda c, p: [], RuntimeError, "AI rewrite returned no hints"),
    (lambda c, p: None, RuntimeError, "AI generator must return an iterable of VellixKHeuristicHint"),
    (lambda c, p: 5, RuntimeError, "AI generator must return an iterable of VellixKHeuristicHint"),
    (lambda c, p: ["wg"], RuntimeError, "AI generator must yield VellixKHeuristicHint instances"),
    (lambda c, p: (_ for _ in ()).throw(ValueError("boom")), RuntimeError, "ValueError: boom"),
    (lambda c: [hint()], RuntimeError, None),
    (lambda c, p: raising_iterator(), RuntimeError, "KeyError: 'late'"),
    (lambda c, p: [hint("radix", ")")], ValueError, None),
])
def test_ai_rewrite_generator_failures(generator, error, text):
    prompt = vk.VellixKAiRewritePrompt("x", ctx())
    with pytest.raises(error) as info:
        vk.rewrite_with_ai("wg: 64;", ctx(), vk.VellixKAiRewriteConfig("m"), prompt, generator)
    if text is not None:
        assert str(info.value) == text
    # Nothing stays borrowed or changed: the prompt still accepts changes.
    prompt.add_note("after")
    prompt.set_metrics(vk.VellixKWilsonMetrics(1, 1, 1, 1))


def test_ai_rewrite_generator_that_raises_directly():
    def boom(c, p):
        raise ValueError("boom")

    with pytest.raises(RuntimeError) as info:
        vk.rewrite_with_ai("", ctx(), vk.VellixKAiRewriteConfig("m"), vk.VellixKAiRewritePrompt("x", ctx()), boom)
    assert str(info.value) == "ValueError: boom"

    def bad_str(c, p):
        raise BadStr()

    with pytest.raises(RuntimeError) as info:
        vk.rewrite_with_ai("", ctx(), vk.VellixKAiRewriteConfig("m"), vk.VellixKAiRewritePrompt("x", ctx()), bad_str)
    assert str(info.value) == "BadStr: <exception str() failed>"


def interrupting_iterator(error):
    yield hint()
    raise error


@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(4)], ids=repr)
@pytest.mark.parametrize("where", ["call", "iteration"])
def test_ai_rewrite_generator_interrupt_passes_unchanged(error, where):
    def generator(c, p):
        if where == "call":
            raise error
        return interrupting_iterator(error)

    prompt = vk.VellixKAiRewritePrompt("x", ctx())
    with pytest.raises(BaseException) as info:
        vk.rewrite_with_ai("wg: 64;", ctx(), vk.VellixKAiRewriteConfig("m"), prompt, generator)
    assert info.value is error
    prompt.add_note("after")


def test_ai_rewrite_parse_error_of_a_generated_hint():
    with pytest.raises(ValueError, match=PARSE_ERROR):
        vk.rewrite_with_ai("", ctx(), vk.VellixKAiRewriteConfig("m"), vk.VellixKAiRewritePrompt("x", ctx()),
                           lambda c, p: [hint("radix", ")")])


def test_ai_rewrite_yield_error_stops_reading():
    produced = []

    def gen(c, p):
        for item in ["bad", hint(), hint()]:
            produced.append(item)
            yield item

    with pytest.raises(RuntimeError, match="^AI generator must yield VellixKHeuristicHint instances$"):
        vk.rewrite_with_ai("", ctx(), vk.VellixKAiRewriteConfig("m"), vk.VellixKAiRewritePrompt("x", ctx()), gen)
    assert produced == ["bad"]


def test_ai_rewrite_counts_hints_after_consuming_all():
    produced = []

    def gen(c, p):
        for i in range(5):
            produced.append(i)
            yield hint()

    with pytest.raises(ValueError, match="^AI rewrite generated 5 hints exceeding the configured maximum$"):
        vk.rewrite_with_ai("", ctx(), vk.VellixKAiRewriteConfig("m"), vk.VellixKAiRewritePrompt("x", ctx()), gen)
    assert produced == [0, 1, 2, 3, 4]


def test_ai_rewrite_prompt_is_borrowed_during_the_call():
    prompt = vk.VellixKAiRewritePrompt("x", ctx())

    def mutate_caller_prompt(c, p):
        prompt.add_note("inside")
        return [hint()]

    with pytest.raises(RuntimeError, match="Already borrowed"):
        vk.rewrite_with_ai("", ctx(), vk.VellixKAiRewriteConfig("m"), prompt, mutate_caller_prompt)
    prompt.add_note("outside")  # released afterwards


def test_ai_rewrite_argument_errors():
    config = vk.VellixKAiRewriteConfig("m")
    prompt = vk.VellixKAiRewritePrompt("x", ctx())
    for args, name in [((None, ctx(), config, prompt), "base_src"), (("", config, config, prompt), "ctx"),
                       (("", ctx(), prompt, prompt), "config"), (("", ctx(), config, config), "prompt")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            vk.rewrite_with_ai(*args)


# ------------------------------------------------------- SequentialZ, pulses

def test_sequential_z():
    z = vk.SequentialZ()
    assert z.is_empty() and z.len() == 0 and z.mean() == 0.0
    assert z.variance() is None and z.standard_error() is None and z.z_stat() is None
    assert z.push(1.0) is None
    assert z.push(3.0) == 2.0
    assert (z.len(), z.mean(), z.variance(), z.standard_error(), z.z_stat()) == (2, 2.0, 2.0, 1.0, 2.0)
    z.reset()
    assert z.is_empty() and z.mean() == 0.0
    same = vk.SequentialZ()
    same.push(4.0)
    assert same.push(4) is None
    assert same.variance() == 0.0


def test_sequential_z_extend():
    z = vk.SequentialZ()
    assert z.extend([]) is None and z.is_empty()
    assert z.extend((1.0, 3.0)) == 2.0
    for bad in ["12", [1.0, "x"], iter([1.0]), 3]:
        with pytest.raises(TypeError, match="argument 'samples'"):
            z.extend(bad)
    assert z.len() == 2 and z.mean() == 2.0


def extended_tracker(samples):
    z = vk.SequentialZ()
    z.extend(samples)
    return (z.len(), z.mean())


SHRINKING_SEQUENCES = [
    (extended_tracker, (1, 1.0)),
    (lambda rho: vk.MeaningGate(1.0, 0.5).envelope_series(rho, [2.0]), [3.0]),
    (lambda rho: vk.MaxwellFingerprint(1, 1, 1, 0, 1, 0, 1).envelope_series(0.5, rho, [2.0]), [3.0]),
]


@pytest.mark.parametrize("call, expected", SHRINKING_SEQUENCES)
def test_float_sequence_emptied_while_converting_keeps_what_was_converted(call, expected):
    # The conversion used to go on reading the freed storage of the emptied list.
    for _ in range(20):
        assert call(clearing_list()) == expected


def test_maxwell_pulse():
    p = vk.MaxwellPulse(12, 2.0, 1.0, -2.5, (2.0, 1.0, 0.0), 0.1)
    assert (p.blocks, p.mean, p.standard_error, p.z_score) == (12, 2.0, 1.0, -2.5)
    assert p.band_energy == (2.0, 1.0, 0.0)
    assert p.z_bias == 0.10000000149011612
    assert p.magnitude() == 2.5
    with pytest.raises(TypeError, match="argument 'band_energy'"):
        vk.MaxwellPulse(12, 2.0, 1.0, 2.0, [2.0, 1.0, 0.0], 0.1)
    with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 2$"):
        vk.MaxwellPulse(12, 2.0, 1.0, 2.0, (2.0, 1.0), 0.1)
    with pytest.raises(OverflowError):
        vk.MaxwellPulse(-1, 2.0, 1.0, 2.0, (2.0, 1.0, 0.0), 0.1)


def tracker(*samples):
    z = vk.SequentialZ()
    z.extend(list(samples))
    return z


def test_projector_emits_and_keeps_last_pulse():
    proj = vk.MaxwellProjector(4, 1.0)
    assert proj.last_pulse() is None
    assert proj.project(tracker(1.0)) is None
    pulse = proj.project(tracker(1.0, 3.0))
    assert (pulse.blocks, pulse.mean, pulse.standard_error, pulse.z_score) == (2, 2.0, 1.0, 2.0)
    assert pulse.band_energy == (2.0, 1.0, 0.0)
    assert pulse.z_bias > 0
    assert proj.project(tracker(1.0)) is None
    last = proj.last_pulse()
    assert last is not pulse
    assert (last.blocks, last.mean, last.z_score, last.band_energy, last.z_bias) == (
        pulse.blocks, pulse.mean, pulse.z_score, pulse.band_energy, pulse.z_bias)
    with pytest.raises(TypeError, match="argument 'tracker'"):
        proj.project([1.0, 3.0])


def test_projector_accessors_and_clamps():
    proj = vk.MaxwellProjector(0, -1.0, min_blocks=0, min_z=-5.0)
    assert (proj.rank(), proj.weight(), proj.min_blocks(), proj.min_z(), proj.bias_gain()) == (0, -1.0, 1, 0.0, 1.0)
    assert proj.project(tracker(1.0, 3.0)).z_bias == 0.0

    proj = vk.MaxwellProjector(4, 1.0, 0.1)
    assert proj.bias_gain() == 0.10000000149011612
    proj.project(tracker(1.0, 3.0))
    proj.set_bias_gain(0.0)
    assert proj.last_pulse() is not None  # setters keep the last pulse
    assert proj.project(tracker(1.0, 3.0)).z_bias == 0.0
    proj.set_min_blocks(0)
    assert proj.min_blocks() == 1
    for value, stored in [(2.5, 2.5), (-1.0, 0.0), (math.nan, 0.0)]:
        proj.set_min_z(value)
        assert proj.min_z() == stored
    proj.set_min_z(3.0)
    assert proj.project(tracker(1.0, 3.0)) is None  # |z| = 2 < 3
    with pytest.raises(TypeError, match="argument 'min_z'"):
        proj.set_min_z("1")
    assert proj.min_z() == 3.0
    with pytest.raises(OverflowError):
        proj.set_min_blocks(-1)
    assert proj.min_blocks() == 1
    assert (proj.rank(), proj.weight()) == (4, 1.0)


# ---------------------------------------------------------------- fingerprint

def test_fingerprint_values():
    fp = vk.MaxwellFingerprint(1, 1, 1, 0, 1, 0, 0)
    assert fp.distance_m == 2.220446049250313e-16
    assert (fp.shielding_factor(), fp.polarization_alignment(), fp.lambda_()) == (1.0, 1.0, 4503599627370496.0)
    assert vk.MaxwellFingerprint(1, 1, 1, 20, 1, 0, 1).shielding_factor() == 0.1
    clamped = vk.MaxwellFingerprint(-1, math.nan, 2, -3, -4, math.pi, math.nan)
    assert (clamped.gamma, clamped.modulation_depth, clamped.tissue_response, clamped.shielding_db,
            clamped.transmit_gain, clamped.polarization_angle, clamped.distance_m) == (
        0.0, 0.0, 2.0, -3.0, 0.0, math.pi, 2.220446049250313e-16)
    fp = vk.MaxwellFingerprint(2, 0.5, 3, 20, 2, math.pi / 3, 4)
    lam = 0.1 * 3 * 2 * 0.5 / 4
    assert fp.lambda_() == pytest.approx(lam)
    assert fp.expected_block_mean(3.0) == pytest.approx(3 * lam)
    assert fp.expected_z_curve(2, 1.0, 2.0) == pytest.approx([2 * lam, 2 * lam * math.sqrt(2)])
    assert fp.polarisation_slope(9) == pytest.approx(lam)
    assert vk.polarisation_slope(fp) == fp.polarisation_slope(16)
    assert vk.polarisation_slope(fp, 0) == fp.polarisation_slope(1) == fp.polarisation_slope(2)
    with pytest.raises(TypeError, match="argument 'fingerprint'"):
        vk.polarisation_slope(vk.MeaningGate(1, 1))


def test_fingerprint_envelope_series():
    fp = vk.MaxwellFingerprint(1, 1, 1, 0, 1, 0, 1)  # lambda 1
    assert fp.envelope_series(0.5, [0.5, -3.0], [2.0, 1.0]) == [2.5, 0.5]
    assert fp.envelope_series(-2.0, [1.0], [2.0]) == [2.0]  # semantic gain clamped to 0
    with pytest.raises(ValueError, match=r"^rho and code lengths must match \(rho=1, code=0\)$"):
        fp.envelope_series(0.5, [1.0], [])
    with pytest.raises(ValueError, match=r"^kappa must be finite, got inf$"):
        fp.expected_z_curve(2, 1.0, math.inf)


# ------------------------------------------------------------------ z curves

def test_expected_z_curve_and_required_blocks():
    assert vk.expected_z_curve(0, 1.0, math.nan, 1.0) == []
    assert vk.expected_z_curve(4, 2.0, 1.0, 2.0) == [1.0, 1.4142135623730951, 1.7320508075688772, 2.0]
    assert vk.required_blocks(2.0, 2.0, 1.0, 2.0) == 4.0
    assert vk.required_blocks(2.0, 2.0, 0.0, 2.0) is None
    assert math.isnan(vk.required_blocks(math.nan, 2.0, 1.0, 2.0))


@pytest.mark.parametrize("sigma, kappa, lam, message", [
    (0.0, 1.0, 1.0, "sigma must be finite and > 0, got 0"),
    (-3.0, 1.0, 1.0, "sigma must be finite and > 0, got -3"),
    (math.nan, 1.0, 1.0, "sigma must be finite and > 0, got NaN"),
    (1.0, math.inf, 1.0, "kappa must be finite, got inf"),
    (1.0, 1.0, -math.inf, "lambda must be finite, got -inf"),
    (1.0, 1e200, 1e200, "expected z coefficient became non-finite"),
])
def test_z_curve_errors(sigma, kappa, lam, message):
    for call in (lambda: vk.expected_z_curve(3, sigma, kappa, lam), lambda: vk.simulate_z_curve(3, sigma, kappa, lam, 9)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


def test_simulate_z_curve():
    assert vk.simulate_z_curve(1, 1.0, 1.0, 1.0, 5) == [0.0]
    a = vk.simulate_z_curve(50, 1.0, 0.5, 1.0, 5)
    assert a == vk.simulate_z_curve(50, 1.0, 0.5, 1.0, 5)
    assert a != vk.simulate_z_curve(50, 1.0, 0.5, 1.0, 6)
    assert len(a) == 50 and a[0] == 0.0
    with pytest.raises(OverflowError):
        vk.simulate_z_curve(3, 1.0, 1.0, 1.0, -1)
    with pytest.raises(ValueError, match=r"^simulated sample \d+ became non-finite: -?inf$"):
        vk.simulate_z_curve(1000, 1e308, 0.0, 0.0, 3)


# -------------------------------------------------------------------- bridge

def push(bridge, channel="maxwell", blocks=12, z_score=1.0, z_bias=0.25):
    return bridge.push_pulse(channel, blocks, 0.0, 1.0, z_score, (0.0, 0.0, 0.0), z_bias)


def test_bridge_defaults_and_base_program():
    b = vk.MaxwellVellixKBridge()
    assert b.is_empty() and b.hints() == [] and b.script() is None
    assert vk.MaxwellVellixKBridge("  let x = 1  ").script() == "let x = 1;"
    based = vk.MaxwellVellixKBridge("tile: 4;")
    assert based.script() == "tile: 4;" and based.is_empty()
    for blank in ["   ", "", "\u3000\n"]:
        assert vk.MaxwellVellixKBridge(blank).script() is None
    based.set_base_program()
    assert based.script() is None
    based.set_base_program("  wg: 2")
    assert based.script() == "wg: 2;"
    based.set_base_program("  ")
    assert based.script() is None
    with pytest.raises(TypeError, match="argument 'program'"):
        based.set_base_program(3)


@pytest.mark.parametrize("channel, sanitized", [
    ("fc/1 layer-2", "fc_1_layer_2"), ("\u00fc\u00e9!?", "maxwell"), ("a.b", "ab"), ("attn/head-3 \u00fc", "attn_head_3_"),
])
def test_bridge_channels(channel, sanitized):
    assert push(vk.MaxwellVellixKBridge(), channel).channel == sanitized


def test_bridge_hints_and_script():
    b = vk.MaxwellVellixKBridge()
    h = push(b, "!!", 12, 1.0, 0.25)
    assert (h.channel, h.blocks, h.z_score, h.z_bias, h.weight) == ("maxwell", 12, 1.0, 0.25, 0.75)
    assert h.script_line() == 'soft (maxwell.bias, 0.250000, 0.750, channel == "maxwell" && blocks >= 12);'
    second = push(b, "layer", 4, -3.0, -0.5)
    assert second.weight == 0.8500000238418579
    assert b.script() == h.script_line() + "\n" + second.script_line()
    b.set_weight_bounds(0.0, 0.1)
    assert [x.weight for x in b.hints()] == [0.75, 0.8500000238418579]
    assert b.hints()[0] is not b.hints()[0]
    assert push(vk.MaxwellVellixKBridge(), z_score=0.0).weight == 0.550000011920929
    assert push(vk.MaxwellVellixKBridge(), z_score=2.0 ** 24).weight == 0.949999988079071
    assert math.isnan(push(vk.MaxwellVellixKBridge(), z_score=math.nan).weight)


@pytest.mark.parametrize("bounds, z_score, weight", [
    ((0.9, 0.2), 1.0, 0.55), ((-1.0, 2.0), 1.0, 0.5), ((0.4, 0.4), 5.0, 0.4), ((0.4, 0.4), math.nan, 0.4),
])
def test_bridge_weight_bounds(bounds, z_score, weight):
    b = vk.MaxwellVellixKBridge(None, *bounds)
    assert push(b, z_score=z_score).weight == pytest.approx(weight)
    b2 = vk.MaxwellVellixKBridge()
    b2.set_weight_bounds(*bounds)
    assert push(b2, z_score=z_score).weight == pytest.approx(weight)


def test_bridge_failed_push_changes_nothing():
    b = vk.MaxwellVellixKBridge()
    for args, error in [((1, 12, 0.0, 1.0, 1.0, (0.0, 0.0, 0.0), 0.1), TypeError),
                        (("c", -1, 0.0, 1.0, 1.0, (0.0, 0.0, 0.0), 0.1), OverflowError),
                        (("c", 1, "m", 1.0, 1.0, (0.0, 0.0, 0.0), 0.1), TypeError),
                        (("c", 1, 0.0, 1.0, 1.0, [0.0, 0.0, 0.0], 0.1), TypeError),
                        (("c", 1, 0.0, 1.0, 1.0, (0.0, 0.0, 0.0, 0.0), 0.1), ValueError)]:
        with pytest.raises(error):
            b.push_pulse(*args)
    assert b.is_empty()


# --------------------------------------------------------------- meaning gate

def test_meaning_gate():
    g = vk.MeaningGate(1.0, -2.0)
    assert (g.physical_gain, g.semantic_gain) == (1.0, 0.0)
    g.semantic_gain = 0.5
    assert (g.envelope(3.0), g.envelope(-1.0)) == (1.5, 0.5)
    assert math.isnan(g.envelope(math.nan))
    assert g.envelope_series([0.5], [2.0]) == [2.5]
    assert g.envelope_series([], []) == []
    g.semantic_gain = math.nan
    assert g.semantic_gain == 0.0
    g.physical_gain = math.nan
    assert math.isnan(g.physical_gain)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del g.semantic_gain
    with pytest.raises(TypeError, match="argument 'value'"):
        g.physical_gain = "x"


@pytest.mark.parametrize("rho, code, message", [
    ([0.0, math.inf], [1.0, 1.0], "rho[1] is not finite: inf"),
    ([0.0, 1.0], [1.0, 2.0, 3.0], "rho and code lengths must match (rho=2, code=3)"),
    ([0.0, math.nan], [1.0, math.nan], "rho[1] is not finite: NaN"),
    ([0.0, 0.5], [1.0, -math.inf], "code[1] is not finite: -inf"),
])
def test_meaning_gate_series_errors(rho, code, message):
    with pytest.raises(ValueError) as info:
        vk.MeaningGate(1.0, 0.5).envelope_series(rho, code)
    assert str(info.value) == message


def test_meaning_gate_rejects_text_sequences():
    with pytest.raises(TypeError, match="argument 'rho_values'"):
        vk.MeaningGate(1.0, 0.5).envelope_series("12", [1.0, 2.0])
