import math

import pytest

import quenlith
import quenlith_native

sot = quenlith.sot

GOLDEN_ANGLE = 2.399963229728653
DEFAULTS = dict(base_radius=1.0, radial_growth=0.05, base_height=1.0, meso_gain=0.2, micro_gain=0.05)
SOT_NAMES = [
    "generate_plan", "pack_tetranacci_chunks", "pack_tribonacci_chunks", "fibonacci_pacing", "golden_angle",
    "golden_ratio", "SoT3DPlan", "SoT3DStep", "MacroSummary",
]
CLASSES = ["SoT3DPlan", "SoT3DStep", "MacroSummary"]


def f32(v):
    """v rounded to single precision, as a Python float."""
    import struct

    return struct.unpack("f", struct.pack("f", v))[0]


@pytest.fixture
def worked():
    return sot.generate_plan(5)


@pytest.fixture
def global_seed():
    yield quenlith.set_global_seed
    quenlith.set_global_seed(0)


# Module contents


def test_submodule_names_and_doc():
    assert sot.__all__ == SOT_NAMES
    assert sot.__name__ == "quenlith.sot"
    assert sot.__doc__ == "SoT-3D\u03c6 vellix reasoning kernel with Fibonacci/Tribonacci/Tetranacci pacing."
    assert getattr(quenlith, "quenlith.sot") is sot
    for name in SOT_NAMES:
        assert hasattr(sot, name)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_shared_and_not_constructible(name):
    cls = getattr(sot, name)
    assert getattr(quenlith, name) is cls
    assert getattr(quenlith_native, name) is cls
    assert quenlith_native.sot is not None and getattr(quenlith_native.sot, name) is cls
    assert cls.__module__ == "quenlith.sot"
    assert cls.__text_signature__ is None
    assert not cls.__doc__
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()


@pytest.mark.parametrize(
    "module, name, signature",
    [
        (sot, "generate_plan",
         "(total_steps, base_radius=1.0, radial_growth=0.05, base_height=1.0, meso_gain=0.2, micro_gain=0.05)"),
        (sot, "fibonacci_pacing", "(total_steps)"),
        (sot, "pack_tribonacci_chunks", "(length)"),
        (sot, "pack_tetranacci_chunks", "(length)"),
        (sot, "golden_angle", "()"),
        (sot, "golden_ratio", "()"),
        (quenlith, "generate_plan_batch_ex",
         "(n, total_steps, base_radius, radial_growth, base_height, meso_gain, micro_gain, seed=None)"),
    ],
)
def test_text_signatures(module, name, signature):
    fn = getattr(module, name)
    assert fn.__text_signature__ == signature
    assert not fn.__doc__


def test_golden_functions_are_one_object_in_every_module():
    assert quenlith_native.sot is not sot
    for name in ["golden_angle", "golden_ratio"]:
        fn = getattr(sot, name)
        assert getattr(quenlith_native.sot, name) is fn
        assert getattr(quenlith, name) is fn
        assert getattr(quenlith_native, name) is fn
    assert sot.golden_angle() == quenlith.golden_angle() == GOLDEN_ANGLE
    assert sot.golden_ratio() == 1.618033988749895
    with pytest.raises(TypeError):
        sot.golden_angle(1)
    with pytest.raises(TypeError):
        quenlith.golden_ratio(1)


# Pacing and packing: the submodule's balanced forms against the top level's
# sliding-window forms.


@pytest.mark.parametrize(
    "name, n, in_sot, at_top",
    [
        ("fibonacci_pacing", 10, [1, 1, 2, 3, 3], [2, 3, 5]),
        ("fibonacci_pacing", 3, [1, 1, 1], [2, 1]),
        ("pack_tribonacci_chunks", 10, [4, 4, 1, 1], [4, 6]),
        ("pack_tribonacci_chunks", 3, [2, 1], [3]),
        ("pack_tetranacci_chunks", 12, [8, 2, 1, 1], [8, 4]),
        ("pack_tetranacci_chunks", 10, [4, 4, 1, 1], [8, 2]),
        ("fibonacci_pacing", 0, [], []),
        ("pack_tribonacci_chunks", 0, [], []),
        ("pack_tetranacci_chunks", 0, [], []),
    ],
)
def test_pacing_in_both_places(name, n, in_sot, at_top):
    assert getattr(sot, name)(n) == in_sot
    assert getattr(quenlith, name)(n) == at_top


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: sot.fibonacci_pacing(-1), OverflowError),
        (lambda: sot.pack_tribonacci_chunks(-3), OverflowError),
        (lambda: sot.pack_tetranacci_chunks(2**64), OverflowError),
        (lambda: sot.generate_plan(-1), OverflowError),
        (lambda: sot.fibonacci_pacing("3"), TypeError),
        (lambda: sot.pack_tribonacci_chunks(3.0), TypeError),
        (lambda: sot.generate_plan(3, base_radius="1"), TypeError),
        (lambda: sot.generate_plan(), TypeError),
        (lambda: sot.pack_tetranacci_chunks(total_steps=3), TypeError),
    ],
)
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_wrong_type_names_the_argument():
    with pytest.raises(TypeError, match="length"):
        sot.pack_tribonacci_chunks("x")
    with pytest.raises(TypeError, match="micro_gain"):
        sot.generate_plan(2, micro_gain=[])
    with pytest.raises(TypeError, match="seed"):
        quenlith.generate_plan_batch_ex(1, 2, 1.0, 0.05, 1.0, 0.2, 0.05, seed="0")


