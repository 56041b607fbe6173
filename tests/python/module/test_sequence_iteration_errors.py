"""Sequence arguments read from Python iteration: an exception that the
iteration itself raises (a generator's own error, an interrupt) reaches the
caller unchanged; only an object that cannot be iterated is the argument's
conversion TypeError."""

import pytest

import quenlith

robotics = quenlith.robotics


class Interrupted(KeyboardInterrupt):
    """Stands in for Ctrl-C arriving while a generator produces items."""


def values(error=None):
    """A generator of two floats that then raises `error` (when given)."""
    yield 1.0
    yield 2.0
    if error is not None:
        raise error


class RaisingIter:
    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


def hub():
    h = robotics.SensorFusionHub()
    h.register_channel("imu", 2)
    return h


def rows(items):
    """The items as one-value rows, read lazily (the caller's iteration runs `items`)."""
    for item in items:
        yield [item]


def same(items):
    return items


# (id, call with the argument, the argument's form of a float iterable, argument name)
CALLERS = [
    ("metric_norm", lambda v: robotics.ZSpaceGeometry.euclidean().metric_norm(v), same, "values"),
    ("structured_prune", lambda v: quenlith.export.structured_prune(v), same, "weights"),
    ("general_relativity_row", lambda v: robotics.ZSpaceGeometry.general_relativity([v], 1.0), same, None),
    ("general_relativity_metric", lambda v: robotics.ZSpaceGeometry.general_relativity(v, 1.0), rows, None),
    ("calibrate", lambda v: hub().calibrate("imu", v), same, None),
]
PARAMS = pytest.mark.parametrize("call, form, name", [c[1:] for c in CALLERS], ids=[c[0] for c in CALLERS])


@PARAMS
@pytest.mark.parametrize("error", [ValueError("bad data"), Interrupted(), MemoryError(), SystemExit(3)],
                         ids=lambda e: type(e).__name__)
def test_an_error_raised_by_the_iteration_propagates(call, form, name, error):
    with pytest.raises(type(error)) as caught:
        call(form(values(error)))
    assert caught.value is error
    with pytest.raises(type(error)) as caught:
        call(form(RaisingIter(error)))
    assert caught.value is error


@PARAMS
def test_a_complete_generator_converts_and_a_non_iterable_is_the_type_error(call, form, name):
    call(form(values()))  # the items are read as any sequence's
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'Sequence'") as caught:
        call(5)
    if name is not None:
        assert str(caught.value).startswith(f"argument '{name}': ")


# ---- objects whose own code raises while an argument is probed -------------------

class RaisingSequence(RaisingIter):
    """A sequence (it has a length and items) whose every read raises."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.error


class RaisingAttributes:
    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        raise self.error


def operator_returning(value):
    ops = quenlith.ops
    name = "test_sequence_iteration_errors.returning"
    ops.unregister(name)
    ops.register(name, 1, 1, lambda xs: value)
    try:
        return ops.execute(name, [quenlith.Tensor([[1.0]])])
    finally:
        ops.unregister(name)


def plugin_with_event_types(value):
    plugin = quenlith.plugin
    obj = type("P", (), {"id": "test_sequence_iteration_errors.p", "version": "1", "on_event": print,
                         "event_types": value})()
    try:
        return plugin.register_python_plugin(obj)
    finally:
        plugin.unregister_safe(obj.id)


def ai_generator_returning(value):
    vk = quenlith.vellixk
    ctx = vk.VellixKContext(128, 64, 8, True, 32, 1024, 16, 2, 0)
    return vk.rewrite_with_ai("", ctx, vk.VellixKAiRewriteConfig("m"), vk.VellixKAiRewritePrompt("x", ctx),
                              lambda config, prompt: value)


# (id, call with the raising object, the object's class): each call reads the
# object as "is it this kind of value?" and turns an ordinary failure into its
# own TypeError (or RuntimeError); an interrupt must pass unchanged.
PROBED = [
    ("LinearModel.forward", lambda r: quenlith.LinearModel(2, 1).forward(r), RaisingSequence),
    ("load_state_dict_checked", lambda r: quenlith.nn.Linear("l", 2, 1).load_state_dict_checked(r), RaisingSequence),
    ("ops.execute inputs", lambda r: quenlith.ops.execute("test_sequence_iteration_errors.none", r), RaisingIter),
    ("operator output", operator_returning, RaisingIter),
    ("subscribe_many", lambda r: quenlith.plugin.subscribe_many(r, print), RaisingIter),
    ("unsubscribe_many", lambda r: quenlith.plugin.unsubscribe_many(r), RaisingIter),
    ("plugin event_types", plugin_with_event_types, RaisingIter),
    ("Tensor shape", lambda r: quenlith.Tensor(shape=r), RaisingSequence),
    ("rewrite_with_ai result", ai_generator_returning, RaisingIter),
    ("MaxwellDesireBridge pulse", lambda r: quenlith.nn.MaxwellDesireBridge().emit("a", r), RaisingAttributes),
]


@pytest.mark.parametrize("call, kind", [c[1:] for c in PROBED], ids=[c[0] for c in PROBED])
@pytest.mark.parametrize("error", [Interrupted(), SystemExit(3)], ids=lambda e: type(e).__name__)
def test_an_interrupt_while_an_argument_is_probed_passes_unchanged(call, kind, error):
    with pytest.raises(BaseException) as caught:
        call(kind(error))
    assert caught.value is error
