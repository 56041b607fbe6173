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
