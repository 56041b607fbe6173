import math

import pytest

import quenlith

ss = quenlith.scale_stack


def approx_rows(rows):
    return [pytest.approx(r) for r in rows]


@pytest.fixture
def step_stack():
    return ss.scalar_scale_stack([0, 0, 0, 1, 1, 1], [6], [1, 2, 3], 0.5)


def test_module_registration():
    assert ss.__all__ == ["ScaleStack", "scalar_scale_stack", "semantic_scale_stack"]
    assert ss.__doc__ == "Scale persistence helpers"
    for name in ss.__all__:
        assert getattr(quenlith, name) is getattr(ss, name)
    assert ss.scalar_scale_stack.__text_signature__ == "(field, shape, scales, threshold)"
    assert ss.semantic_scale_stack.__text_signature__ == '(embeddings, scales, threshold, metric="euclidean")'
    assert ss.ScaleStack.moment.__text_signature__ == "($self, order)"
    with pytest.raises(TypeError, match="^No constructor defined for ScaleStack$"):
        ss.ScaleStack()


def test_step_field_measures(step_stack):
    s = step_stack
    assert s.mode == "scalar"
    assert repr(s) == "ScaleStack(mode=scalar, samples=3)"
    assert s.samples == approx_rows([(1.0, 1 / 3), (2.0, 2 / 3), (3.0, 1.0)])
    assert all(isinstance(t, tuple) and len(t) == 2 for t in s.samples)
    assert s.persistence() == approx_rows([(0.0, 1.0, 1 / 3), (1.0, 2.0, 1 / 3), (2.0, 3.0, 1 / 3)])
    assert s.interface_density() == pytest.approx(1 / 3)
    assert s.moment(1) == pytest.approx(1.5)
    assert s.coherence_break_scale(0.5) == 2.0
    assert s.coherence_profile([0.0, 0.5, 2.0]) == [1.0, 2.0, None]
    assert s.boundary_dimension(1.0, 10) == pytest.approx(0.0, abs=1e-12)
    assert s.boundary_dimension(1.0, 1) is None


def test_two_dimensional_field():
    field = [0.0] * 16
    for r in (2, 3):
        for c in (2, 3):
            field[r * 4 + c] = 1.0
    s = ss.scalar_scale_stack(field, (4, 4), [1.0, 2.0], 0.5)
    assert s.samples == [(1.0, 0.4375), (2.0, 0.8125)]


def test_zero_axis_field_and_threshold_value():
    s = ss.scalar_scale_stack([5.0], [], [1.0], 0.1)
    assert s.samples == [(1.0, 0.0)]
    assert s.threshold == 0.10000000149011612


def test_constant_field_has_no_steps():
    s = ss.scalar_scale_stack([2.0] * 5, [5], [1.0, 2.0], 0.0)
    assert s.persistence() == []
    assert s.interface_density() is None
    m = s.moment(2)
    assert m == 0.0 and math.copysign(1.0, m) == -1.0
    assert s.coherence_break_scale(0.0) == 1.0
    assert s.coherence_break_scale(0.5) is None


@pytest.mark.parametrize("metric, mode", [
    ("euclidean", "semantic::euclidean"),
    ("COSINE", "semantic::cosine"),
    ("Euclidean", "semantic::euclidean"),
])
def test_semantic_modes(metric, mode):
    s = ss.semantic_scale_stack([[1, 0], [1, 0], [0, 1]], [1.0], 0.5, metric)
    assert s.mode == mode
    assert repr(s) == f"ScaleStack(mode={mode}, samples=1)"
    assert s.samples == approx_rows([(1.0, 2 / 3)])


def test_semantic_default_metric():
    assert ss.semantic_scale_stack([[1.0], [3.0]], [1.0], 1.0).mode == "semantic::euclidean"


@pytest.mark.parametrize("call, message", [
    (lambda: ss.scalar_scale_stack([1.0, 2.0], [3], [1.0], 0.5), "field shape does not match provided dimensions"),
    (lambda: ss.scalar_scale_stack([1.0], [2 ** 40, 2 ** 40], [1.0], 0.5),
     "field shape does not match provided dimensions"),
    (lambda: ss.semantic_scale_stack([[1, 0]], [1.0], 0.5, "Manhattan"),
     "unknown semantic metric 'manhattan', expected 'euclidean' or 'cosine'"),
    (lambda: ss.semantic_scale_stack([[1, 0], [1]], [1.0], 0.5),
     "embeddings must share the same feature dimension"),
    (lambda: ss.semantic_scale_stack([], [1.0], 0.5), "semantic fields require a non-empty feature axis"),
    (lambda: ss.semantic_scale_stack([[], []], [1.0], 0.5), "semantic fields require a non-empty feature axis"),
    (lambda: ss.semantic_scale_stack([[1.0], [2.0]], [], 0.5), "scale stack requires at least one scale"),
    # The metric is checked before the embeddings' shape.
    (lambda: ss.semantic_scale_stack([[1, 0], [1]], [1.0], 0.5, "l1"),
     "unknown semantic metric 'l1', expected 'euclidean' or 'cosine'"),
    (lambda: ss.scalar_scale_stack([1.0], [1], [], -1.0), "scale stack requires at least one scale"),
    (lambda: ss.scalar_scale_stack([1.0], [1], [2.0, 1.0], -1.0), "threshold must be non-negative"),
    (lambda: ss.scalar_scale_stack([1.0], [1], [2.0, 1.0], 0.5), "scales must be strictly increasing and positive"),
    (lambda: ss.scalar_scale_stack([1.0], [1], [0.0, 1.0], 0.5), "scales must be strictly increasing and positive"),
])
def test_value_errors(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize("call, name", [
    (lambda: ss.scalar_scale_stack("abc", [3], [1.0], 0.5), "field"),
    (lambda: ss.scalar_scale_stack([1.0], [1.5], [1.0], 0.5), "shape"),
    (lambda: ss.scalar_scale_stack([1.0], [1], None, 0.5), "scales"),
    (lambda: ss.scalar_scale_stack([1.0], [1], [1.0], "x"), "threshold"),
    (lambda: ss.semantic_scale_stack(["ab"], [1.0], 0.5), "embeddings"),
    (lambda: ss.semantic_scale_stack([[1.0]], [1.0], 0.5, None), "metric"),
])
def test_conversion_errors_name_the_argument(call, name):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(f"argument '{name}': ")


def test_negative_shape_is_overflow():
    with pytest.raises(OverflowError):
        ss.scalar_scale_stack([1.0], [-1], [1.0], 0.5)


def test_method_argument_errors(step_stack):
    with pytest.raises(OverflowError):
        step_stack.moment(2 ** 31)
    with pytest.raises(TypeError, match="^argument 'levels': "):
        step_stack.coherence_profile("0.5")
    with pytest.raises(OverflowError):
        step_stack.boundary_dimension(1.0, -1)
    assert step_stack.coherence_break_scale(1.5) is None
    assert step_stack.coherence_break_scale(-0.1) is None
    with pytest.raises(AttributeError):
        step_stack.threshold = 1.0


def test_scale_stack_class_has_no_module_path():
    import quenlith

    assert quenlith.ScaleStack.__module__ == "builtins"
    assert quenlith.ScaleStack.__name__ == "ScaleStack"
    assert quenlith.ScaleStack.__text_signature__ is None