def test_keyword_arguments_and_float_conversion():
    assert sot.pack_tetranacci_chunks(length=11) == [4, 4, 2, 1]
    plan = sot.generate_plan(total_steps=3, micro_gain=1, base_radius=2)
    assert isinstance(plan.micro_gain, float) and plan.micro_gain == 1.0
    assert plan.base_radius == 2.0
    assert plan.radial_growth == 0.05


# Plans


STEP_ROWS = [
    # index, macro (index, length, position), meso role, micro role, macro reflection, z_track, height
    (0, 0, 1, 0, "explore", "diverge", True, 1.0, 0.875),
    (1, 1, 1, 0, "structure", "ground", True, 1.618033988749895, 1.493033988749895),
    (2, 2, 2, 0, "verify", "design", False, 1.8090169943749475, 1.6840169943749475),
    (3, 2, 2, 1, "explore", "test", True, 2.0, 1.875),
    (4, 3, 1, 0, "structure", "diverge", True, 2.23606797749979, 2.11106797749979),
]


def test_worked_plan_steps(worked):
    assert worked.total_steps == 5
    assert [worked.base_radius, worked.radial_growth, worked.base_height, worked.meso_gain,
            worked.micro_gain] == list(DEFAULTS.values())
    steps = worked.steps()
    assert [type(s) for s in steps] == [sot.SoT3DStep] * 5
    for s, (index, mi, ml, mp, meso, micro, reflect, z, h) in zip(steps, STEP_ROWS):
        assert (s.index, s.macro_index, s.macro_length, s.macro_position) == (index, mi, ml, mp)
        assert (s.meso_role, s.micro_role, s.macro_reflection) == (meso, micro, reflect)
        assert s.meso_reflection and s.micro_reflection
        assert s.meso_role_index == s.meso_index % 3 and s.micro_role_index == s.micro_index % 4
        assert s.z_track == pytest.approx(z, rel=1e-15)
        assert s.height == pytest.approx(h, rel=1e-15)
        assert s.angle == pytest.approx(index * GOLDEN_ANGLE, rel=1e-15)
        assert s.radius == pytest.approx(math.exp(0.05 * index), rel=1e-15)
        assert s.position() == (s.x, s.y, s.height)
        assert s.curvature == pytest.approx(math.sqrt(1.0025) / s.radius)
    assert steps[3].macro_phase == 1.0 and steps[2].macro_phase == 0.0
    assert isinstance(steps[0].index, int) and isinstance(steps[0].macro_reflection, bool)


def test_worked_plan_summaries(worked):
    summaries = worked.macro_summaries()
    rows = [(s.start, s.length, s.ideal_length, s.reflection_step) for s in summaries]
    assert rows == [(0, 1, 1, 0), (1, 1, 1, 1), (2, 2, 2, 3), (4, 1, 3, 4)]
    assert [s.index for s in summaries] == [0, 1, 2, 3]
    gains = [1.0, 0.6180339887498948, 0.38196601125010515, 0.2360679774997897]
    assert [s.height_gain for s in summaries] == pytest.approx(gains, rel=1e-15)
    steps = worked.steps()
    assert summaries[2].mean_curvature == pytest.approx((steps[2].curvature + steps[3].curvature) / 2)
    assert summaries[3].as_dict() == {
        "index": 3, "start": 4, "length": 1, "ideal_length": 3, "reflection_step": 4,
        "height_gain": summaries[3].height_gain, "mean_curvature": summaries[3].mean_curvature,
    }
    assert list(summaries[0].as_dict()) == [
        "index", "start", "length", "ideal_length", "reflection_step", "height_gain", "mean_curvature"]


def test_text_forms(worked):
    texts = [repr(worked), repr(worked.steps()[3]), repr(worked.macro_summaries()[2])]
    assert texts == [
        "SoT3DPlan(steps=5, base_radius=1.000, growth=0.050)",
        "SoT3DStep(index=3, macro=2@1, meso=3@0, micro=3@0)",
        "MacroSummary(index=2, length=2, reflection=Some(3))",
    ]
    assert [str(worked), str(worked.steps()[3]), str(worked.macro_summaries()[2])] == texts


@pytest.mark.parametrize(
    "base_radius, radial_growth, text",
    [
        (1234.5678, 0.05, "SoT3DPlan(steps=0, base_radius=1234.568, growth=0.050)"),
        (float("nan"), float("inf"), "SoT3DPlan(steps=0, base_radius=NaN, growth=inf)"),
        (-2.5, float("-inf"), "SoT3DPlan(steps=0, base_radius=-2.500, growth=-inf)"),
    ],
)
def test_plan_text_numbers(base_radius, radial_growth, text):
    assert repr(sot.generate_plan(0, base_radius, radial_growth)) == text


def test_step_dict_layout(worked):
    step = worked.steps()[3]
    d = step.as_dict()
    assert list(d) == ["index", "angle", "radius", "x", "y", "height", "z_track", "curvature", "macro", "meso",
                       "micro"]
    assert d["macro"] == {"index": 2, "length": 2, "position": 1, "phase": 1.0, "reflection": True}
    assert d["meso"] == {"index": 3, "length": 1, "position": 0, "phase": 0.0, "role": "explore",
                         "role_index": 0, "reflection": True}
    assert list(d["micro"]) == ["index", "length", "position", "phase", "role", "role_index", "reflection"]
    assert d["micro"]["role"] == "test" and d["micro"]["role_index"] == 3
    assert (d["x"], d["y"], d["height"], d["curvature"]) == (step.x, step.y, step.height, step.curvature)
    assert worked.as_dicts() == [s.as_dict() for s in worked.steps()]


def test_tensors(worked):
    steps = worked.steps()
    summaries = worked.macro_summaries()
    expected = {
        "as_tensor": [[s.x, s.y, s.height] for s in steps],
        "feature_tensor": [[s.radius, s.angle, s.height, s.curvature, s.macro_phase, s.meso_phase, s.micro_phase,
                            0.2, 0.05] for s in steps],
        "role_tensor": [[s.meso_role_index, s.micro_role_index] for s in steps],
        "reflection_tensor": [[float(s.macro_reflection), float(s.meso_reflection), float(s.micro_reflection)]
                              for s in steps],
        "macro_summary_tensor": [[m.index, m.length, m.ideal_length, m.height_gain, m.mean_curvature,
                                  m.reflection_step] for m in summaries],
    }
    for name, rows in expected.items():
        t = getattr(worked, name)()
        assert isinstance(t, quenlith.Tensor)
        assert t.shape() == (len(rows), len(rows[0])), name
        assert t.tolist() == [[f32(v) for v in row] for row in rows], name
    assert expected["reflection_tensor"][2] == [0.0, 1.0, 1.0]


def test_polyline_and_reflection_points(worked):
    assert worked.polyline() == [s.position() for s in worked.steps()]
    assert all(type(p) is tuple and len(p) == 3 for p in worked.polyline())
    points = worked.reflection_points()
    assert points[:3] == [(0, "micro"), (0, "meso"), (0, "macro")]
    # Step 2 closes its meso and micro chunks but not its macro segment.
    assert [p for p in points if p[0] == 2] == [(2, "micro"), (2, "meso")]
    assert len(points) == 14
    assert sot.generate_plan(1).reflection_points() == [(0, "micro"), (0, "meso"), (0, "macro")]


def test_plan_without_steps():
    plan = sot.generate_plan(0)
    assert repr(plan) == "SoT3DPlan(steps=0, base_radius=1.000, growth=0.050)"
    for method in ["steps", "as_dicts", "polyline", "reflection_points", "macro_summaries"]:
        assert getattr(plan, method)() == [], method
    for method, cols in [("as_tensor", 3), ("feature_tensor", 9), ("role_tensor", 2), ("reflection_tensor", 3),
                         ("macro_summary_tensor", 6)]:
        assert getattr(plan, method)().shape() == (0, cols), method


def test_records_are_read_only_copies(worked):
    first, second = worked.steps(), worked.steps()
    assert first[0] is not second[0]
    for obj, attr in [(worked, "total_steps"), (worked, "base_radius"), (first[0], "x"),
                      (first[0], "meso_role"), (worked.macro_summaries()[0], "reflection_step")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)


def test_larger_plan_summaries_match_steps():
    plan = sot.generate_plan(40, base_radius=0.5, radial_growth=0.1)
    steps = plan.steps()
    for m in plan.macro_summaries():
        assert m.as_dict()["reflection_step"] == steps[m.start + m.length - 1].index
        segment = steps[m.start:m.start + m.length]
        assert all(s.macro_index == m.index for s in segment)
        assert sum(s.curvature for s in segment) / m.length == pytest.approx(m.mean_curvature)
    assert -1.0 not in [row[5] for row in plan.macro_summary_tensor().tolist()]
    features = plan.feature_tensor().tolist()
    assert {(row[7], row[8]) for row in features} == {(f32(0.2), f32(0.05))}


def test_absurd_plan_is_a_memory_error():
    with pytest.raises(MemoryError):
        sot.generate_plan(2**62)
    with pytest.raises(MemoryError):
        quenlith.generate_plan_batch_ex(2**40, 10**6, 1.0, 0.05, 1.0, 0.2, 0.05, seed=0)


# Plan batches


def batch(n, total_steps=6, seed=None, params=DEFAULTS, module=quenlith):
    return module.generate_plan_batch_ex(n, total_steps, *params.values(), seed=seed)


def rotation(plan, reference):
    return plan.steps()[0].angle - reference.steps()[0].angle


def test_batch_rotations_for_seed_zero():
    params = dict(base_radius=1.5, radial_growth=0.1, base_height=2.0, meso_gain=0.3, micro_gain=0.07)
    plans = batch(3, total_steps=8, seed=0, params=params)
    reference = sot.generate_plan(8, **params)
    assert [type(p) for p in plans] == [sot.SoT3DPlan] * 3
    offsets = [5.550005491840885, 3.5598113647349985, 3.714554651668778]
    for plan, theta in zip(plans, offsets):
        assert plan.total_steps == 8 and plan.base_height == 2.0
        for s, r in zip(plan.steps(), reference.steps()):
            assert s.angle - r.angle == pytest.approx(theta, abs=1e-12)
            assert s.x == pytest.approx(math.cos(r.angle + theta) * r.radius, abs=1e-12)
            assert s.y == pytest.approx(math.sin(r.angle + theta) * r.radius, abs=1e-12)
            assert (s.radius, s.height, s.curvature, s.micro_index) == (r.radius, r.height, r.curvature,
                                                                       r.micro_index)
        assert [m.as_dict() for m in plan.macro_summaries()] == [m.as_dict() for m in reference.macro_summaries()]


def test_batch_is_reproducible_and_shifts_with_the_seed():
    a, b = batch(4, seed=77), batch(4, seed=77)
    assert [p.as_dicts() for p in a] == [p.as_dicts() for p in b]
    shifted = batch(3, seed=78)
    for i in range(1, 4):
        assert [s.angle for s in a[i].steps()] == [s.angle for s in shifted[i - 1].steps()]
    assert len({rotation(p, a[0]) for p in a}) == 4
    wrapped = batch(2, seed=2**64 - 1)
    assert [s.angle for s in wrapped[1].steps()] == [s.angle for s in batch(1, seed=0)[0].steps()]


def test_batch_edge_counts():
    assert batch(0, seed=5) == []
    empty = batch(3, total_steps=0, seed=5)
    assert [p.total_steps for p in empty] == [0, 0, 0]
    assert all(p.steps() == [] for p in empty)


def test_batch_without_seed_follows_global_seed(global_seed):
    for setter in [quenlith.set_global_seed, quenlith_native.set_global_seed]:
        setter(12345)
        for module in [quenlith, quenlith_native]:
            unseeded = [p.as_dicts() for p in batch(2, module=module)]
            assert unseeded == [p.as_dicts() for p in batch(2, seed=12345)]
            assert unseeded == [p.as_dicts() for p in batch(2, seed=None)]
        setter(0)
        assert [p.as_dicts() for p in batch(2)] == [p.as_dicts() for p in batch(2, seed=0)]


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((1, 6, 1.0, 0.05, 1.0, 0.2), {}, TypeError),
        ((-1, 6, 1.0, 0.05, 1.0, 0.2, 0.05), {}, OverflowError),
        ((1, -6, 1.0, 0.05, 1.0, 0.2, 0.05), {}, OverflowError),
        ((1, 6, 1.0, 0.05, 1.0, 0.2, 0.05), {"seed": -1}, OverflowError),
        ((1, 6, 1.0, None, 1.0, 0.2, 0.05), {}, TypeError),
    ],
)
def test_batch_bad_arguments(args, kwargs, error):
    with pytest.raises(error):
        quenlith.generate_plan_batch_ex(*args, **kwargs)
